// The agent registry: one record file per agent below "agents", its registration rules
// (owner, refresh, takeover), removal, the touch and route updates, listings and the roster.

#include "store/agents.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "base/encoding.h"
#include "base/path.h"
#include "base/strings.h"
#include "logging/logging.h"
#include "os/dir.h"
#include "os/file.h"
#include "store/core.h"
#include "store/disk.h"
#include "store/errors.h"
#include "store/folder_watches.h"
#include "store/record_rules.h"
#include "store/via.h"
#include "workspace/atomic_file.h"
#include "workspace/names.h"

namespace palvero::store {
namespace {

// Serves both as the folder below the workspace root and as the prefix of the lock keys from
// AgentFileKey, so paths, locks and the folder watch agree on one place.
constexpr std::string_view kAgentsDir = "agents";
constexpr std::string_view kMarkdown = ".md";
// Fills in for an empty client or host in the join and takeover summaries only; the record itself
// keeps the empty text.
constexpr std::string_view kUnknown = "unknown";

// These words go into the log lines, and RegisterAgent also branches on them to pick the event, so
// they are more than text for display.
constexpr std::string_view kActionRegister = "register";
constexpr std::string_view kActionRefresh = "refresh";
constexpr std::string_view kActionTakeover = "takeover";
constexpr std::string_view kActionUnregister = "unregister";
constexpr std::string_view kActionRemove = "remove";

constexpr std::string_view kEventJoin = "join";
constexpr std::string_view kEventLeave = "leave";
constexpr std::string_view kSummaryJoined = "%s joined (%s on %s)";
constexpr std::string_view kSummaryTakenOver = "%s was taken over (%s on %s)";
constexpr std::string_view kSummaryLeft = " left";

constexpr std::string_view kErrName = "%w: name: %v";
constexpr std::string_view kErrClientID = "%w: client_id must be hexadecimal";
constexpr std::string_view kErrProjectKey = "%w: project_key must be hexadecimal";
constexpr std::string_view kErrNotRegular = "%w: agent record is not a regular file";
constexpr std::string_view kErrNoFrontmatter = "agent record has no front matter";
constexpr std::string_view kErrNotTerminated = "agent record front matter is not terminated";
constexpr std::string_view kErrDecode = "decode agent record: %w";
constexpr std::string_view kErrDecodeYAML = "decode agent record: %s";
constexpr std::string_view kErrNotMapping = "front matter is not a mapping";
constexpr std::string_view kErrNotText = "%s is not a text";
constexpr std::string_view kErrDuplicate = "key %s is given twice";

constexpr std::string_view kLogRefreshUnchanged =
    "store agent_refresh unchanged workspace=%s agent=%s";
constexpr std::string_view kLogRegistered =
    "store agent_%s workspace=%s agent=%s project=%s host=%s";
constexpr std::string_view kLogUnregisterSkipped =
    "store agent_unregister skipped workspace=%s agent=%s reason=owner mismatch";
constexpr std::string_view kLogDeleted = "store agent_%s workspace=%s agent=%s";
constexpr std::string_view kLogTouchSkipped =
    "store agent_touch skipped workspace=%s agent=%s error=%v";
constexpr std::string_view kLogTouchFailed =
    "store agent_touch failed workspace=%s agent=%s error=%v";
constexpr std::string_view kLogViaFailed = "store agent_via failed workspace=%s agent=%s error=%v";
constexpr std::string_view kLogUnreadable =
    "store agent record unreadable workspace=%s file=%s error=%v";

// Removes the entries past their use; then, while more than kMaxTrackedAgents are left, the
// oldest (of names without a record first) down to three quarters of the bound, so that the
// next such pass is many new names away.
template <class State, class Expired, class Age>
void PruneAgentMap(std::map<std::string, State>& map, const Expired& expired, const Age& age) {
  std::erase_if(map, [&](const auto& entry) { return expired(entry.second); });
  if (map.size() <= kMaxTrackedAgents) return;
  // Iterators can be kept here because erasing from a std::map invalidates only the iterator of
  // the erased entry.
  std::vector<typename std::map<std::string, State>::iterator> order;
  order.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) order.push_back(it);
  // Entries without a record sort to the front; within each group the smaller time, that is the
  // older entry, comes first.
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a->second.registered != b->second.registered) return !a->second.registered;
    return age(a->second) < age(b->second);
  });
  // With a bound of 1000 and 1001 entries left, keep is 750 and the first 251 in the order go.
  const size_t keep = kMaxTrackedAgents * 3 / 4;
  for (size_t i = 0; i + keep < order.size(); ++i) map.erase(order[i]);
}

}  // namespace

