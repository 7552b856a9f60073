/*
 * Keeps each workspace's files in memory and rereads just what the folder watches report, so
 * identifiers and packages come without reading the whole tree again. Each public request finds
 * the workspace's Set, locks it, brings it up to date with SyncLocked and answers under the same
 * lock, so its results describe one state of the files. SetReader feeds disk changes into the Set,
 * whose Put and Erase tell the hash chains the changed path; a chain then resumes from a state
 * saved before that path. The version rises at most once per sync, and built states and encoded
 * bytes compare against it.
 */
#include "store/snapshot_files.h"

#include <optional>

#include "base/crypto.h"
#include "os/dir.h"
#include "os/open_beneath.h"

namespace palvero::store {
namespace {

// Agents whose view identifiers are kept; the least recently asked one gives way.
constexpr size_t kMaxViewChains = 64;

constexpr std::string_view kInboxPrefix = "inbox/";
constexpr std::string_view kCatchUpPrefix = "catchup/";

// The owner of a personal path, as snapshot::personal gives it, without copying.
std::optional<std::string_view> OwnerOf(std::string_view path) {
  if (path.starts_with(kInboxPrefix)) {
    std::string_view rest = path.substr(kInboxPrefix.size());
    // Without a slash, find gives npos and substr keeps the whole rest, so "inbox/plain" belongs
    // to "plain" and "inbox/builder/01.md" to "builder". The result points into path and lives no
    // longer than it.
    return rest.substr(0, rest.find('/'));
  }
  if (path.starts_with(kCatchUpPrefix)) {
    std::string_view rest = path.substr(kCatchUpPrefix.size());
    if (rest.ends_with(".md")) rest.remove_suffix(3);
    return rest;
  }
  return std::nullopt;
}

// The root is the empty folder, and its entries carry no leading slash, as in the keys of Files.
std::string JoinRel(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  out += '/';
  out += name;
  return out;
}

// "a/b" gives {"a", "b"}; the root "" gives an empty list.
std::vector<std::string> SplitRel(std::string_view rel) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    out.emplace_back(rel.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// rendered marks a file handed in by the caller instead of read from disk; it decides whether
// Forget and the end of a sync may remove it.
struct Entry {
  std::string content;
  bool rendered = false;
};
using Files = std::map<std::string, Entry, std::less<>>;

// One identifier over the files it takes, in path order, with hash states saved along the way.
class Chain {
 public:
  enum class Kind { kAll, kShared, kView };
  // A state is saved as soon as either amount has been hashed since the last one. Closer spacing
  // costs memory but leaves less to hash again after a change.
  struct Spacing {
    size_t files, bytes;
  };
  Chain(Kind kind, Spacing spacing, std::string agent = {})
      : kind_(kind), spacing_(spacing), agent_(std::move(agent)) {}

  bool Includes(std::string_view path) const {
    if (kind_ == Kind::kAll) return true;
    std::optional<std::string_view> owner = OwnerOf(path);
    if (!owner) return true;
    // A view takes the shared files and the agent's own; other agents' personal files stay out.
    return kind_ == Kind::kView && *owner == agent_;
  }
  // The file at path was added, changed or removed.
  void Changed(std::string_view path) {
    // A change to one agent's inbox thus leaves the shared identifier and the other agents' views
    // valid, with nothing to hash again.
    if (!Includes(path)) return;
    valid_ = false;
    // The smallest changed path is enough: files are hashed in path order, so whatever was hashed
    // before it still holds.
    if (!dirty_ || path < *dirty_) dirty_ = std::string(path);
  }
  const std::string& ID(const Files& files) {
    if (valid_) return id_;
    // With states saved at b, d and f and a change at c, those at f and d are dropped and hashing
    // resumes after b.
    if (dirty_) {
      // A state saved after a changed file no longer holds.
      while (!points_.empty() && points_.back().last >= *dirty_) points_.pop_back();
      dirty_.reset();
    }
    base::Sha256Hasher digest;
    auto it = files.begin();
    if (!points_.empty()) {
      // Works on a copy, so the saved state stays usable for the next resume.
      digest = points_.back().state;
      it = files.upper_bound(points_.back().last);
    }
    size_t count = 0, bytes = 0;
    for (; it != files.end(); ++it) {
      if (!Includes(it->first)) continue;
      snapshot::writeHashField(digest, it->first);
      snapshot::writeHashField(digest, it->second.content);
      ++count;
      bytes += it->first.size() + it->second.content.size();
      // With a spacing of 3 files, states follow the 3rd, 6th and 9th included file. The files
      // after the last state are hashed again at each recomputation.
      if (count >= spacing_.files || bytes >= spacing_.bytes) {
        points_.push_back(Point{it->first, digest});
        count = bytes = 0;
      }
    }
    id_ = snapshot::IDOf(digest);
    valid_ = true;
    return id_;
  }

  uint64_t used = 0;  // when last asked, for the view chains

 private:
  struct Point {
    std::string last;  // the state holds every file up to this path
    base::Sha256Hasher state;
  };
  Kind kind_;
  Spacing spacing_;
  std::string agent_;
  std::vector<Point> points_;
  std::optional<std::string> dirty_;  // the first path changed since id_
  bool valid_ = false;
  std::string id_;
};

}  // namespace

// The in-memory files of one workspace with what is derived from them. files, the two count maps
// and the chains must move together, so changes go through Put and Erase, or through Reset, which
// clears them all.
struct SnapshotState::Set {
  Set(std::string_view ws, Chain::Spacing at) : workspace(ws), spacing(at) {}
  const std::string workspace;
  const Chain::Spacing spacing;
  std::mutex mu;  // guards everything below
  bool built = false;
  std::string root;
  os::FileInfo root_info;
  uint64_t version = 1;
  bool changed = false;  // since version was last raised
  Files files;           // what the package holds: disk files and the rendered ones
  std::map<std::string, base::Error, std::less<>> refused;  // entries a read hands to skip
  std::set<std::string, std::less<>> reserved;              // reserved paths found on disk
  std::set<std::string, std::less<>> rendered;              // paths of the rendered files
  // The folders walked ("" the root), each with its watch.
  std::map<std::string, std::shared_ptr<FolderWatches::Folder>, std::less<>> folders;
  std::map<std::string, int, std::less<>> owner_count, inbox_count;
  // The chains are initialized from spacing, which must therefore stay declared above them.
  Chain all{Chain::Kind::kAll, spacing};
  Chain shared{Chain::Kind::kShared, spacing};
  std::map<std::string, Chain, std::less<>> views;
  uint64_t uses = 0;
  std::weak_ptr<const std::string> bytes;
  uint64_t bytes_version = 0;

