#include "workspace/home.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/path.h"
#include "base/utf8.h"
#include "os/file.h"
#include "os/process.h"
#include "workspace/atomic_file.h"
#include "workspace/path_lock.h"

namespace palvero::workspace {

namespace {

constexpr std::string_view kHomeEnv = "PALVERO_HOME";
constexpr std::string_view kHomeFolder = ".palvero";
constexpr std::string_view kErrEmptyHome = "user home directory is empty";
constexpr std::string_view kClientIDFile = "client-id";
constexpr std::string_view kErrInvalidClientID = "client ID file %s is invalid";

}  // namespace

base::Result<std::string> ResolveClientHome(const EnvLookup& env, const HomeLookup& home) {
  if (auto v = env(std::string(kHomeEnv)); v && !v->empty()) return base::CleanPath(*v);
  std::string dir = TRY(home());
  if (dir.empty()) return base::Error(std::string(kErrEmptyHome));
  return base::JoinPath(dir, kHomeFolder);
}

base::Result<std::string> ResolveClientHome() {
  return ResolveClientHome([](const std::string& name) { return os::Getenv(name); },
                           [] { return os::UserHomeDir(); });
}

base::Result<std::string> DefaultServerDataDir() {
  std::string wd = TRY(os::WorkingDir());
  return base::JoinPath(wd, "data");
}

std::string ProjectDirFromEnv(const std::string& text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.find("${") != std::string_view::npos) return {};
  return std::string(t);
}

base::Result<std::string> ClientID(const std::string& home) {
  const std::string path = base::JoinPath(home, kClientIDFile);
  PathLock lock = TRY(AcquirePathLock(path));
  auto content = os::ReadFile(path);
  if (!content) {
    if (!base::IsNotExist(content.error())) return content.error();
    std::string id = base::RandomHex(16);
    TRY(AtomicWriteFile(path, id + "\n", 0600));
    return id;
  }
  std::string_view id = base::TrimSpace(*content);
  if (!base::IsHex(id, 32)) return base::Errorf(kErrInvalidClientID, path);
  return std::string(id);
}

}  // namespace palvero::workspace
