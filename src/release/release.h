#pragma once

// Signed client builds: the manifest of one build, the exact text its Ed25519 signature
// covers, the checks a client runs before installing it, and the announcement header with
// which a server names its builds.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace palvero::release {

// The platform word of the programs this build makes.
inline constexpr std::string_view kClientPlatform = "linux-amd64";

struct Manifest {
  std::string Platform;   // "<os>-<arch>", lower-case letters and digits
  std::string BuildTime;  // RFC 3339, as signed
  std::string Commit;     // may be empty
  std::string SHA256;     // of the program file, 64 lower-case hex digits
  int64_t Size = 0;       // of the program file
  std::string Signature;  // standard base64 of the 64-byte Ed25519 signature

  // The signed text: six lines joined by "\n", no line feed after the last.
  std::string message() const;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// RFC 3339 (zone required, fraction allowed) after trimming white space, in UTC.
base::Result<base::Time> ParseTime(std::string_view text);
// The checks in order; the first failure is returned.
base::Result<> Verify(std::string_view key, const Manifest& manifest);
// One line of standard base64 holding a 32-byte key.
base::Result<std::string> DecodePublicKey(std::string_view text);
// The key configured into this build (PALVERO_RELEASE_PUBLIC_KEY at configure time).
base::Result<std::string> PublicKey();
// This build's time, or the zero time when the stamp is missing or malformed.
base::Time BuildTime();
bool ValidPlatform(std::string_view name);
// "palvero-client", with ".exe" for a windows platform.
std::string ClientFileName(std::string_view platform);
// "platform=time,..." sorted by platform; empty for no builds.
std::string FormatAnnouncement(const std::map<std::string, std::string>& builds);
// The first usable time announced for the platform, or the zero time.
base::Time AnnouncedBuild(std::string_view value, std::string_view platform);

// "manifest.json": keys in the order of the fields, "commit" left out when empty.
nlohmann::ordered_json ManifestJSON(const Manifest& manifest);
base::Result<Manifest> ParseManifest(std::string_view json);

}  // namespace palvero::release