// Needs touch_mu_ held. An entry of kTouchWriteMinGap or older no longer holds a touch back, since
// TouchAgent would write either way, so dropping it loses no throttling.
void Agents::pruneTouchedLocked(base::Time now) {
  // TouchAgent compares against this time, so that below the bound new names start a pass at most
  // once per gap.
  touched_pruned_ = now;
  PruneAgentMap(
      touched_, [now](const TouchState& t) { return now.Sub(t.at) >= kTouchWriteMinGap; },
      [](const TouchState& t) { return t.at; });
}

// The same pruning for the reported activity, where an entry's age counts from its last report and
// kLiveActivityRetention ends its use.
void Agents::pruneLiveLocked(base::Time now) {
  live_pruned_ = now;
  PruneAgentMap(
      live_, [now](const LiveState& l) { return now.Sub(l.reported_at) >= kLiveActivityRetention; },
      [](const LiveState& l) { return l.reported_at; });
}

namespace {

// Shared by markTouched and TouchAgent, so that a registration and a later touch of the same agent
// meet in one entry.
std::string TouchKey(std::string_view workspace, std::string_view name) {
  std::string key(workspace);
  key += '/';
  key += name;
  return key;
}

std::string AgentPath(const std::string& dir, std::string_view name) {
  return base::JoinPath(dir, std::string(name) + std::string(kMarkdown));
}

// The record's file relative to the workspace folder: what its changes are locked by.
std::string AgentFileKey(std::string_view name) {
  // For the name "bob" this is "agents/bob.md". The lock and the landing ticket must use the same
  // key, or they would stand for different files.
  return std::string(kAgentsDir) + "/" + std::string(name) + std::string(kMarkdown);
}

// The stored fields in file order; all but the owner and the name only when not empty.
std::vector<FrontmatterField> RecordFields(const AgentRecord& r) {
  std::vector<FrontmatterField> out;
  for (const AgentField& f : kAgentFields) {
    if (f.stored) out.push_back({f.key, r.*(f.text), !f.always});
  }
  return out;
}

// The record file's bytes: front matter with an empty body.
base::Result<std::string> AgentFileBytes(const AgentRecord& record) {
  const std::vector<FrontmatterField> fields = RecordFields(record);
  return marshalFrontmatter(std::span<const FrontmatterField>(fields), "");
}

// The stored text fields of a record by key, for reading; the others are never read.
std::string* FieldByKey(AgentRecord& r, std::string_view key) {
  // The pointer leads into r itself. A key outside the table, or one that is not stored, gives
  // null and is ignored by the decoder, so a later rewrite of the file keeps only the known
  // fields.
  for (const AgentField& f : kAgentFields) {
    if (f.stored && f.key == key) return &(r.*(f.text));
  }
  return nullptr;
}

// The record's fields from its front matter block, decoded as YAML: our writer's plain, quoted
// and escaped forms read back as written, and so do the forms a person editing the file by hand
// may use (comments, block and folded texts, flow quoting, a key with no value).
base::Result<AgentRecord> DecodeAgentBlock(std::string_view block) {
  AgentRecord out;
  // yaml-cpp reports bad input by throwing; the catch below turns that into an error result, so
  // callers need only check the result.
  try {
    // Without its last line feeds: the reader takes a quoted text left open until a final
    // line feed as closed there.
    const size_t end = block.find_last_not_of('\n');
    const YAML::Node root =
        YAML::Load(std::string(block.substr(0, end == std::string_view::npos ? 0 : end + 1)));
    // An empty block is a record with empty fields, not an error. Its empty ClientID can't equal a
    // validated one, so registering over it takes a takeover.
    if (!root || root.IsNull()) return out;
    if (!root.IsMap()) return base::Errorf(kErrDecode, base::Error(std::string(kErrNotMapping)));
    std::set<std::string> seen;
    for (const auto& entry : root) {
      if (!entry.first.IsScalar()) continue;
      const std::string& key = entry.first.Scalar();
      // Checked before the field lookup, so a repeated unknown key fails too, instead of one of
      // two values quietly winning.
      if (!seen.insert(key).second)
        return base::Errorf(kErrDecode, base::Errorf(kErrDuplicate, key));
      std::string* field = FieldByKey(out, key);
      if (!field) continue;
      const YAML::Node& value = entry.second;
      // A key with no value, such as "role:", reads the same as a missing key.
      if (!value || value.IsNull()) {
        field->clear();
      } else if (value.IsScalar()) {
        *field = value.Scalar();
        // A block text spans lines; every field is one line (the roster puts it on one).
        if (field->find_first_of("\r\n") != std::string::npos) {
          *field = sanitizeLine(*field, field->size());
        }
      } else {
        // A list or mapping under a known key fails the whole record; under an unknown key it was
        // already passed over above.
        return base::Errorf(kErrDecode, base::Errorf(kErrNotText, key));
      }
    }
  } catch (const YAML::Exception& e) {
    return base::Errorf(kErrDecodeYAML, e.what());
  }
  return out;
}

// The descriptive fields that a registration may set and a refresh may update.
constexpr std::string AgentRecord::*kDescriptive[] = {
    &AgentRecord::Project,       &AgentRecord::Host,  &AgentRecord::OS,
    &AgentRecord::OSVersion,     &AgentRecord::Arch,  &AgentRecord::Client,
    &AgentRecord::ClientVersion, &AgentRecord::Model, &AgentRecord::PalveroVersion,
};

// The host with the route text in brackets, or whichever of the two there is.
std::string PlaceDetail(const AgentRecord& r) {
  return hostWithVia(r.Host, r.ViaKind, r.Via);
}

// The existing record with each descriptive field the incoming one has non-empty.
AgentRecord mergeAgentRecord(const AgentRecord& existing, const AgentRecord& incoming) {
  // Starting from the stored record keeps its name, owner, JoinedAt and route. Empty incoming
  // fields can't clear anything: stored Host "a" and Model "m1" merged with Host "" and Model "m2"
  // give "a" and "m2".
  AgentRecord out = existing;
  if (!incoming.Role.empty()) out.Role = incoming.Role;
  for (std::string AgentRecord::*field : kDescriptive) {
    if (!(incoming.*field).empty()) out.*field = incoming.*field;
  }
  return out;
}

}  // namespace

