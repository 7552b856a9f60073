/*
 * Turns file paths written as ~home/folder/name into checked Path values, decides who may read and
 * write them, and tidies reader lists, scopes and sizes. ParsePath splits off the home and sends
 * each remaining part through checkSegment. The Path methods only join or compare the parts and
 * check nothing again, so a Path built by hand must already keep the same rules.
 */
#include "files/names.h"

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"

namespace palvero::files {

namespace {

constexpr std::string_view kErrNoHome = "file path %q must start with ~<agent>/ or ~%s/";
constexpr std::string_view kErrTooLong = "file path is longer than %d bytes";
constexpr std::string_view kErrBadHome = "file path %q: %q is not an agent name or %s";
constexpr std::string_view kErrSegment = "file path %q: %w";
constexpr std::string_view kErrHomeOnly = "file path %q names a home folder, not a file";

constexpr std::string_view kErrEmptySegment = "empty folder or file name (double slash)";
constexpr std::string_view kErrDotSegment = "%q is not allowed in a file path";
constexpr std::string_view kErrLongSegment = "name %q is longer than %d bytes";
constexpr std::string_view kErrSegmentUTF8 = "name is not valid UTF-8";
constexpr std::string_view kErrTrailing = "name %q ends with a dot or space";
constexpr std::string_view kErrLeading = "name %q starts with a space";
constexpr std::string_view kErrContains = "name %q contains %s";
constexpr std::string_view kErrReserved = "name %q is reserved on Windows";

constexpr std::string_view kErrReader = "reader %q is not an agent name or %s";
constexpr std::string_view kErrScope = "scope %q must be mine, shared, team or all";

// Names a Windows file system refuses whatever their extension; refused everywhere so that
// a workspace's files can be copied to any machine.
constexpr std::string_view kReservedNames[] = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// The slash is not listed because ParsePath has already split the text at it.
constexpr std::string_view kRefusedChars = "\\<>:\"|?*";

// Takes 1 to 32 characters from a-z, 0-9, "_" and "-", the last two not in first place: "a-1"
// passes, "-a" and "Ann" do not. ParsePath makes no exception for the team's home, so that name
// must pass as well.
bool IsHomeName(std::string_view home) {
  if (home.empty() || home.size() > 32) return false;
  for (size_t i = 0; i < home.size(); ++i) {
    char c = home[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '_' && c != '-'))) return false;
  }
  return true;
}

// A character as a single-quoted literal with controls escaped: '*', '"', '\\', '\x01'.
std::string QuoteChar(char c) {
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
    case '\'':
      return "'\\''";
    default:
      break;
  }
  // Where char is signed, bytes from 0x80 up are negative and would pass for controls in the
  // comparison below without this cast.
  auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7F) return base::Sprintf("'\\x%02x'", static_cast<int>(byte));
  return std::string("'") + c + "'";
}

// Just the text before the first dot counts, in any case: "NUL.tar.gz" gives "nul" and is refused,
// "console.txt" gives "console" and passes.
bool IsReservedName(std::string_view segment) {
  std::string stem(segment.substr(0, segment.find('.')));
  for (char& c : stem) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::ranges::find(kReservedNames, stem) != std::end(kReservedNames);
}

}  // namespace

// A bare home keeps its slash, as in "~ann/", a form that ParsePath reads back when prefixes are
// allowed.
std::string Path::String() const {
  return "~" + Home + "/" + Rel;
}

std::string Path::DiskRel() const {
  // For a bare home the slash is left out, so the result names the folder without a trailing
  // separator.
  return Rel.empty() ? Home : Home + "/" + Rel;
}

// "Docs/A.txt" and "docs/a.txt" in one home share a key, so names that differ only in such letter
// case can be recognised as the same.
std::string Path::CaseKey() const {
  // Stored rows are keyed by this text: the mapping and the kept invalid bytes stay as they
  // are.
  return base::ToLowerSimple(DiskRel());
}

bool Path::CanWrite(std::string_view agent) const {
  return IsTeam() || Home == agent;
}

bool Path::CanRead(std::string_view agent, const std::vector<std::string>& readers) const {
  // The owner and, for team files, everyone may read without being listed, which is why
  // NormalizeReaders can drop the owner.
  if (CanWrite(agent)) return true;
  // Compares exactly, so the list should hold trimmed names as NormalizeReaders returns them.
  return std::ranges::any_of(readers,
                             [&](const std::string& r) { return r == agent || r == kEveryReader; });
}

