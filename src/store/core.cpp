#include "store/core.h"

#include <optional>

#include "base/path.h"
#include "os/dir.h"
#include "os/file.h"
#include "store/disk.h"
#include "store/errors.h"
#include "workspace/names.h"

namespace palvero::store {
namespace {

constexpr std::string_view kWorkspacesDir = "workspaces";

}  // namespace

Core::Core(std::string data_dir)
    : data_dir_(std::move(data_dir)),
      now_([] { return base::Time::Now().Local(); }),
      new_id_([this] { return id_gen_.New(now_()).String(); }),
      events_(*this),
      waits_(*this) {}

Core::~Core() = default;

std::unique_lock<std::mutex> Core::LockWorkspace(std::string_view) {
  return std::unique_lock(mu_);
}

base::Result<> Core::Close() {
  if (!events_.Stop()) return base::Ok();
  return closeDBs();
}

void Core::Shutdown() {
  // End the parked waits first: their checks may still call the store.
  waits_.EndWaits();
  checks_.Stop();
  timers_.Stop();
}

base::Result<std::vector<std::string>> Core::ListWorkspaces() {
  if (closed()) return base::Error(kErrStoreClosed);
  const std::string dir = base::JoinPath(data_dir_, kWorkspacesDir);
  auto entries = os::ListDir(dir);
  if (!entries) {
    if (base::IsNotExist(entries.error())) return std::vector<std::string>{};
    return entries.error();
  }
  std::vector<std::string> names;
  for (std::string& name : os::NamesOf(*entries, os::FileType::kDir)) {
    if (workspace::ValidateSlug(name)) names.push_back(std::move(name));
  }
  return names;
}

base::Result<std::string> Core::workspaceRoot(std::string_view name) {
  if (closed()) return base::Error(kErrStoreClosed);
  if (auto r = workspace::ValidateSlug(name); !r) {
    return base::Errorf("invalid workspace: %w", r.error());
  }
  const std::string workspaces = base::JoinPath(data_dir_, kWorkspacesDir);
  auto top = os::Lstat(workspaces);
  if (!top) {
    if (base::IsNotExist(top.error())) return base::Error(kErrWorkspaceNotFound);
    return top.error();
  }
  if (top->type != os::FileType::kDir) {
    return base::Errorf("%w: workspaces root must be a directory", base::Error(kErrUnsafePath));
  }
  const std::string root = base::JoinPath(workspaces, name);
  const std::string prefix = data_dir_ == "/" ? data_dir_ : data_dir_ + "/";
  if (!root.starts_with(prefix) || root.size() <= prefix.size()) {
    return base::Errorf("%w: workspace escapes data directory", base::Error(kErrUnsafePath));
  }
  auto folder = os::Lstat(root);
  if (!folder) {
    if (base::IsNotExist(folder.error())) return base::Error(kErrWorkspaceNotFound);
    return folder.error();
  }
  if (folder->type != os::FileType::kDir) {
    return base::Errorf("%w: workspace root must be a directory", base::Error(kErrUnsafePath));
  }
  return root;
}

base::Result<std::vector<std::string>> Core::listNames(std::string_view workspace,
                                                       std::string_view folder) {
  auto lock = LockWorkspace(workspace);
  const std::string root = TRY(workspaceRoot(workspace));
  auto dir = OpenSafeDir(root, {folder}, false);
  if (!dir) {
    if (base::IsNotExist(dir.error())) return std::vector<std::string>{};
    return dir.error();
  }
  std::vector<std::string> names;
  for (const os::DirEntry& e : TRY(os::ListDirAt(dir->fd.get(), dir->path))) {
    if (e.type == os::FileType::kRegular && e.name.ends_with(".md")) names.push_back(e.name);
  }
  return names;
}

// ---- databases ----

base::Result<std::shared_ptr<wsdb::DB>> Core::workspaceDB(std::string_view workspace) {
  const std::string root = TRY(workspaceRoot(workspace));
  std::lock_guard lock(dbs_.mu);
  if (dbs_.closed) return base::Error(kErrStoreClosed);
  if (auto it = dbs_.open.find(workspace); it != dbs_.open.end()) return it->second;
  std::shared_ptr<wsdb::DB> db = TRY(wsdb::Open(root));
  dbs_.open.emplace(std::string(workspace), db);
  return db;
}

base::Result<> Core::closeDBs() {
  std::lock_guard lock(dbs_.mu);
  dbs_.closed = true;
  std::optional<base::Error> first;
  for (auto& [name, db] : dbs_.open) {
    if (auto r = db->Close(&kErrStoreClosed); !r && !first) first = r.error();
  }
  dbs_.open.clear();
  if (first) return *first;
  return base::Ok();
}

}  // namespace palvero::store
