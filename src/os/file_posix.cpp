#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "os/file.h"

namespace palvero::os {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

base::Result<> UniqueFd::Close() {
  int fd = Release();
  if (fd < 0) return base::Ok();
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return base::Error::FromErrno("close", errno);
  return base::Ok();
}

namespace {

base::Result<std::string> ReadAll(int fd, size_t max, const std::string& path) {
  std::string out;
  char buf[16384];
  while (out.size() < max) {
    size_t want = std::min(sizeof buf, max - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Error::FromErrno("open", path, errno);
  return ReadAll(fd.get(), static_cast<size_t>(-1), path);
}

base::Result<std::string> ReadAtMost(int fd, size_t max, const std::string& name) {
  return ReadAll(fd, max, name);
}

base::Result<> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Result<> Fsync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return base::Error::FromErrno("fsync", errno);
  }
  return base::Ok();
}

base::Result<> FsyncDir(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::Error::FromErrno("open", path, errno);
  while (::fsync(fd.get()) != 0) {
    // Some file systems cannot flush a folder; that is not a failure of the write.
    if (errno == EINVAL || errno == ENOTSUP) break;
    if (errno != EINTR) return base::Error::FromErrno("fsync", path, errno);
  }
  return base::Ok();
}

base::Result<> MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return base::Error::FromErrno("mkdir", path, ENOENT);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Error::FromErrno("mkdir", path, ENOTDIR);
  }
  // Create each missing element from the top down.
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return base::Error::FromErrno("mkdir", prefix, ENOTDIR);
    }
    return base::Error::FromErrno("mkdir", prefix, err);
  }
  return base::Ok();
}

}  // namespace palvero::os