// ---- record helpers ----

bool isHexID(std::string_view text) {
  // Whole bytes only, from 8 to 64 of them: 16 digits pass, 17 fail, and so does an empty text.
  // Both letter cases are accepted, but the ownership checks compare the text as it stands.
  if (text.size() < 16 || text.size() > 128 || text.size() % 2 != 0) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Lets TouchAgent and NoteAgentVia give up quietly on a bad name before it becomes part of a path
// or lock key, where registration returns an error.
bool Agents::TouchableName(std::string_view workspace, std::string_view name) {
  return workspace::IsSlug(workspace) && workspace::IsSlug(name);
}

// Converted to UTC first, so the stamps made here all carry the same offset.
std::string AgentStamp(base::Time t) {
  return base::FormatRFC3339(t.UTC());
}

// Checks the name and both owner keys first, then cleans the rest in place, so a refused record
// comes back unchanged. RegisterAgent relies on it having run before it takes the lock or builds a
// path.
base::Result<> validateAgentRecord(AgentRecord& r) {
  if (auto ok = workspace::ValidateAgentSlug(r.Name); !ok) {
    return base::Errorf(kErrName, base::Error(kErrInvalidAgent), ok.error());
  }
  if (!isHexID(r.ClientID)) return base::Errorf(kErrClientID, base::Error(kErrInvalidAgent));
  if (!isHexID(r.ProjectKey)) return base::Errorf(kErrProjectKey, base::Error(kErrInvalidAgent));
  r.Role = sanitizeLine(r.Role, kMaxRoleLength);
  for (std::string AgentRecord::*field : kDescriptive) {
    r.*field = sanitizeLine(r.*field, kMaxFieldLength);
  }
  // The route fields come from the request's origin when it has one, else from the body as
  // sent; either way they are stored as one clean line like every other field.
  r.ViaKind = sanitizeLine(r.ViaKind, kMaxFieldLength);
  r.Via = sanitizeLine(r.Via, kMaxFieldLength);
  r.ViaAt = sanitizeLine(r.ViaAt, kMaxFieldLength);
  // These fields are not the client's to set: RegisterAgent stamps JoinedAt and LastSeen, and
  // ListAgents fills in Listening and Wake. Clearing them keeps values sent in a request out of a
  // new or taken-over record.
  r.JoinedAt.clear();
  r.LastSeen.clear();
  r.Activity.clear();
  r.ActivityAt.clear();
  r.LastTool.clear();
  r.LastToolAt.clear();
  r.Listening = false;
  r.Wake.clear();
  return base::Ok();
}

// A missing file is a success with found left false; other read failures and malformed front
// matter are errors. Callers must test both the result and found before using the record.
base::Result<AgentFile> readAgentFile(const std::string& path) {
  auto data = ReadRegularFile(path, kErrNotRegular);
  if (!data) {
    if (base::IsNotExist(data.error())) return AgentFile{};
    return data.error();
  }
  // The marker lines are matched with a bare line feed, so a file saved with CRLF endings has to
  // be normalised first.
  const std::string text = base::ReplaceAll(*data, "\r\n", "\n");
  constexpr std::string_view kOpen = "---\n";
  if (!std::string_view(text).starts_with(kOpen))
    return base::Error(std::string(kErrNoFrontmatter));
  // The closing line is searched from the opening line's own line feed, so an empty block
  // ("---\n---\n") closes at once.
  const std::string_view all = text;
  std::string_view block;
  // In "---\nname: bob\n---\n" the search starts at 3 and finds 13, so the block is the 10
  // characters from 4 on: "name: bob" with its line feed. Text after the closing line is not read.
  if (const size_t close = all.find("\n---\n", kOpen.size() - 1); close != std::string::npos) {
    block = all.substr(kOpen.size(), close + 1 - kOpen.size());
  } else if (all.size() >= kOpen.size() + 3 && all.ends_with("\n---")) {
    // The closing line may end the file without a line feed: "---\nname: bob\n---" is 17 long, and
    // taking off 4 and 3 leaves the same 10 characters.
    block = all.substr(kOpen.size(), all.size() - kOpen.size() - 3);
  } else {
    return base::Error(std::string(kErrNotTerminated));
  }
  AgentFile out;
  out.record = TRY(DecodeAgentBlock(block));
  out.found = true;
  return out;
}

// Takes no lock or ticket itself, so ordering it against other writers is up to the caller. The
// bytes are built first, so a failed encoding leaves the present file alone.
base::Result<> writeAgentFile(const std::string& path, const AgentRecord& record) {
  const std::string data = TRY(AgentFileBytes(record));
  return workspace::AtomicWriteFile(path, data, 0644, 0755);
}

// Walks the same table as RecordFields but without its stored test, so values that exist only in
// memory are included. Empty texts and false flags are left out unless marked always, and
// ordered_json keeps the table's order.
nlohmann::ordered_json AgentRecordJSON(const AgentRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const AgentField& f : kAgentFields) {
    if (f.flag) {
      if (f.always || record.*(f.flag)) out[std::string(f.key)] = record.*(f.flag);
    } else if (f.always || !(record.*(f.text)).empty()) {
      out[std::string(f.key)] = record.*(f.text);
    }
  }
  return out;
}

