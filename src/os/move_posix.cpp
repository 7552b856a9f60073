/*
 * Wraps the rename calls and flushes the folders whose entries a rename changed. A rename alone
 * may still be lost in a crash, so a caller that needs it to last calls the matching flush after
 * the rename succeeded: FlushMove for paths, FlushMoveAt for open folders.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/path.h"
#include "os/file.h"
#include "os/move.h"

namespace palvero::os {

base::Result<> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Error::FromErrno("rename", from + " " + to, errno);
  }
  return base::Ok();
}

base::Result<> RenameAt(int from_dir, const std::string& from_name, int to_dir,
                        const std::string& to_name, const std::string& shown) {
  if (::renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str()) != 0) {
    return base::Error::FromErrno("rename", shown, errno);
  }
  return base::Ok();
}

base::Result<> RenameNoReplace(const std::string& from, const std::string& to) {
  // The kernel checks and renames in one step; a separate existence test would leave a gap in
  // which another process could create `to`.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Error::FromErrno("rename", from + " " + to, errno);
  }
  return base::Ok();
}

base::Result<> RenameNoReplaceAt(int from_dir, const std::string& from_name, int to_dir,
                                 const std::string& to_name, const std::string& shown) {
  if (::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Error::FromErrno("rename", shown, errno);
  }
  return base::Ok();
}

base::Result<> FlushMove(const std::string& from, const std::string& to) {
  const std::string to_dir = base::DirName(to);
  // The new entry is forced out before the removal of the old one.
  TRY(FsyncDir(to_dir));
  const std::string from_dir = base::DirName(from);
  // Compared as text: two spellings of one folder only cost a second flush.
  if (from_dir != to_dir) TRY(FsyncDir(from_dir));
  return base::Ok();
}

base::Result<> FlushMoveAt(int from_dir, const std::string& from_shown, int to_dir,
                           const std::string& to_shown) {
  TRY(FsyncDirFd(to_dir, to_shown));
  // Two descriptors can be the same folder, so device and inode decide. If either fstat fails the
  // folders count as different, which at worst flushes one twice.
  struct stat a, b;
  const bool same = ::fstat(from_dir, &a) == 0 && ::fstat(to_dir, &b) == 0 &&
                    a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  if (!same) TRY(FsyncDirFd(from_dir, from_shown));
  return base::Ok();
}

}  // namespace palvero::os
