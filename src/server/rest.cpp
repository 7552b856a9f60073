// The workspace REST routes of the agents' clients: the snapshot and its identifiers, the
// per-agent events long poll, the roster, and agent registration and removal.

#include "server/rest.h"

#include <memory>
#include <optional>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "logging/logging.h"
#include "os/file.h"
#include "server/client_routes.h"
#include "server/events_wake.h"
#include "server/json_body.h"
#include "server/request_filter.h"
#include "server/routes.h"
#include "snapshot/snapshot.h"
#include "store/client_builds.h"
#include "store/messages.h"
#include "store/snapshot_cache.h"
#include "store/store.h"
#include "workspace/names.h"

namespace palvero::server {
namespace {

// Answers the workspace routes over HTTP and builds the snapshot that several of them share. The
// snapshot handler settles the workspace folder first, then the agent's headers, and only then
// builds anything; a helper that refuses has already written the reply, so its caller just
// returns. A package is the workspace's own files plus the rendered roster, tasks and settings,
// made either from the store's in-memory file set or by a full scan of the folder. The events
// handler only checks and clamps its query, then hands the exchange to the wake object, which
// replies later. The roster and registration handlers turn store results straight into replies.
constexpr std::string_view kErrWorkspaceNotFound = "workspace not found";
constexpr std::string_view kErrInspect = "failed to inspect workspace";
constexpr std::string_view kErrBuild = "failed to build snapshot";
constexpr std::string_view kErrInvalidAgent = "invalid agent";
constexpr std::string_view kErrInvalidWait = "invalid wait";
constexpr std::string_view kErrRegistration = "invalid registration body";
constexpr std::string_view kErrNameMismatch = "agent name does not match path";
constexpr std::string_view kErrHeaderValue = "invalid %s header";
constexpr std::string_view kLogBuildFailed = "http snapshot build failed workspace=%s error=%v";
constexpr std::string_view kLogFileSkipped =
    "http snapshot skipped file workspace=%s path=%q error=%v";

constexpr std::string_view kAgentHeader = "X-Palvero-Agent";
constexpr std::string_view kModelHeader = "X-Palvero-Model";
constexpr std::string_view kActivityHeader = "X-Palvero-Activity";
constexpr std::string_view kWorkspacesDir = "workspaces";
constexpr std::string_view kWakeMonitor = "monitor";
constexpr std::string_view kWakeWait = "wait";

void fail(const httpd::ExchangePtr& ex, int status, std::string_view text) {
  writeJSON(ex, status, errorResponse(text));
}

enum class Inspected { kFolder, kMissing, kNotFolder, kFailed };

// Works on the path itself and does not follow links, so a symbolic link to a folder comes out as
// kNotFolder.
Inspected Inspect(const std::string& path) {
  auto info = os::Lstat(path);
  // Only a "does not exist" error means kMissing. Other errors, such as a denied permission, stay
  // apart as kFailed so that SnapshotRoot can answer 500 and not claim the workspace is absent.
  if (!info) return base::IsNotExist(info.error()) ? Inspected::kMissing : Inspected::kFailed;
  return info->type == os::FileType::kDir ? Inspected::kFolder : Inspected::kNotFolder;
}

// The workspace folder, or the reply already written.
std::optional<std::string> SnapshotRoot(const Router& r, const httpd::ExchangePtr& ex,
                                        const std::string& workspace) {
  // The parent folder is inspected before the workspace because the same finding means different
  // things at the two levels. A missing parent means that no workspace exists yet, which is a
  // plain 404.
  const std::string workspaces = base::JoinPath(r.store().dataDir(), kWorkspacesDir);
  switch (Inspect(workspaces)) {
    case Inspected::kFolder:
      break;
    case Inspected::kMissing:
      fail(ex, 404, kErrWorkspaceNotFound);
      return std::nullopt;
    // Covers kNotFolder and kFailed: a file or a link in place of the parent folder is a fault of
    // the server's data, not of the request, hence 500.
    default:
      fail(ex, 500, kErrInspect);
      return std::nullopt;
  }
  const std::string root = base::JoinPath(workspaces, workspace);
  switch (Inspect(root)) {
    case Inspected::kFolder:
      return root;
    case Inspected::kFailed:
      fail(ex, 500, kErrInspect);
      return std::nullopt;
    // Covers kMissing and kNotFolder: a plain file or a link with the workspace's name is no
    // workspace, so the client gets the same 404 as for an unknown name.
    default:
      fail(ex, 404, kErrWorkspaceNotFound);
      return std::nullopt;
  }
}

// A value a client sends that ends up in records and logs: one line, no NUL.
bool CleanHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the searched set. A view made from the bare literal
  // would end at the NUL and look for CR and LF only.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The first value of a query key and whether the key is there at all.
struct QueryValue {
  std::string value;
  bool present = false;
};
QueryValue First(const httpd::Query& q, std::string_view key) {
  const std::vector<std::string>* values = q.Values(key);
  // An absent key gives an empty value with present false, while a key listed with an empty value
  // gives an empty value with present true. serveEvents relies on that difference for "activity".
  if (values == nullptr || values->empty()) return {};
  return {values->front(), true};
}

// ---- the registration body ----

struct Registration {
  store::AgentRecord record;
  bool takeover = false;
  bool refresh = false;
};

// The record's keys plus "takeover" and "refresh"; any other key or a value of another type
// makes the body invalid. null leaves a field empty.
std::optional<Registration> DecodeRegistration(std::string_view body) {
  auto value = DecodeFirstValue(body, kMaxRegistrationBytes);
  if (!value || !value->is_object()) return std::nullopt;
  Registration out;
  for (const auto& [key, v] : value->items()) {
    // The two options are not fields of the record, so they are taken before the field table is
    // searched; otherwise they would be refused as unknown keys.
    if (key == "takeover" || key == "refresh") {
      if (v.is_null()) continue;
      if (!v.is_boolean()) return std::nullopt;
      (key == "takeover" ? out.takeover : out.refresh) = v.get<bool>();
      continue;
    }
    const store::AgentField* field = nullptr;
    for (const store::AgentField& f : store::kAgentFields) {
      if (key == f.key) field = &f;
    }
    if (field == nullptr) return std::nullopt;
    // The null test comes after the lookup, so null is accepted only under a known key; an unknown
    // key refuses the body whatever its value is.
    if (v.is_null()) continue;
    // Each table entry points at one member of the record: a set text pointer means a string
    // member, otherwise flag names a boolean one. A new entry in the table is therefore accepted
    // here without further code.
    if (field->text) {
      if (!v.is_string()) return std::nullopt;
      out.record.*(field->text) = v.get<std::string>();
    } else {
      if (!v.is_boolean()) return std::nullopt;
      out.record.*(field->flag) = v.get<bool>();
    }
  }
  return out;
}

}  // namespace

namespace {

// The rendered files of the package, each only when not empty.
base::Result<std::vector<snapshot::File>> RenderedFiles(store::Store& store,
                                                        std::string_view workspace) {
  // One listing of the agents serves the roster and the tasks' filter.
  const std::vector<store::AgentRecord> agents = TRY(store.agents().ListAgents(workspace));
  const std::string roster = store::renderRoster(agents);
  // An error from the store ends the whole build at this point, unlike a workspace file that
  // cannot be served, which is merely skipped.
  const std::string tasks = TRY(store.tasks().RenderTasks(workspace, agents));
  const std::string settings = TRY(store.tasks().RenderClientSettings(workspace));
  std::vector<snapshot::File> extra;
  if (!roster.empty()) extra.push_back({"roster.md", roster});
  if (!tasks.empty()) extra.push_back({"tasks.md", tasks});
  if (!settings.empty()) extra.push_back({"settings.json", settings});
  return extra;
}

// One file that cannot be served (unreadable, not UTF-8, a link, an unsafe name) is left out
// and logged once; it never fails the snapshot of the whole workspace.
snapshot::SkipFunc LogSkipped(store::Store& store, std::string_view workspace) {
  // The workspace name is copied into the callback, but the store is held by reference, so the
  // callback must not outlive the store. The error text is part of the once-only key: the same
  // file failing for a different reason is logged again.
  return [&store, ws = std::string(workspace)](const std::string& path, const base::Error& why) {
    if (store.logOnce().First(ws, path, why.message())) {
      logging::L_warn(kLogFileSkipped, ws, path, why);
    }
  };
}

}  // namespace

base::Result<store::SnapshotBuild> buildSnapshot(store::Store& store, const std::string& root,
                                                 std::string_view workspace) {
  const std::vector<snapshot::File> extra = TRY(RenderedFiles(store, workspace));
  auto state = store.snapshotFiles().Build(workspace, root, extra, LogSkipped(store, workspace));
  if (!state) return state.error();
  return store::SnapshotBuild(std::move(*state));
}

// Goes round store.snapshotFiles() and reads the folder itself, but with the same rendered files
// and the same skip callback as buildSnapshot, so that the two results can be compared.
base::Result<snapshot::Package> scanSnapshot(store::Store& store, const std::string& root,
                                             std::string_view workspace) {
  const std::vector<snapshot::File> extra = TRY(RenderedFiles(store, workspace));
  return snapshot::BuildWith(root, workspace, extra, LogSkipped(store, workspace));
}

std::string PackageReplyBytes(std::string_view workspace, std::string_view snapshot_id,
                              const std::vector<store::FileRef>& files) {
  // An estimate that spares regrowth. The fixed text around the workspace, identifier and list
  // takes 45 bytes, within the 64; each file's keys, quotes, braces and comma take at most 25,
  // within the 32. For an estimate of 1600 bytes, 1700 are reserved. Text with many escapes may
  // exceed that, which costs a reallocation but does not change the result.
  size_t size = 64 + workspace.size() + snapshot_id.size();
  for (const store::FileRef& f : files) size += f.path.size() + f.content.size() + 32;
  std::string out;
  out.reserve(size + size / 16);  // room for some escapes
  out += "{\"workspace\":";
  out += base::json::QuoteString(workspace);
  out += ",\"snapshot_id\":";
  out += base::json::QuoteString(snapshot_id);
  out += ",\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"path\":";
    out += base::json::QuoteString(files[i].path);
    out += ",\"content\":";
    out += base::json::QuoteString(files[i].content);
    out += '}';
  }
  // The closing newline is part of the reply's bytes and has to stay the same as what writeJSON
  // produces.
  out += "]}\n";
  return out;
}

