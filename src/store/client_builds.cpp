#include "store/client_builds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/path.h"
#include "logging/logging.h"
#include "os/file.h"
#include "release/release.h"
#include "store/core.h"

namespace palvero::store {
namespace {

constexpr std::string_view kLogUnusable = "client build manifest unusable platform=%s error=%v";
constexpr std::string_view kErrOtherPlatform = "the manifest names the platform %q";
// A manifest is a few hundred bytes; a larger file is no manifest.
constexpr size_t kMaxManifestBytes = 1 << 16;

base::Result<std::string> ReadManifestFile(const std::string& path) {
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::Error::FromErrno("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Error::FromErrno("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Error::FromErrno("read", path, EISDIR);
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
  DIR* d = ::opendir(clients_dir.c_str());
  if (d == nullptr) return builds;
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (release::ValidPlatform(name)) names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& platform : names) {
    const std::string folder = base::JoinPath(clients_dir, platform);
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto bytes = ReadManifestFile(base::JoinPath(folder, kManifestFile));
    if (!bytes) continue;
    auto manifest = release::ParseManifest(*bytes);
    if (!manifest) {
      logging::L_warn(kLogUnusable, platform, manifest.error());
      continue;
    }
    if (manifest->Platform != platform) {
      logging::L_warn(kLogUnusable, platform, base::Errorf(kErrOtherPlatform, manifest->Platform));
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