  void Reset() {
    built = false;
    // Makes the next successful sync raise the version even if the reread files turn out the same,
    // so states and bytes from before the reset no longer match.
    changed = true;
    files.clear();
    refused.clear();
    reserved.clear();
    rendered.clear();
    folders.clear();
    owner_count.clear();
    inbox_count.clear();
    all = Chain(Chain::Kind::kAll, spacing);
    shared = Chain(Chain::Kind::kShared, spacing);
    views.clear();
  }

  void Changed(std::string_view path) {
    changed = true;
    all.Changed(path);
    shared.Changed(path);
    for (auto& [agent, chain] : views) chain.Changed(path);
  }

  // Counts files per owner, since an owner with two files must remain when one goes. It is called
  // when a path appears or disappears, not when its content changes. "inbox/builder/01.md" counts
  // in both maps, "inbox/plain" in owner_count alone.
  void Count(std::string_view path, int delta) {
    std::optional<std::string_view> owner = OwnerOf(path);
    if (!owner) return;
    auto bump = [delta](std::map<std::string, int, std::less<>>& counts, std::string_view key) {
      auto it = counts.find(key);
      if (it == counts.end()) it = counts.emplace(std::string(key), 0).first;
      it->second += delta;
      // The key must go at zero: ViewIDLocked and Build take the presence of a key to mean that
      // the owner has files.
      if (it->second <= 0) counts.erase(it);
    };
    bump(owner_count, *owner);
    if (path.starts_with(kInboxPrefix) && path.size() > kInboxPrefix.size() + owner->size()) {
      bump(inbox_count, *owner);
    }
  }

