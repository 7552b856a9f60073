#pragma once

// Shared-file names: "~" + home (an agent's name or "team") + "/" + a relative path, with the
// rules every side applies, who may read and write a name, reader lists, listing scopes and
// the size text shown to people.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace palvero::files {

inline constexpr int64_t MaxFileSize = 1073741824;      // largest shared file
inline constexpr int64_t WorkspaceQuota = 10737418240;  // all shared files of a workspace
inline constexpr int64_t ChunkSize = 8388608;           // largest upload chunk
inline constexpr int64_t InlineMax = 65536;             // largest file returned inline as text
inline constexpr int DefaultExpiryHours = 48;           // default lifetime of a new file
inline constexpr size_t maxPathBytes = 1024;            // longest name, "~" included
inline constexpr size_t maxSegmentBytes = 255;          // longest folder or file name

// The team folder's home; also the reserved agent name.
inline constexpr std::string_view kTeamHome = "team";
// The reader entry that stands for every agent of the workspace.
inline constexpr std::string_view kEveryReader = "*";

struct Path {
  std::string Home;  // an agent's slug, or "team"
  std::string Rel;   // "/"-separated; empty only where a home folder itself is named

  // "~home/rel", or "~home/" for a home folder.
  std::string String() const;
  // "home/rel", or "home": the path below the workspace's files folder.
  std::string DiskRel() const;
  // DiskRel with every code point lower-cased by the simple Unicode mapping: two names with
  // one key are one file.
  std::string CaseKey() const;
  bool IsTeam() const { return Home == kTeamHome; }
  bool CanWrite(std::string_view agent) const;
  bool CanRead(std::string_view agent, const std::vector<std::string>& readers) const;
  friend bool operator==(const Path&, const Path&) = default;
};

// Reads a name; `allow_prefix` accepts a home folder alone ("~builder/"), as a listing
// filter names it.
base::Result<Path> ParsePath(std::string_view text, bool allow_prefix);
// One folder or file name inside Rel.
base::Result<> checkSegment(std::string_view segment);
// Trimmed, without the owner and blanks, sorted and unique; or just "*".
base::Result<std::vector<std::string>> NormalizeReaders(std::string_view owner,
                                                        const std::vector<std::string>& readers);

// Listing scopes: "mine", "shared", "team", "all".
using Scope = std::string;
inline constexpr std::string_view kScopeMine = "mine";
inline constexpr std::string_view kScopeShared = "shared";
inline constexpr std::string_view kScopeTeam = "team";
inline constexpr std::string_view kScopeAll = "all";
// Blank means "all".
base::Result<Scope> ParseScope(std::string_view text);

// "1023 bytes", "1.5 KiB", ... "2048.0 TiB".
std::string FormatSize(int64_t size);

}  // namespace palvero::files
