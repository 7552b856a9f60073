/*
 * Answers the forms of the admin pages: it reads the posted fields, has the store make the change,
 * and renders the result into the builder. A store error becomes an alert and ends the handler
 * before any success notice. After a change the handler usually calls the view it affects
 * (showDoc, scheduled, roster, tasksFragment, settingsPage or filesPage), which reads the store
 * again, so the pane shows what was really saved. Changes that take an actor are recorded under
 * kActor.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "admin/handlers.h"
#include "base/format.h"
#include "base/strings.h"
#include "files/names.h"
#include "store/errors.h"
#include "store/store.h"

namespace palvero::admin {
namespace {

constexpr std::string_view kUnknownForm = "unknown form %q";
constexpr std::string_view kRuleExists = "rule %s already exists; open it to edit";
constexpr std::string_view kInvalidDelivery = "invalid delivery time %q";
constexpr std::string_view kScheduledFor = "Message to %s scheduled for %s.";
constexpr std::string_view kDecisionSent = "%s sent to %s as %s.";
constexpr std::string_view kBadHours = "default expiry must be a whole number of hours";

// Text areas post CR LF line ends; the store keeps LF.
std::string Content(const Ctx& c, std::string_view field) {
  return base::ReplaceAll(c.form.Get(field), "\r\n", "\n");
}

// A field of the body, or of the query when the body has none.
std::string BodyOrQuery(const Ctx& c, std::string_view field) {
  // Presence decides, not content: a field posted empty still wins over the query.
  return c.form.Has(field) ? c.form.Get(field) : c.query.Get(field);
}

// An unknown decision comes back unchanged. The result may then be a view of the argument, so the
// caller's string must outlive it.
std::string_view DecisionWord(std::string_view decision) {
  if (decision == store::kDecisionApproved) return "Approval";
  if (decision == store::kDecisionDeclined) return "Decline";
  if (decision == store::kDecisionDiscuss) return "Discussion request";
  return decision;
}

// "2026-12-20T14:05" read as a wall-clock time of the server's zone.
base::Result<base::Time> ParseLocalMinute(std::string_view text) {
  // A 'd' stands for any digit, and every other character must match exactly: "2026-12-20T14:05"
  // fits, the same text with a space for the T does not. Ranges are not looked at here; month 13
  // passes the shape and is left to ParseRFC3339.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd";
  bool shaped = text.size() == kShape.size();
  for (size_t i = 0; shaped && i < text.size(); ++i) {
    shaped = kShape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
  }
  if (!shaped) return base::Errorf(kInvalidDelivery, text);
  // The same wall clock read as UTC, then moved by the zone's offset at that instant (looked
  // up twice, so that a time just across a change of offset lands right).
  base::Result<base::Time> wall = base::ParseRFC3339(std::string(text) + ":00Z");
  if (!wall) return base::Errorf(kInvalidDelivery, text);
  int offset = wall->Local().offset();
  base::Time t = wall->Add(-std::chrono::seconds(offset));
  // Take a zone that moves from +1 h to +2 h at 01:00 UTC. The wall clock 01:30, read as UTC, lies
  // after the change and gives +2 h, so the first result is 23:30 UTC of the day before. There the
  // offset is +1 h, and the second step corrects the time to 00:30 UTC, which is 01:30 local.
  if (int again = t.Local().offset(); again != offset) t = wall->Add(-std::chrono::seconds(again));
  return t.Local();
}

}  // namespace

base::Result<base::Time> adminDelivery(std::string_view deliver_at, std::string_view delay,
                                       base::Time now) {
  std::string at(base::TrimASCII(deliver_at));
  // ParseDelivery receives a full timestamp with its offset, so it need not know that the form
  // posts local time. A blank field stays empty, and a malformed one returns its error from here.
  if (!at.empty()) at = base::FormatRFC3339(TRY(ParseLocalMinute(at)));
  return store::ParseDelivery(at, delay, now);
}

void newForm(Ctx& c, html::Builder& b) {
  FormData d{c.ws, rosterNames(c.store, c.ws), ""};
  // The order is the preference: "master" wins when both are on the roster. With neither, no
  // recipient is preselected.
  for (std::string_view preferred : {"master", "main"}) {
    if (std::find(d.Agents.begin(), d.Agents.end(), preferred) != d.Agents.end()) {
      d.Recipient = std::string(preferred);
      break;
    }
  }
  const std::string& kind = c.param;
  if (kind != "note" && kind != "rule" && kind != "memory" && kind != "message") {
    return RenderAlert(b, base::Sprintf(kUnknownForm, kind));
  }
  RenderNewForm(b, kind, d);
}

void edit(Ctx& c, html::Builder& b) {
  const std::string path = c.query.Get("path");
  auto doc = c.store.documents().ReadDocument(c.ws, path);
  if (!doc) return fail(b, doc.error());
  // Refused before the form is drawn, so the user does not type changes into a document that
  // cannot be saved.
  if (!doc->Editable) {
    return RenderAlert(b, std::string(store::kErrReadOnly.text()) + ": " + path);
  }
  // The hash travels with the form and comes back in save, where it tells the store which version
  // the edit began from.
  RenderEdit(b, {c.ws, path, doc->Hash, doc->Body, "", false}, c.ui.markdown());
}

void save(Ctx& c, html::Builder& b) {
  const std::string path = c.form.Get("path");
  const std::string content = Content(c, "content");
  auto saved = c.store.documents().SaveDocument(c.ws, path, content, c.form.Get("hash"), kActor);
  if (!saved) {
    // Only an edit conflict goes on from here; any other error ends in the alert.
    if (!base::Is(saved.error(), store::kErrEditConflict)) return fail(b, saved.error());
    auto current = c.store.documents().ReadDocument(c.ws, path);
    if (!current) return fail(b, current.error());
    // The user's text stays in the form, with the stored body beside it for comparison. The form
    // now carries the current hash, so the next save is checked against the version just shown and
    // no longer against the outdated one.
    return RenderEdit(b, {c.ws, path, current->Hash, content, current->Body, true},
                      c.ui.markdown());
  }
  showDoc(c, b, path, "Saved.");
}

void createRule(Ctx& c, html::Builder& b) {
  auto file = store::normalizeRuleName(base::TrimASCII(c.form.Get("rule")));
  if (!file) return fail(b, file.error());
  // The path is built from the normalized name, so the check for an existing rule, the update and
  // the final view all mean the same file.
  const std::string path = "rules/" + *file;
  // A successful read means that the name is taken. Stopping here keeps the form for new rules
  // from replacing an existing one.
  if (c.store.documents().ReadDocument(c.ws, path)) {
    return RenderAlert(b, base::Sprintf(kRuleExists, *file));
  }
  auto made = c.store.notes().UpdateRule(c.ws, *file, Content(c, "content"), "", kActor);
  if (!made) return fail(b, made.error());
  showDoc(c, b, path, "Rule created.");
}

void deleteRule(Ctx& c, html::Builder& b) {
  const std::string& name = c.param;
  auto file = store::normalizeRuleName(name);
  if (!file) return fail(b, file.error());
  // DeleteRule wants the hash of the version to delete, and the request brings none, so the
  // current one is read first.
  auto doc = c.store.documents().ReadDocument(c.ws, "rules/" + *file);
  if (!doc) return fail(b, doc.error());
  auto deleted = c.store.notes().DeleteRule(c.ws, name, doc->Hash, kActor);
  if (!deleted) return fail(b, deleted.error());
  RenderNotice(b, "Rule " + name + " deleted.");
}

void createMemory(Ctx& c, html::Builder& b) {
  auto id = c.store.notes().CreateMemory(c.ws, Content(c, "content"), kActor);
  if (!id) return fail(b, id.error());
  // The store hands back only the new ID; the document's path is put together from it so that
  // showDoc can open the entry.
  showDoc(c, b, std::string(store::kMemoriesDir) + "/" + *id + ".md", "Memory added.");
}

void createNote(Ctx& c, html::Builder& b) {
  auto id = c.store.notes().AddNote(c.ws, {.Content = Content(c, "content")}, kActor);
  if (!id) return fail(b, id.error());
  showDoc(c, b, std::string(store::kNotesDir) + "/" + *id + ".md", "Note added.");
}

void createMessage(Ctx& c, html::Builder& b) {
  auto when = adminDelivery(c.form.Get("deliver_at"), c.form.Get("delay"), c.store.now());
  if (!when) return fail(b, when.error());
  const std::string recipient = c.form.Get("recipient");
  auto id = c.store.messages().ScheduleMessage(c.ws, recipient, c.form.Get("kind"),
                                               c.form.Get("priority"), Content(c, "content"),
                                               kActor, *when);
  if (!id) return fail(b, id.error());
  // The zero time means "at once", and the message is then opened from the recipient's inbox. For
  // a later delivery the pane shows the notice, followed by the list of scheduled messages, both
  // in the same builder.
  if (!when->IsZero()) {
    RenderNotice(b, base::Sprintf(kScheduledFor, recipient,
                                  base::FormatLayout(when->Local(), "2006-01-02 15:04 MST")));
    return scheduled(c, b);
  }
  showDoc(c, b, "inbox/" + recipient + "/" + *id + ".md", "Message sent to " + recipient + ".");
}

void scheduled(Ctx& c, html::Builder& b) {
  auto list = c.store.messages().ListScheduled(c.ws, "");
  if (!list) return fail(b, list.error());
  RenderScheduled(b, {c.ws, std::move(*list)}, c.ui.markdown());
}

void cancelScheduled(Ctx& c, html::Builder& b) {
  auto cancelled = c.store.messages().CancelScheduled(c.ws, c.param, "", kActor);
  if (!cancelled) return fail(b, cancelled.error());
  // Written before the list, since scheduled appends to the same builder.
  RenderNotice(b, "Scheduled message cancelled.");
  scheduled(c, b);
}

void removeAgent(Ctx& c, html::Builder& b) {
  auto removed = c.store.agents().RemoveAgent(c.ws, c.param);
  if (!removed) return fail(b, removed.error());
  RenderNotice(b, c.param + " removed from the roster.");
  roster(c, b);
}

void decideTask(Ctx& c, html::Builder& b) {
  const std::string sender = c.form.Get("sender");
  const std::string owner = c.form.Get("owner");
  const std::string decision = c.form.Get("decision");
  auto sent = c.store.tasks().DecideTask(c.ws, sender, owner, c.form.Get("title"), decision,
                                         Content(c, "comment"));
  if (!sent) return fail(b, sent.error());
  // The owner is the addressee and the sender the one who decides: an approval by ann of bob's
  // task reads "Approval sent to bob as ann."
  RenderNotice(b, base::Sprintf(kDecisionSent, DecisionWord(decision), owner, sender));
  tasksFragment(c, b, false);
}

void saveApprovers(Ctx& c, html::Builder& b) {
  std::vector<std::string> names;
  std::string current;
  // The added space ends the last name, so no extra step is needed after the loop. "ann, bob"
  // gives "ann" at the comma, nothing at the space after it, and "bob" at the added one.
  for (char ch : c.form.Get("approvers") + " ") {
    if (ch == ',' || ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
      if (!current.empty()) names.push_back(std::move(current));
      // The string may just have been moved from; clearing it gives it a known state before the
      // next name.
      current.clear();
    } else {
      current += ch;
    }
  }
  auto saved = c.store.tasks().SetApprovers(c.ws, names, kActor);
  if (!saved) return fail(b, saved.error());
  settingsPage(c, b, "Approvers saved.");
}

void saveTaskReminder(Ctx& c, html::Builder& b) {
  // A missing field counts as off, since browsers do not post a checkbox that is not ticked.
  const bool on = c.form.Get("task_reminder") == "on";
  auto saved = c.store.tasks().SetTaskReminder(c.ws, on, kActor);
  if (!saved) return fail(b, saved.error());
  settingsPage(c, b, on ? "Task list reminder switched on." : "Task list reminder switched off.");
}

void deleteFile(Ctx& c, html::Builder& b) {
  auto name = files::ParsePath(BodyOrQuery(c, "path"), false);
  if (!name) return fail(b, name.error());
  auto removed = c.store.files().RemoveFile(c.ws, *name, kActor);
  if (!removed) return fail(b, removed.error());
  // Home and Rel are the parsed halves of the path: "ann" and "docs/a.txt" read "~ann/docs/a.txt
  // deleted."
  filesPage(c, b, "~" + name->Home + "/" + name->Rel + " deleted.");
}

void fileSettings(Ctx& c, html::Builder& b) {
  const std::string text(base::TrimASCII(BodyOrQuery(c, "hours")));
  int64_t hours = 0;
  bool digits = !text.empty();
  // Signs, points and inner spaces are turned away here, so "-5", "1.5" and "2 h" all get the
  // alert. An empty field fails through the starting value of `digits`.
  for (char ch : text) digits = digits && ch >= '0' && ch <= '9';
  if (!digits || !base::ParseInt(text, hours)) return RenderAlert(b, kBadHours);
  auto saved = c.store.files().SetFileDefaultExpiry(c.ws, hours, kActor);
  if (!saved) return fail(b, saved.error());
  filesPage(c, b,
            "Default expiry set to " +
                (hours == 0 ? std::string("never") : std::to_string(hours) + " h") +
                " for new files.");
}

}  // namespace palvero::admin