  void Put(const std::string& path, std::string content, bool is_rendered) {
    if (!is_rendered && snapshot::IsReservedPath(path)) {
      // Told once when found, not at every look.
      if (reserved.insert(path).second) snapshot::LogReservedFile(workspace, path);
      return;
    }
    auto it = files.find(path);
    if (it != files.end()) {
      // Equal content leaves the chains valid and the version unchanged, so a file that was merely
      // touched costs a read but no hashing.
      if (it->second.content == content && it->second.rendered == is_rendered) return;
      it->second.content = std::move(content);
      it->second.rendered = is_rendered;
      Changed(path);
      return;
    }
    files.emplace(path, Entry{std::move(content), is_rendered});
    Count(path, 1);
    Changed(path);
  }

  void Erase(Files::iterator it) {
    // Count and Changed read the key inside the map node, so both must come before the erase.
    Count(it->first, -1);
    Changed(it->first);
    files.erase(it);
  }

  // Forgets the disk entry at path and everything below it.
  void Forget(const std::string& path) {
    reserved.erase(path);
    refused.erase(path);
    // A rendered file at the path itself stays, because it did not come from disk. Rendered files
    // further below are erased with the rest, and SyncLocked puts the current ones back
    // afterwards.
    if (auto it = files.find(path); it != files.end() && !it->second.rendered) Erase(it);
    folders.erase(path);
    // The slash keeps siblings out: forgetting "a" takes "a/b" but not "ab" or "a.md". Keys with a
    // common prefix lie side by side in the ordered map, so each loop stops at the first key
    // without it.
    const std::string prefix = path + "/";
    for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix);) {
      // The iterator steps on before the erase, which invalidates the old position.
      Erase(it++);
    }
    for (auto it = refused.lower_bound(prefix);
         it != refused.end() && it->first.starts_with(prefix);) {
      it = refused.erase(it);
    }
    for (auto it = folders.lower_bound(prefix);
         it != folders.end() && it->first.starts_with(prefix);) {
      it = folders.erase(it);
    }
  }

  // Needs mu held. The result refers to a string inside a chain, which a later change or eviction
  // can replace, so callers copy it before they unlock.
  const std::string& ViewIDLocked(std::string_view agent) {
    if (owner_count.find(agent) == owner_count.end()) return shared.ID(files);
    auto it = views.find(agent);
    if (it == views.end()) {
      if (views.size() >= kMaxViewChains) {
        // The smallest use number is the least recently asked view. Losing its chain costs a full
        // hash when that agent asks again, not a wrong answer.
        auto oldest = views.begin();
        for (auto v = views.begin(); v != views.end(); ++v) {
          if (v->second.used < oldest->second.used) oldest = v;
        }
        views.erase(oldest);
      }
      it = views.emplace(std::string(agent), Chain(Chain::Kind::kView, spacing, std::string(agent)))
               .first;
    }
    it->second.used = ++uses;
    return it->second.ID(files);
  }
};

std::string SnapshotState::ViewID(std::string_view agent) const {
  // owners is as it was at the build, but below the identifier is taken from the set's present
  // files, so it may be newer than snapshot_id.
  if (owners.find(agent) == owners.end()) return shared_id;
  std::lock_guard lock(set_->mu);
  return set_->ViewIDLocked(agent);
}

std::optional<std::string> SnapshotState::ViewIDAsBuilt(std::string_view agent) const {
  if (owners.find(agent) == owners.end()) return shared_id;
  std::lock_guard lock(set_->mu);
  // Compared under the lock that also covers the hashing, so no sync can change the files in
  // between.
  if (set_->version != version_) return std::nullopt;
  return set_->ViewIDLocked(agent);
}

