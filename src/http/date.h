#pragma once

// HTTP dates (RFC 9110): written as IMF-fixdate, read in all three forms a recipient must
// accept. Used by the server's Date header and by conditional serving.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace palvero::http {

// "Sun, 06 Nov 1994 08:49:37 GMT"; the time is cut to whole seconds.
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// IMF-fixdate, the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime
// form ("Sun Nov  6 08:49:37 1994"); nothing for anything else.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

}  // namespace palvero::http
