#pragma once

// Files by path or descriptor: owned descriptors, whole-file reads, writes and flushes, what
// the file system says of an entry, and folder creation. Failures keep the system call's name,
// the path and errno ("open /x: no such file or directory").

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace palvero::os {

// An owned file descriptor, closed when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);
  // Closes now and reports the close's failure (a write-back error of some file systems).
  base::Result<> Close();

 private:
  int fd_ = -1;
};

// The two ends of a pipe; both are closed on exec.
struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};
base::Result<PipeEnds> Pipe();

enum class FileType { kUnknown, kRegular, kDir, kSymlink, kOther };

// What the file system says of one entry. Device and inode together name the file itself,
// whatever path it is reached by; size and modification time tell a changed content apart.
struct FileInfo {
  FileType type = FileType::kUnknown;
  mode_t mode = 0;  // the permission bits
  int64_t size = 0;
  int64_t mtime_ns = 0;  // nanoseconds since 1970-01-01 UTC
  uint64_t device = 0;
  uint64_t inode = 0;
};
// Both infos describe one file (not merely one path).
inline bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

// The entry at path, following a link ("stat path: ...").
base::Result<FileInfo> Stat(const std::string& path);
// The entry itself, a link included ("lstat path: ...").
base::Result<FileInfo> Lstat(const std::string& path);
// The open file; `shown` is the path that errors name ("fstat shown: ...").
base::Result<FileInfo> Fstat(int fd, const std::string& shown = {});
// The entry `name` of an open folder, a link included; `shown` is its path for errors.
base::Result<FileInfo> LstatAt(int dir, const std::string& name, const std::string& shown);

// Opens an existing file for reading.
base::Result<UniqueFd> OpenRead(const std::string& path);
// The same without blocking on a FIFO or device in the file's place (check the type with
// Fstat), and without following a link there (ELOOP) unless `follow_link`.
base::Result<UniqueFd> OpenReadNonBlocking(const std::string& path, bool follow_link);
// Creates a file that must not exist yet (a link in its place counts as existing), for
// writing, with `mode` as the umask leaves it.
base::Result<UniqueFd> CreateNew(const std::string& path, mode_t mode);
// Opens a file for writing from its start, emptied, creating it with `mode` when missing.
base::Result<UniqueFd> OpenWrite(const std::string& path, mode_t mode);
// Opens a file for appending, creating it with `mode` when missing.
base::Result<UniqueFd> OpenAppend(const std::string& path, mode_t mode);
// Opens a folder itself, never through a link in its place.
base::Result<UniqueFd> OpenDirNoFollow(const std::string& path);
// Opens the entry `name` of an open folder for writing from its start, emptied, creating it
// with `mode` when missing; never through a link in its place (ELOOP). `shown` is its path.
base::Result<UniqueFd> OpenWriteAt(int dir, const std::string& name, mode_t mode,
                                   const std::string& shown);
// Opens the existing file `name` of an open folder for writing in place, never through a
// link in its place.
base::Result<UniqueFd> OpenExistingWriteAt(int dir, const std::string& name,
                                           const std::string& shown);
// Opens a folder, following links on the way and in its place.
base::Result<UniqueFd> OpenDir(const std::string& path);
// Creates the entry `name` of an open folder as a new file for reading and writing (a link
// in its place counts as existing), with `mode` as the umask leaves it; `shown` is its path.
base::Result<UniqueFd> CreateNewAt(int dir, const std::string& name, mode_t mode,
                                   const std::string& shown);
// The path of what an open descriptor names now, every link resolved: where a file opened by
// a path that may run through links really is.
base::Result<std::string> FdPath(int fd, const std::string& shown);

base::Result<std::string> ReadFile(const std::string& path);
// Reads from fd until end of input or until `max` bytes are read; `name` is the path that
// errors show.
base::Result<std::string> ReadAtMost(int fd, size_t max, const std::string& name = {});
// One read of at most `size` bytes, as much as is there now: 0 only at the end of input.
base::Result<size_t> ReadSome(int fd, char* buf, size_t size, const std::string& shown = {});
// Reads up to `size` bytes at `offset` without moving the file position; fewer only at the
// end of the file.
base::Result<size_t> ReadAt(int fd, char* buf, size_t size, int64_t offset,
                            const std::string& shown = {});
// Writes every byte, continuing after short writes and interruptions.
base::Result<> WriteAll(int fd, std::string_view data);
// The same at `offset`, without moving the file position.
base::Result<> WriteAllAt(int fd, std::string_view data, int64_t offset,
                          const std::string& shown = {});
base::Result<> Fsync(int fd, const std::string& shown = {});
// Cuts the open file to `size` bytes, or extends it with zeros ("truncate shown: ...").
base::Result<> Truncate(int fd, int64_t size, const std::string& shown = {});
// Flushes a folder's entries (a rename or a new file in it) to the disk.
base::Result<> FsyncDir(const std::string& path);
// The same for an open folder; `shown` is its path for errors.
base::Result<> FsyncDirFd(int dir, const std::string& shown);

// Sets the permission bits exactly, whatever the umask took from them at creation.
base::Result<> Chmod(const std::string& path, mode_t mode);
base::Result<> Fchmod(int fd, mode_t mode, const std::string& shown = {});
// Removes a file or a link (never a folder) ("remove path: ...").
base::Result<> Remove(const std::string& path);
// The same for the entry `name` of an open folder.
base::Result<> RemoveAt(int dir, const std::string& name, const std::string& shown);
// Removes an empty folder ("remove path: ...").
base::Result<> RemoveDir(const std::string& path);
// Removes an empty folder `name` of an open folder.
base::Result<> RemoveDirAt(int dir, const std::string& name, const std::string& shown);
// Removes the path and everything below it, never following a link; a missing path is fine.
base::Result<> RemoveAll(const std::string& path);

// Creates one folder with `mode` (as the umask leaves it); an existing entry is an error
// that IsExist matches.
base::Result<> Mkdir(const std::string& path, mode_t mode);
// Creates the folder and its missing parents with `mode`; an existing folder is fine.
base::Result<> MkdirAll(const std::string& path, mode_t mode);
// Creates a new folder named `prefix` followed by six random characters, mode 0700, and
// returns its path.
base::Result<std::string> MakeTempDir(const std::string& prefix);
// The bytes that may still be written on the file system that holds path, by a user
// without special rights ("statvfs path: ...").
base::Result<uint64_t> AvailableBytes(const std::string& path);
// The folder for temporary files: "TMPDIR" when set, else "/tmp".
std::string TempDir();
// The target a link names, as written in it.
base::Result<std::string> ReadLink(const std::string& path);
// The path with every link resolved; the path must exist.
base::Result<std::string> RealPath(const std::string& path);

}  // namespace palvero::os