std::shared_ptr<SnapshotFiles::Set> SnapshotFiles::SetOf(std::string_view workspace) {
  // Guards the lookup alone; reading and hashing run under the set's own lock, so workspaces do
  // not hold each other up there.
  std::lock_guard lock(mu_);
  auto it = sets_.find(workspace);
  if (it == sets_.end())
    it = sets_
             .emplace(std::string(workspace),
                      std::make_shared<Set>(workspace,
                                            Chain::Spacing{checkpoint_files_, checkpoint_bytes_}))
             .first;
  return it->second;
}

namespace {

// Reads into a set what changed on disk; all under the set's lock.
class SetReader {
 public:
  // Keeps references to the set, watches and root and does not own root_fd, so all of them must
  // outlive the reader; SyncLocked keeps it within one call.
  SetReader(SnapshotState::Set& set, FolderWatches& watches, const std::string& root, int root_fd)
      : s_(set), watches_(watches), root_(root), root_fd_(root_fd) {}

  // Everything below the folder rel ("" for the whole tree) read again.
  base::Result<> Walk(const std::string& rel) {
    auto on_folder = [this](const std::string& folder) {
      // Creates an empty slot for a folder met for the first time; a folder already known keeps
      // its watch and is just armed again.
      auto& watched = s_.folders[folder];
      if (!watched) watched = watches_.Watch(root_, SplitRel(folder));
      // Before the folder is listed: a change from now on is seen at the next look.
      watches_.Arm(*watched);
    };
    auto skip = [this](const std::string& path, const base::Error& why) {
      s_.refused.insert_or_assign(path, why);
    };
    auto files = snapshot::ReadFolderTree(root_fd_, root_, rel, skip, on_folder);
    if (!files) return files.error();
    // Put adds and replaces but does not remove files that are gone, so old entries must be
    // cleared first: by Reset for the root, by Forget for anything below.
    for (snapshot::File& f : *files) s_.Put(f.Path, std::move(f.Content), false);
    return base::Ok();
  }

  // The entry at path (not the root) read again, with everything below it.
  void Entry(const std::string& path) {
    // Comes first so that a deleted entry needs no more work: when the look below says it does not
    // exist, it is already out of the set.
    s_.Forget(path);
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Nothing is read below a folder that the walk does not enter.
    if (s_.folders.find(parent) == s_.folders.end()) return;
    os::UniqueFd held;
    int parent_fd = root_fd_;
    if (!parent.empty()) {
      auto dir = os::OpenBeneath(root_fd_, parent, os::OpenAs::kDir, root_ + "/" + parent);
      // Each fallback goes one level up, from "a/b/c" to "a/b" to "a". It ends there, since the
      // parent of "a" is the root, which is already open.
      if (!dir) return Entry(parent);
      held = std::move(*dir);
      parent_fd = held.get();
    }
    auto info = os::LstatAt(parent_fd, name, root_ + "/" + path);
    if (!info) {
      if (base::IsNotExist(info.error())) return;
      // The folder's listing says what its entries are: read the folder as a walk does.
      if (parent.empty()) {
        // Entry cannot take the root as its path, so the fallback is left to SyncLocked, which
        // then reads the whole tree.
        failed_ = true;
        return;
      }
      return Entry(parent);
    }
    auto use = snapshot::ClassifyEntry(parent, name, info->type);
    if (!use) {
      s_.refused.insert_or_assign(path, std::move(use).error());
      return;
    }
    switch (*use) {
      case snapshot::EntryUse::kLeftOut:
        return;
      case snapshot::EntryUse::kFolder:
        (void)Walk(path);  // below the root, failures go to refused
        return;
      case snapshot::EntryUse::kFile:
        break;
    }
    auto content = snapshot::ReadFileContent(root_fd_, root_, path);
    if (!content) {
      s_.refused.insert_or_assign(path, std::move(content).error());
      return;
    }
    // A read may succeed with no content to give; the path then stays forgotten. An empty file is
    // different and is still put.
    if (*content) s_.Put(path, std::move(**content), false);
  }

