/*
 * Maps file operations onto POSIX calls and turns a failed call's errno into an error result at
 * once, before another call can overwrite it. Opens by path go through OpenWith, whole and bounded
 * reads share ReadAll, and the stat variants share InfoOf. Reads, writes, flushes and truncation
 * resume after EINTR, and the loops that move data advance by the count the kernel returned.
 * Nothing is kept between calls except what the descriptors themselves carry, such as the file
 * position.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "os/file.h"
#include "os/file_info_posix.h"
#include "os/process.h"

namespace palvero::os {

// Closes the descriptor held so far and takes over the other's, which is left at -1 so that its
// destructor closes nothing.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

// The new descriptor must not be the one already held, because the old one is closed before fd is
// stored. A failing close goes unreported here; Close() reports it.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

base::Result<> UniqueFd::Close() {
  // Ownership is given up before closing, so the destructor cannot close the same number again
  // after another open has reused it.
  int fd = Release();
  if (fd < 0) return base::Ok();
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return base::Error::FromErrno("close", errno);
  return base::Ok();
}

base::Result<PipeEnds> Pipe() {
  int fds[2];
  // pipe2 sets close-on-exec as it creates the ends, so a fork and exec in another thread cannot
  // inherit them in between.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error::FromErrno("pipe", errno);
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Sockets, FIFOs and devices all end up as kOther. kSymlink can only come from a call that does
// not follow links.
FileType TypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDir;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.type = TypeOfMode(st.st_mode);
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100644
  // becomes 0644.
  info.mode = st.st_mode & 07777;
  info.size = static_cast<int64_t>(st.st_size);
  // The seconds are widened before the multiplication so that it runs in 64 bits: 2 s and 5 ns
  // give 2000000005.
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  return info;
}

base::Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Error::FromErrno("stat", path, errno);
  return InfoOf(st);
}

base::Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::Error::FromErrno("lstat", path, errno);
  return InfoOf(st);
}

base::Result<FileInfo> Fstat(int fd, const std::string& shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Error::FromErrno("fstat", shown, errno);
  return InfoOf(st);
}

base::Result<FileInfo> LstatAt(int dir, const std::string& name, const std::string& shown) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes this an lstat relative to dir, which is why the error carries that
  // name.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Error::FromErrno("lstat", shown, errno);
  }
  return InfoOf(st);
}

namespace {

// The kernel reads `mode` only when the flags ask for creation, so plain opens can leave it at 0.
base::Result<UniqueFd> OpenWith(const std::string& path, int flags, mode_t mode = 0) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd.valid()) return base::Error::FromErrno("open", path, errno);
  return fd;
}

// Stops at `max` bytes or at the end of input, whichever comes first, and never asks for more than
// is still allowed, so the surplus stays unread in fd. With max 20000 the first read asks for
// 16384 bytes and, if that was filled, the next for 3616. An error discards what was read so far.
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

base::Result<UniqueFd> OpenRead(const std::string& path) {
  return OpenWith(path, O_RDONLY);
}

base::Result<UniqueFd> OpenReadNonBlocking(const std::string& path, bool follow_link) {
  return OpenWith(path, O_RDONLY | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW));
}

base::Result<UniqueFd> CreateNew(const std::string& path, mode_t mode) {
  // O_EXCL makes the check and the creation one step, so of two callers racing for a name only one
  // succeeds.
  return OpenWith(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

base::Result<UniqueFd> OpenWrite(const std::string& path, mode_t mode) {
  // `mode` matters only for a file created here; an existing one keeps its permissions. A link in
  // the file's place is followed, unlike in OpenWriteAt.
  return OpenWith(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

base::Result<UniqueFd> OpenAppend(const std::string& path, mode_t mode) {
  return OpenWith(path, O_WRONLY | O_APPEND | O_CREAT, mode);
}

base::Result<UniqueFd> OpenDirNoFollow(const std::string& path) {
  return OpenWith(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

base::Result<UniqueFd> OpenWriteAt(int dir, const std::string& name, mode_t mode,
                                   const std::string& shown) {
  // The lookup starts at the open folder, so renaming that folder meanwhile does not redirect it.
  // O_NOFOLLOW guards only the last element, so `name` should be a single one.
  UniqueFd fd(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return base::Error::FromErrno("open", shown, errno);
  return fd;
}

base::Result<UniqueFd> OpenExistingWriteAt(int dir, const std::string& name,
                                           const std::string& shown) {
  // Without O_TRUNC the old content stays until it is overwritten.
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Error::FromErrno("open", shown, errno);
  return fd;
}

base::Result<UniqueFd> OpenDir(const std::string& path) {
  return OpenWith(path, O_RDONLY | O_DIRECTORY);
}

base::Result<UniqueFd> CreateNewAt(int dir, const std::string& name, mode_t mode,
                                   const std::string& shown) {
  UniqueFd fd(
      ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return base::Error::FromErrno("open", shown, errno);
  return fd;
}

// Reads the link that Linux keeps for each open descriptor under /proc. A failure is rebuilt with
// the same errno so that it names `shown` instead of the /proc path. For an unlinked file the
// kernel adds " (deleted)" to the text.
base::Result<std::string> FdPath(int fd, const std::string& shown) {
  auto path = ReadLink("/proc/self/fd/" + std::to_string(fd));
  if (!path) return base::Error::FromErrno("readlink", shown, path.error().sys_errno());
  return path;
}

base::Result<std::string> ReadFile(const std::string& path) {
  // A folder passes this open, since it is read-only, and fails only at the first read with
  // EISDIR.
  UniqueFd fd = TRY(OpenRead(path));
  return ReadAll(fd.get(), std::numeric_limits<size_t>::max(), path);
}

base::Result<std::string> ReadAtMost(int fd, size_t max, const std::string& name) {
  return ReadAll(fd, max, name);
}

// `size` must be above 0 for a result of 0 to mean the end of input.
base::Result<size_t> ReadSome(int fd, char* buf, size_t size, const std::string& shown) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Error::FromErrno("read", shown, errno);
  }
}

base::Result<size_t> ReadAt(int fd, char* buf, size_t size, int64_t offset,
                            const std::string& shown) {
  size_t got = 0;
  // A short pread is not taken for the end; only a 0 is. For 32 bytes at offset 6 of an 11-byte
  // file, the first call gives 5, the next gives 0, and the result is 5.
  while (got < size) {
    const ssize_t n = ::pread(fd, buf + got, size - got, static_cast<off_t>(offset) + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("read", shown, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

base::Result<> WriteAll(int fd, std::string_view data) {
  // After a failure some of the data may already be written, and the caller is not told how much.
  // Empty data succeeds without touching fd.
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

// The descriptor must not be open for appending, because Linux then writes at the end whatever the
// offset.
base::Result<> WriteAllAt(int fd, std::string_view data, int64_t offset, const std::string& shown) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("write", shown, errno);
    }
    // Data and offset move together: if 4 of 10 bytes at offset 100 are taken, the next call
    // writes 6 at 104.
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return base::Ok();
}

base::Result<> Fsync(int fd, const std::string& shown) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return base::Error::FromErrno("fsync", shown, errno);
  }
  return base::Ok();
}

base::Result<> Truncate(int fd, int64_t size, const std::string& shown) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return base::Error::FromErrno("truncate", shown, errno);
  }
  return base::Ok();
}

base::Result<> FsyncDirFd(int dir, const std::string& shown) {
  while (::fsync(dir) != 0) {
    // Some file systems cannot flush a folder; that is not a failure of the write.
    if (errno == EINVAL || errno == ENOTSUP) break;
    if (errno != EINTR) return base::Error::FromErrno("fsync", shown, errno);
  }
  return base::Ok();
}

base::Result<> FsyncDir(const std::string& path) {
  UniqueFd fd = TRY(OpenWith(path, O_RDONLY | O_DIRECTORY));
  return FsyncDirFd(fd.get(), path);
}

base::Result<> Chmod(const std::string& path, mode_t mode) {
  // chmod follows a link, so the target's permissions change.
  if (::chmod(path.c_str(), mode) != 0) return base::Error::FromErrno("chmod", path, errno);
  return base::Ok();
}

base::Result<> Fchmod(int fd, mode_t mode, const std::string& shown) {
  if (::fchmod(fd, mode) != 0) return base::Error::FromErrno("chmod", shown, errno);
  return base::Ok();
}

base::Result<> Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Error::FromErrno("remove", path, errno);
  return base::Ok();
}

base::Result<> RemoveAt(int dir, const std::string& name, const std::string& shown) {
  if (::unlinkat(dir, name.c_str(), 0) != 0) return base::Error::FromErrno("remove", shown, errno);
  return base::Ok();
}

base::Result<> RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return base::Error::FromErrno("remove", path, errno);
  return base::Ok();
}

base::Result<> RemoveDirAt(int dir, const std::string& name, const std::string& shown) {
  // AT_REMOVEDIR turns unlinkat into rmdir; with the 0 that RemoveAt passes, it acts as unlink.
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
    return base::Error::FromErrno("remove", shown, errno);
  }
  return base::Ok();
}

base::Result<> RemoveAll(const std::string& path) {
  std::error_code ec;
  // The error_code form reports system errors without throwing and leaves `ec` clear for a missing
  // path. A failure can leave the tree partly removed.
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Error::FromErrno("remove", path, ec.value());
  return base::Ok();
}

base::Result<> Mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return base::Error::FromErrno("mkdir", path, errno);
  return base::Ok();
}

base::Result<> MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return base::Error::FromErrno("mkdir", path, ENOENT);
  struct stat st;
  // Any failure of this stat falls through to the loop, where mkdir meets the cause and reports it
  // for the element concerned.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Error::FromErrno("mkdir", path, ENOTDIR);
  }
  // Create each missing element from the top down.
  size_t pos = 0;
  // The search starts past the first character, so a leading slash yields no empty prefix.
  // "/a/b//c" gives "/a", "/a/b", then "/a/b/", which is skipped for its trailing slash, and at
  // last the whole path, where npos ends the loop.
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      // An element that exists is fine if it is a folder or a link to one, including one that
      // another process has just made.
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return base::Error::FromErrno("mkdir", prefix, ENOTDIR);
    }
    return base::Error::FromErrno("mkdir", prefix, err);
  }
  return base::Ok();
}

base::Result<std::string> MakeTempDir(const std::string& prefix) {
  std::string tmpl = prefix + "XXXXXX";
  // mkdtemp replaces the X's in the string itself, so on success `tmpl` is the new path.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Error::FromErrno("mkdtemp", tmpl, errno);
  return tmpl;
}

base::Result<uint64_t> AvailableBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return base::Error::FromErrno("statvfs", path, errno);
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 are 4096000 bytes.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string TempDir() {
  std::string dir = GetenvOr("TMPDIR");
  return dir.empty() ? std::string("/tmp") : dir;
}

base::Result<std::string> ReadLink(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Error::FromErrno("readlink", path, errno);
    // readlink cuts a long target silently, so a full buffer may hold only part of it. A 255-byte
    // target is accepted; one of 256 fills the buffer and is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::string> RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return base::Error::FromErrno("realpath", path, errno);
  return std::string(resolved.get());
}

}  // namespace palvero::os