// One line per agent, for example "- bob: reviewer (linux/arm64, cli, host1)". Missing parts drop
// out together with their punctuation; an empty list gives an empty text.
std::string renderRoster(const std::vector<AgentRecord>& agents) {
  std::string out;
  for (const AgentRecord& a : agents) {
    out += "- ";
    out += a.Name;
    if (!a.Role.empty()) {
      out += ": ";
      out += a.Role;
    }
    std::vector<std::string> details;
    const std::string platform = a.OS + "/" + a.Arch;
    // Trimming the slash covers a missing half: "linux/" becomes "linux", and "/" alone becomes
    // empty and is skipped. The view points into platform, which therefore has to be a named
    // variable.
    if (const std::string_view both = base::Trim(platform, "/"); !both.empty()) {
      details.emplace_back(both);
    }
    if (!a.Client.empty()) details.push_back(a.Client);
    if (std::string place = PlaceDetail(a); !place.empty()) details.push_back(std::move(place));
    if (!details.empty()) {
      out += " (";
      out += base::Join(details, ", ");
      out += ')';
    }
    out += '\n';
  }
  return out;
}

// ---- store operations ----

base::Result<std::string> Agents::agentsDir(std::string_view workspace) {
  const std::string root = TRY(core_.workspaceRoot(workspace));
  return ensureSafeDir(root, {kAgentsDir});
}

// Taken before the record is read, so that the read, the decision and the change or reservation
// count as one step against other holders.
WorkspaceLock Agents::lockRecord(std::string_view workspace, std::string_view name) {
  return core_.LockWorkspaceFile(workspace, AgentFileKey(name));
}

