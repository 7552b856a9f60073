#include "mirror/strict_json.h"

#include "base/json.h"

namespace palvero::mirror {

namespace {

constexpr std::string_view kErrMultiple = "multiple JSON values";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t SkipSpace(std::string_view text, size_t at) {
  while (at < text.size() && IsSpace(text[at])) ++at;
  return at;
}

// Where the JSON value that starts at `at` ends: after the closing bracket of an object or
// array, the closing quote of a string, or the last character of a bare word or number. An
// unfinished value runs to the end of the text (its parse then says what is wrong).
size_t ValueEnd(std::string_view text, size_t at) {
  if (at >= text.size()) return at;
  const char first = text[at];
  if (first != '{' && first != '[' && first != '"') {
    if (std::string_view("}],:").find(first) != std::string_view::npos) return at + 1;
    while (at < text.size() && !IsSpace(text[at]) &&
           std::string_view("{}[],:\"").find(text[at]) == std::string_view::npos) {
      ++at;
    }
    return at;
  }
  int depth = 0;
  bool in_string = false;
  for (size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

}  // namespace

base::Result<mcpsdk::Json> decodeOne(std::string_view text) {
  const size_t start = SkipSpace(text, 0);
  const size_t end = ValueEnd(text, start);
  mcpsdk::Json value = TRY(base::json::Parse(text.substr(0, end)));
  const size_t next = SkipSpace(text, end);
  if (next == text.size()) return value;
  // Something follows: a whole second value, or bytes that are not JSON.
  TRY(base::json::Parse(text.substr(next, ValueEnd(text, next) - next)));
  return base::Error(std::string(kErrMultiple));
}

}  // namespace palvero::mirror