// Only adapts a package to the list form, so both overloads go through one writer and cannot drift
// apart in format.
std::string PackageReplyBytes(const snapshot::Package& package) {
  std::vector<store::FileRef> refs;
  refs.reserve(package.Files.size());
  for (const snapshot::File& f : package.Files) refs.push_back({f.Path, f.Content});
  return PackageReplyBytes(package.Workspace, package.SnapshotID, refs);
}

// Serves two routes: with snapshot_id false the reply is the whole package, with true only its
// identifiers. The identifier route tries the shared cache first and falls back to the file set;
// the package route goes to the file set directly.
void serveSnapshot(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace,
                   bool snapshot_id) {
  std::optional<std::string> root = SnapshotRoot(r, ex, workspace);
  if (!root) return;
  const httpd::Request& req = ex->request();
  // A package request leaves the agent empty even if the header was sent, so it neither touches
  // the agent nor records activity.
  const std::string agent = snapshot_id ? req.header.Get(kAgentHeader) : std::string();
  if (!agent.empty()) {
    const std::string model = req.header.Get(kModelHeader);
    const std::string activity = req.header.Get(kActivityHeader);
    // Both values are checked before the first store call, so a bad activity header cannot leave
    // the agent already touched. The pairs hold pointers, which avoids copying the strings into
    // the list.
    for (const auto& [name, value] :
         {std::pair{kModelHeader, &model}, {kActivityHeader, &activity}}) {
      if (!CleanHeaderValue(*value)) return fail(ex, 400, base::Sprintf(kErrHeaderValue, name));
    }
    r.store().agents().TouchAgent(workspace, agent, model);
    if (!activity.empty()) r.store().agents().RecordActivity(workspace, agent, activity);
  }
  // From here on every reply carries the announcement, error replies too.
  announceClientBuilds(r.store(), ex);
  // Served from the workspace's files kept in memory: a change costs reading the changed
  // files and hashing from the saved state before the first of them, and requests that come
  // at one state share one copy of the package's bytes.
  store::Store& store = r.store();
  // The cause goes to the log only; the client gets a fixed text.
  auto failed = [&ex, &workspace](const base::Error& err) {
    logging::L_warn(kLogBuildFailed, workspace, err);
    fail(ex, 500, kErrBuild);
  };
  auto reply_ids = [&](const std::string& snapshot, const std::string& view,
                       const std::string& shared) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["workspace"] = workspace;
    reply["snapshot_id"] = snapshot;
    // The view and shared identifiers appear only for a request that names an agent, and an empty
    // one is left out, not sent as an empty string.
    if (!agent.empty()) {
      if (!view.empty()) reply["view_id"] = view;
      if (!shared.empty()) reply["shared_id"] = shared;
    }
    writeJSON(ex, 200, reply);
  };
  if (snapshot_id) {
    // Every hook of every agent asks this: requests with no change between them share the
    // package the events polls use (its rendered roster, tasks and settings included), within
    // the same reuse limit.
    auto cached = r.snapshots()->Get(store, workspace,
                                     [&] { return buildSnapshot(store, *root, workspace); });
    // A failed cached build is not reported here. Control falls through to the direct path below,
    // and the client sees an error only if that path fails as well.
    if (cached) {
      const store::CachedPackage& p = **cached;
      // Without an agent there is no view to find, so an empty one stands in and the cached
      // package is enough. With an agent the cached package may have no view for it; the request
      // then goes on to Ids below. The reference p points into cached, which must live until the
      // reply is written.
      if (auto view = agent.empty() ? std::optional<std::string>("") : p.ViewIDAsBuilt(agent)) {
        return reply_ids(p.package.SnapshotID, *view, p.shared_id);
      }
    }
  }
  auto extra = RenderedFiles(store, workspace);
  if (!extra) return failed(extra.error());
  const snapshot::SkipFunc skip = LogSkipped(store, workspace);
  if (!snapshot_id) {
    auto bytes = store.snapshotFiles().PackageBytes(
        workspace, *root, *extra, skip,
        [](std::string_view ws, std::string_view id, const std::vector<store::FileRef>& files) {
          return PackageReplyBytes(ws, id, files);
        });
    if (!bytes) return failed(bytes.error());
    // These bytes are already rendered and shared between requests, so they bypass writeJSON; type
    // and status are set by hand, the header before WriteHeader.
    ex->header().Set("Content-Type", kJSONContentType);
    ex->WriteHeader(200);
    ex->WriteShared(std::move(*bytes));
    ex->Finish();
    return;
  }
  auto ids = store.snapshotFiles().Ids(workspace, *root, *extra, skip, agent);
  if (!ids) return failed(ids.error());
  reply_ids(ids->snapshot_id, ids->view_id, ids->shared_id);
}

