/*
 * Turns JSON values into text of one fixed byte form, and JSON text into values. The public
 * writers end in one of two routines: a value goes through Writer, which walks arrays and objects
 * with an explicit stack and hands strings and floats to the Append helpers, while a bare string
 * goes straight to AppendString. Text wrapped by Written travels as a binary value with a subtype
 * of its own, which Writer recognises and copies through. Parse measures the nesting before the
 * library sees the text, then turns the library's exceptions into error results.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "base/utf8.h"

namespace palvero::base::json {
namespace {

constexpr std::string_view kErrInvalidJSON = "invalid JSON: ";
// Deeper documents are refused when read: the library's copies, comparisons and dumps of a
// value recurse once per level, and no document of ours comes near this.
constexpr int kMaxDepth = 1000;
constexpr std::string_view kErrTooDeep = "exceeded max depth";
// The binary subtype that marks JSON text written already.
constexpr std::uint8_t kWrittenSubtype = 0x4a;

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of bytes that stand for themselves goes in with one append.
    size_t plain = i;
    // Stops at a byte that needs an escape or, from 0x80 up, decoding. With escape_html off, the
    // three HTML characters count as plain and are copied here.
    while (plain < s.size()) {
      const unsigned char p = static_cast<unsigned char>(s[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\' ||
          (escape_html && (p == '<' || p == '>' || p == '&'))) {
        break;
      }
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s, i);
    // Size 1 marks a byte that is not valid UTF-8. A genuine U+FFFD in the text decodes to the
    // same rune but takes three bytes, so it is copied as it stands.
    if (r.rune == kRuneError && r.size == 1) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028) {
      out += "\\u2028";
    } else if (r.rune == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

// Shortest text that reads back as the same double; plain decimal between 1e-6 and 1e21,
// exponent form outside, the exponent without leading zeros.
void AppendFloat(std::string& out, double v) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const double abs = std::fabs(v);
  // Zero is below 1e-6 too, so it is kept out by hand and comes out as "0" and not in exponent
  // form.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  // With no precision given, to_chars picks the shortest digits that read back as v. Fixed form is
  // used only below 1e21, so it needs at most 21 digits before the point, and 64 bytes hold either
  // form.
  const auto res =
      std::to_chars(buf, buf + sizeof buf, v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exponent) {
    // to_chars writes a sign and at least two exponent digits. For 1e-7 the buffer holds "1e-07":
    // "1e-" is copied here, then "07" loses its zero and "7" follows.
    const size_t e = text.find('e');
    out.append(text.substr(0, e + 2));  // mantissa, "e" and the sign
    std::string_view digits = text.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
    return;
  }
  out.append(text);
}

template <class J>
const std::vector<std::uint8_t>* WrittenOf(const J& v) {
  if (!v.is_binary()) return nullptr;
  const auto& bin = v.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kWrittenSubtype) return nullptr;
  // The pointer leads into v's own storage, so it is good only while v lives unchanged.
  return &static_cast<const std::vector<std::uint8_t>&>(bin);
}

// Walks the value with a stack of its own, so that deep nesting costs heap, not call stack.
template <class J>
class Writer {
 public:
  // Keeps references to both arguments, so they must outlive the Writer. The callers here use it
  // as a temporary within one statement.
  Writer(std::string& out, const WriteOptions& options) : out_(out), options_(options) {}

  // Each pass closes the top frame or writes one member of it. For {"a":[1]} the passes write the
  // key and "[", then 1, then "]", then "}". A scalar root pushes no frame, so the loop does not
  // run.
  void Write(const J& root) {
    if (!Open(root)) Scalar(root);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.it == top.end) {
        // Read before the pop, which destroys the frame that top refers to.
        const bool object = top.object;
        stack_.pop_back();
        // Comes after the pop, so the closing bracket is indented like the line that opened it,
        // one level less than the members.
        Newline(stack_.size());
        out_ += object ? '}' : ']';
        continue;
      }
      if (!top.first) out_ += ',';
      top.first = false;
      Newline(stack_.size());
      if (top.object) {
        AppendString(out_, top.it.key(), options_.escape_html);
        out_ += options_.indent > 0 ? ": " : ":";
      }
      // Refers to the element inside the value, not to the frame, so it stays good when the stack
      // moves.
      const J& item = *top.it;
      ++top.it;  // before Open, which may grow the stack and move top
      if (!Open(item)) Scalar(item);
    }
  }

 private:
  // One open array or object: `it` is the next member to write, and `first` holds until one has
  // been written, which keeps the comma off the front.
  struct Frame {
    typename J::const_iterator it, end;
    bool object;
    bool first;
  };

  // Starts an array or object: true when it has members to walk.
  bool Open(const J& v) {
    if (!v.is_object() && !v.is_array()) return false;
    const bool object = v.is_object();
    // Written whole, with no frame, so an empty container stays on one line even when indenting.
    // The result is still true, or Write would pass it on to Scalar.
    if (v.empty()) {
      out_ += object ? "{}" : "[]";
      return true;
    }
    out_ += object ? '{' : '[';
    stack_.push_back(Frame{v.cbegin(), v.cend(), object, true});
    return true;
  }

  void Scalar(const J& v) {
    switch (v.type()) {
      case nlohmann::detail::value_t::string:
        AppendString(out_, v.template get_ref<const typename J::string_t&>(), options_.escape_html);
        break;
      case nlohmann::detail::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        break;
      case nlohmann::detail::value_t::number_integer:
        out_ += std::to_string(v.template get<int64_t>());
        break;
      // Kept apart from the signed case because values above the int64_t maximum, such as
      // 18446744073709551615, are held only as unsigned.
      case nlohmann::detail::value_t::number_unsigned:
        out_ += std::to_string(v.template get<uint64_t>());
        break;
      case nlohmann::detail::value_t::number_float:
        AppendFloat(out_, v.template get<double>());
        break;
      case nlohmann::detail::value_t::binary:
        if (const auto* text = WrittenOf(v)) {
          out_.append(reinterpret_cast<const char*>(text->data()), text->size());
        } else {
          out_ += "null";
        }
        break;
      default:  // null, and the discarded kind our data never holds
        out_ += "null";
    }
  }

  void Newline(size_t depth) {
    if (options_.indent <= 0) return;
    out_ += '\n';
    // Members of the root are at depth 1; with an indent of 2, depth 3 gives six spaces.
    out_.append(depth * static_cast<size_t>(options_.indent), ' ');
  }

  std::string& out_;
  const WriteOptions& options_;
  std::vector<Frame> stack_;
};

template <class J>
std::string WriteAny(const J& value, const WriteOptions& options) {
  std::string out;
  Writer<J>(out, options).Write(value);
  if (options.trailing_newline) out += '\n';
  return out;
}

// The deepest nesting of arrays and objects in the text, counted outside strings; stops
// counting once past the limit.
int NestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > kMaxDepth) break;
    } else if (c == ']' || c == '}') {
      // A stray closer can take the count below zero and hide later openers from it. That does no
      // harm: the parser stops at that closer and never reaches them.
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::string Write(const nlohmann::ordered_json& value, const WriteOptions& options) {
  return WriteAny(value, options);
}

std::string Write(const nlohmann::json& value, const WriteOptions& options) {
  return WriteAny(value, options);
}

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  AppendString(out, s, escape_html);
}

void Append(std::string& out, const nlohmann::ordered_json& value, const WriteOptions& options) {
  Writer<nlohmann::ordered_json>(out, options).Write(value);
  if (options.trailing_newline) out += '\n';
}

// Copies the text, so the caller's buffer may go afterwards. The text must be valid JSON already,
// since it goes into the output unparsed, and it keeps its compact form inside indented output.
nlohmann::ordered_json Written(std::string_view text) {
  return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()),
                                        kWrittenSubtype);
}

const std::vector<std::uint8_t>* WrittenText(const nlohmann::ordered_json& value) {
  return WrittenOf(value);
}

std::string QuoteString(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendString(out, s, escape_html);
  return out;
}

// Rebuilds the value from the leaves up, recursing once per level, so depth costs call stack here,
// unlike in Writer.
nlohmann::ordered_json SortedKeys(const nlohmann::ordered_json& value) {
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(SortedKeys(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  keys.reserve(value.size());
  for (const auto& [k, _] : value.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // An ordered_json object keeps insertion order, so adding the keys in sorted order is what makes
  // the result sorted.
  for (const auto& k : keys) out[k] = SortedKeys(value.at(k));
  return out;
}

Result<nlohmann::ordered_json> Parse(std::string_view text) {
  // Must come before the parse: the value that the parse builds would already be too deep for the
  // library's recursive operations.
  if (NestingDepth(text) > kMaxDepth) {
    return Error(std::string(kErrInvalidJSON) + std::string(kErrTooDeep));
  }
  try {
    return nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // The library's texts begin with its own tag, "[json.exception.parse_error.101] ".
    std::string_view reason = e.what();
    if (!reason.empty() && reason[0] == '[') {
      const size_t close = reason.find("] ");
      if (close != std::string_view::npos) reason.remove_prefix(close + 2);
    }
    return Error(std::string(kErrInvalidJSON) + std::string(reason));
  } catch (const std::exception& e) {
    // Reached by exceptions outside the library's own family, such as std::bad_alloc, whose text
    // has no tag to strip.
    return Error(std::string(kErrInvalidJSON) + e.what());
  }
}

}  // namespace palvero::base::json
