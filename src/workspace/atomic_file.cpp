#include "workspace/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/crypto.h"
#include "base/path.h"
#include "os/file.h"

namespace palvero::workspace {

namespace {

base::Result<> RenameOnce(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Error::FromErrno("rename", from + " " + to, errno);
  }
  return base::Ok();
}

base::Result<> Rename(const std::string& from, const std::string& to) {
  return RetrySharing([&] { return RenameOnce(from, to); });
}

// Makes a move durable: the folder it went to, and the one it came from.
base::Result<> FlushFolders(const std::string& from, const std::string& to) {
  const std::string to_dir = base::DirName(to);
  TRY(os::FsyncDir(to_dir));
  const std::string from_dir = base::DirName(from);
  if (from_dir != to_dir) TRY(os::FsyncDir(from_dir));
  return base::Ok();
}

base::Result<> RenameAndFlush(const std::string& from, const std::string& to) {
  TRY(Rename(from, to));
  return FlushFolders(from, to);
}

// Deletes the temporary file on every way out until the move took it.
struct RemoveOnExit {
  std::string path;
  bool moved = false;
  ~RemoveOnExit() {
    if (!moved) ::unlink(path.c_str());
  }
};

}  // namespace

base::Result<> AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode,
                               mode_t dir_mode) {
  const std::string dir = base::DirName(path);
  TRY(os::MkdirAll(dir, dir_mode));
  const std::string tmp =
      base::JoinPath(dir, "." + base::BaseName(path) + ".tmp-" + base::RandomHex(8));
  os::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Error::FromErrno("open", tmp, errno);
  RemoveOnExit cleanup{tmp};
  // The creation mode passes through the umask; the caller's mode is meant as given.
  if (::fchmod(fd.get(), mode) != 0) return base::Error::FromErrno("chmod", tmp, errno);
  TRY(os::WriteAll(fd.get(), data));
  TRY(os::Fsync(fd.get()));
  TRY(fd.Close());
  TRY(Rename(tmp, path));
  cleanup.moved = true;
  return FlushFolders(tmp, path);
}

base::Result<> ReplaceFile(const std::string& from, const std::string& to) {
  return RenameAndFlush(from, to);
}

base::Result<> RenameFile(const std::string& from, const std::string& to) {
  return RenameAndFlush(from, to);
}

base::Result<> RetrySharing(const std::function<base::Result<>()>& op) {
  base::Result<> result = op();
  for (auto delay : kSharingRetryDelays) {
    if (result || !IsSharingError(result.error())) break;
    std::this_thread::sleep_for(delay);
    result = op();
  }
  return result;
}

bool IsSharingError(const base::Error& err) {
  return base::IsErrno(err, EBUSY) || base::IsErrno(err, ETXTBSY);
}

}  // namespace palvero::workspace