// Writes the record and gives up the caller's lock on the way. Once the ticket is reserved the
// lock is released, so callers must not go on as if the record were still guarded.
base::Result<> Agents::landRecord(WorkspaceLock& lock, std::string_view name,
                                  const std::string& path, const AgentRecord& record,
                                  const std::function<void()>& announce) {
  // Encoded before the reservation, so that a failure here returns with no ticket taken.
  const std::string bytes = TRY(AgentFileBytes(record));
  // Reserved while the lock is still held: unlocking first would let another writer in between
  // this caller's read and its place in the landing order.
  LandingTicket ticket = core_.ReserveFileLanding(lock, AgentFileKey(name));
  lock.unlock();
  return core_.WriteNewFile(ticket, path, bytes, 0644, 0755, announce);
}

// Counts a registration as a touch, so a TouchAgent soon after with the same model writes nothing.
// The registered mark also makes pruning drop this entry after those of names without a record.
void Agents::markTouched(std::string_view workspace, std::string_view name, std::string_view model,
                         base::Time at) {
  std::lock_guard lock(touch_mu_);
  std::string key = TouchKey(workspace, name);
  // Replacing an existing entry can't grow the map, so only a new key at the bound starts a pass.
  if (!touched_.contains(key) && touched_.size() >= kMaxTrackedAgents) pruneTouchedLocked(at);
  touched_[std::move(key)] = TouchState{at, std::string(model), true};
}

// Three cases decide the outcome. No record: register, unless refresh is set. Same ClientID and
// ProjectKey: merge, whatever takeover says. Another owner: refused unless takeover is set, and
// refresh cancels takeover.
base::Result<> Agents::RegisterAgent(std::string_view workspace, AgentRecord incoming,
                                     bool takeover, bool refresh) {
  TRY(validateAgentRecord(incoming));
  auto lock = lockRecord(workspace, incoming.Name);
  const std::string dir = TRY(agentsDir(workspace));
  // Copied because incoming may be moved from below, while the name is still needed for the record
  // and its landing.
  const std::string name = incoming.Name;
  const std::string path = AgentPath(dir, name);
  const AgentFile current = TRY(readAgentFile(path));
  // Taken once, so a new record has the same JoinedAt and LastSeen.
  const std::string stamp = AgentStamp(core_.now());

  AgentRecord next;
  std::string_view action;
  if (!current.found) {
    if (refresh) return base::Errorf("%w: %s", base::Error(kErrAgentNotRegistered), incoming.Name);
    next = std::move(incoming);
    next.JoinedAt = stamp;
    action = kActionRegister;
  } else if (current.record.ClientID == incoming.ClientID &&
             current.record.ProjectKey == incoming.ProjectKey) {
    next = mergeAgentRecord(current.record, incoming);
    action = kActionRefresh;
  } else if (!takeover || refresh) {
    return base::Errorf("%w: %s", base::Error(kErrAgentNameInUse), incoming.Name);
  } else {
    // Nothing of the previous owner's record is carried over, neither role nor route, and JoinedAt
    // starts anew.
    next = std::move(incoming);
    next.JoinedAt = stamp;
    action = kActionTakeover;
  }
  // A record is always stored under the name it is filed as, also when a hand-edited file
  // said otherwise.
  next.Name = name;
  next.LastSeen = stamp;
  // Written and flushed without the workspace lock; the touch, the signal and the event come
  // with the record's landing, under it.
  TRY(landRecord(lock, name, path, next, [&] {
    markTouched(workspace, next.Name, next.Model, core_.now());
    core_.notify(workspace);
    const std::string_view client = next.Client.empty() ? kUnknown : std::string_view(next.Client);
    const std::string_view host = next.Host.empty() ? kUnknown : std::string_view(next.Host);
    // A refresh signals the change through notify but emits no event, so regular refreshes don't
    // show up as joins.
    if (action == kActionRegister) {
      core_.emit(workspace, next.Name, kEventJoin,
                 base::Sprintf(kSummaryJoined, next.Name, client, host), "");
    } else if (action == kActionTakeover) {
      core_.emit(workspace, next.Name, kEventJoin,
                 base::Sprintf(kSummaryTakenOver, next.Name, client, host), "");
    }
  }));

  // LastSeen moves with each refresh, so it is levelled before the comparison; otherwise no
  // refresh would count as unchanged. Only the log level depends on this, as the file has been
  // written either way.
  AgentRecord before = current.record;
  before.LastSeen = next.LastSeen;
  if (action == kActionRefresh && before == next) {
    logging::L_debug(kLogRefreshUnchanged, workspace, next.Name);
  } else {
    logging::L_info(kLogRegistered, action, workspace, next.Name, next.Project, next.Host);
  }
  return base::Ok();
}