  // An entry of the root could not be looked at: the root is read whole instead.
  bool failed() const { return failed_; }

 private:
  SnapshotState::Set& s_;
  FolderWatches& watches_;
  const std::string& root_;
  const int root_fd_;
  bool failed_ = false;
};

}  // namespace

// Brings the set in line with the disk and with extra; the caller holds s.mu. Disk changes come
// first, then the rendered files, then the version, so that one sync counts as one change.
base::Result<> SnapshotFiles::SyncLocked(Set& s, const std::string& root,
                                         const std::vector<snapshot::File>& extra,
                                         const snapshot::SkipFunc& skip) {
  auto info = os::Lstat(root);
  std::optional<base::Result<os::UniqueFd>> root_fd;
  if (info && info->type == os::FileType::kDir) root_fd.emplace(os::OpenDirNoFollow(root));
  if (!root_fd || !*root_fd) {
    // No folder to keep: the full read gives the error, as it words it.
    s.Reset();
    auto read = snapshot::ReadFiles(root, skip);
    if (!read) return read.error();
    // Reached when the folder could not be opened but the full read then succeeded, so the root
    // was not the same at both looks.
    return base::Error("workspace root changed while it was read");
  }
  const int fd = (*root_fd)->get();
  SetReader reader(s, watches_, root, fd);
  // Watches say nothing useful about a first read, another root path, or a different folder now
  // standing at the same path.
  bool whole = !s.built || s.root != root || !os::SameFile(s.root_info, *info);
  if (!whole) {
    // Changes are gathered from all folders before any is read, because reading adds to and erases
    // from s.folders, which this loop walks.
    std::set<std::string, std::less<>> rescans, names;
    for (auto& [rel, folder] : s.folders) {
      FolderWatches::Changes changes = watches_.Take(*folder);
      if (changes.rescan) {
        rescans.insert(rel);
      } else {
        for (const std::string& n : changes.names) names.insert(JoinRel(rel, n));
      }
    }
    whole = rescans.count("") > 0;
    if (!whole) {
      // Whatever lies in a folder read again is read with it.
      auto covered = [&rescans](std::string_view path, bool self) {
        // Climbs from the path to its top folder: "a/b/c" is tested itself if self is set, then
        // "a/b", then "a".
        for (std::string_view at = path;;) {
          if ((self || at != path) && rescans.count(at) > 0) return true;
          const size_t slash = at.rfind('/');
          if (slash == std::string_view::npos) return false;
          at = at.substr(0, slash);
        }
      };
      for (const std::string& r : rescans) {
        // self is false because each rescanned folder is in the set and would otherwise cover
        // itself and be left unread.
        if (!covered(r, false)) reader.Entry(r);
      }
      for (const std::string& n : names) {
        if (!covered(n, true)) reader.Entry(n);
      }
      whole = reader.failed();
    }
  }
  if (whole) {
    s.Reset();
    if (auto walked = reader.Walk(""); !walked) {
      // Drops the part that was read before the failure; built stays false, so the next sync reads
      // the whole tree again.
      s.Reset();
      return walked.error();
    }
    s.built = true;
    s.root = root;
    s.root_info = *info;
  }
  std::set<std::string, std::less<>> now;
  for (const snapshot::File& f : extra) {
    // Put after the disk files, so a rendered file wins over one read from disk at the same path.
    s.Put(f.Path, f.Content, true);
    now.insert(f.Path);
  }
  for (const std::string& path : s.rendered) {
    if (now.count(path) > 0) continue;
    // Drops files rendered last time but not now. The flag is checked because a disk file may have
    // taken the path during this sync, and that one stays.
    if (auto it = s.files.find(path); it != s.files.end() && it->second.rendered) s.Erase(it);
  }
  s.rendered = std::move(now);
  if (s.changed) {
    ++s.version;
    s.changed = false;
  }
  if (skip) {
    // Reported at each sync, not just when found: an unchanged entry is not read again, yet this
    // caller must hear of it too.
    for (const auto& [path, why] : s.refused) skip(path, why);
  }
  return base::Ok();
}

