/*
 * Installs, removes and detects an integration spread over two JSON files: hook groups in the
 * settings file and one server entry in the state file. Installing reads and checks both files
 * first, then edits state, then settings, and puts the state file back if the settings edit fails.
 * Uninstalling treats the two files independently and collects their errors. No record of an
 * install is kept: handlers are recognised by their arguments and the server by its name, so the
 * builders of these entries and the code that finds them must agree.
 */
#include "drivers/claude/install.h"

#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "drivers/claude/codec.h"
#include "drivers/claude/texts.h"
#include "drivers/helpers.h"
#include "drivers/object_editor.h"
#include "logging/logging.h"
#include "os/file.h"
#include "os/process.h"
#include "workspace/atomic_file.h"

namespace palvero::drivers::claude {
namespace {

using nlohmann::json;

constexpr std::string_view kErrHome = "resolve user home: %w";
constexpr std::string_view kErrExecutable = "resolve palvero executable: %w";
constexpr std::string_view kErrUpdate = "update %s: %w";
constexpr std::string_view kErrRestore = "restore %s: %w";
constexpr std::string_view kSettingsName = "settings.json";
constexpr std::string_view kStateName = ".claude.json";
constexpr std::string_view kHooksKey = "hooks";
constexpr std::string_view kServersKey = "mcpServers";
constexpr std::string_view kEnvClient = "PALVERO_CLIENT";

// The file's bytes; nothing when it does not exist.
base::Result<std::optional<std::string>> ReadIfPresent(const std::string& path) {
  auto read = os::ReadFile(path);
  if (read) return std::optional<std::string>(std::move(*read));
  // A missing file becomes an empty optional, while other read errors go to the caller, so an
  // unreadable file is not mistaken for an absent one.
  if (base::IsNotExist(read.error())) return std::optional<std::string>();
  return read.error();
}

// Errors other than "not exist" count as present, so that uninstall goes on to the edit and can
// report the trouble instead of skipping the file in silence. Lstat looks at a link itself, so a
// dangling symlink also counts.
bool Exists(const std::string& path) {
  auto info = os::Lstat(path);
  return info || !base::IsNotExist(info.error());
}

// The level goes in front of the words: "debug" with {"hook", "claude"} gives ["--log-level",
// "debug", "hook", "claude"]. The words stay adjacent, which IsSystemHandler relies on.
json LevelArgs(const Prepared& p, std::initializer_list<std::string_view> rest) {
  json args = json::array();
  if (!p.level.empty()) {
    args.push_back("--log-level");
    args.push_back(p.level);
  }
  for (std::string_view word : rest) args.push_back(std::string(word));
  return args;
}

// Puts the file back as it was before a write that this install made: from the backup the
// write left, or gone when there was none to keep.
base::Result<> Restore(const std::string& path, const std::optional<std::string>& before) {
  if (!before) return os::Remove(path);
  std::string content = *before;
  // The bytes in memory are the fallback: they are written back when the backup cannot be read or
  // when the file existed but was empty.
  if (!before->empty()) {
    if (auto backup = os::ReadFile(path + std::string(kBackupSuffix))) content = std::move(*backup);
  }
  return workspace::AtomicWriteFile(path, content, 0600);
}

}  // namespace

base::Result<Files> FindFiles(const InstallOptions& options,
                              const std::optional<std::string>& config_dir) {
  // An explicit home wins over the configuration folder, and a folder value of only whitespace
  // falls through to the home lookup.
  if (options.UserHome.empty() && config_dir) {
    const std::string dir(base::TrimSpace(*config_dir));
    if (!dir.empty()) {
      // Both files sit directly in this folder, with no ".claude" level, and a relative folder
      // stays relative.
      return Files{base::JoinPath(dir, kSettingsName), base::JoinPath(dir, kStateName)};
    }
  }
  std::string home = options.UserHome;
  if (home.empty()) {
    auto found = os::UserHomeDir();
    if (!found) return base::Errorf(kErrHome, found.error());
    if (found->empty()) return base::Errorf(kErrHome, base::Error("user home directory is empty"));
    home = std::move(*found);
  }
  home = TRY(os::AbsPath(home));
  // The state file lies beside the ".claude" folder, not in it: home /h/u gives
  // /h/u/.claude/settings.json and /h/u/.claude.json.
  return Files{base::JoinPath(home, ".claude", kSettingsName), base::JoinPath(home, kStateName)};
}

base::Result<Prepared> Prepare(const InstallOptions& options) {
  Prepared p;
  std::string exe = options.ExecutablePath;
  if (exe.empty()) {
    auto self = os::ExecutablePath();
    if (!self) return base::Errorf(kErrExecutable, self.error());
    exe = std::move(*self);
  }
  auto abs = os::AbsPath(exe);
  if (!abs) return base::Errorf(kErrExecutable, abs.error());
  p.client = std::move(*abs);
  if (!options.LogLevel.empty()) {
    // Parsing serves only to reject an unknown level; the result is dropped and the text itself is
    // normalised, so " Trace " is stored as "trace".
    TRY(logging::ParseLevel(options.LogLevel));
    p.level = base::ToLowerASCII(base::TrimSpace(options.LogLevel));
  }
  return p;
}

// The server is started through the path ShimPath derives from the client, whereas the hooks run
// the client itself.
json ServerEntry(const Prepared& p) {
  return json{{"type", "stdio"},
              {"command", ShimPath(p.client)},
              {"args", LevelArgs(p, {"mcp"})},
              {"env", json{{std::string(kEnvClient), "claude"}}}};
}

json HookGroup(const Prepared& p, std::string_view matcher) {
  json handler{
      {"type", "command"}, {"command", p.client}, {"args", LevelArgs(p, {"hook", "claude"})}};
  json group{{"hooks", json::array({std::move(handler)})}};
  // An empty matcher leaves the key out altogether instead of writing an empty string.
  if (!matcher.empty()) group["matcher"] = std::string(matcher);
  return group;
}

bool IsSystemHandler(const json& handler) {
  if (!handler.is_object()) return false;
  auto args = handler.find("args");
  if (args == handler.end() || !args->is_array()) return false;
  // Writing the bound as i + 1 < size keeps an empty array from wrapping the unsigned size, as
  // size - 1 would.
  for (size_t i = 0; i + 1 < args->size(); ++i) {
    const json& a = (*args)[i];
    const json& b = (*args)[i + 1];
    if (a.is_string() && a.get_ref<const std::string&>() == "hook" && b.is_string() &&
        b.get_ref<const std::string&>() == "claude") {
      return true;
    }
  }
  return false;
}

// Rebuilds each event's array from the groups worth keeping. Values of an unexpected shape pass
// through untouched, and the result tells whether a system handler was found, not whether anything
// was dropped.
bool RemoveSystemHandlers(json& hooks) {
  bool found = false;
  std::vector<std::string> emptied;
  for (auto it = hooks.begin(); it != hooks.end(); ++it) {
    if (!it->is_array()) continue;
    json kept = json::array();
    for (json& group : *it) {
      auto handlers = group.is_object() ? group.find("hooks") : group.end();
      if (!group.is_object() || handlers == group.end() || !handlers->is_array()) {
        kept.push_back(std::move(group));
        continue;
      }
      const bool was_empty = handlers->empty();
      json mine = json::array();
      for (json& h : *handlers) {
        if (IsSystemHandler(h)) {
          found = true;
        } else {
          mine.push_back(std::move(h));
        }
      }
      // Only a group that lost its last handler here is dropped; one that was already empty is
      // kept as the user wrote it.
      if (mine.empty() && !was_empty) continue;
      *handlers = std::move(mine);
      kept.push_back(std::move(group));
    }
    if (kept.empty()) {
      // Erasing during the loop would invalidate its iterator, so the keys are gathered and erased
      // afterwards. An event whose array was empty from the start is gathered too.
      emptied.push_back(it.key());
    } else {
      *it = std::move(kept);
    }
  }
  for (const std::string& key : emptied) hooks.erase(key);
  return found;
}

base::Result<InstallResult> InstallFiles(const Files& files, const Prepared& p) {
  // Both files are read and checked before either is written, so that a file Claude Code
  // could not use either stops the install with nothing changed.
  const auto settings_before = TRY(ReadIfPresent(files.settings));
  const auto state_before = TRY(ReadIfPresent(files.state));
  const json settings = TRY(decodeObject(settings_before.value_or(""), files.settings));
  const json state = TRY(decodeObject(state_before.value_or(""), files.state));
  // A trial lookup whose value is not used: it catches a "hooks" of the wrong type now, before the
  // state file has been written.
  if (auto hooks = objectField(settings, kHooksKey, kSettingsName); !hooks) {
    return base::Errorf(kErrUpdate, files.settings, hooks.error());
  }
  if (auto servers = objectField(state, kServersKey, kStateName); !servers) {
    return base::Errorf(kErrUpdate, files.state, servers.error());
  }

  auto edited_state = editObject(files.state, [&](json& root) -> base::Result<bool> {
    // The servers come from the root the editor passes in, not from the parsed copy above.
    // Assigning the entry replaces an earlier one of the same name whole and leaves its neighbours
    // alone.
    json servers = TRY(objectField(root, kServersKey, kStateName));
    servers[std::string(kServerName)] = ServerEntry(p);
    root[std::string(kServersKey)] = std::move(servers);
    return true;
  });
  if (!edited_state) return base::Errorf(kErrUpdate, files.state, edited_state.error());

  auto edited_settings = editObject(files.settings, [&](json& root) -> base::Result<bool> {
    json hooks = TRY(objectField(root, kHooksKey, kSettingsName));
    // Clearing earlier handlers first makes a repeated install replace its groups instead of
    // piling up duplicates, also when the client path or level has changed.
    RemoveSystemHandlers(hooks);
    for (const ManagedEvent& e : kManagedEvents) {
      json& groups = hooks[std::string(e.name)];
      if (!groups.is_array()) groups = json::array();
      groups.push_back(HookGroup(p, e.matcher));
    }
    root[std::string(kHooksKey)] = std::move(hooks);
    return true;
  });
  if (!edited_settings) {
    // Half an integration (a server without its attribution hooks) is worse than none: the
    // state file goes back to what it was before the error is reported.
    base::Error failure = base::Errorf(kErrUpdate, files.settings, edited_settings.error());
    if (auto restored = Restore(files.state, state_before); !restored) {
      // Both errors are reported, because the state file may now still hold the new server entry.
      return base::Error::Join({failure, base::Errorf(kErrRestore, files.state, restored.error())});
    }
    return failure;
  }
  return InstallResult{.Location = base::DirName(files.settings),
                       .Instructions = std::string(kInstallInstructions)};
}

base::Result<> UninstallFiles(const Files& files) {
  std::vector<base::Error> failures;
  // An absent file is skipped, so uninstalling does not create one.
  if (Exists(files.settings)) {
    auto done = editObject(files.settings, [](json& root) -> base::Result<bool> {
      json hooks = TRY(objectField(root, kHooksKey, kSettingsName));
      // Returning false tells the editor that nothing changed, so a file without system handlers
      // is not rewritten.
      if (!RemoveSystemHandlers(hooks)) return false;
      if (hooks.empty()) {
        root.erase(std::string(kHooksKey));
      } else {
        root[std::string(kHooksKey)] = std::move(hooks);
      }
      return true;
    });
    if (!done) failures.push_back(base::Errorf(kErrUpdate, files.settings, done.error()));
  }
  if (Exists(files.state)) {
    auto done = editObject(files.state, [](json& root) -> base::Result<bool> {
      json servers = TRY(objectField(root, kServersKey, kStateName));
      // Unlike the hooks key, "mcpServers" stays behind as an empty object when its last entry
      // goes.
      if (!servers.contains(kServerName)) return false;
      servers.erase(std::string(kServerName));
      root[std::string(kServersKey)] = std::move(servers);
      return true;
    });
    // The failure is collected rather than returned at once, so an unusable settings file does not
    // keep the server entry from being removed.
    if (!done) failures.push_back(base::Errorf(kErrUpdate, files.state, done.error()));
  }
  if (failures.empty()) return base::Ok();
  if (failures.size() == 1) return failures.front();
  return base::Error::Join(failures);
}

// True only when both halves are there: at least one system handler and the named server. Files
// that cannot be read or decoded count as not installed; no error is reported.
bool InstalledFiles(const Files& files) {
  auto settings_raw = os::ReadFile(files.settings);
  if (!settings_raw) return false;
  auto settings = decodeObject(*settings_raw, files.settings);
  if (!settings) return false;
  auto hooks_it = settings->find(kHooksKey);
  if (hooks_it == settings->end() || !hooks_it->is_object()) return false;
  // The check reuses the removal routine, which alters its argument, so it works on a copy and
  // nothing is written.
  json hooks = *hooks_it;
  if (!RemoveSystemHandlers(hooks)) return false;
  auto state_raw = os::ReadFile(files.state);
  if (!state_raw) return false;
  auto state = decodeObject(*state_raw, files.state);
  if (!state) return false;
  auto servers = state->find(kServersKey);
  return servers != state->end() && servers->is_object() && servers->contains(kServerName);
}

}  // namespace palvero::drivers::claude
