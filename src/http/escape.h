#pragma once

// Percent-encoding of URL paths and queries.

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

}  // namespace palvero::http