// The first rule broken decides the message. The empty test must stay ahead of the others, because
// front() and back() need at least one character.
base::Result<> checkSegment(std::string_view segment) {
  if (segment.empty()) return base::Error(std::string(kErrEmptySegment));
  if (segment == "." || segment == "..") return base::Errorf(kErrDotSegment, segment);
  // Counts bytes and not characters, so a name in a non-Latin script reaches the limit with fewer
  // letters.
  if (segment.size() > maxSegmentBytes) {
    return base::Errorf(kErrLongSegment, segment, static_cast<int>(maxSegmentBytes));
  }
  if (!base::ValidUTF8(segment)) return base::Error(std::string(kErrSegmentUTF8));
  // Windows drops trailing dots and spaces, so "a." and "a" would become the same file there.
  if (segment.back() == '.' || segment.back() == ' ') return base::Errorf(kErrTrailing, segment);
  if (segment.front() == ' ') return base::Errorf(kErrLeading, segment);
  for (char c : segment) {
    auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, since the UTF-8 check above has accepted them as parts of longer
    // characters.
    if (byte < 0x20 || byte == 0x7F || kRefusedChars.find(c) != std::string_view::npos) {
      return base::Errorf(kErrContains, segment, QuoteChar(c));
    }
  }
  if (IsReservedName(segment)) return base::Errorf(kErrReserved, segment);
  return base::Ok();
}

base::Result<Path> ParsePath(std::string_view text, bool allow_prefix) {
  std::string_view t = base::TrimSpace(text);
  if (!t.starts_with('~')) return base::Errorf(kErrNoHome, t, kTeamHome);
  if (t.size() > maxPathBytes) return base::Errorf(kErrTooLong, static_cast<int>(maxPathBytes));
  std::string_view rest = t.substr(1);
  size_t slash = rest.find('/');
  // Without a slash, substr takes all of rest: "~ann" gives the home "ann" and an empty rel.
  std::string_view home = rest.substr(0, slash);
  std::string_view rel = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  // One closing slash is forgiven: "~ann/docs/" gives "docs". With two, "docs/" remains and its
  // empty last part is refused.
  if (rel.ends_with('/')) rel.remove_suffix(1);
  if (!IsHomeName(home)) return base::Errorf(kErrBadHome, t, home, kTeamHome);
  if (!rel.empty()) {
    size_t start = 0;
    while (true) {
      size_t end = rel.find('/', start);
      // For "docs/a.txt" the first round finds the slash at 4 and takes "docs"; the next starts at
      // 5, finds none and takes the rest.
      std::string_view seg = rel.substr(start, end == std::string_view::npos ? end : end - start);
      if (auto v = checkSegment(seg); !v) return base::Errorf(kErrSegment, t, v.error());
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  } else if (!allow_prefix) {
    return base::Errorf(kErrHomeOnly, t);
  }
  // Copies both parts, because until here they are views into the caller's text.
  return Path{std::string(home), std::string(rel)};
}

base::Result<std::vector<std::string>> NormalizeReaders(std::string_view owner,
                                                        const std::vector<std::string>& readers) {
  std::vector<std::string> out;
  for (const std::string& raw : readers) {
    std::string_view r = base::TrimSpace(raw);
    // One entry for everybody makes the others pointless, so the list shrinks to it and later
    // entries are not looked at. An invalid name ahead of it still fails the call.
    if (r == kEveryReader) return std::vector<std::string>{std::string(kEveryReader)};
    if (r.empty() || r == owner) continue;
    // The team's home has the form of an agent name but is no agent, so it needs a test of its
    // own.
    if (!IsHomeName(r) || r == kTeamHome) return base::Errorf(kErrReader, r, kEveryReader);
    out.emplace_back(r);
  }
  // unique removes only neighbours that are equal, so the sort must come first. It also makes the
  // result independent of the order given.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Result<Scope> ParseScope(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // No scope given means the widest one. Other words must match exactly, so "Mine" is refused.
  if (t.empty()) return Scope(kScopeAll);
  for (std::string_view s : {kScopeAll, kScopeMine, kScopeTeam, kScopeShared}) {
    if (t == s) return Scope(s);
  }
  return base::Errorf(kErrScope, text);
}

std::string FormatSize(int64_t size) {
  if (size < 1024) return base::Sprintf("%d bytes", size);
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(size) / 1024;
  size_t unit = 0;
  // Stops at the last unit, so 2048 TiB prints as "2048.0 TiB". A size of 1536 skips the loop with
  // 1.5 and prints as "1.5 KiB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return base::Sprintf("%.1f %s", value, kUnits[unit]);
}

}  // namespace palvero::files
