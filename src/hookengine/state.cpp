/*
 * Turns the inject state into JSON text and back, and keeps it in a file. One table of keys and
 * member pointers drives both directions, so encoding, decoding and comparing cover the same
 * members. Reading and updating share Load, which tells a missing, damaged or foreign file from a
 * usable one; a reader reports damage, while an update goes on with a fresh state. An update holds
 * the path lock from the load through the step to the write, and the write renames a new file over
 * the old one.
 */
#include "hookengine/state.h"

#include <variant>

#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "logging/logging.h"
#include "os/file.h"
#include "os/move.h"
#include "workspace/names.h"
#include "workspace/path_lock.h"

namespace palvero::hookengine {
namespace {

using IDSet = std::set<std::string>;
using Member = std::variant<std::string injectState::*, bool injectState::*, int64_t injectState::*,
                            IDSet injectState::*>;

constexpr std::string_view kErrNotObject = "inject state is not a JSON object";
constexpr std::string_view kErrField = "inject state field %q: %s";
constexpr std::string_view kLogDamaged =
    "hook inject state unreadable, starting over path=%s error=%v";

// The file's keys in their order, each with its member. Every key but "first_prompt" is left
// out when it holds its empty value.
struct Field {
  std::string_view key;
  Member member;
  bool always = false;
};
// Encode and decodeInjectState both walk this table. A member without an entry here is neither
// written nor read back, and statesEqual misses a change to it, because it compares the encoded
// text.
const Field kFields[] = {
    {"agent", &injectState::agent},
    {"first_prompt", &injectState::first_prompt, true},
    {"last_view_id", &injectState::last_view_id},
    {"last_shared_id", &injectState::last_shared_id},
    {"last_post_tool_view_id", &injectState::last_post_tool_view_id},
    {"last_turn_end_view_id", &injectState::last_turn_end_view_id},
    {"delivered_message_ids", &injectState::delivered_message_ids},
    {"announced_message_ids", &injectState::announced_message_ids},
    {"followed_up_message_ids", &injectState::followed_up_message_ids},
    {"compact_pending", &injectState::compact_pending},
    {"followup_count", &injectState::followup_count},
    {"listening", &injectState::listening},
    {"task_reminder", &injectState::task_reminder},
    {"turn_human", &injectState::turn_human},
    {"turn_tools", &injectState::turn_tools},
    {"turn_task_update", &injectState::turn_task_update},
    {"turn_reminded", &injectState::turn_reminded},
};

nlohmann::ordered_json Encode(const injectState& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const Field& f : kFields) {
    std::visit(
        [&](auto member) {
          const auto& value = s.*member;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, IDSet>) {
            if (value.empty()) return;
            nlohmann::ordered_json set = nlohmann::ordered_json::object();
            for (const std::string& id : value) set[id] = true;  // a std::set walks sorted
            out[std::string(f.key)] = std::move(set);
          } else {
            // T{} is "", false or 0, so one test serves the three plain types. `always` counts
            // only here: an empty set is left out whatever the flag says.
            if (!f.always && value == T{}) return;
            out[std::string(f.key)] = value;
          }
        },
        f.member);
  }
  return out;
}

// The state of a file and whether it is damaged (then the state is fresh).
struct Loaded {
  injectState state;
  bool switched = false;  // the file belonged to another agent
  std::optional<base::Error> damage;
};

// An error other than a missing file goes to the caller, so an update never overwrites a file it
// failed to read. The agent is compared last, since it is known only once the text decoded.
base::Result<Loaded> Load(const std::string& path, std::string_view agent) {
  auto text = os::ReadFile(path);
  if (!text) {
    // Neither switched nor damaged, so a step that changes nothing creates no file.
    if (base::IsNotExist(text.error())) return Loaded{newInjectState(std::string(agent))};
    return text.error();
  }
  auto decoded = decodeInjectState(*text);
  if (!decoded) return Loaded{newInjectState(std::string(agent)), false, decoded.error()};
  // A file without an "agent" key decodes to an empty agent and so matches a subagent's empty
  // `agent`.
  if (decoded->agent != agent) return Loaded{newInjectState(std::string(agent)), true};
  return Loaded{std::move(*decoded)};
}

}  // namespace

injectState newInjectState(std::string agent) {
  injectState s;
  s.agent = std::move(agent);
  return s;
}

std::string encodeInjectState(const injectState& state) {
  return base::json::Write(Encode(state), {.indent = 2, .trailing_newline = true});
}

