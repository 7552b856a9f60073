#pragma once

// The byte-level parts of HTTP/1.1 that the connection needs and that need no networking
// library: reading request targets and counts, and writing reply heads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace palvero::httpd {

// A decimal count between optional spaces and tabs, at most 19 digits; nothing for anything
// else (a sign, an empty text, a second number).
std::optional<uint64_t> ParseDecimal(std::string_view s);

// Whether a comma-separated field value ("keep-alive, close") holds the token, ignoring case.
bool HasToken(std::string_view list, std::string_view token);

struct Target {
  std::string raw_path;   // as sent
  std::string raw_query;  // after "?", as sent
};

// Splits a request target into path and query. Origin form ("/a?b"), absolute form
// ("http://host/a?b") and "*" for OPTIONS are the forms a server must accept; nothing for
// any other.
std::optional<Target> SplitTarget(std::string_view target, std::string_view method);

// The status line, the header fields and the blank line that end a reply head. Fields whose
// name is not a token are left out, and line breaks and NULs in values become spaces, so
// that nothing a handler sets can end the head early or add fields of its own.
std::string FormatHead(int status, const http::Headers& header);

// The whole fixed reply to a request that cannot be served: "400 Bad Request" as plain text,
// after which the connection closes.
std::string ErrorReply(int status);

}  // namespace palvero::httpd
