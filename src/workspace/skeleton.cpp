#include "workspace/skeleton.h"

#include "base/path.h"
#include "logging/logging.h"
#include "os/file.h"
#include "os/move.h"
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
  return base::Errorf(kErrExists, name, base::Error(kErrFileExists));
}

// Removes the temporary folder on every way out, unless it was renamed into place.
class TempDir {
 public:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  ~TempDir() {
    if (!path_.empty()) (void)os::RemoveAll(path_);
  }
  const std::string& path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

base::Result<> MakeFolder(const std::string& path) {
  TRY(os::Mkdir(path, 0755));
  // The umask must not narrow the modes the workspace is defined with.
  return os::Chmod(path, 0755);
}

}  // namespace

base::Result<std::string> CreateWorkspaceSkeleton(std::string_view data_dir,
                                                  std::string_view name) {
  if (auto v = ValidateSlug(name); !v) return base::Errorf(kErrName, v.error());
  std::string workspaces = base::JoinPath(data_dir, "workspaces");
  TRY(os::MkdirAll(workspaces, 0755));

  std::string target = base::JoinPath(workspaces, name);
  auto existing = os::Lstat(target);
  if (existing) return AlreadyExists(name);
  if (!base::IsNotExist(existing.error())) return existing.error();

  TempDir tmp(TRY(os::MakeTempDir(base::JoinPath(workspaces, "." + std::string(name) + ".tmp-"))));

  for (std::string_view folder : kFolders) TRY(MakeFolder(base::JoinPath(tmp.path(), folder)));
  for (const SkeletonFile& file : kFiles) {
    TRY(AtomicWriteFile(base::JoinPath(tmp.path(), file.path), file.content, 0644, 0755));
  }

  if (auto moved = os::RenameNoReplace(tmp.path(), target); !moved) {
    if (os::Lstat(target)) return AlreadyExists(name);
    return moved.error();
  }
  tmp.Keep();
  logging::L_info(kLogCreated, name, target);
  return target;
}

}  // namespace palvero::workspace
