#pragma once

// Reason phrases of HTTP status codes.

#include <string_view>

namespace palvero::http {

// The registered reason phrase of a status ("Not Found"), or empty for an unknown one.
std::string_view ReasonPhrase(int status);

}  // namespace palvero::http
