/*
 * Builds the front matter of record files and checks or normalises the values that go into
 * records: single lines, content sizes, hashes, IDs, actors and times. The three forms of
 * marshalFrontmatter end in the one taking a span, which checks keys and values and passes each
 * value it writes to AppendScalar. That function chooses between plain, single-quoted and
 * double-quoted YAML, so that a value reads back as the same string. The only state kept between
 * calls is one compiled pattern.
 */
#include "store/record_rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/ulid.h"
#include "base/utf8.h"
#include "store/errors.h"
#include "workspace/names.h"

namespace palvero::store {
namespace {

// Printable for a YAML scalar on one line; everything else needs a double-quoted escape.
bool YamlPrintable(char32_t r) {
  if (r == ' ') return true;
  if (r >= 0x21 && r <= 0x7E) return true;
  if (r == 0x2028 || r == 0x2029) return false;  // line and paragraph separators are breaks
  if (r >= 0xA0 && r <= 0xD7FF) return true;
  // U+FEFF is the byte order mark, invisible in an editor, so it is escaped. The gaps between the
  // ranges also leave out line breaks, tabs, U+007F to U+009F, the surrogates, U+FFFE and U+FFFF.
  if (r >= 0xE000 && r <= 0xFFFD) return r != 0xFEFF;
  return r >= 0x10000 && r <= 0x10FFFF;
}

// Texts that a YAML reader resolves to something other than a string, in the core schema
// or the older one (yes/no/on/off, sexagesimal numbers, "<<", "=").
const RE2& NonStringScalar() {
  // Compiled once on first use and never freed, so it stays usable during program exit. The
  // alternatives carry no anchors: the pattern is meant for FullMatch, where "12:30" and "1.2"
  // match but "release-1.2" does not.
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_log_errors(false);
    return new RE2(
        "~|null|Null|NULL"
        "|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
        "|[-+]?[0-9][0-9_]*"
        "|[-+]?0x[0-9a-fA-F_]+|[-+]?0o[0-7_]+|[-+]?0b[01_]+"
        "|[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?"
        "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
        "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?"
        "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
        "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?"
        "([ \\t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?"
        "|<<|=",
        opts);
  }();
  return *re;
}

// A plain scalar may hold the text: no indicator first, no ": " or " #", no blank at either
// end, no document marker.
bool PlainAllowed(std::string_view v) {
  static constexpr std::string_view kIndicators = "#,[]{}&*!|>'\"%@`";
  // The text must not be empty; AppendScalar has sent empty values to the double-quoted form
  // before this is asked.
  const char c = v.front();
  if (kIndicators.find(c) != std::string_view::npos) return false;
  // These three are indicators only when a blank or the end follows: "-x" may stay plain, "- x"
  // would start a list.
  if ((c == '-' || c == '?' || c == ':') && (v.size() == 1 || v[1] == ' ')) return false;
  if (v.front() == ' ' || v.back() == ' ' || v.back() == ':') return false;
  if (v.starts_with("---") || v.starts_with("...")) return false;
  // Only the pairs matter: "a:b" and "a#b" stay plain, while "a: b" would read as a mapping and "a
  // #b" would lose its end to a comment.
  return v.find(": ") == std::string_view::npos && v.find(" #") == std::string_view::npos;
}

void AppendDoubleQuoted(std::string& out, std::string_view v) {
  out += '"';
  for (size_t pos = 0; pos < v.size();) {
    const base::DecodedRune d = base::DecodeRune(v, pos);
    const char32_t r = d.rune;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x07:
        out += "\\a";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x0B:
        out += "\\v";
        break;
      case 0x0C:
        out += "\\f";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += base::Sprintf("\\x%02X", static_cast<unsigned>(r));
        } else if (!YamlPrintable(r)) {
          out += r > 0xFFFF ? base::Sprintf("\\U%08X", static_cast<unsigned>(r))
                            : base::Sprintf("\\u%04X", static_cast<unsigned>(r));
        } else {
          out.append(v.substr(pos, d.size));
        }
    }
    pos += d.size;
  }
  out += '"';
}

void AppendScalar(std::string& out, std::string_view v) {
  // An empty value must be written as "", since a key with nothing after it reads as null.
  bool needs_escape = v.empty();
  for (size_t pos = 0; pos < v.size() && !needs_escape;) {
    const base::DecodedRune d = base::DecodeRune(v, pos);
    needs_escape = !YamlPrintable(d.rune);
    pos += d.size;
  }
  // Asked before PlainAllowed, because "true" or "2026-01-01T00:00:00Z" breaks no rule for plain
  // text and would still come back as a boolean or a time.
  if (needs_escape || RE2::FullMatch(v, NonStringScalar())) {
    AppendDoubleQuoted(out, v);
  } else if (!PlainAllowed(v)) {
    out += '\'';
    // Inside single quotes a quote is written twice and nothing else is escaped: "it's: x" becomes
    // 'it''s: x'.
    out += base::ReplaceAll(v, "'", "''");
    out += '\'';
  } else {
    out.append(v);
  }
}