base::Result<injectState> decodeInjectState(std::string_view text) {
  auto parsed = TRY(base::json::Parse(text));
  if (!parsed.is_object()) return base::Error(std::string(kErrNotObject));
  injectState s;
  for (const Field& f : kFields) {
    // Keys are looked up from the table, so unknown ones in the file are passed over and the next
    // write drops them. A null leaves the member at its default, like a missing key.
    auto it = parsed.find(std::string(f.key));
    if (it == parsed.end() || it->is_null()) continue;
    const nlohmann::ordered_json& v = *it;
    const char* problem = std::visit(
        [&](auto member) -> const char* {
          auto& out = s.*member;
          using T = std::decay_t<decltype(out)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (!v.is_string()) return "not a string";
            out = v.get<std::string>();
          } else if constexpr (std::is_same_v<T, bool>) {
            if (!v.is_boolean()) return "not a boolean";
            out = v.get<bool>();
          } else if constexpr (std::is_same_v<T, int64_t>) {
            if (!v.is_number_integer()) return "not an integer";
            out = v.get<int64_t>();
          } else {
            if (!v.is_object()) return "not an object";
            for (const auto& [id, member_of] : v.items()) {
              if (!member_of.is_boolean()) return "holds a value that is not a boolean";
              // An ID with the value false is taken as not in the set: {"m1": true, "m2": false}
              // gives {"m1"}.
              if (member_of.template get<bool>()) out.insert(id);
            }
          }
          return nullptr;
        },
        f.member);
    if (problem) return base::Errorf(kErrField, f.key, problem);
  }
  return s;
}

namespace {

// Replaces the state file whole: a reader sees the old state or the new, never a part. Not
// flushed to the disk: the state only tells what the agent was already shown, a power cut that
// takes the newest one back costs at most a section shown again (and a file the cut left
// damaged is started over), while the two flushes cost an event several milliseconds.
base::Result<> replaceStateFile(const std::string& path, std::string_view data) {
  const std::string dir = base::DirName(path);
  TRY(os::MkdirAll(dir, 0700));
  // The temporary file lies in the target's own directory because a rename cannot cross file
  // systems. The random part keeps writers from meeting on one name.
  const std::string tmp =
      base::JoinPath(dir, "." + base::BaseName(path) + ".tmp-" + base::RandomHex(8));
  {
    os::UniqueFd fd = TRY(os::CreateNew(tmp, 0600));
    auto written = os::WriteAll(fd.get(), data);
    // Each step runs only if the one before it succeeded. Close comes before the rename because a
    // write error may show up only there; renaming first could put an incomplete file in place.
    if (written) written = fd.Close();
    if (written) written = os::Rename(tmp, path);
    if (!written) {
      (void)os::Remove(tmp);
      return written.error();
    }
  }
  return base::Ok();
}

}  // namespace

bool statesEqual(const injectState& a, const injectState& b) {
  return encodeInjectState(a) == encodeInjectState(b);
}

base::Result<std::string> injectStatePath(std::string_view home, std::string_view project,
                                          std::string_view conversation_id) {
  const std::string key = TRY(workspace::ProjectKey(project));
  // The hash makes a file name of fixed length from any conversation ID, whatever characters it
  // holds.
  return base::JoinPath(home, "state", key,
                        base::JoinPath("inject", base::Sha256Hex(conversation_id) + ".json"));
}

base::Result<injectState> readInjectState(const std::string& path, std::string_view agent) {
  Loaded loaded = TRY(Load(path, agent));
  // A reader holds no lock and writes nothing, so it leaves the starting over to
  // updateInjectState.
  if (loaded.damage) return *loaded.damage;
  return std::move(loaded.state);
}

base::Result<injectState> updateInjectState(const std::string& path, std::string_view agent,
                                            const StateStep& step) {
  // Held until the function returns. Released before the write, it would let two updates start
  // from the same state and the later one undo the earlier.
  workspace::PathLock lock = TRY(workspace::AcquirePathLock(path));
  Loaded loaded = TRY(Load(path, agent));
  if (loaded.damage) logging::L_warn(kLogDamaged, path, *loaded.damage);
  // The step must stay first: || stops at the first true operand, so after a switch or damage the
  // step would otherwise be skipped.
  const bool changed = step(loaded.state) || loaded.switched || loaded.damage.has_value();
  if (changed) {
    TRY(replaceStateFile(path, encodeInjectState(loaded.state)));
  }
  // A member of a local variable is not moved on return by itself; without std::move the sets
  // would be copied.
  return std::move(loaded.state);
}

}  // namespace palvero::hookengine
