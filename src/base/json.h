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

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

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

// Writers that add to `out` instead of making a text of their own, for replies written in one
// pass into a buffer sized once.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);
void Append(std::string& out, const nlohmann::ordered_json& value,
            const WriteOptions& options = {});

// A value whose JSON text is already written (compact, in the writer's own byte form): Write
// and Append copy the text as it is. A large reply part made this way passes through layers
// that take JSON values without being built as a tree of values. Held as a binary value of
// its own subtype; any other binary value is still written as null.
nlohmann::ordered_json Written(std::string_view text);
// The text of a Written value; nullptr for any other value.
const std::vector<std::uint8_t>* WrittenText(const nlohmann::ordered_json& value);

// The value with every object's keys in sorted order, at every depth, as a plain json object
// holds them; arrays keep their order. For comparing values whose key order carries no meaning.
nlohmann::ordered_json SortedKeys(const nlohmann::ordered_json& value);

// Reads JSON text; a syntax error gives "invalid JSON: <reason>" (with the position). Numbers
// that are whole stay integers; nothing is lost going through a double.
Result<nlohmann::ordered_json> Parse(std::string_view text);

}  // namespace palvero::base::json
