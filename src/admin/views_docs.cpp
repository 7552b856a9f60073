/*
 * Writes the document side of the admin console: the navigation tree, a document, message lists,
 * the editor and the forms for new items. Each function takes a filled record and appends to the
 * Builder; an element opened with In stays open until its variable leaves scope, so the bare
 * blocks decide the nesting. Links and forms are htmx requests aimed at the #doc pane. The tree
 * entries carry data-tree-key and the views carry data-tree, and the two must use the same strings
 * for a view to be matched with its entry.
 */
#include <string>

#include "admin/views.h"
#include "http/escape.h"

namespace palvero::admin {
namespace {

// One tree entry: it loads its view into the document pane and carries its tree key.
void Entry(html::Builder& b, std::string_view url, std::string_view key, std::string_view label,
           size_t badge = 0) {
  // li and a both stay open to the end of the function, so the label and the badge land inside the
  // link.
  auto li = b.In("li");
  auto a = b.In("a", {{"href", "#"},
                      {"class", "tree-entry"},
                      {"hx-get", url},
                      {"hx-target", "#doc"},
                      {"data-tree-key", key}});
  b.Text(label);
  // A zero count shows no badge, which is also how entries without a count are written.
  if (badge > 0) {
    b.Text(" ");
    b.Elem("span", {{"class", "badge text-bg-primary"}}, std::to_string(badge));
  }
}

// The raw path serves as the tree key, and only the URL gets the escaped form. RenderDoc's TreeKey
// returns the same path for documents such as "rules/40-release.md".
void DocEntry(html::Builder& b, std::string_view ws, std::string_view path,
              std::string_view label) {
  Entry(b, WorkspaceURL(ws, "doc?path=") + http::QueryEscape(path), path, label);
}

// The heading is written even when there are no records, with "none" in the list, so the section
// does not vanish from the tree.
void Records(html::Builder& b, std::string_view ws, std::string_view title,
             const std::vector<store::RecordSummary>& records) {
  b.Elem("h6", {{"class", "tree-head"}}, title);
  auto ul = b.In("ul", {{"class", "tree-list"}});
  if (records.empty()) {
    b.Elem("li", {{"class", "text-body-secondary"}}, "none");
    return;
  }
  for (const store::RecordSummary& r : records) {
    // Records are labelled by time and author, so two by the same author in the same second look
    // alike; their paths still tell them apart.
    DocEntry(b, ws, r.Path, Clock(r.CreatedAt) + " · " + r.Author);
  }
}

// Urgent is red and control is yellow; any other priority, including one not known here, gets the
// neutral grey and is still shown by name.
void PriorityBadge(html::Builder& b, std::string_view priority) {
  std::string_view cls = priority == store::kPriorityUrgent    ? "badge text-bg-danger"
                         : priority == store::kPriorityControl ? "badge text-bg-warning"
                                                               : "badge text-bg-secondary";
  b.Elem("span", {{"class", cls}}, priority);
}

}  // namespace

void RenderTree(html::Builder& b, const TreeData& d) {
  const std::string& ws = d.Workspace;
  auto tree = b.In("div", {{"class", "tree"}});
  b.Elem("h6", {{"class", "tree-head"}}, "Workspace");
  {
    // The block closes this list before the next heading is written; without it, the Rules heading
    // would end up inside the ul.
    auto ul = b.In("ul", {{"class", "tree-list"}});
    DocEntry(b, ws, "overview.md", "overview.md");
    // The roster, tasks, files and settings are views and not documents, so their keys start with
    // "view:" and cannot be mistaken for a document path such as overview.md.
    Entry(b, WorkspaceURL(ws, "roster"), "view:roster", "Roster");
    Entry(b, WorkspaceURL(ws, "tasks"), "view:tasks", "Tasks");
    Entry(b, WorkspaceURL(ws, "files"), "view:files", "Files");
    Entry(b, WorkspaceURL(ws, "settings"), "view:settings", "Settings");
  }
  b.Elem("h6", {{"class", "tree-head"}}, "Rules");
  {
    auto ul = b.In("ul", {{"class", "tree-list"}});
    if (d.Rules.empty()) b.Elem("li", {{"class", "text-body-secondary"}}, "none");
    // The list holds bare rule names; the "rules/" prefix makes the document path, while the label
    // stays short.
    for (const std::string& rule : d.Rules) DocEntry(b, ws, "rules/" + rule, rule);
  }
  b.Elem("h6", {{"class", "tree-head"}}, "Inboxes");
  {
    auto ul = b.In("ul", {{"class", "tree-list"}});
    for (const InboxCount& in : d.Inboxes) {
      // The key has the form TreeKey gives for a message in that inbox, so opening a single
      // message also points at this entry.
      Entry(b, WorkspaceURL(ws, "inbox?agent=") + http::QueryEscape(in.Agent), "inbox:" + in.Agent,
            in.Agent, in.Count);
    }
    // Scheduled and Archive follow the inboxes in the same list, so it has entries even when there
    // are no agents.
    Entry(b, WorkspaceURL(ws, "scheduled"), "scheduled", "Scheduled", d.Scheduled);
    Entry(b, WorkspaceURL(ws, "archive"), "archive", "Archive");
  }
  Records(b, ws, "Memories", d.Memories);
  Records(b, ws, "Notes", d.Notes);
}

// Writes the header row, then the fields table when there are fields, then the rendered body. The
// buttons depend on the record: Edit needs doc.Editable, and Delete needs a rule name in d.Rule,
// independently of each other.
void RenderDoc(html::Builder& b, const DocData& d, const html::Markdown& md) {
  const store::Document& doc = d.Doc;
  auto root = b.In("article", {{"class", "doc"}, {"data-tree", TreeKey(doc.Path)}});
  if (!d.Notice.empty()) RenderNotice(b, d.Notice);
  {
    // Edit or the read-only badge and Delete share this row; the block ends it before the table
    // and the body.
    auto head = b.In("div", {{"class", "d-flex align-items-center gap-2 mb-2"}});
    b.Elem("code", {{"class", "doc-path"}}, doc.Path);
    if (doc.Editable) {
      b.Elem("button",
             {{"type", "button"},
              {"class", "btn btn-sm btn-outline-primary"},
              {"hx-get", WorkspaceURL(d.Workspace, "edit?path=") + http::QueryEscape(doc.Path)},
              {"hx-target", "#doc"}},
             "Edit");
    } else {
      b.Elem("span", {{"class", "badge text-bg-light border"}}, "read-only");
    }
    if (!d.Rule.empty()) {
      // The rule's name is part of the URL path here and not a query value, so it is escaped with
      // PathEscape. hx-confirm asks before the post is sent.
      b.Elem(
          "button",
          {{"type", "button"},
           {"class", "btn btn-sm btn-outline-danger"},
           {"hx-post", WorkspaceURL(d.Workspace, "rules/" + http::PathEscape(d.Rule) + "/delete")},
           {"hx-target", "#doc"},
           {"hx-confirm", "Delete rule " + d.Rule + " for every agent?"}},
          "Delete");
    }
  }
  if (!doc.Fields.empty()) {
    auto table = b.In("table", {{"class", "table table-sm fields"}});
    auto tbody = b.In("tbody");
    for (const auto& [key, value] : doc.Fields) {
      auto tr = b.In("tr");
      b.Elem("th", {{"scope", "row"}}, key);
      // Only the two known timestamp fields go through Clock. It returns text it cannot parse
      // unchanged, so an odd value is still shown.
      b.Elem("td", {}, key == "created_at" || key == "updated_at" ? Clock(value) : value);
    }
  }
  auto body = b.In("div", {{"class", "markdown"}});
  // Render's result is already markup and goes in through Insert; passed as text, its tags would
  // show on the page.
  b.Insert(md.Render(doc.Body));
}

// The caller sets the title and the tree key, so one view can serve more than one list. The
// messages keep the order of the record.
void RenderMessages(html::Builder& b, const MessagesData& d, const html::Markdown& md) {
  auto root = b.In("div", {{"class", "messages"}, {"data-tree", d.Tree}});
  b.Elem("h5", {}, d.Title);
  if (d.Messages.empty()) {
    // The return still closes the root element, because its variable goes out of scope; the view
    // keeps its data-tree value even when empty.
    b.Elem("p", {{"class", "text-body-secondary"}}, kNoMessages);
    return;
  }
  for (const store::InboxMessage& m : d.Messages) {
    auto card = b.In("div", {{"class", "card mb-2 message"}, {"data-id", m.ID}});
    {
      // The block ends the card header, so the message body becomes its sibling within the card.
      auto head = b.In("div", {{"class", "card-header d-flex flex-wrap gap-2 small"}});
      b.Elem("strong", {}, m.Sender);
      b.Text("→");
      b.Elem("strong", {}, m.Recipient);
      b.Elem("span", {{"class", "badge text-bg-info"}}, m.Kind);
      PriorityBadge(b, m.Priority);
      b.Elem("span", {{"class", "text-body-secondary ms-auto"}}, Clock(m.CreatedAt));
    }
    auto body = b.In("div", {{"class", "card-body markdown"}});
    b.Insert(md.Render(m.Content));
  }
}

// Like RenderMessages, but each card shows its delivery time and a cancel button. The tree key is
// fixed, as there is one such list in a workspace.
void RenderScheduled(html::Builder& b, const ScheduledData& d, const html::Markdown& md) {
  auto root = b.In("div", {{"class", "scheduled"}, {"data-tree", "scheduled"}});
  b.Elem("h5", {}, "Scheduled messages");
  if (d.Messages.empty()) {
    b.Elem("p", {{"class", "text-body-secondary"}}, kNoScheduled);
    return;
  }
  for (const store::ScheduledMessage& m : d.Messages) {
    auto card = b.In("div", {{"class", "card mb-2 message"}, {"data-id", m.ID}});
    {
      auto head =
          b.In("div", {{"class", "card-header d-flex flex-wrap align-items-center gap-2 small"}});
      b.Elem("strong", {}, m.Sender);
      b.Text("→");
      b.Elem("strong", {}, m.Recipient);
      b.Elem("span", {{"class", "badge text-bg-info"}}, m.Kind);
      PriorityBadge(b, m.Priority);
      b.Elem("span", {{"class", "text-body-secondary"}}, "delivers " + Clock(m.DeliverAt));
      // The button posts to scheduled/<id>/cancel and puts the reply into the document pane, so
      // the reply replaces this whole list.
      b.Elem("button",
             {{"type", "button"},
              {"class", "btn btn-sm btn-outline-danger ms-auto"},
              {"hx-post",
               WorkspaceURL(d.Workspace, "scheduled/" + http::PathEscape(m.ID) + "/cancel")},
              {"hx-target", "#doc"},
              {"hx-confirm", "Cancel this scheduled message?"}},
             "Cancel");
    }
    auto body = b.In("div", {{"class", "card-body markdown"}});
    b.Insert(md.Render(m.Content));
  }
}

// Serves both the first opening of the editor and the answer to a save that met a conflict. In a
// conflict, Content holds the user's text and Current the stored version, which is shown rendered
// below the form, so nothing typed is lost.
void RenderEdit(html::Builder& b, const EditData& d, const html::Markdown& md) {
  auto root = b.In("div", {{"class", "edit"}, {"data-tree", TreeKey(d.Path)}});
  if (d.Conflict) {
    auto warn = b.In("div", {{"class", "alert alert-warning"}, {"role", "alert"}});
    b.Elem("p", {{"class", "mb-1"}}, kConflictLine1);
    b.Elem("p", {{"class", "mb-0"}}, kConflictLine2);
  }
  {
    auto form = b.In("form", {{"class", "d-flex flex-column gap-2"},
                              {"hx-post", WorkspaceURL(d.Workspace, "save")},
                              {"hx-target", "#doc"}});
    b.Elem("code", {{"class", "doc-path"}}, d.Path);
    // The path is shown above as plain text, which a form does not send; the hidden inputs post it
    // and the hash along with the content.
    b.Void("input", {{"type", "hidden"}, {"name", "path"}, {"value", d.Path}});
    b.Void("input", {{"type", "hidden"}, {"name", "hash"}, {"value", d.Hash}});
    b.Elem("textarea",
           {{"name", "content"},
            {"class", "form-control font-monospace"},
            {"rows", "18"},
            {"aria-label", "content"}},
           d.Content);
    b.Elem("button", {{"type", "submit"}, {"class", "btn btn-primary align-self-start"}}, "Save");
  }
  // This stands after the form's block, so the current version is for reading only and is not
  // posted.
  if (d.Conflict) {
    b.Elem("h6", {{"class", "mt-3"}}, "Current version");
    auto current = b.In("div", {{"class", "current markdown border rounded p-2"}});
    b.Insert(md.Render(d.Current));
  }
}

namespace {

// The fixed id ties the label to the field, so a page can hold only one of these at a time. The
// field's name is "content" in every form that uses it.
void Textarea(html::Builder& b, std::string_view label, std::string_view text,
              std::string_view placeholder = {}) {
  b.Elem("label", {{"class", "form-label"}, {"for", "form-content"}}, label);
  // The third value of an attribute says whether it is written, so an empty placeholder leaves the
  // attribute out.
  b.Elem("textarea",
         {{"id", "form-content"},
          {"name", "content"},
          {"class", "form-control"},
          {"rows", "8"},
          {"required", ""},
          {"placeholder", placeholder, !placeholder.empty()}},
         text);
}

// Writes the fields only; RenderNewForm has already opened the form and adds the submit button
// after this returns.
void MessageForm(html::Builder& b, const FormData& d) {
  {
    auto div = b.In("div");
    b.Elem("label", {{"class", "form-label"}, {"for", "form-recipient"}}, "Recipient");
    auto select = b.In("select", {{"id", "form-recipient"},
                                  {"name", "recipient"},
                                  {"class", "form-select"},
                                  {"required", ""}});
    // The empty first option together with "required" makes the user pick a recipient: unless
    // d.Recipient matches an agent, the select starts empty and the browser will not submit it.
    b.Elem("option", {{"value", ""}}, "");
    for (const std::string& a : d.Agents) {
      // A recipient who is not in d.Agents selects nothing, and the choice falls back to the empty
      // option.
      b.Elem("option", {{"value", a}, {"selected", "", a == d.Recipient}}, a);
    }
  }
  {
    auto row = b.In("div", {{"class", "d-flex gap-2"}});
    {
      // This inner block closes the Kind column, so that Priority becomes the next column of the
      // row and not a part of it.
      auto div = b.In("div");
      b.Elem("label", {{"class", "form-label"}, {"for", "form-kind"}}, "Kind");
      auto select =
          b.In("select", {{"id", "form-kind"}, {"name", "kind"}, {"class", "form-select"}});
      // The first option is what the browser preselects, so a new message starts as info, and
      // likewise as normal priority below.
      for (std::string_view k : {store::kKindInfo, store::kKindTask, store::kKindControl}) {
        b.Elem("option", {{"value", k}}, k);
      }
    }
    auto div = b.In("div");
    b.Elem("label", {{"class", "form-label"}, {"for", "form-priority"}}, "Priority");
    auto select =
        b.In("select", {{"id", "form-priority"}, {"name", "priority"}, {"class", "form-select"}});
    for (std::string_view p :
         {store::kPriorityNormal, store::kPriorityUrgent, store::kPriorityControl}) {
      b.Elem("option", {{"value", p}}, p);
    }
  }
  {
    auto div = b.In("div");
    Textarea(b, "Message", "");
  }
  auto row = b.In("div", {{"class", "d-flex gap-2"}});
  {
    auto div = b.In("div");
    b.Elem("label", {{"class", "form-label"}, {"for", "form-deliver-at"}},
           "Deliver at (optional, server time)");
    // datetime-local sends a time without an offset, such as 2026-12-20T14:05, so the label has to
    // say whose clock it means.
    b.Void("input", {{"id", "form-deliver-at"},
                     {"type", "datetime-local"},
                     {"name", "deliver_at"},
                     {"class", "form-control"}});
  }
  auto div = b.In("div");
  b.Elem("label", {{"class", "form-label"}, {"for", "form-delay"}}, "Delay (optional)");
  // Free text with no check in the browser. It and the delivery time are both optional, and the
  // form does not stop a user from filling in both.
  b.Void("input", {{"id", "form-delay"},
                   {"name", "delay"},
                   {"class", "form-control"},
                   {"placeholder", "e.g. 90m, 2h, 1d"}});
}

}  // namespace

// Writes the form for one kind of new item. The table gives the heading, the route it posts to and
// the button's text, so a new kind needs a row here and, if it has fields of its own, a branch
// below.
void RenderNewForm(html::Builder& b, std::string_view kind, const FormData& d) {
  struct Form {
    std::string_view kind, title, action, button;
  };
  static constexpr Form kForms[] = {
      {"message", "Send a message", "messages", "Send as human"},
      {"note", "Add a note", "notes", "Add note as human"},
      {"rule", "New rule", "rules", "Create rule"},
      {"memory", "New memory", "memories", "Add memory"},
  };
  const Form* f = nullptr;
  for (const Form& each : kForms) {
    if (each.kind == kind) f = &each;
  }
  // An unknown kind writes nothing at all, not even an empty box; past this point f is set.
  if (f == nullptr) return;
  // The tree key is empty because an item not yet created has no entry in the tree.
  auto root = b.In("div", {{"class", "new-form"}, {"data-tree", ""}});
  b.Elem("h5", {}, f->title);
  auto form = b.In("form", {{"class", "d-flex flex-column gap-2"},
                            {"hx-post", WorkspaceURL(d.Workspace, f->action)},
                            {"hx-target", "#doc"}});
  if (kind == "message") {
    MessageForm(b, d);
  } else if (kind == "rule") {
    b.Elem("p", {{"class", "small text-body-secondary mb-0"}},
           "The first line must be the heading \"# palvero workspace rule: \" followed by the "
           "rule's name without its \"NN-\" prefix. A rule applies to every agent at once.");
    b.Void("input", {{"name", "rule"},
                     {"class", "form-control"},
                     {"required", ""},
                     {"aria-label", "rule name"},
                     {"placeholder", "rule name, e.g. 40-release"}});
    // The text area starts with a sample heading, "release", in the form the hint asks for; the
    // user has to change it to fit the rule's name.
    Textarea(b, "Rule", kRuleHeadingPrefill);
  } else {
    // Notes and memories need nothing but text, so they share this branch and differ in the label
    // and in the route from the table.
    Textarea(b, kind == "note" ? "Note" : "Memory", "");
  }
  b.Elem("button", {{"type", "submit"}, {"class", "btn btn-primary align-self-start"}}, f->button);
}

}  // namespace palvero::admin
