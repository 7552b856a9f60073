#pragma once

// A machine's tailnet enrolment, kept in the client home's "tailnet" folder: the auth key,
// the proxy token and the settings, and the last start error of a gateway node. The two
// secrets are per-user protected the Linux way: files 0600 in a 0700 folder, readable by this
// user's processes only.

#include <string>

#include "base/error.h"

namespace palvero::tailnet {

struct Paths {
  std::string Dir;      // tailnet
  std::string AuthKey;  // tailnet/authkey (a secret)
  std::string Token;    // tailnet/token (a secret)
  std::string Config;   // tailnet/config.json
  std::string LastErr;  // tailnet/last-error
  std::string Proxies;  // tailnet/proxies
};

// The enrolment's settings; each left out of the file when empty.
struct Config {
  std::string ControlURL;      // "control_url": empty for the default coordination server
  std::string HostnamePrefix;  // "hostname_prefix": empty for the default gateway names
};

Paths HomePaths(const std::string& home);

// Stores the trimmed auth key, a new proxy token and the settings, each replaced atomically
// (0600). The hostname prefix is stored normalised and cut to fit (NormalizeHostnamePrefix).
// Stops at the first failure; files written before it stay.
base::Result<> SaveEnrolment(const std::string& home, const std::string& auth_key,
                             const Config& config);
// The stored secrets, trimmed; a missing file is the file system's not-found error.
base::Result<std::string> LoadAuthKey(const std::string& home);
base::Result<std::string> LoadToken(const std::string& home);
base::Result<std::string> loadSecret(const std::string& path);
// The settings; empty without a file. Errors: the read error, "parse tailnet config: ...".
base::Result<Config> LoadConfig(const std::string& home);
// The auth key file exists and is not a folder.
bool Enrolled(const std::string& home);
// Removes the key, the token and the settings; the last error and the registry stay.
base::Result<> Forget(const std::string& home);

// The last start error of a gateway node: "<UTC time to the second> <message>" and a line
// feed, auth keys masked, on one line.
base::Result<> WriteLastError(const std::string& home, const std::string& message);
base::Result<> ClearLastError(const std::string& home);
// The record trimmed; empty when there is none or it cannot be read.
std::string LastError(const std::string& home);

// The proxy token's bytes before encoding (43 characters of URL-safe base64 without "=").
inline constexpr size_t kTokenBytes = 32;

}  // namespace palvero::tailnet
