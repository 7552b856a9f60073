#pragma once

// Percent-encoding of URL paths and queries, and the safe form of request text in log lines.

#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::http {

// Percent-decoding of a path ("%2F" stays decoded as "/"; callers that must refuse encoded
// slashes check the raw path). Fails on a malformed escape.
base::Result<std::string> PathUnescape(std::string_view s);
// Percent-decoding of one query key or value, where '+' stands for a space.
base::Result<std::string> QueryUnescape(std::string_view s);
// Everything but unreserved characters escaped, a space as '+': one query key or value.
std::string QueryEscape(std::string_view s);
// One path segment: '/' is escaped, the sub-delimiters a segment may hold are not.
std::string PathEscape(std::string_view s);

// A field that comes from a request, fit to stand in a log line: control characters (C0, DEL
// and C1) and bytes that are not UTF-8 become escapes ("\r", "\n", "\t", "\x1b",
// "\u0085"), and a backslash is doubled, so that no request can end a log line early or pass
// an escape of its own off as ours.
std::string LogSafe(std::string_view s);

}  // namespace palvero::http
