#include "store/client_builds.h"

#include <map>

#include "base/path.h"
#include "logging/logging.h"
#include "os/dir.h"
#include "os/file.h"
#include "os/open_beneath.h"
#include "release/release.h"
#include "store/core.h"

namespace palvero::store {
namespace {

constexpr std::string_view kLogUnusable = "client build manifest unusable platform=%s error=%v";
constexpr std::string_view kLogUnlisted = "client builds folder unreadable error=%v";
// A manifest is a few hundred bytes; a larger file is no manifest.
constexpr size_t kMaxManifestBytes = 1 << 16;

base::Result<std::string> ReadManifestFile(const std::string& path) {
  // A FIFO in the manifest's place cannot hold the request.
  const os::UniqueFd fd = TRY(os::OpenRegular(path, true));
  return os::ReadAtMost(fd.get(), kMaxManifestBytes, path);
}

// "20261220T010203" as a UTC time.
std::optional<base::Time> CompactTime(std::string_view text) {
  if (text.size() != 15 || text[8] != 'T') return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != 8 && (text[i] < '0' || text[i] > '9')) return std::nullopt;
  }
  const std::string rfc = std::string(text.substr(0, 4)) + "-" + std::string(text.substr(4, 2)) +
                          "-" + std::string(text.substr(6, 2)) + "T" +
                          std::string(text.substr(9, 2)) + ":" + std::string(text.substr(11, 2)) +
                          ":" + std::string(text.substr(13, 2)) + "Z";
  auto t = base::ParseRFC3339(rfc);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

ClientBuildMap readClientBuilds(const std::string& clients_dir) {
  ClientBuildMap builds;
  auto entries = os::ListDir(clients_dir);
  if (!entries) {
    // No folder means no published build; one that cannot be read is logged and counts as
    // none until the next read.
    if (!base::IsNotExist(entries.error())) logging::L_warn(kLogUnlisted, entries.error());
    return builds;
  }
  for (const os::DirEntry& e : *entries) {
    const std::string& platform = e.name;
    if (!release::ValidPlatform(platform)) continue;
    // The operator may publish a platform's folder as a link to where the builds are.
    const std::string folder = base::JoinPath(clients_dir, platform);
    auto info = os::Stat(folder);
    if (!info || info->type != os::FileType::kDir) continue;
    auto bytes = ReadManifestFile(base::JoinPath(folder, kManifestFile));
    if (!bytes) continue;
    auto manifest = release::ParseManifest(*bytes);
    if (!manifest) {
      logging::L_warn(kLogUnusable, platform, manifest.error());
      continue;
    }
    if (manifest->Platform != platform) {
      // Only the platform differs: the same warning, with no error value.
      logging::L_warn(kLogUnusable, platform, "");
      continue;
    }
    if (!release::ParseTime(manifest->BuildTime)) continue;
    builds.emplace(platform, std::move(*manifest));
  }
  return builds;
}

std::shared_ptr<const ClientBuildMap> ClientBuildCache::ClientBuilds() {
  std::lock_guard lock(mu_);
  const base::Time at = core_.now();
  if (!read_.IsZero() && builds_) {
    const base::Duration age = at.Sub(read_);
    if (age >= base::Duration::zero() && age < kClientBuildsMaxAge) return builds_;
  }
  read_ = at;
  builds_ = std::make_shared<const ClientBuildMap>(
      readClientBuilds(base::JoinPath(core_.dataDir(), kClientsDir)));
  return builds_;
}

bool clientOutdated(const AgentRecord& agent, const ClientBuildMap& builds) {
  auto it = builds.find(agent.OS + "-" + agent.Arch);
  if (it == builds.end()) return false;
  const size_t plus = agent.PalveroVersion.find('+');
  if (plus == std::string::npos) return false;
  std::optional<base::Time> built =
      CompactTime(std::string_view(agent.PalveroVersion).substr(plus + 1));
  if (!built) return false;
  auto published = release::ParseTime(it->second.BuildTime);
  if (!published) return false;
  return *built < *published;
}

}  // namespace palvero::store