void serveEvents(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace,
                 const std::string& agent) {
  if (!workspace::ValidateAgentSlug(agent)) return fail(ex, 400, kErrInvalidAgent);
  const std::string root = base::JoinPath(r.store().dataDir(), kWorkspacesDir, workspace);
  // Unlike SnapshotRoot, this folds every finding other than a folder into 404, an inspection
  // error included.
  if (Inspect(root) != Inspected::kFolder) return fail(ex, 404, kErrWorkspaceNotFound);

  const httpd::Query q = httpd::Query::Parse(ex->request().raw_query);
  base::Duration wait = kDefaultEventsWait;
  if (const std::string text = First(q, "wait").value; !text.empty()) {
    int64_t seconds = 0;
    // ParseInt also fails on overflow, so the text is looked at again: "99999999999999999999" is
    // all digits and becomes 300 seconds, while "abc" and a huge negative number are refused with
    // 400.
    if (!base::ParseInt(text, seconds)) {
      // A whole number too large for the parse is still a wait, and above the most.
      const bool digits = text.find_first_not_of("0123456789") == std::string::npos ||
                          (text[0] == '+' && text.size() > 1 &&
                           text.find_first_not_of("0123456789", 1) == std::string::npos);
      if (!digits) return fail(ex, 400, kErrInvalidWait);
      seconds = kMaxEventsWait.count();
    }
    if (seconds < 0) return fail(ex, 400, kErrInvalidWait);
    // Comparing in whole seconds before converting keeps huge counts out of the duration type: 45
    // gives 45 seconds, 900 gives 300, and 0 stays a zero wait.
    wait = seconds >= kMaxEventsWait.count() ? base::Duration(kMaxEventsWait)
                                             : base::Duration(std::chrono::seconds(seconds));
  }
  // Any value other than "monitor", a missing one included, counts as "wait"; a wrong value is not
  // an error.
  const std::string wake =
      std::string(First(q, "wake").value == kWakeMonitor ? kWakeMonitor : kWakeWait);
  PollQuery query;
  query.since = First(q, "since").value;
  const QueryValue activity = First(q, "activity");
  query.activity_given = activity.present;
  query.activity_seen = activity.value;
  // The exchange belongs to the poll from here on, so nothing may be written to it after this
  // call.
  r.wake().Poll(ex, root, workspace, agent, wake, wait, std::move(query));
}

