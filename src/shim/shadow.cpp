#include "shim/shadow.h"

#include <optional>
#include <vector>

#include "base/path.h"
#include "base/time.h"
#include "os/dir.h"
#include "os/file_lock.h"
#include "os/move.h"
#include "os/process.h"

namespace palvero::shim {
namespace {

constexpr mode_t kExecutableMode = 0755;
constexpr mode_t kFolderMode = 0755;
constexpr size_t kCopyBuffer = size_t{1} << 20;

// The copy at `path`, held, when it is there with the size the build has. The lock comes
// before the look at the path, so a clean-up that deleted the file meanwhile is noticed.
std::optional<os::UniqueFd> Hold(const std::string& path, int64_t size) {
  auto fd = os::OpenReadNonBlocking(path, false);
  if (!fd) return std::nullopt;
  if (!os::LockFileShared(fd->get())) return std::nullopt;
  auto opened = os::Fstat(fd->get(), path);
  auto named = os::Stat(path);
  if (!opened || !named || !os::SameFile(*opened, *named)) return std::nullopt;
  if (opened->type != os::FileType::kRegular || opened->size != size) return std::nullopt;
  return std::move(*fd);
}

base::Result<> CopyFile(const std::string& from, const std::string& to) {
  os::UniqueFd in = TRY(os::OpenRead(from));
  os::UniqueFd out = TRY(os::CreateNew(to, kExecutableMode));
  // Exactly 0755 whatever the umask: every user's shim may run it.
  TRY(os::Fchmod(out.get(), kExecutableMode, to));
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    const size_t n = TRY(os::ReadSome(in.get(), buf.data(), buf.size(), from));
    if (n == 0) break;
    TRY(os::WriteAll(out.get(), std::string_view(buf.data(), n)));
  }
  // A copy found later with the right size is run without a second look: it must be whole.
  TRY(os::Fsync(out.get()));
  TRY(out.Close());
  return base::Ok();
}

}  // namespace

std::string Extension(const std::string& path) {
  const std::string name = base::BaseName(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string Stem(const std::string& path) {
  const std::string name = base::BaseName(path);
  return name.substr(0, name.size() - Extension(path).size());
}

std::string ShadowName(const std::string& target, const Footprint& footprint) {
  return base::Sprintf("%s-%d-%d%s", Stem(target), footprint.size, footprint.mod,
                       Extension(target));
}

base::Result<Shadow> ShadowCopy(const std::string& target, const std::string& run_dir) {
  const Footprint before = TRY(ReadFootprint(target));
  const std::string name = ShadowName(target, before);
  const std::string path = base::JoinPath(run_dir, name);
  if (auto held = Hold(path, before.size)) return Shadow{path, before, std::move(*held)};

  TRY(os::MkdirAll(run_dir, kFolderMode));
  const std::string tmp = base::Sprintf("%s.tmp-%d", path, os::ProcessID());
  if (auto copied = CopyFile(target, tmp); !copied) {
    // Also one that was there: it carries our process ID, so it is a dead process's.
    (void)os::Remove(tmp);
    return copied.error();
  }
  auto after = ReadFootprint(target);
  if (!after || *after != before) {
    (void)os::Remove(tmp);
    return ErrTargetChanging;
  }
  // Never over a copy that another shim made meanwhile: it may be running. Theirs is as good
  // as ours when it has the size.
  base::Result<> moved = os::RenameNoReplace(tmp, path);
  if (moved) {
    (void)os::FlushMove(tmp, path);
  } else {
    (void)os::Remove(tmp);
  }
  auto held = Hold(path, before.size);
  if (!held) {
    if (!moved) return moved.error();
    return base::Errorf("private copy %s went away before it could be held", path);
  }
  Cleanup(run_dir, Stem(target), name, base::Time::Now().UnixNanos());
  return Shadow{path, before, std::move(*held)};
}

void Cleanup(const std::string& run_dir, const std::string& stem, const std::string& keep,
             int64_t now_ns) {
  auto entries = os::ListDir(run_dir);
  if (!entries) return;
  const std::string prefix = stem + "-";
  const int64_t min_age = std::chrono::nanoseconds(kCleanupMinAge).count();
  for (const os::DirEntry& e : *entries) {
    if (e.name == keep || !e.name.starts_with(prefix) || e.type == os::FileType::kDir) continue;
    const std::string path = base::JoinPath(run_dir, e.name);
    auto info = os::Lstat(path);
    if (!info || now_ns - info->mtime_ns < min_age) continue;
    // A copy that a shim still holds is in use. The exclusive lock, kept until the entry is
    // gone, also keeps a shim from taking the copy up meanwhile.
    os::UniqueFd lock;
    if (info->type == os::FileType::kRegular) {
      auto fd = os::OpenReadNonBlocking(path, false);
      if (!fd) continue;
      auto free = os::TryLockFile(fd->get());
      if (!free || !*free) continue;
      lock = std::move(*fd);
    }
    (void)os::Remove(path);
  }
}

}  // namespace palvero::shim
