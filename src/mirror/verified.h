#pragma once

// The snapshot folders this process has read back in full and found to match their
// identifier, watched since: while no change shows below such a folder, it still matches and
// need not be read again. A change, lost notices or a folder that is no longer the same
// folder ends the entry; a process that cannot watch simply reads every time.

#include <cstdint>
#include <string>

#include "os/file.h"

namespace palvero::mirror {

class VerifiedFolders {
 public:
  // The process's one set.
  static VerifiedFolders& Process();

  // True while `folder` (this very folder: `info` from a look at it) was verified as `id` and
  // nothing below it changed since.
  bool Holds(const std::string& folder, const std::string& id, const os::FileInfo& info);

  // Starts watching every folder below `folder`, before its files are read; the ticket goes
  // to Confirm once the read matched. A ticket of 0 means nothing is watched.
  uint64_t Watch(const std::string& folder, const os::FileInfo& info);
  // Records the folder as verified, unless something ended its watch since Watch.
  void Confirm(uint64_t ticket, const std::string& id);

  // Forgets every folder (tests start from nothing).
  void Clear();

 private:
  VerifiedFolders() = default;
  struct Impl;
  Impl& impl();
};

}  // namespace palvero::mirror
