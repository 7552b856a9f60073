#pragma once

// Helpers of the shared-file routes that the admin pages share.

#include "base/error.h"
#include "files/records.h"
#include "httpd/httpd.h"
#include "os/file.h"

namespace palvero::server {

inline constexpr std::string_view kAgentHeader = "X-Palvero-Agent";
inline constexpr std::string_view kSha256Header = "X-Palvero-Sha256";

// A refused request with its status and message, a missing workspace with 404, anything
// else 500 {"error":"internal error"} (the error only goes to the log).
void writeFileError(const httpd::ExchangePtr& ex, const base::Error& err);
// The file's bytes with its hash as entity tag, under the rules of ranges and conditions;
// the file is closed on every way out.
void serveFileBytes(const httpd::ExchangePtr& ex, os::UniqueFd fd, const files::Info& info);

}  // namespace palvero::server