// Expects the caller to hold the record's lock and to have found the record. The file goes first,
// so a failed removal sends no signal and no leave event.
base::Result<> Agents::deleteAgentRecordLocked(std::string_view workspace, std::string_view name,
                                               const std::string& path, std::string_view action) {
  TRY(os::Remove(path));
  core_.notify(workspace);
  core_.emit(workspace, name, kEventLeave, std::string(name) + std::string(kSummaryLeft), "");
  logging::L_info(kLogDeleted, action, workspace, name);
  return base::Ok();
}

// True means this call deleted the record. A missing record or another owner gives false, not an
// error, so unregistering twice in a row yields true and then false.
base::Result<bool> Agents::UnregisterAgent(std::string_view workspace, std::string_view name,
                                           std::string_view client_id,
                                           std::string_view project_key) {
  if (auto ok = workspace::ValidateSlug(name); !ok) {
    return base::Errorf(kErrName, base::Error(kErrInvalidAgent), ok.error());
  }
  auto lock = lockRecord(workspace, name);
  const std::string dir = TRY(agentsDir(workspace));
  const std::string path = AgentPath(dir, name);
  const AgentFile current = TRY(readAgentFile(path));
  if (!current.found) return false;
  // Both keys must match, so an agent whose name was taken over can't delete the new owner's
  // record when it leaves.
  if (current.record.ClientID != client_id || current.record.ProjectKey != project_key) {
    logging::L_debug(kLogUnregisterSkipped, workspace, name);
    return false;
  }
  TRY(deleteAgentRecordLocked(workspace, name, path, kActionUnregister));
  return true;
}

// Removes whoever owns the record: there is no owner check, and unlike UnregisterAgent a missing
// record is an error.
base::Result<> Agents::RemoveAgent(std::string_view workspace, std::string_view name) {
  if (auto ok = workspace::ValidateSlug(name); !ok) {
    return base::Errorf(kErrName, base::Error(kErrInvalidAgent), ok.error());
  }
  auto lock = lockRecord(workspace, name);
  const std::string dir = TRY(agentsDir(workspace));
  const std::string path = AgentPath(dir, name);
  const AgentFile current = TRY(readAgentFile(path));
  if (!current.found) return base::Errorf("%w: %s", base::Error(kErrAgentNotRegistered), name);
  return deleteAgentRecordLocked(workspace, name, path, kActionRemove);
}

// Works in two steps: the in-memory entry decides whether a write is due, then the record is read,
// stamped and landed. Nothing is returned; a failure costs only a late LastSeen and at most a log
// line.
void Agents::TouchAgent(std::string_view workspace, std::string_view name, std::string_view model) {
  if (!TouchableName(workspace, name)) return;
  const std::string cleaned = sanitizeLine(model, kMaxFieldLength);
  const base::Time at = core_.now();
  const std::string key = TouchKey(workspace, name);
  {
    // This block ends before lockRecord is called. The workspace lock may be held when touch_mu_
    // is taken, as in markTouched, so waiting for it with touch_mu_ held could deadlock.
    std::lock_guard lock(touch_mu_);
    // A new name starts a pass at the bound, or when the last pass is a full gap ago, so a small
    // map sheds its old entries too.
    if (!touched_.contains(key) &&
        (touched_.size() >= kMaxTrackedAgents || at.Sub(touched_pruned_) >= kTouchWriteMinGap)) {
      pruneTouchedLocked(at);
    }
    auto [it, fresh] = touched_.try_emplace(key);
    TouchState& state = it->second;
    const bool model_changed = !cleaned.empty() && cleaned != state.model;
    // After a write at time 0, a touch with the same model returns here until kTouchWriteMinGap
    // has passed; a changed model goes through at once. An empty model never counts as a change.
    if (!fresh && !model_changed && at.Sub(state.at) < kTouchWriteMinGap) return;
    // Set before the file is written, so parallel touches are held back meanwhile. It also means
    // that a failed write, or a name without a record, is not tried again until the gap is over or
    // the model changes.
    state.at = at;
    if (!cleaned.empty()) state.model = cleaned;
  }

  auto lock = lockRecord(workspace, name);
  auto dir = agentsDir(workspace);
  if (!dir) {
    logging::L_debug(kLogTouchSkipped, workspace, name, dir.error());
    return;
  }
  const std::string path = AgentPath(*dir, name);
  auto current = readAgentFile(path);
  // A touch never creates a record, and an unreadable one is left as it is rather than
  // overwritten.
  if (!current || !current->found) return;
  {
    std::lock_guard touch(touch_mu_);
    // Looked up again because touch_mu_ was released in between and a pruning pass may have
    // dropped the entry.
    if (auto it = touched_.find(key); it != touched_.end()) it->second.registered = true;
  }
  AgentRecord& record = current->record;
  // Uses the time from the start of the call, the same one kept in the entry, not the time the
  // lock was obtained.
  record.LastSeen = AgentStamp(at);
  if (!cleaned.empty()) record.Model = cleaned;
  if (auto ok = landRecord(lock, name, path, record, [] {}); !ok) {
    logging::L_warn(kLogTouchFailed, workspace, name, ok.error());
  }
}

