#include "release/release.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "buildinfo.h"

#ifndef PALVERO_RELEASE_PUBLIC_KEY
#define PALVERO_RELEASE_PUBLIC_KEY ""
#endif

namespace palvero::release {

namespace {

constexpr std::string_view kMessageHeader = "palvero-client build v1";
constexpr std::string_view kConfiguredPublicKey = PALVERO_RELEASE_PUBLIC_KEY;

constexpr std::string_view kErrNoKey = "this client has no release signing key";
constexpr std::string_view kErrPlatform = "invalid platform %q";
constexpr std::string_view kErrBuildTime = "invalid build time %q";
constexpr std::string_view kErrDigest = "invalid file digest or size";
constexpr std::string_view kErrSignature = "the build's signature does not verify";
constexpr std::string_view kErrPublicKey = "invalid public key";
constexpr std::string_view kErrDecode = "decode manifest: %s";

bool IsLowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string Manifest::message() const {
  return std::string(kMessageHeader) + "\n" + Platform + "\n" + BuildTime + "\n" + Commit + "\n" +
         SHA256 + "\n" + std::to_string(Size);
}

base::Result<base::Time> ParseTime(std::string_view text) {
  base::Time t = TRY(base::ParseRFC3339(base::TrimSpace(text)));
  return t.UTC();
}

// "^[a-z0-9]+-[a-z0-9]+$"
bool ValidPlatform(std::string_view name) {
  size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i != dash && !IsLowerAlnum(name[i])) return false;
  }
  return true;
}

base::Result<> Verify(std::string_view key, const Manifest& manifest) {
  if (key.size() != 32) return base::Error(std::string(kErrNoKey));
  if (!ValidPlatform(manifest.Platform)) return base::Errorf(kErrPlatform, manifest.Platform);
  if (!ParseTime(manifest.BuildTime)) return base::Errorf(kErrBuildTime, manifest.BuildTime);
  if (manifest.SHA256.size() != 64 || manifest.Size <= 0) {
    return base::Error(std::string(kErrDigest));
  }
  auto signature = base::Base64Decode(manifest.Signature);
  if (!signature || !base::Ed25519Verify(key, manifest.message(), *signature)) {
    return base::Error(std::string(kErrSignature));
  }
  return base::Ok();
}

base::Result<std::string> DecodePublicKey(std::string_view text) {
  auto key = base::Base64Decode(base::TrimSpace(text));
  if (!key || key->size() != 32) return base::Error(std::string(kErrPublicKey));
  return *key;
}

base::Result<std::string> PublicKey() {
  return DecodePublicKey(kConfiguredPublicKey);
}

base::Time BuildTime() {
  auto t = ParseTime(buildinfo::kBuildTime);
  return t ? *t : base::Time();
}

std::string ClientFileName(std::string_view platform) {
  return platform.starts_with("windows-") ? "palvero-client.exe" : "palvero-client";
}

std::string FormatAnnouncement(const std::map<std::string, std::string>& builds) {
  std::string out;
  for (const auto& [platform, build_time] : builds) {
    if (!out.empty()) out += ',';
    out += platform + "=" + build_time;
  }
  return out;
}

base::Time AnnouncedBuild(std::string_view value, std::string_view platform) {
  for (const std::string& raw : base::Split(value, ",")) {
    std::string_view item = base::TrimSpace(raw);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || item.substr(0, eq) != platform) continue;
    if (auto t = ParseTime(item.substr(eq + 1))) return *t;
  }
  return base::Time();
}

nlohmann::ordered_json ManifestJSON(const Manifest& manifest) {
  nlohmann::ordered_json out;
  out["platform"] = manifest.Platform;
  out["build_time"] = manifest.BuildTime;
  if (!manifest.Commit.empty()) out["commit"] = manifest.Commit;
  out["sha256"] = manifest.SHA256;
  out["size"] = manifest.Size;
  out["signature"] = manifest.Signature;
  return out;
}

base::Result<Manifest> ParseManifest(std::string_view json) {
  auto parsed = base::json::Parse(json);
  if (!parsed) return base::Errorf(kErrDecode, parsed.error().message());
  if (!parsed->is_object()) return base::Errorf(kErrDecode, "a manifest is a JSON object");
  Manifest m;
  struct Text {
    const char* key;
    std::string* out;
  };
  for (const Text& t :
       {Text{"platform", &m.Platform}, Text{"build_time", &m.BuildTime}, Text{"commit", &m.Commit},
        Text{"sha256", &m.SHA256}, Text{"signature", &m.Signature}}) {
    auto it = parsed->find(t.key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return base::Errorf(kErrDecode, std::string(t.key) + " must be a string");
    *t.out = it->get<std::string>();
  }
  if (auto it = parsed->find("size"); it != parsed->end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::Errorf(kErrDecode, "size must be a whole number");
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}) {
      return base::Errorf(kErrDecode, "size is too large");
    }
    m.Size = it->get<int64_t>();
  }
  return m;
}

}  // namespace palvero::release