// Keys are written without quotes, so a colon, blank or line break in one would change how the
// line reads.
bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

}  // namespace

std::string sanitizeLine(std::string_view text, size_t limit) {
  std::string out;
  // Four bytes is the longest UTF-8 character. This is only a first guess: an invalid byte becomes
  // the three bytes of U+FFFD, and the string then grows by itself.
  out.reserve(std::min(text.size(), limit * 4 + 4));
  size_t runes = 0;
  bool blank = false;
  for (size_t pos = 0; pos < text.size();) {
    const base::DecodedRune d = base::DecodeRune(text, pos);
    pos += d.size;
    char32_t r = d.rune;
    if (r == '\n' || r == '\r' || r == '\t') {
      r = ' ';
    } else if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) {
      // Dropped without leaving a blank, so "a", U+0001, "b" gives "ab".
      continue;
    }
    if (base::IsSpace(r)) {
      // A blank is only remembered here and written before the next visible character, so leading
      // blanks never get in and a run counts once.
      blank = !out.empty();
      continue;
    }
    if (blank) {
      // The blank itself counts; stop once the limit is reached, trailing blanks go anyway.
      if (runes >= limit) break;
      out += ' ';
      ++runes;
      blank = false;
    }
    if (runes >= limit) break;
    base::AppendRune(out, r);
    ++runes;
  }
  // The limit may fall right after a blank: "ab  cd" with limit 3 stops at "ab " and is returned
  // as "ab".
  return std::string(base::TrimSpace(out));
}

std::string MatchText(std::string_view text) {
  return base::ToLowerSimple(text, base::InvalidBytes::kReplace);
}

base::Result<> checkContentSize(std::string_view what, std::string_view content) {
  if (content.size() <= kMaxRecordContent) return base::Ok();
  std::string text = what.empty() ? std::string() : std::string(what) + " ";
  text += "content is larger than the 1 MiB limit";
  return base::Error(std::move(text));
}

std::string contentHash(std::string_view bytes) {
  return base::Sha256Hex(bytes);
}

base::Result<> validateRecordID(std::string_view id) {
  auto parsed = base::ParseUlid(id);
  // The round trip refuses any spelling that parses but is not the canonical one, so a record has
  // one ID text and one file name.
  if (!parsed || parsed->String() != id) {
    return base::Errorf("%w: invalid record ID", base::Error(kErrUnsafePath));
  }
  return base::Ok();
}

base::Result<> validateActor(std::string_view actor) {
  if (auto r = workspace::ValidateAgentSlug(actor); !r) {
    return base::Errorf("invalid trusted actor: %w", r.error());
  }
  return base::Ok();
}

std::string RecordTime(base::Time t) {
  return base::FormatRFC3339Nano(t.UTC());
}

base::Result<std::string> marshalFrontmatter(std::span<const FrontmatterField> record,
                                             std::string_view body) {
  std::string out = "---\n";
  std::set<std::string_view> seen;
  for (const FrontmatterField& f : record) {
    if (!ValidKey(f.key)) return base::Errorf("invalid front matter key %q", f.key);
    // Checked before empty fields are left out, so a repeated key fails even when its value would
    // not be written.
    if (!seen.insert(f.key).second) return base::Errorf("duplicate front matter key %q", f.key);
    if (f.omit_empty && f.value.empty()) continue;
    if (!base::ValidUTF8(f.value)) {
      return base::Errorf("front matter value of %q is not valid UTF-8", f.key);
    }
    out.append(f.key);
    out += ": ";
    AppendScalar(out, f.value);
    out += '\n';
  }
  out += "---\n";
  out.append(body);
  return out;
}

base::Result<std::string> marshalFrontmatter(std::initializer_list<FrontmatterField> record,
                                             std::string_view body) {
  return marshalFrontmatter(std::span<const FrontmatterField>(record.begin(), record.size()), body);
}

base::Result<std::string> marshalFrontmatter(const std::map<std::string, std::string>& record,
                                             std::string_view body) {
  std::vector<FrontmatterField> fields;
  fields.reserve(record.size());
  // The fields are views into the map's strings, which outlive the call. An empty value is still
  // written, as omit_empty is false.
  for (const auto& [k, v] : record) fields.push_back({k, v, false});
  return marshalFrontmatter(std::span<const FrontmatterField>(fields), body);
}

}  // namespace palvero::store
