#pragma once

// Record rules shared by every part of the store: clean lines, content hashes, record IDs,
// actors, record times and the front matter of the record files.

#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace palvero::store {

// One clean line: line feed, carriage return and tab become blanks, other control
// characters of U+0000-U+00FF are dropped, white-space runs become one blank, the ends are
// trimmed, and at most `limit` characters are kept (trimmed again). Invalid UTF-8 reads as
// U+FFFD.
std::string sanitizeLine(std::string_view text, size_t limit);

// The text lower-cased for matching a search or a filter against it: the Unicode simple case
// mapping, and a byte that is not UTF-8 becomes U+FFFD, as it does in the texts that were made
// valid before they were kept.
std::string MatchText(std::string_view text);

// The most content one note, memory, message, rule or the overview may hold. Nobody writes
// a record that long by hand, and every snapshot, listing and poll carries each record whole.
inline constexpr size_t kMaxRecordContent = size_t{1} << 20;  // 1 MiB
// Fails with "<what> content is larger than the 1 MiB limit" past kMaxRecordContent (what:
// "note", "message", ...; empty for a document of any kind: "content is larger ...").
base::Result<> checkContentSize(std::string_view what, std::string_view content);

// Lower-case hex SHA-256 of the bytes exactly as stored.
std::string contentHash(std::string_view bytes);

// A ULID in canonical text (upper case), else kErrUnsafePath in "%w: invalid record ID".
base::Result<> validateRecordID(std::string_view id);

// An agent name that may act (a slug, not "team"), else "invalid trusted actor: %w".
base::Result<> validateActor(std::string_view actor);

// A record time: UTC, RFC 3339 with nanoseconds, trailing zeros dropped.
std::string RecordTime(base::Time t);

// One "key: value" line of front matter. An omit_empty field is left out when its value is
// empty; other fields are always written (an empty value as "").
struct FrontmatterField {
  std::string_view key;
  std::string_view value;
  bool omit_empty = false;
};

// "---\n", one line per field in the given order, "---\n", then the body unchanged. Each
// value is one YAML scalar that the flat front-matter reader reads back as the same text:
// plain when that is safe, single-quoted when a plain scalar is not allowed, double-quoted
// when a plain one would read as another type (numbers, booleans, null, times), for empty
// values, and for text with control characters. Fails on a bad or repeated key or a value
// that is not UTF-8.
base::Result<std::string> marshalFrontmatter(std::span<const FrontmatterField> record,
                                             std::string_view body);
base::Result<std::string> marshalFrontmatter(std::initializer_list<FrontmatterField> record,
                                             std::string_view body);
// A text-to-text map: in sorted key order, every field written.
base::Result<std::string> marshalFrontmatter(const std::map<std::string, std::string>& record,
                                             std::string_view body);

}  // namespace palvero::store
