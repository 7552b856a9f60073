#include "mirror/verified.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "base/path.h"
#include "os/dir.h"
#include "os/process.h"
#include "os/watch.h"

namespace palvero::mirror {

namespace {

// A process reads one or two workspaces' mirrors; the current folder and the one before it
// are what it asks for again.
constexpr size_t kMaxEntries = 4;

struct Entry {
  std::string folder;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::vector<int> watches;
  uint64_t ticket = 0;
  bool verified = false;
  std::string id;
  uint64_t used = 0;
};

}  // namespace

struct VerifiedFolders::Impl {
  std::mutex mu;
  int pid = 0;
  std::optional<os::FolderWatch> watch;
  std::vector<Entry> entries;
  uint64_t next_ticket = 1;
  uint64_t clock = 0;

  // A copy of the process made by fork shares the watch's queue with its parent: it starts
  // over with a watch of its own and leaves the parent's watches alone.
  bool ReadyLocked() {
    const int now = os::ProcessID();
    if (pid != now) {
      if (watch) {
        // Closing our copy of the descriptor ends nothing of the parent's.
        entries.clear();
        watch.reset();
      }
      pid = now;
      if (auto opened = os::FolderWatch::Open()) watch.emplace(std::move(*opened));
    }
    return watch.has_value();
  }

  void DropLocked(size_t i) {
    for (int id : entries[i].watches) watch->Remove(id);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
  }

  void DropAllLocked() {
    while (!entries.empty()) DropLocked(entries.size() - 1);
  }

  // Ends every entry below which something changed since the last look.
  void DrainLocked() {
    auto changes = watch->Take();
    if (!changes || changes->lost) return DropAllLocked();
    for (int id : changes->ids) {
      for (size_t i = 0; i < entries.size(); ++i) {
        const auto& w = entries[i].watches;
        if (std::find(w.begin(), w.end(), id) != w.end()) {
          DropLocked(i);
          break;
        }
      }
    }
  }

  std::optional<size_t> FindLocked(const std::string& folder) const {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].folder == folder) return i;
    }
    return std::nullopt;
  }

  // Watches the folder, then what it holds: a folder made after its parent was listed shows
  // as a change of the parent. False when a folder could not be watched.
  bool WatchTreeLocked(const std::string& folder, std::vector<int>& watches) {
    auto id = watch->Add(folder);
    if (!id) return false;
    watches.push_back(*id);
    auto entries = os::ListDir(folder);
    if (!entries) return false;
    for (const os::DirEntry& e : *entries) {
      if (e.type != os::FileType::kDir) continue;
      if (!WatchTreeLocked(base::JoinPath(folder, e.name), watches)) return false;
    }
    return true;
  }
};

VerifiedFolders& VerifiedFolders::Process() {
  static auto* folders = new VerifiedFolders();
  return *folders;
}

VerifiedFolders::Impl& VerifiedFolders::impl() {
  static auto* impl = new Impl();
  return *impl;
}

bool VerifiedFolders::Holds(const std::string& folder, const std::string& id,
                            const os::FileInfo& info) {
  Impl& m = impl();
  std::lock_guard lock(m.mu);
  if (!m.ReadyLocked()) return false;
  m.DrainLocked();
  auto i = m.FindLocked(folder);
  if (!i) return false;
  Entry& e = m.entries[*i];
  if (!e.verified || e.id != id || e.device != info.device || e.inode != info.inode) return false;
  e.used = ++m.clock;
  return true;
}

uint64_t VerifiedFolders::Watch(const std::string& folder, const os::FileInfo& info) {
  Impl& m = impl();
  std::lock_guard lock(m.mu);
  if (!m.ReadyLocked()) return 0;
  m.DrainLocked();
  if (auto i = m.FindLocked(folder)) m.DropLocked(*i);
  if (m.entries.size() >= kMaxEntries) {
    auto oldest = std::min_element(m.entries.begin(), m.entries.end(),
                                   [](const Entry& a, const Entry& b) { return a.used < b.used; });
    m.DropLocked(static_cast<size_t>(oldest - m.entries.begin()));
  }
  Entry e;
  e.folder = folder;
  e.device = info.device;
  e.inode = info.inode;
  if (!m.WatchTreeLocked(folder, e.watches)) {
    for (int id : e.watches) m.watch->Remove(id);
    return 0;
  }
  e.ticket = m.next_ticket++;
  e.used = ++m.clock;
  m.entries.push_back(std::move(e));
  return m.entries.back().ticket;
}

void VerifiedFolders::Confirm(uint64_t ticket, const std::string& id) {
  if (ticket == 0) return;
  Impl& m = impl();
  std::lock_guard lock(m.mu);
  if (!m.ReadyLocked()) return;
  m.DrainLocked();
  for (Entry& e : m.entries) {
    if (e.ticket == ticket) {
      e.verified = true;
      e.id = id;
      return;
    }
  }
}

void VerifiedFolders::Clear() {
  Impl& m = impl();
  std::lock_guard lock(m.mu);
  if (m.ReadyLocked()) m.DropAllLocked();
}

}  // namespace palvero::mirror
