#pragma once

// The workspace store: every workspace's shared state below one data directory, reached
// through the one Store of the server process.
//
// The store is split by subject, each with its operations for the routes, tools and admin
// pages: documents (any workspace document by path), notes (overview, rules, notes,
// memories, search, catch-up), messages (inbox, archive, scheduled delivery), agents
// (registry and activity), tasks (task lists, settings, approvals), files and uploads (the
// shared files), events (the event feed) and waits (the change signal and the long polls).
// They all work over one shared core (core.h): the data directory, the store lock, the clock,
// record IDs, the event feed and the change signal; the lock order is written there.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/agents.h"
#include "store/client_builds.h"
#include "store/core.h"
#include "store/documents.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/folder_watches.h"
#include "store/messages.h"
#include "store/notes.h"
#include "store/shared_files.h"
#include "store/snapshot_files.h"
#include "store/tasks.h"
#include "store/uploads.h"
#include "store/waits.h"
#include "wsdb/wsdb.h"

namespace palvero::store {

class Store;

// Builds the store for a data directory (empty: "data" under the working folder), made
// absolute and cleaned. Touches no file.
base::Result<std::unique_ptr<Store>> NewStore(std::string_view data_dir);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& dataDir() const { return core_.dataDir(); }
  // The store's clock: the system clock in the local offset.
  base::Time now() const { return core_.now(); }
  // A new record ID: strictly increasing within the process.
  std::string newID() { return core_.newID(); }

  // The workspace names below "workspaces", sorted; none when the folder is missing.
  base::Result<std::vector<std::string>> ListWorkspaces() { return core_.ListWorkspaces(); }
  // The folder of a workspace, checked without following links; kErrStoreClosed after Close.
  base::Result<std::string> workspaceRoot(std::string_view name) {
    return core_.workspaceRoot(name);
  }
  // Sorted names of the regular ".md" files of one folder of a workspace.
  base::Result<std::vector<std::string>> listNames(std::string_view workspace,
                                                   std::string_view folder) {
    return core_.listNames(workspace, folder);
  }
  // The workspace's open database, opened and migrated on first use and cached.
  base::Result<std::shared_ptr<wsdb::DB>> workspaceDB(std::string_view workspace) {
    return core_.workspaceDB(workspace);
  }

  // Removes what interrupted atomic writes left in the folders the store writes, whatever its
  // age: for the server's start. Each folder is swept under the lock its writes take, so no
  // write under way loses its temporary file.
  void RemoveWriteLeftovers();
  // The problems the store logs once.
  LogOnce& logOnce() { return core_.logOnce(); }

  // Feed states made from now on write their events to the databases.
  void EnablePersistence() { core_.events().EnablePersistence(); }
  // Drains and stops the event writers, then closes the databases. Later calls of the store
  // fail with kErrStoreClosed; events are still numbered, kept in memory and sent to live
  // readers. A second call does nothing.
  base::Result<> Close() { return core_.Close(); }

  // The usable client builds below "clients" by platform; read at most once per 10 seconds.
  // Never fails.
  std::shared_ptr<const ClientBuildMap> ClientBuilds() { return client_builds_.ClientBuilds(); }

  Documents& documents() { return documents_; }
  Notes& notes() { return notes_; }
  Messages& messages() { return messages_; }
  Agents& agents() { return agents_; }
  Tasks& tasks() { return tasks_; }
  SharedFiles& files() { return files_; }
  Uploads& uploads() { return uploads_; }
  EventFeed& events() { return core_.events(); }
  Waits& waits() { return core_.waits(); }
  SnapshotFiles& snapshotFiles() { return snapshot_files_; }

 private:
  friend base::Result<std::unique_ptr<Store>> NewStore(std::string_view data_dir);
  friend struct StoreTestAccess;

  explicit Store(std::string data_dir);

  // The core first: every subject borrows it and goes before it.
  Core core_;
  // The watch over the folders that notes and messages keep in memory; outlives them.
  FolderWatches watches_;
  Documents documents_;
  Notes notes_;
  Messages messages_;
  Agents agents_;
  Tasks tasks_;
  SharedFiles files_;
  Uploads uploads_;
  ClientBuildCache client_builds_;
  SnapshotFiles snapshot_files_{watches_};
};

}  // namespace palvero::store
