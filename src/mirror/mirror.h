#pragma once

// The local mirror of workspace snapshots that every client process of the user shares.
//
// Below the client home, "mirrors/<server key>/<workspace>" holds "current.json" (the pointer:
// {"snapshot_id":"sha256-..."} and a line feed) and "snapshots/<id>", one complete folder per
// snapshot identifier, never changed once the pointer names it. Refreshes of one mirror, from
// any process, take turns under the path lock of "current.json"; readers take no lock, since
// the pointer is only ever replaced whole and a folder is only ever promoted complete and on
// the disk.
//
//   mirror::Manager mirrors = mirror::New(home, api);
//   auto refreshed = mirrors.RefreshIfNeeded(stop, server, "main");
//   if (!refreshed.state.Path.empty()) auto rules = refreshed.state.ListFiles("rules");

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mirror/client.h"
#include "snapshot/snapshot.h"

namespace palvero::mirror {

// Snapshot folders kept beside the current one whatever their age.
inline constexpr int keepSnapshots = 4;
// The youngest age at which an older snapshot folder, or a staging or quarantine folder, is
// deleted.
inline constexpr std::chrono::minutes pruneMinAge{10};

// One mirrored snapshot. An empty Path means no mirror.
struct State {
  std::string Path;      // the snapshot's folder
  std::string ID;        // its snapshot identifier
  bool Stale = false;    // a refresh failed and this is the snapshot from before
  bool Changed = false;  // this very call promoted it

  // The bytes of a file of the snapshot, by its slash path. A missing file keeps the
  // system's not-found error (base::IsNotExist).
  base::Result<std::string> ReadFile(std::string_view name) const;
  // The slash paths of the regular files below the prefix ("" or "." for all), sorted.
  base::Result<std::vector<std::string>> ListFiles(std::string_view prefix) const;
};

// What RefreshIfNeeded gives: a state and an error can come together (the previous snapshot,
// marked stale, and why the refresh failed).
struct Refreshed {
  State state;
  std::optional<base::Error> error;
};

class Manager {
 public:
  Manager(std::string home, std::optional<HTTPClient> client);

  const std::string& Home() const { return home_; }
  const std::optional<HTTPClient>& Client() const { return client_; }

  // The snapshot "current.json" names, without reading its files.
  base::Result<State> Pointer(std::string_view base_url, std::string_view workspace) const;
  // As Pointer, after reading back every file and recomputing the identifier. A folder this
  // process verified before and has watched since is not read again while nothing in it
  // changed.
  base::Result<State> Current(std::string_view base_url, std::string_view workspace) const;
  // Asks the server for its snapshot identifier and downloads, verifies and promotes the
  // snapshot when the mirror does not hold it already.
  Refreshed RefreshIfNeeded(std::stop_token stop, std::string_view base_url,
                            std::string_view workspace) const;

 private:
  base::Result<std::string> mirrorRoot(std::string_view base_url, std::string_view workspace) const;

  std::string home_;
  std::optional<HTTPClient> client_;
};

// A manager over the client home (cleaned); without a client it only reads.
Manager New(std::string_view home, std::optional<HTTPClient> client);

// Writes the package as the snapshot folder of its identifier below the mirror root and
// points "current.json" at it. The folder is renamed into place only once every file and
// folder of it is on the disk.
base::Result<State> promote(const std::string& root, const snapshot::Package& package);

}  // namespace palvero::mirror