// Records the route an agent was reached by. A route with no kind after cleaning, a bad name or a
// missing record ends it without a report.
void Agents::NoteAgentVia(std::string_view workspace, std::string_view name, const Via& via) {
  auto [kind, value] = cleanVia(via.Kind, via.Value);
  if (kind.empty() || !TouchableName(workspace, name)) return;
  auto lock = lockRecord(workspace, name);
  auto dir = agentsDir(workspace);
  if (!dir) return;
  const std::string path = AgentPath(*dir, name);
  auto current = readAgentFile(path);
  if (!current || !current->found) return;
  AgentRecord& record = current->record;
  // An unchanged route costs no write, so the ViaAt set here tells when the route last changed,
  // not when it was last used.
  if (record.ViaKind == kind && record.Via == value) return;
  record.ViaKind = std::move(kind);
  record.Via = std::move(value);
  record.ViaAt = AgentStamp(core_.now());
  if (auto ok = landRecord(lock, name, path, record, [] {}); !ok) {
    logging::L_warn(kLogViaFailed, workspace, name, ok.error());
  }
}

// The parsed records of one workspace, kept between listings so that only changed files are read
// again. A file is in records or in unreadable, not in both, and std::less<> allows lookups by
// string_view.
struct Agents::AgentIndex {
  std::mutex mu;  // guards the rest
  std::shared_ptr<FolderWatches::Folder> watched;
  std::string root;
  std::map<std::string, AgentRecord, std::less<>> records;     // by name
  std::map<std::string, base::Error, std::less<>> unreadable;  // file name → why
};

std::shared_ptr<Agents::AgentIndex> Agents::agentIndex(std::string_view workspace) {
  // Guards only the map of indexes. The shared pointer outlives this lock, so the slow folder
  // reading happens under the index's own mutex and doesn't hold up other workspaces.
  std::lock_guard lock(indexes_mu_);
  auto it = indexes_.find(workspace);
  if (it == indexes_.end()) {
    it = indexes_.emplace(std::string(workspace), std::make_shared<AgentIndex>()).first;
  }
  return it->second;
}

namespace {

// The name a record file stands for, when it is one: "<slug>.md".
std::optional<std::string_view> RecordStem(std::string_view file) {
  // "bob.md" gives "bob" and "bob.txt" gives nothing. The result is a view into the argument and
  // must not outlive it.
  if (!file.ends_with(kMarkdown)) return std::nullopt;
  const std::string_view stem = file.substr(0, file.size() - kMarkdown.size());
  if (!workspace::IsSlug(stem)) return std::nullopt;
  return stem;
}

}  // namespace

