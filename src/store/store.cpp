/*
 * Wires the store's subjects onto one shared core and frames their life: path resolution that can
 * fail before construction, a start-up sweep, and a destructor that closes first.
 */
#include "store/store.h"

#include <utility>

#include "os/process.h"
#include "store/leftovers.h"

namespace palvero::store {

base::Result<std::unique_ptr<Store>> NewStore(std::string_view data_dir) {
  std::string dir = TRY(os::AbsPath(data_dir.empty() ? std::string_view("data") : data_dir));
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<Store>(new Store(std::move(dir)));
}

Store::Store(std::string data_dir)
    : core_(std::move(data_dir)),
      documents_(core_),
      notes_(core_, documents_, watches_),
      messages_(core_, watches_),
      agents_(core_, watches_),
      tasks_(core_, agents_, messages_),
      files_(core_, messages_),
      uploads_(core_, files_),
      client_builds_(core_) {}

void Store::RemoveWriteLeftovers() {
  auto names = core_.ListWorkspaces();
  if (!names) return;
  for (const std::string& name : *names) {
    RemoveRecordLeftovers(core_, name, base::Duration::zero());
    files_.RemoveUploadLeftovers(name, base::Duration::zero());
  }
}

// The body runs before members are destroyed, so the subjects still exist during shutdown.
Store::~Store() {
  (void)Close();
  core_.Shutdown();
}

}  // namespace palvero::store
