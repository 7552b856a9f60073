#include "workspace/skeleton.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/path.h"
#include "logging/logging.h"
#include "os/file.h"
#include "workspace/atomic_file.h"
#include "workspace/names.h"

namespace palvero::workspace {

namespace {

constexpr std::string_view kErrName = "invalid workspace name: %w";
constexpr std::string_view kErrExists = "workspace %q already exists: %w";
constexpr std::string_view kLogCreated = "workspace created name=%s path=%s";

constexpr std::string_view kFolders[] = {"rules",  "notes",   "memories",        "inbox",
                                         "agents", "archive", "archive/messages"};

struct SkeletonFile {
  std::string_view path;
  std::string_view content;
};
constexpr SkeletonFile kFiles[] = {
    {"overview.md", "# Workspace overview\n"},
    {"rules/00-core.md", "# palvero workspace rule: core\n"},
    {"rules/10-coding.md", "# palvero workspace rule: coding\n"},
    {"rules/20-testing.md", "# palvero workspace rule: testing\n"},
};

base::Error AlreadyExists(std::string_view name) {
  return base::Errorf(kErrExists, name, base::Error(ErrFileExists));
}

// Removes the temporary folder on every way out, unless it was renamed into place.
class TempDir {
 public:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

base::Result<> MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) return base::Error::FromErrno("mkdir", path, errno);
  // The umask must not narrow the modes the workspace is defined with.
  if (chmod(path.c_str(), 0755) != 0) return base::Error::FromErrno("chmod", path, errno);
  return base::Ok();
}

}  // namespace

base::Result<std::string> CreateWorkspaceSkeleton(std::string_view data_dir,
                                                  std::string_view name) {
  if (auto v = ValidateSlug(name); !v) return base::Errorf(kErrName, v.error());
  std::string workspaces = base::JoinPath(data_dir, "workspaces");
  TRY(os::MkdirAll(workspaces, 0755));

  std::string target = base::JoinPath(workspaces, name);
  struct stat st;
  if (lstat(target.c_str(), &st) == 0) return AlreadyExists(name);
  if (errno != ENOENT) return base::Error::FromErrno("lstat", target, errno);

  std::string tmpl = base::JoinPath(workspaces, "." + std::string(name) + ".tmp-XXXXXX");
  if (mkdtemp(tmpl.data()) == nullptr) return base::Error::FromErrno("mkdtemp", tmpl, errno);
  TempDir tmp(tmpl);

  for (std::string_view folder : kFolders) TRY(MakeFolder(base::JoinPath(tmp.path(), folder)));
  for (const SkeletonFile& file : kFiles) {
    TRY(AtomicWriteFile(base::JoinPath(tmp.path(), file.path), file.content, 0644, 0755));
  }

  if (renameat2(AT_FDCWD, tmp.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (lstat(target.c_str(), &st) == 0) return AlreadyExists(name);
    return base::Error::FromErrno("rename", tmp.path(), err);
  }
  tmp.Keep();
  logging::L_info(kLogCreated, name, target);
  return target;
}

}  // namespace palvero::workspace