// Brings the index up to date, then visits the records in name order. The visitor runs with the
// index mutex held, so it must not list the same workspace again, as that mutex is not recursive.
base::Result<> Agents::visitAgentsLocked(std::string_view workspace,
                                         const std::function<void(const AgentRecord&)>& visit) {
  const std::string root = TRY(core_.workspaceRoot(workspace));
  std::shared_ptr<AgentIndex> idx = agentIndex(workspace);
  std::lock_guard lock(idx->mu);
  // A watch belongs to one root, so a workspace that now resolves to another folder needs a new
  // one.
  if (!idx->watched || idx->root != root) {
    idx->watched = watches_.Watch(root, {std::string(kAgentsDir)});
    idx->root = root;
  }
  // Three outcomes: a rescan reads the whole folder again, a set of names reads just those files,
  // and neither answers from memory.
  FolderWatches::Changes changes = watches_.Take(*idx->watched);
  if (changes.rescan) {
    // Armed before the folder is read: a change made while it is read is seen next time.
    watches_.Arm(*idx->watched);
    idx->records.clear();
    idx->unreadable.clear();
  }
  if (changes.rescan || !changes.names.empty()) {
    auto dir = OpenSafeDir(root, {kAgentsDir}, false);
    if (!dir) {
      idx->records.clear();
      idx->unreadable.clear();
      // A missing folder has no records until the folders above it tell otherwise.
      if (base::IsNotExist(dir.error())) return base::Ok();
      // The changes have already been taken and the index emptied, so without this a later call
      // could take the empty index for the current state.
      watches_.Invalidate(*idx->watched);
      return dir.error();
    }
    // Folders are passed over; links and special files are refused by the read.
    auto read = [&](const std::string& file, std::string_view stem) {
      // The old entry goes first, so a deleted file vanishes from the index and a repaired one
      // leaves the unreadable list.
      if (auto it = idx->records.find(stem); it != idx->records.end()) idx->records.erase(it);
      idx->unreadable.erase(file);
      const std::string path = base::JoinPath(dir->path, file);
      auto record = readAgentFile(path);
      if (!record) {
        // Lstat looks at the entry itself, not at a link's target: a folder named like a record is
        // ignored, while a link is listed as unreadable.
        auto entry = os::Lstat(path);
        if (!entry || entry->type != os::FileType::kDir) {
          idx->unreadable.emplace(file, record.error());
        }
        return;
      }
      if (!record->found) return;  // removed meanwhile
      // The file name decides, so two files claiming the same name inside still appear as two
      // agents.
      record->record.Name = std::string(stem);
      idx->records.emplace(std::string(stem), std::move(record->record));
    };
    if (changes.rescan) {
      auto entries = os::ListDirAt(dir->fd.get(), dir->path);
      if (!entries) {
        // The records were cleared for the rescan, so the next call has to start it over.
        watches_.Invalidate(*idx->watched);
        return entries.error();
      }
      for (const os::DirEntry& e : *entries) {
        if (e.type == os::FileType::kDir) continue;
        if (auto stem = RecordStem(e.name)) read(e.name, *stem);
      }
    } else {
      for (const std::string& name : changes.names) {
        if (auto stem = RecordStem(name)) read(name, *stem);
      }
    }
  }
  // Goes through the whole list on each call, also when nothing changed; the log-once check keeps
  // the same message for a file from repeating.
  for (const auto& [file, why] : idx->unreadable) {
    if (core_.logOnce().First(workspace, file, why.message())) {
      logging::L_warn(kLogUnreadable, workspace, file, why);
    }
  }
  for (const auto& [name, record] : idx->records) visit(record);
  return base::Ok();
}

// Turns a stale "working" into "idle" in the returned copy only; the file and the index keep what
// they had.
AgentRecord Agents::settleActivity(AgentRecord record) const {
  if (record.Activity != kActivityWorking) return record;
  // Instants, not texts: "…:00Z" sorts after "…:00.5Z" as text, and offsets differ.
  std::optional<base::Time> latest;
  // With ActivityAt 10:00, LastToolAt 10:20 and LastSeen 10:10 the latest is 10:20; once
  // kWorkingTimeout has passed since then, the agent shows as idle since 10:20. Empty or
  // unparsable stamps are skipped, and with none left the activity stays.
  for (const std::string* field : {&record.ActivityAt, &record.LastToolAt, &record.LastSeen}) {
    auto t = base::ParseRFC3339(*field);
    if (t && (!latest || *t > *latest)) latest = *t;
  }
  if (latest && core_.now().Sub(*latest) >= kWorkingTimeout) {
    record.Activity = std::string(kActivityIdle);
    record.ActivityAt = AgentStamp(*latest);
  }
  return record;
}

base::Result<std::vector<AgentRecord>> Agents::ListAgents(std::string_view workspace) {
  std::vector<AgentRecord> agents;
  {
    // Held only while the records are copied out; activity and listening state are worked out on
    // the copies afterwards.
    auto lock = core_.LockWorkspace(workspace);
    TRY(visitAgentsLocked(workspace, [&](const AgentRecord& a) { agents.push_back(a); }));
  }
  for (AgentRecord& a : agents) {
    a = settleActivity(std::move(a));
    // Listening comes from the current waits, not from the record file, so it is asked for anew at
    // each listing.
    ListenState state = core_.waits().listening(workspace, a.Name);
    a.Listening = state.listening;
    a.Wake = std::move(state.wake);
  }
  return agents;
}

base::Result<std::string> Agents::RenderRoster(std::string_view workspace) {
  const std::vector<AgentRecord> agents = TRY(ListAgents(workspace));
  return renderRoster(agents);
}

}  // namespace palvero::store
