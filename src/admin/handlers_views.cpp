/*
 * Builds the panes that show a workspace: each view reads the store, fills a data struct and
 * passes it to a Render function that writes into the builder. Failures turn into an alert in the
 * pane, except in page and fileContent, which answer the exchange themselves and so choose an HTTP
 * status. Several views take a notice, because the action handlers call them last to show the
 * outcome of a change. The roster and task panes share rosterData.
 */
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "admin/handlers.h"
#include "files/names.h"
#include "os/file.h"
#include "store/client_builds.h"
#include "store/store.h"

namespace palvero::admin {
namespace {

constexpr size_t kTreeNotes = 100;
constexpr int kArchiveLimit = 100;
constexpr std::string_view kDoesNotExist = "%s does not exist";

// The rule's name for "rules/<name>.md", else empty.
std::string RuleOf(std::string_view path) {
  if (!path.starts_with("rules/") || !path.ends_with(".md")) return {};
  // The prefix has 6 characters and the suffix 3, so "rules/style.md" with its 14 leaves 5,
  // "style". The two cannot overlap, so a path that passes the check above has at least 9
  // characters and the subtraction cannot wrap.
  std::string_view name = path.substr(6, path.size() - 9);
  // A path in a deeper directory is no rule.
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  return std::string(name);
}

// Takes the store's result unchecked, so that inbox and archive share one place for the error.
void Messages(Ctx& c, html::Builder& b, std::string title, std::string tree,
              const base::Result<std::vector<store::InboxMessage>>& messages) {
  if (!messages) return fail(b, messages.error());
  RenderMessages(b, {c.ws, std::move(title), std::move(tree), *messages}, c.ui.markdown());
}

}  // namespace

void page(const AdminUI& ui, const httpd::ExchangePtr& ex) {
  auto workspaces = ui.store().ListWorkspaces();
  if (!workspaces) {
    httpd::Reply(ex, 500, "text/plain; charset=utf-8", workspaces.error().message() + "\n");
    return;
  }
  PageData d;
  d.Workspaces = *workspaces;
  d.Tailnet = ui.Tailnet();
  const std::string asked = httpd::Query::Parse(ex->request().raw_query).Get("ws");
  // A workspace named in the query counts only if it is in the list; otherwise the first one is
  // shown. With no workspace at all the name stays empty and the lookups below are skipped.
  if (std::find(d.Workspaces.begin(), d.Workspaces.end(), asked) != d.Workspaces.end()) {
    d.Workspace = asked;
  } else if (!d.Workspaces.empty()) {
    d.Workspace = d.Workspaces.front();
  }
  if (!d.Workspace.empty()) {
    d.LatestEvent = latestEventID(ui.store(), d.Workspace);
    // The counts are extras: if the agents cannot be listed, the page is still sent.
    if (auto agents = ui.store().agents().ListAgents(d.Workspace)) {
      d.Agents = static_cast<int>(agents->size());
      d.Listening = static_cast<int>(
          std::count_if(agents->begin(), agents->end(), [](const auto& a) { return a.Listening; }));
    }
  }
  httpd::Reply(ex, 200, "text/html; charset=utf-8", RenderPage(d));
}

void tree(Ctx& c, html::Builder& b) {
  TreeData d;
  d.Workspace = c.ws;
  auto rules = c.store.listNames(c.ws, store::kRulesDir);
  // Only a failure to list the rules gives up the whole tree. The parts below are left empty when
  // their read fails.
  if (!rules) return fail(b, rules.error());
  d.Rules = std::move(*rules);
  // Only the newest notes' files are read: a workspace may hold many thousands.
  if (auto notes = c.store.notes().ListNewestNotes(c.ws, kTreeNotes)) d.Notes = std::move(*notes);
  if (auto memories = c.store.notes().ListMemories(c.ws)) d.Memories = std::move(*memories);
  if (auto sched = c.store.messages().ListScheduled(c.ws, "")) d.Scheduled = sched->size();
  // The set merges agents that have an inbox with those on the roster, sorted and without
  // duplicates: ann and bob with bob and cid give ann, bob, cid.
  std::set<std::string> names;
  if (auto inboxes = c.store.messages().ListInboxAgents(c.ws)) {
    names.insert(inboxes->begin(), inboxes->end());
  }
  for (const std::string& n : rosterNames(c.store, c.ws)) names.insert(n);
  for (const std::string& n : names) {
    auto messages = c.store.messages().ListInbox(c.ws, n);
    // An inbox that cannot be read is still listed, with a count of 0.
    d.Inboxes.push_back({n, messages ? messages->size() : 0});
  }
  RenderTree(b, d);
}

void showDoc(Ctx& c, html::Builder& b, std::string_view path, std::string_view notice) {
  auto doc = c.store.documents().ReadDocument(c.ws, path);
  if (!doc) {
    // A missing document gets a message that names the path; other errors show their own text.
    if (base::IsNotExist(doc.error())) {
      return RenderAlert(b, base::Sprintf(kDoesNotExist, std::string(path)));
    }
    return fail(b, doc.error());
  }
  RenderDoc(b, {c.ws, std::move(*doc), RuleOf(path), std::string(notice)}, c.ui.markdown());
}

void message(Ctx& c, html::Builder& b) {
  auto path = c.store.messages().FindMessage(c.ws, c.query.Get("id"));
  // The ID is only a way to the path; from there the message is shown like any other document.
  if (!path) return fail(b, path.error());
  showDoc(c, b, *path, "");
}

void inbox(Ctx& c, html::Builder& b) {
  const std::string agent = c.query.Get("agent");
  Messages(c, b, "Inbox of " + agent, "inbox:" + agent, c.store.messages().ListInbox(c.ws, agent));
}

void archive(Ctx& c, html::Builder& b) {
  Messages(c, b, base::Sprintf("Archive (newest %d)", kArchiveLimit), "archive",
           c.store.messages().ListArchive(c.ws, kArchiveLimit));
}

base::Result<RosterData> rosterData(Ctx& c) {
  RosterData d;
  d.Workspace = c.ws;
  d.Agents = TRY(c.store.agents().ListAgents(c.ws));
  std::vector<store::TaskList> lists = TRY(c.store.tasks().ListTasks(c.ws));
  // Holding the shared pointer keeps the map alive through the loop. Without a map no agent counts
  // as outdated.
  std::shared_ptr<const store::ClientBuildMap> builds = c.store.ClientBuilds();
  for (const store::AgentRecord& a : d.Agents) {
    // Every agent gets an entry, also when the value is false; the next loop relies on these keys.
    d.Outdated[a.Name] = builds && store::clientOutdated(a, *builds);
  }
  for (store::TaskList& l : lists) {
    // The keys of Outdated serve as the roster here, so task lists of agents that are no longer on
    // it are dropped.
    if (d.Outdated.contains(l.Agent)) d.Tasks[l.Agent] = std::move(l);
  }
  return d;
}

void roster(Ctx& c, html::Builder& b) {
  auto d = rosterData(c);
  if (!d) return fail(b, d.error());
  RenderRoster(b, *d);
}

void tasksFragment(Ctx& c, html::Builder& b, bool lists_only) {
  auto d = rosterData(c);
  if (!d) return fail(b, d.error());
  auto approvers = c.store.tasks().Approvers(c.ws);
  if (!approvers) return fail(b, approvers.error());
  // rosterData leaves the approvers out because the roster pane does not ask for them; they are
  // added here for both forms of the task pane.
  d->Approvers = std::move(*approvers);
  if (lists_only) return RenderTaskLists(b, *d, c.ui.markdown());
  RenderTasks(b, *d, c.ui.markdown());
}

void settingsPage(Ctx& c, html::Builder& b, std::string_view notice) {
  SettingsData d;
  d.Workspace = c.ws;
  d.Notice = std::string(notice);
  auto approvers = c.store.tasks().Approvers(c.ws);
  if (!approvers) return fail(b, approvers.error());
  d.Approvers = std::move(*approvers);
  auto reminder = c.store.tasks().TaskReminder(c.ws);
  if (!reminder) return fail(b, reminder.error());
  d.TaskReminder = *reminder;
  d.Invite = inviteForm(c);
  // The invitation form has already gathered the agent names, so they are taken from there.
  d.Agents = d.Invite.Agents;
  RenderSettings(b, d);
}

void filesPage(Ctx& c, html::Builder& b, std::string_view notice) {
  auto all = c.store.files().AllFiles(c.ws);
  if (!all) return fail(b, all.error());
  auto expiry = c.store.files().FileDefaultExpiry(c.ws);
  if (!expiry) return fail(b, expiry.error());
  FilesData d;
  d.Workspace = c.ws;
  d.DefaultExpiry = *expiry;
  d.Notice = std::string(notice);
  for (files::Info& f : *all) {
    std::string_view p = f.Path;
    if (p.starts_with("~")) p.remove_prefix(1);
    // "~ann/docs/a.txt" belongs to "ann". The name is copied because the file record, which the
    // view points into, is moved away below.
    std::string home(p.substr(0, p.find('/')));
    // Only the last group is compared, so the files of one home must come next to each other in
    // the list; otherwise that home would appear twice.
    if (d.Homes.empty() || d.Homes.back().Home != home) d.Homes.push_back({home, {}, 0});
    d.Homes.back().Size += f.Size;
    d.Total += f.Size;
    d.Homes.back().Files.push_back(std::move(f));
  }
  RenderFiles(b, d);
}

void fileContent(Ctx& c) {
  auto name = files::ParsePath(c.query.Get("path"), false);
  if (!name) {
    httpd::Reply(c.ex, 400, "text/plain; charset=utf-8", name.error().message() + "\n");
    return;
  }
  auto opened = c.store.files().OpenFile(c.ws, "", *name);
  if (!opened) {
    // A FileError carries the HTTP status to answer with; any other error becomes a 500.
    if (const store::FileError* fe = base::As<store::FileError>(opened.error())) {
      httpd::Reply(c.ex, fe->Status, "text/plain; charset=utf-8", fe->Message + "\n");
    } else {
      httpd::Reply(c.ex, 500, "text/plain; charset=utf-8", opened.error().message() + "\n");
    }
    return;
  }
  std::string_view rel = name->Rel;
  // Only the last piece of the path is offered as the file name: "docs/a.txt" gives "a.txt".
  // Without a slash rfind returns npos, and adding 1 wraps to 0, which keeps the whole name.
  c.ex->header().Set("Content-Disposition", ContentDisposition(rel.substr(rel.rfind('/') + 1)));
  httpd::FileInfo file;
  file.size = static_cast<uint64_t>(opened->info.Size);
  // The open descriptor is asked for the size and time, so they belong to the very file being
  // sent. If that fails, the recorded size stands and no modification time is set.
  if (auto st = os::Fstat(opened->fd.get())) {
    file.size = static_cast<uint64_t>(st->size);
    file.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(st->mtime_ns)));
  }
  file.etag = "\"" + opened->info.SHA256 + "\"";
  file.content_type = "application/octet-stream";
  // Release hands the descriptor over, so `opened` no longer closes it when this function returns.
  httpd::ServeContent(c.ex, opened->fd.Release(), file);
}

}  // namespace palvero::admin
