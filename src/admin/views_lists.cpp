/*
 * Renders the roster, tasks, files and settings panes of a workspace from ready-made data structs.
 * The roster, the task lists and the files pane carry their own URL and swap themselves whole on a
 * pane-refresh event, so their root element and its attributes must be written on every path, the
 * empty ones included. Forms and buttons that change something post to a workspace URL and put the
 * answer into "#doc". Elements close when the object returned by In goes out of scope, so an early
 * return still leaves balanced markup, and moving a brace moves elements.
 */
#include <string>

#include "admin/views.h"
#include "files/names.h"
#include "http/escape.h"
#include "store/via.h"

namespace palvero::admin {
namespace {

void Muted(html::Builder& b, std::string_view text) {
  b.Elem("div", {{"class", "small text-body-secondary"}}, text);
}

// A status other than doing or done, unknown ones included, gets the plain secondary badge.
std::string_view StatusBadge(std::string_view status) {
  if (status == store::kTaskDoing) return "badge text-bg-success";
  if (status == store::kTaskDone) return "badge text-bg-light border";
  return "badge text-bg-secondary";
}

}  // namespace

// Besides pane-refresh this pane also reloads itself every 30 seconds. The outerHTML swap replaces
// the element that holds the timer, so the new root has to carry the same attributes for the
// polling to go on.
void RenderRoster(html::Builder& b, const RosterData& d) {
  auto root = b.In("div", {{"class", "roster pane-refresh"},
                           {"data-tree", "view:roster"},
                           {"hx-get", WorkspaceURL(d.Workspace, "roster")},
                           {"hx-trigger", "pane-refresh, every 30s"},
                           {"hx-swap", "outerHTML"}});
  b.Elem("h5", {}, "Roster");
  // The root is already open here, so an empty roster keeps refreshing and shows the table once an
  // agent appears.
  if (d.Agents.empty()) {
    b.Elem("p", {{"class", "text-body-secondary"}}, kNoAgents);
    return;
  }
  auto wrap = b.In("div", {{"class", "table-responsive"}});
  auto table = b.In("table", {{"class", "table table-sm align-middle"}});
  {
    auto thead = b.In("thead");
    auto tr = b.In("tr");
    for (std::string_view h : {"Agent", "Client", "Host", "Activity", "Last tool", "Listening",
                               "Tasks", "Last seen", ""}) {
      b.Elem("th", {{"scope", "col"}}, h);
    }
  }
  auto tbody = b.In("tbody");
  for (const store::AgentRecord& a : d.Agents) {
    auto tr = b.In("tr", {{"data-agent", a.Name}});
    {
      auto td = b.In("td");
      b.Elem("strong", {}, a.Name);
      if (!a.Role.empty()) Muted(b, a.Role);
    }
    {
      auto td = b.In("td");
      b.Text(a.Client);
      if (!a.ClientVersion.empty()) b.Text(" " + a.ClientVersion);
      if (!a.Model.empty()) Muted(b, a.Model);
      // An agent missing from Outdated counts as up to date, the same as one stored with false.
      // Looking it up with find leaves the map unchanged.
      if (auto it = d.Outdated.find(a.Name); it != d.Outdated.end() && it->second) {
        b.Elem("span", {{"class", "badge text-bg-warning"}}, "update pending");
      }
    }
    {
      auto td = b.In("td");
      b.Text(store::hostWithVia(a.Host, a.ViaKind, a.Via));
      std::string platform = a.OS;
      // The slash is added only between two parts: "linux" and "arm64" give "linux/arm64", an
      // empty OS gives "arm64", and an empty Arch leaves the OS alone.
      if (!a.Arch.empty()) platform += (platform.empty() ? "" : "/") + a.Arch;
      if (!platform.empty()) Muted(b, platform);
    }
    {
      auto td = b.In("td");
      // Only the working activity is green. An empty activity reads "unknown" on the secondary
      // badge. Both branches are made string_view so that the conditional has one type.
      b.Elem("span",
             {{"class", a.Activity == store::kActivityWorking ? "badge text-bg-success"
                                                              : "badge text-bg-secondary"}},
             a.Activity.empty() ? std::string_view("unknown") : std::string_view(a.Activity));
      if (!a.ActivityAt.empty()) Muted(b, Clock(a.ActivityAt));
    }
    {
      auto td = b.In("td");
      b.Text(a.LastTool);
      if (!a.LastToolAt.empty()) Muted(b, Clock(a.LastToolAt));
    }
    b.Elem("td", {}, a.Listening ? std::string_view(a.Wake) : std::string_view("no"));
    {
      auto td = b.In("td");
      // Tasks are looked up by agent name. An agent without a list, or with nothing but done
      // tasks, gets an empty cell, which keeps the columns aligned.
      if (auto it = d.Tasks.find(a.Name); it != d.Tasks.end()) {
        for (const store::Task& t : it->second.Tasks) {
          if (t.Status == store::kTaskDone) continue;
          b.Elem("div", {{"class", "small"}}, "[" + t.Status + "] " + t.Title);
        }
      }
    }
    b.Elem("td", {{"class", "small"}}, Clock(a.LastSeen));
    {
      auto td = b.In("td");
      // The name is escaped because it forms one segment of the URL path. The confirm text uses
      // the plain name, as the user knows it.
      b.Elem(
          "button",
          {{"type", "button"},
           {"class", "btn btn-sm btn-outline-danger"},
           {"hx-post", WorkspaceURL(d.Workspace, "agents/" + http::PathEscape(a.Name) + "/remove")},
           {"hx-target", "#doc"},
           {"hx-confirm", "Remove " + a.Name + " from the roster?"}},
          "Remove");
    }
  }
}

// Kept apart from RenderTasks so that a refresh replaces just the lists. The root needs the id and
// the refresh attributes even when there are no tasks.
void RenderTaskLists(html::Builder& b, const RosterData& d, const html::Markdown& md) {
  auto root = b.In("div", {{"id", "task-lists"},
                           {"class", "task-lists pane-refresh"},
                           {"hx-get", WorkspaceURL(d.Workspace, "tasks/list")},
                           {"hx-trigger", "pane-refresh"},
                           {"hx-swap", "outerHTML"}});
  if (d.Tasks.empty()) {
    b.Elem("p", {{"class", "text-body-secondary"}}, kNoTaskLists);
    return;
  }
  for (const auto& [agent, list] : d.Tasks) {
    auto card = b.In("div", {{"class", "card mb-2"}, {"data-agent", agent}});
    {
      auto head = b.In("div", {{"class", "card-header d-flex gap-2"}});
      b.Elem("strong", {}, agent);
      b.Elem("span", {{"class", "small text-body-secondary ms-auto"}},
             "updated " + store::shortTime(list.UpdatedAt));
    }
    auto ul = b.In("ul", {{"class", "list-group list-group-flush"}});
    for (const store::Task& t : list.Tasks) {
      auto li = b.In("li", {{"class", "list-group-item"}, {"data-title", t.Title}});
      {
        auto line = b.In("div", {{"class", "d-flex align-items-center gap-2"}});
        b.Elem("span", {{"class", StatusBadge(t.Status)}}, t.Status);
        b.Elem("span", {{"class", "task-title"}}, t.Title);
        // Uses the same condition as RenderTasks does for the dialog, so the buttons and the
        // dialog appear together or not at all. The button carries the owner and title that
        // identify the task.
        if (!d.Approvers.empty()) {
          b.Elem("button",
                 {{"type", "button"},
                  {"class", "btn btn-sm btn-outline-primary ms-auto decide-open"},
                  {"data-owner", agent},
                  {"data-title", t.Title}},
                 "Approve / decline");
        }
      }
      // The newline in the key keeps name pairs apart: agent "a" with title "bc" and agent "ab"
      // with title "c" would both give "abc" without it.
      if (!t.Detail.empty()) {
        // The key lets the page script keep it open across reloads.
        auto details =
            b.In("details", {{"class", "task-detail"}, {"data-key", agent + "\n" + t.Title}});
        b.Elem("summary", {{"class", "small"}}, "details");
        auto body = b.In("div", {{"class", "markdown small"}});
        b.Insert(md.Render(t.Detail));
      }
    }
  }
}

// The dialog is a sibling of the task lists, not a child: RenderTaskLists has closed its root by
// the time it returns. A refresh of the lists therefore leaves an open dialog and a half-written
// comment alone.
void RenderTasks(html::Builder& b, const RosterData& d, const html::Markdown& md) {
  auto root = b.In("div", {{"class", "tasks"}, {"data-tree", "view:tasks"}});
  b.Elem("h5", {}, "Tasks");
  RenderTaskLists(b, d, md);
  if (d.Approvers.empty()) return;
  auto dialog = b.In("dialog", {{"id", "decide-dialog"}, {"class", "decide-dialog"}});
  auto form = b.In("form", {{"class", "d-flex flex-column gap-2"},
                            {"hx-post", WorkspaceURL(d.Workspace, "tasks/decide")},
                            {"hx-target", "#doc"}});
  b.Elem("h6", {{"class", "decide-heading"}}, "Decide on a task");
  // One dialog serves all tasks, so owner and title are written without values here. They must be
  // filled from the pressed button's data-owner and data-title before the form is sent.
  b.Void("input", {{"type", "hidden"}, {"name", "owner"}});
  b.Void("input", {{"type", "hidden"}, {"name", "title"}});
  {
    auto div = b.In("div");
    b.Elem("label", {{"class", "form-label"}, {"for", "decide-sender"}}, "From");
    auto select =
        b.In("select", {{"id", "decide-sender"}, {"name", "sender"}, {"class", "form-select"}});
    // The order of Approvers matters: the first one is preselected as sender.
    for (size_t i = 0; i < d.Approvers.size(); ++i) {
      b.Elem("option", {{"value", d.Approvers[i]}, {"selected", "", i == 0}}, d.Approvers[i]);
    }
  }
  b.Elem("label", {{"class", "form-label"}, {"for", "decide-comment"}}, "Comment");
  b.Elem("textarea",
         {{"id", "decide-comment"}, {"name", "comment"}, {"class", "form-control"}, {"rows", "3"}},
         "");
  auto buttons = b.In("div", {{"class", "d-flex gap-2"}});
  // The three submit buttons share the name "decision", and the browser sends only the value of
  // the one pressed. Close has the type "button", so it sends nothing.
  b.Elem("button",
         {{"type", "submit"},
          {"name", "decision"},
          {"value", "approved"},
          {"class", "btn btn-success"}},
         "Approve");
  b.Elem("button",
         {{"type", "submit"},
          {"name", "decision"},
          {"value", "declined"},
          {"class", "btn btn-danger"}},
         "Decline");
  b.Elem("button",
         {{"type", "submit"},
          {"name", "decision"},
          {"value", "discuss"},
          {"class", "btn btn-outline-secondary"}},
         "Discuss");
  b.Elem("button", {{"type", "button"}, {"class", "btn btn-link ms-auto decide-close"}}, "Close");
}

// Total and the sizes of the homes arrive computed and are only formatted here. The pane has no
// timer, so it reloads on pane-refresh alone.
void RenderFiles(html::Builder& b, const FilesData& d) {
  auto root = b.In("div", {{"class", "files pane-refresh"},
                           {"data-tree", "view:files"},
                           {"hx-get", WorkspaceURL(d.Workspace, "files")},
                           {"hx-trigger", "pane-refresh"},
                           {"hx-swap", "outerHTML"}});
  b.Elem("h5", {}, "Files · " + files::FormatSize(d.Total));
  if (!d.Notice.empty()) RenderNotice(b, d.Notice);
  {
    auto form = b.In("form", {{"class", "d-flex align-items-end gap-2 mb-3"},
                              {"hx-post", WorkspaceURL(d.Workspace, "files/settings")},
                              {"hx-target", "#doc"}});
    auto div = b.In("div");
    b.Elem("label", {{"class", "form-label small"}, {"for", "files-hours"}},
           "Default expiry of new files (hours, 0 for never)");
    b.Void("input", {{"id", "files-hours"},
                     {"type", "number"},
                     {"name", "hours"},
                     {"min", "0"},
                     {"required", ""},
                     {"class", "form-control form-control-sm"},
                     {"value", std::to_string(d.DefaultExpiry)}});
    b.Elem("button", {{"type", "submit"}, {"class", "btn btn-sm btn-primary mt-1"}}, "Save");
  }
  // Returning only after the form lets the default expiry be set before the first file exists.
  if (d.Homes.empty()) {
    b.Elem("p", {{"class", "text-body-secondary"}}, kNoFiles);
    return;
  }
  for (const FileHome& home : d.Homes) {
    auto card = b.In("div", {{"class", "card mb-2"}, {"data-home", home.Home}});
    b.Elem("div", {{"class", "card-header"}},
           "~" + home.Home + "/ · " + std::to_string(home.Files.size()) + " files · " +
               files::FormatSize(home.Size));
    auto wrap = b.In("div", {{"class", "table-responsive"}});
    auto table = b.In("table", {{"class", "table table-sm mb-0"}});
    {
      auto thead = b.In("thead");
      auto tr = b.In("tr");
      for (std::string_view h :
           {"Path", "SHA-256", "Owner", "Readers", "Size", "Expires", "Modified", ""}) {
        b.Elem("th", {{"scope", "col"}}, h);
      }
    }
    auto tbody = b.In("tbody");
    for (const files::Info& f : home.Files) {
      auto tr = b.In("tr", {{"data-path", f.Path}});
      {
        auto td = b.In("td");
        // The path is escaped as a query value, since a raw "&" or "#" in a file name would cut it
        // short. The download attribute asks the browser to save the file, not open it.
        b.Elem(
            "a",
            {{"href", WorkspaceURL(d.Workspace, "files/content?path=") + http::QueryEscape(f.Path)},
             {"download", ""}},
            f.Path);
      }
      // Shows the first 12 characters of the hash; a shorter or empty string is shown as it is, as
      // substr from 0 does not throw.
      b.Elem("td", {{"class", "font-monospace small"}}, f.SHA256.substr(0, 12));
      b.Elem("td", {}, f.Owner);
      std::string readers;
      // The order of the tests matters: a file owned by "team" shows "everyone" even if it lists
      // readers. Otherwise no readers gives "owner only", and readers "ann" and "bob" give "ann,
      // bob".
      if (f.Owner == "team") {
        readers = "everyone";
      } else if (f.Readers.empty()) {
        readers = "owner only";
      } else {
        for (const std::string& r : f.Readers) readers += (readers.empty() ? "" : ", ") + r;
      }
      b.Elem("td", {}, readers);
      b.Elem("td", {}, files::FormatSize(f.Size));
      b.Elem("td", {{"class", "small"}},
             f.Expires.empty() ? std::string("never") : Clock(f.Expires));
      {
        auto td = b.In("td", {{"class", "small"}});
        b.Text(Clock(f.Modified));
        if (!f.UploadedBy.empty()) Muted(b, f.UploadedBy);
      }
      auto td = b.In("td");
      // The path travels as the button's own name and value, which htmx adds to the post of the
      // element that triggers it, so no form is needed around each row.
      b.Elem("button",
             {{"type", "button"},
              {"class", "btn btn-sm btn-outline-danger"},
              {"hx-post", WorkspaceURL(d.Workspace, "files/delete")},
              {"name", "path"},
              {"value", f.Path},
              {"hx-target", "#doc"},
              {"hx-confirm", "Delete " + f.Path + "?"}},
             "Delete");
    }
  }
}

// Approvers and the reminder have separate forms, so saving one does not send unsaved edits of the
// other.
void RenderSettings(html::Builder& b, const SettingsData& d) {
  auto root = b.In("div", {{"class", "settings"}, {"data-tree", "view:settings"}});
  b.Elem("h5", {}, "Settings");
  if (!d.Notice.empty()) RenderNotice(b, d.Notice);
  b.Elem("p", {{"class", "small text-body-secondary"}},
         "Workspace settings change only here: agents cannot change them.");
  {
    auto form = b.In("form", {{"class", "mb-4"},
                              {"hx-post", WorkspaceURL(d.Workspace, "settings/approvers")},
                              {"hx-target", "#doc"}});
    b.Elem("h6", {}, "Approvers");
    b.Elem("p", {{"class", "small text-body-secondary"}},
           "A decision on the Tasks page sends the task's owner a message that names the "
           "decision and the task, with the comments. The first approver is preselected; an "
           "empty list shows no buttons.");
    // Writes one name per line, the last one also ended by a newline: "ann" and "bob" become
    // "ann\nbob\n". No approvers gives an empty box, which shows the placeholder.
    std::string list;
    for (const std::string& a : d.Approvers) list += a + "\n";
    b.Elem("textarea",
           {{"name", "approvers"},
            {"class", "form-control"},
            {"rows", "3"},
            {"aria-label", "approvers, one name per line"},
            {"placeholder", "one name per line"}},
           list);
    b.Elem("button", {{"type", "submit"}, {"class", "btn btn-sm btn-primary mt-2"}},
           "Save approvers");
  }
  {
    auto form = b.In("form", {{"class", "mb-4"},
                              {"hx-post", WorkspaceURL(d.Workspace, "settings/task-reminder")},
                              {"hx-target", "#doc"}});
    b.Elem("h6", {}, "Task list reminder");
    {
      auto check = b.In("div", {{"class", "form-check"}});
      // Browsers send a checkbox only when it is ticked, so the post holds task_reminder=on or no
      // such field at all; the absent field is how "off" arrives.
      b.Void("input", {{"id", "task-reminder"},
                       {"class", "form-check-input"},
                       {"type", "checkbox"},
                       {"name", "task_reminder"},
                       {"value", "on"},
                       {"checked", "", d.TaskReminder}});
      b.Elem("label", {{"class", "form-check-label"}, {"for", "task-reminder"}},
             "Remind agents to keep their task lists up to date");
    }
    b.Elem("button", {{"type", "submit"}, {"class", "btn btn-sm btn-primary mt-2"}},
           "Save reminder");
  }
  // Called after the blocks above have closed their forms, because the invite part opens a form of
  // its own and HTML does not allow one form inside another.
  RenderInvite(b, d.Invite);
}

}  // namespace palvero::admin
