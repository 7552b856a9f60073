#pragma once

// Stamped at build time from the commit the program was built from.
namespace palvero::buildinfo {
// The commit's day and short hash, "YYYY-MM-DD-abcdef0"; "dev" outside a checkout.
extern const char* const kVersion;
// The commit time as RFC 3339 in UTC; empty when unknown.
extern const char* const kBuildTime;
}  // namespace palvero::buildinfo