void serveRoster(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace) {
  auto agents = r.store().agents().ListAgents(workspace);
  if (!agents) return writeStoreError(ex, agents.error());
  // Starting from an explicit array makes a workspace without agents reply with "agents": [] and
  // not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const store::AgentRecord& a : *agents) list.push_back(store::AgentRecordJSON(a));
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["workspace"] = workspace;
  reply["agents"] = std::move(list);
  writeJSON(ex, 200, reply);
}

void registerAgent(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace,
                   const std::string& agent) {
  const httpd::Request& req = ex->request();
  std::optional<Registration> body = DecodeRegistration(req.body);
  if (!body) return fail(ex, 400, kErrRegistration);
  store::AgentRecord& record = body->record;
  // The body may leave the name out, and the path then supplies it. If both are given they must be
  // equal, so a request to the path of "a1" with a body naming "a2" gets 400.
  if (record.Name.empty()) record.Name = agent;
  if (record.Name != agent) return fail(ex, 400, kErrNameMismatch);
  // What the request itself shows overwrites any such values from the body, and the time comes
  // from the store's clock, not from the client.
  if (const store::Via via = requestVia(req); !via.empty()) {
    record.ViaKind = via.Kind;
    record.Via = via.Value;
    record.ViaAt = store::AgentStamp(r.store().now());
  }
  // Only the record is moved out; takeover and refresh are separate members of the body and stay
  // valid in the same call.
  if (auto registered = r.store().agents().RegisterAgent(workspace, std::move(record),
                                                         body->takeover, body->refresh);
      !registered) {
    return writeStoreError(ex, registered.error());
  }
  ex->WriteHeader(204);
  ex->Finish();
}

void unregisterAgent(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace,
                     const std::string& agent) {
  const httpd::Query q = httpd::Query::Parse(ex->request().raw_query);
  // Both query values go to the store unchecked by this handler, and the store's answer decides
  // between its own error reply and an empty 204.
  auto removed = r.store().agents().UnregisterAgent(workspace, agent, q.Get("client_id"),
                                                    q.Get("project_key"));
  if (!removed) return writeStoreError(ex, removed.error());
  ex->WriteHeader(204);
  ex->Finish();
}

}  // namespace palvero::server
