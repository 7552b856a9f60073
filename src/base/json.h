#pragma once

// The byte form of our JSON files and replies.
//
// nlohmann's dump() does not give the bytes our formats fix, so every file and reply with a
// fixed form is written here: keys in the value's own order (use ordered_json for records;
// a plain json object writes its keys sorted), "," and ":" with no spaces when compact, or
// two-space indent with ": " after keys; strings with `"` `\` \b \f \n \r \t escaped, other
// controls as \u00XX, U+2028 and U+2029 as \u2028 \u2029, invalid UTF-8 as \ufffd, and, when
// `escape_html`, "<" ">" "&" as \u003c \u003e \u0026. Integers as they are; floats in their
// shortest form, with an exponent below 1e-6 and from 1e21 ("1e-7", "1e+21"). Never throws.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::base::json {

struct WriteOptions {
  int indent = 0;           // spaces per level; 0 writes compact
  bool escape_html = true;  // "<" ">" "&" as \u003c \u003e \u0026
  bool trailing_newline = false;
};

std::string Write(const nlohmann::ordered_json& value, const WriteOptions& options = {});
std::string Write(const nlohmann::json& value, const WriteOptions& options = {});
// The JSON string literal of s, quotes included.
std::string QuoteString(std::string_view s, bool escape_html = true);

// The value with every object's keys in sorted order, at every depth, as a plain json object
// holds them; arrays keep their order. For comparing values whose key order carries no meaning.
nlohmann::ordered_json SortedKeys(const nlohmann::ordered_json& value);

// Reads JSON text; a syntax error gives "invalid JSON: <reason>" (with the position). Numbers
// that are whole stay integers; nothing is lost going through a double.
Result<nlohmann::ordered_json> Parse(std::string_view text);

}  // namespace palvero::base::json