base::Result<std::shared_ptr<const SnapshotState>> SnapshotFiles::Build(
    std::string_view workspace, const std::string& root, const std::vector<snapshot::File>& extra,
    const snapshot::SkipFunc& skip) {
  std::shared_ptr<Set> set = SetOf(workspace);
  std::lock_guard lock(set->mu);
  TRY(SyncLocked(*set, root, extra, skip));
  auto state = std::make_shared<SnapshotState>();
  state->workspace = std::string(workspace);
  state->snapshot_id = set->all.ID(set->files);
  state->shared_id = set->shared.ID(set->files);
  // Copied into the state so that agents without personal files can be answered later without the
  // set's lock.
  for (const auto& [owner, n] : set->owner_count) state->owners.insert(owner);
  for (const auto& [owner, n] : set->inbox_count) state->inboxes.insert(owner);
  // Shares ownership of the set, since the state computes personal views from it long after this
  // call.
  state->set_ = set;
  state->version_ = set->version;
  return std::shared_ptr<const SnapshotState>(std::move(state));
}

base::Result<SnapshotFiles::Identifiers> SnapshotFiles::Ids(
    std::string_view workspace, const std::string& root, const std::vector<snapshot::File>& extra,
    const snapshot::SkipFunc& skip, std::string_view agent) {
  std::shared_ptr<Set> set = SetOf(workspace);
  std::lock_guard lock(set->mu);
  TRY(SyncLocked(*set, root, extra, skip));
  Identifiers out;
  out.snapshot_id = set->all.ID(set->files);
  out.shared_id = set->shared.ID(set->files);
  // An empty agent asks for no view, and view_id keeps its initial value.
  if (!agent.empty()) out.view_id = set->ViewIDLocked(agent);
  return out;
}

base::Result<std::shared_ptr<const std::string>> SnapshotFiles::PackageBytes(
    std::string_view workspace, const std::string& root, const std::vector<snapshot::File>& extra,
    const snapshot::SkipFunc& skip, const PackageEncoder& encode) {
  std::shared_ptr<Set> set = SetOf(workspace);
  std::lock_guard lock(set->mu);
  TRY(SyncLocked(*set, root, extra, skip));
  // Both tests are needed: bytes still held by a caller may belong to an older version, and bytes
  // of the current version are gone once the last holder lets go.
  if (auto held = set->bytes.lock(); held && set->bytes_version == set->version) return held;
  std::vector<FileRef> refs;
  refs.reserve(set->files.size());
  for (const auto& [path, entry] : set->files) refs.push_back(FileRef{path, entry.content});
  // Runs with the set locked, so the files cannot change under the encoder, and callers that
  // arrive meanwhile wait and can share the result.
  auto made = std::make_shared<const std::string>(encode(workspace, set->all.ID(set->files), refs));
  set->bytes = made;
  set->bytes_version = set->version;
  return std::shared_ptr<const std::string>(std::move(made));
}

base::Result<snapshot::Package> SnapshotFiles::Package(std::string_view workspace,
                                                       const std::string& root,
                                                       const std::vector<snapshot::File>& extra,
                                                       const snapshot::SkipFunc& skip) {
  std::shared_ptr<Set> set = SetOf(workspace);
  std::lock_guard lock(set->mu);
  TRY(SyncLocked(*set, root, extra, skip));
  snapshot::Package out;
  out.Workspace = std::string(workspace);
  out.SnapshotID = set->all.ID(set->files);
  out.Files.reserve(set->files.size());
  // Copies each file out, so the caller's package does not change with later syncs, at the price
  // of a second copy in memory.
  for (const auto& [path, entry] : set->files) out.Files.push_back({path, entry.content});
  return out;
}

}  // namespace palvero::store
