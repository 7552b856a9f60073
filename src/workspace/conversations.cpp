/*
 * Stores which agent name each conversation of a project holds, as a JSON object in one file per
 * project. A change takes the path lock, reads the whole map, alters it in memory and replaces the
 * file, and the lock must be held from the read to the write or changes could be lost. Some reads
 * go without the lock and rely on whole-file replacement to see a complete file. The entries are
 * checked whenever the file is read, so a damaged one stops a change before anything is written.
 */
#include "workspace/conversations.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"
#include "logging/logging.h"
#include "os/file.h"
#include "workspace/atomic_file.h"
#include "workspace/names.h"
#include "workspace/path_lock.h"

namespace palvero::workspace {

namespace {

constexpr std::string_view kConversationsKey = "conversations";
constexpr std::string_view kErrEmptyID = "conversation ID is empty";
constexpr std::string_view kErrAgent = "invalid agent name: %w";
constexpr std::string_view kErrParse = "parse conversations file: %w";
constexpr std::string_view kErrNotObject = "conversations must map conversation IDs to agent names";
constexpr std::string_view kErrStoredID = "invalid stored conversation ID: %w";
constexpr std::string_view kErrStoredAgent = "invalid stored agent name %q: %w";
constexpr std::string_view kTraceLookup =
    "conversation lookup conversation=%s assigned=%t agent=%s";
constexpr std::string_view kTraceTakeover =
    "conversation takeover agent=%s old_conversation=%s new_conversation=%s";
constexpr std::string_view kTraceAssigned = "conversation assigned conversation=%s agent=%s";
constexpr std::string_view kTraceReleased = "conversation released conversation=%s";

using Map = std::map<std::string, std::string>;

// Only a test: the ID is stored and looked up untrimmed, so "c1" and " c1" are two conversations.
bool Blank(std::string_view id) {
  return base::TrimSpace(id).empty();
}

base::Result<Map> ReadStore(const std::string& path) {
  auto content = os::ReadFile(path);
  if (!content) {
    // A missing file means that nothing has been assigned yet. Other errors must not pass for an
    // empty map, or the next write would wipe the stored entries.
    if (base::IsNotExist(content.error())) return Map();
    return content.error();
  }
  return ParseConversationFile(*content);
}

// The lock file lies beside the store file, so its folder must exist first.
base::Result<PathLock> LockStore(const std::string& path) {
  TRY(os::MkdirAll(base::DirName(path), 0700));
  return AcquirePathLock(path);
}

base::Result<> WriteStore(const std::string& path, const Map& conversations) {
  return AtomicWriteFile(path, ConversationFileContent(conversations), 0600, 0700);
}

}  // namespace

base::Result<std::string> ConversationStatePath(std::string_view home, std::string_view root) {
  std::string key = TRY(ProjectKey(root));
  return base::JoinPath(home, "state", key, "conversations.json");
}

std::string ConversationFileContent(const Map& conversations) {
  // Made an object explicitly, since a default JSON value is null and an empty map would then be
  // written as null instead of {}.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [id, agent] : conversations) object[id] = agent;
  nlohmann::json file = nlohmann::json::object();
  file[std::string(kConversationsKey)] = std::move(object);
  return base::json::Write(file, {.indent = 2, .escape_html = true, .trailing_newline = true});
}

base::Result<Map> ParseConversationFile(std::string_view content) {
  auto parsed = base::json::Parse(content);
  if (!parsed) return base::Errorf(kErrParse, parsed.error());
  Map conversations;
  if (!parsed->is_object()) {
    return base::Errorf(kErrParse, base::Error(std::string(kErrNotObject)));
  }
  auto it = parsed->find(kConversationsKey);
  // A missing or null "conversations" is an empty store, whereas one of another type, such as a
  // list, is an error.
  if (it == parsed->end() || it->is_null()) return conversations;
  if (!it->is_object()) return base::Errorf(kErrParse, base::Error(std::string(kErrNotObject)));
  for (const auto& [id, agent] : it->items()) {
    if (!agent.is_string()) {
      return base::Errorf(kErrParse, base::Error(std::string(kErrNotObject)));
    }
    conversations[id] = agent.get<std::string>();
  }
  // A second pass over the finished map, so a value of the wrong type anywhere is reported before
  // a blank ID or a bad name. Stored names have to pass ValidateSlug, while Assign puts new ones
  // through ValidateAgentSlug.
  for (const auto& [id, agent] : conversations) {
    if (Blank(id)) return base::Errorf(kErrStoredID, base::Error(std::string(kErrEmptyID)));
    if (auto v = ValidateSlug(agent); !v) return base::Errorf(kErrStoredAgent, agent, v.error());
  }
  return conversations;
}

ConversationStore NewConversationStore(std::string path) {
  return ConversationStore(std::move(path));
}

base::Result<std::optional<std::string>> ConversationStore::Lookup(
    std::string_view conversation_id) const {
  if (Blank(conversation_id)) return base::Error(std::string(kErrEmptyID));
  // Waits its turn behind a change in progress. Taking the lock creates the store's folder, so
  // even this lookup can touch the disk.
  PathLock lock = TRY(LockStore(path_));
  Map conversations = TRY(ReadStore(path_));
  std::optional<std::string> agent;
  if (auto it = conversations.find(std::string(conversation_id)); it != conversations.end()) {
    agent = it->second;
  }
  logging::L_trace(kTraceLookup, conversation_id, agent.has_value(), agent.value_or(""));
  return agent;
}

base::Result<std::optional<std::string>> ConversationStore::Peek(
    std::string_view conversation_id) const {
  if (Blank(conversation_id)) return base::Error(std::string(kErrEmptyID));
  // Reads without the lock and creates no folder. The map is the one from before or after a change
  // that runs at the same time, so the answer can be out of date at once.
  Map conversations = TRY(ReadStore(path_));
  auto it = conversations.find(std::string(conversation_id));
  if (it == conversations.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

// Afterwards the agent name belongs to this conversation alone. With {c1: bob} stored, assigning
// bob to c2 is refused without takeover and gives {c2: bob} with it.
base::Result<> ConversationStore::Assign(std::string_view conversation_id, std::string_view agent,
                                         bool takeover) const {
  if (Blank(conversation_id)) return base::Error(std::string(kErrEmptyID));
  if (auto v = ValidateAgentSlug(agent); !v) return base::Errorf(kErrAgent, v.error());
  PathLock lock = TRY(LockStore(path_));
  Map conversations = TRY(ReadStore(path_));
  std::string id(conversation_id);
  bool changed = false;
  // Runs over the whole map, since a file could hold the name under several IDs. An erase already
  // yields the next position, so only the branch that keeps an entry advances.
  for (auto it = conversations.begin(); it != conversations.end();) {
    if (it->first == id || it->second != agent) {
      ++it;
      continue;
    }
    // Nothing has been written yet, so a refusal leaves the file as it was.
    if (!takeover) return base::Errorf("%w: %s", base::Error(ErrAgentNameInUse), agent);
    // Logged before the erase, which destroys the old ID that the message names.
    logging::L_trace(kTraceTakeover, agent, it->first, id);
    it = conversations.erase(it);
    changed = true;
  }
  // An existing entry is left alone here, and its name is replaced below only when it differs.
  // With {c1: bob}, assigning amy to c1 gives {c1: amy} and frees the name bob.
  auto [it, inserted] = conversations.try_emplace(id, agent);
  if (!inserted && it->second != agent) {
    it->second = std::string(agent);
    changed = true;
  }
  changed = changed || inserted;
  // Repeating an assignment that already holds succeeds without rewriting the file.
  if (!changed) return base::Ok();
  TRY(WriteStore(path_, conversations));
  logging::L_trace(kTraceAssigned, id, agent);
  return base::Ok();
}

base::Result<Map> ConversationStore::Assignments() const {
  // Takes no lock, so the copy returned is a snapshot that a later change does not touch.
  return ReadStore(path_);
}

base::Result<> ConversationStore::Release(std::string_view conversation_id) const {
  if (Blank(conversation_id)) return base::Error(std::string(kErrEmptyID));
  PathLock lock = TRY(LockStore(path_));
  Map conversations = TRY(ReadStore(path_));
  // Releasing a conversation that has no entry is a success and leaves the file unwritten.
  if (conversations.erase(std::string(conversation_id)) == 0) return base::Ok();
  TRY(WriteStore(path_, conversations));
  logging::L_trace(kTraceReleased, conversation_id);
  return base::Ok();
}

base::Result<std::optional<std::string>> LookupConversation(const std::string& path,
                                                            std::string_view conversation_id) {
  return NewConversationStore(path).Lookup(conversation_id);
}

}  // namespace palvero::workspace
