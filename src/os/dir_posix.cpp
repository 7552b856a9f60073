#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/path.h"
#include "os/dir.h"
#include "os/file_info_posix.h"

namespace palvero::os {

namespace {

FileType TypeOfDirent(unsigned char type) {
  switch (type) {
    case DT_REG:
      return FileType::kRegular;
    case DT_DIR:
      return FileType::kDir;
    case DT_LNK:
      return FileType::kSymlink;
    case DT_UNKNOWN:
      return FileType::kUnknown;
    default:
      return FileType::kOther;
  }
}

struct CloseStream {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Reads the stream to its end; closes it on every way out.
base::Result<std::vector<DirEntry>> ReadStream(DIR* d, const std::string& shown) {
  std::unique_ptr<DIR, CloseStream> stream(d);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      // A read error ends the loop like the end does; only errno tells them apart.
      if (errno != 0) return base::Error::FromErrno("readdirent", shown, errno);
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    FileType type = TypeOfDirent(ent->d_type);
    if (type == FileType::kUnknown) {
      struct stat st;
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed while listing
        return base::Error::FromErrno("lstat", base::JoinPath(shown, name), errno);
      }
      type = TypeOfMode(st.st_mode);
    }
    out.push_back({std::string(name), type});
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

base::Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::Error::FromErrno("open", path, errno);
  return ReadStream(d, path);
}

base::Result<std::vector<DirEntry>> ListDirAt(int dir, const std::string& shown) {
  // The stream takes a descriptor of its own; the copy shares the folder's read position,
  // so the listing starts from the beginning whatever was read through `dir` before.
  UniqueFd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return base::Error::FromErrno("dup", shown, errno);
  DIR* d = ::fdopendir(copy.get());
  if (d == nullptr) return base::Error::FromErrno("open", shown, errno);
  copy.Release();
  ::rewinddir(d);
  return ReadStream(d, shown);
}

std::vector<std::string> NamesOf(const std::vector<DirEntry>& entries, FileType type,
                                 std::string_view suffix) {
  std::vector<std::string> names;
  for (const DirEntry& e : entries) {
    if (e.type != type) continue;
    if (!suffix.empty() && (e.name.size() <= suffix.size() || !e.name.ends_with(suffix))) {
      continue;
    }
    names.push_back(e.name);
  }
  return names;
}

}  // namespace palvero::os
