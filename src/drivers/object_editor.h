#pragma once

// The one way drivers change a JSON configuration file that belongs to an agent application:
// read it, edit the decoded object, and write it back only when the edit changed something,
// with the previous content kept beside it. Every key the system does not manage stays, and
// every number stays exactly as the file wrote it (a 20-digit integer, "1.50"), because the
// file is never taken through doubles.
//
//   auto done = drivers::editObject(settings, [&](nlohmann::json& root) -> base::Result<bool> {
//     nlohmann::json hooks = TRY(drivers::objectField(root, "hooks", "settings.json"));
//     ...
//     root["hooks"] = std::move(hooks);
//     return true;
//   });

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::drivers {

// Beside the file, the content it had before the last write.
inline constexpr std::string_view kBackupSuffix = ".palvero-backup";

// A number as the file wrote it. Decoded files hold every number in this form; an edit may
// store plain numbers too, which are written in their usual form.
nlohmann::json RawNumber(std::string_view literal);
// The literal of a RawNumber; nullopt for any other value.
std::optional<std::string> RawNumberText(const nlohmann::json& value);

// The JSON object in the bytes. Empty or white-space-only bytes give an empty object. Anything
// else that is not exactly one JSON object (white space around it allowed) is refused with
// "<name> is not a JSON object; leaving it unchanged".
base::Result<nlohmann::json> decodeObject(std::string_view raw, std::string_view name);

// A copy of the object under `key` of `root` to edit and store back: a new empty object when
// the key is absent or null; "<name> <key> is not a JSON object; leaving it unchanged" for any
// other value.
base::Result<nlohmann::json> objectField(const nlohmann::json& root, std::string_view key,
                                         std::string_view name);

// The object indented by two spaces per level, keys in ascending byte order, "<", ">" and "&"
// as they are, and a final line feed.
std::string encodeObject(const nlohmann::json& root);

// Changes `root` in place; true when it changed anything.
using ObjectEdit = std::function<base::Result<bool>(nlohmann::json& root)>;

// Reads the file (missing: empty), decodes it, runs the edit and, when the edit changed
// something, saves the previous content (when there was any) to the file's name followed by
// ".palvero-backup" and replaces the file; both with mode 0600. A file that is not a JSON
// object, a failed edit or a failed backup leaves the file as it was.
base::Result<> editObject(const std::string& path, const ObjectEdit& edit);

}  // namespace palvero::drivers
