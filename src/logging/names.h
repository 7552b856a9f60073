#pragma once

// Log file names built from workspace names, agent names and conversation IDs that come from
// agent applications and users, reduced to a short, safe ASCII form; and the cleaning of the
// log folder.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace palvero::logging {

inline constexpr size_t maxNamePart = 48;

// Lower-case ASCII letters, digits, "-" and "_" (runs of other ASCII collapse to one "_",
// Latin letters with diacritics fold to plain letters, anything else is dropped), at most 48
// bytes, no "_", "-" or "." at either end. May be empty.
std::string SanitizeName(std::string_view text);
// Eight lower-case hex digits: the first four bytes of the text's SHA-256.
std::string shortHash(std::string_view text);
// SanitizeName, or "h" and the short hash when that is empty.
std::string namePart(std::string_view text);
// "<workspace>.<agent>.log"
std::string AgentLogName(std::string_view workspace, std::string_view agent);
// The first 8 characters lower-cased of a plain ID, else its short hash; "unknown" for none.
std::string ShortConversationID(std::string_view conversation_id);

struct ClearResult {
  int removed = 0;
  std::vector<std::string> failed;  // full paths whose removal failed
};
using KeepFunc = std::function<bool(const std::string& name)>;
// Removes every entry of the folder that is not a folder and that `keep` (when given) does not
// keep. A missing folder is no error.
base::Result<ClearResult> ClearDirExcept(const std::string& dir, const KeepFunc& keep);
// Removes the files last modified longer than `max_age` ago; keeps what cannot be examined.
int PruneDir(const std::string& dir, std::chrono::nanoseconds max_age);

}  // namespace palvero::logging
