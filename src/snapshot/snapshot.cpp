/*
 * Turns a workspace folder into a sorted list of paths and contents and names that list by a
 * SHA-256 over both. BuildWith drives the work: ReadFiles checks and opens the root, Walk collects
 * relative paths through ClassifyEntry, ReadFound loads them, and the result loses its reserved
 * files, gains the caller's extra ones and is hashed. The same hash over a filtered list
 * identifies one agent's view or the shared part. A refused entry fails the read, unless a skip
 * callback is given, which is told of it instead. ParsePackage checks the JSON shape alone, so a
 * received package needs Validate as well.
 */
#include "snapshot/snapshot.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"
#include "logging/logging.h"
#include "os/dir.h"
#include "os/file.h"
#include "os/open_beneath.h"
#include "workspace/atomic_file.h"

namespace palvero::snapshot {

namespace {

constexpr std::string_view kIDPrefix = "sha256-";
constexpr std::string_view kInboxPrefix = "inbox/";
constexpr std::string_view kCatchUpPrefix = "catchup/";

// Top-level folders that never enter a snapshot.
constexpr std::string_view kSkippedFolders[] = {"archive", "scheduled", "agents",
                                                "tasks",   "files",     ".convoq"};
// Rendered by the server per request; a file of that name on disk is never used.
constexpr std::string_view kReservedFiles[] = {"roster.md", "tasks.md", "settings.json"};

constexpr std::string_view kErrNotUTF8Path = "path is not valid UTF-8";
constexpr std::string_view kErrNotFile = "path must name a file";
constexpr std::string_view kErrUnsafeChar = "path contains a platform-unsafe character";
constexpr std::string_view kErrNotClean = "path must be a clean relative slash-separated path";
constexpr std::string_view kErrNotCanonical = "path is not canonical";
constexpr std::string_view kErrArchive = "archive paths are excluded from snapshots";

constexpr std::string_view kErrInspectRoot = "inspect workspace root: %w";
constexpr std::string_view kErrRootSymlink = "workspace root must not be a symlink";
constexpr std::string_view kErrRootNotDir = "workspace root must be a directory";
constexpr std::string_view kErrRead = "read workspace: %w";
constexpr std::string_view kErrSymlink = "symlink is not allowed: %q";
constexpr std::string_view kErrUnsafePath = "unsafe workspace path %q: %w";
constexpr std::string_view kErrReadFile = "read %q: %w";
constexpr std::string_view kErrContentUTF8 = "file %q is not valid UTF-8";

constexpr std::string_view kErrInvalidPath = "invalid snapshot path %q: %w";
constexpr std::string_view kErrDuplicate = "duplicate snapshot path %q";
constexpr std::string_view kErrMismatch = "snapshot ID mismatch: got %q, calculated %q";
constexpr std::string_view kErrDecode = "decode snapshot: %s";

constexpr std::string_view kTraceStart = "snapshot build start workspace=%s root=%s";
constexpr std::string_view kWarnReserved = "snapshot ignored reserved file workspace=%s path=%s";
constexpr std::string_view kTraceComplete =
    "snapshot build complete workspace=%s files=%d snapshot=%s duration=%s";

bool IsSkippedFolder(std::string_view rel) {
  return std::ranges::find(kSkippedFolders, rel) != std::end(kSkippedFolders);
}

// Compares the whole relative path, so "roster.md" at the top is reserved while "notes/roster.md"
// is an ordinary file.
bool IsReservedFile(std::string_view rel) {
  return std::ranges::find(kReservedFiles, rel) != std::end(kReservedFiles);
}

// Every element non-empty and neither "." nor "..", no leading or trailing "/".
bool ValidSlashPath(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view element =
        path.substr(start, end == std::string_view::npos ? end : end - start);
    // The empty check covers three cases: "/a" starts with an empty element, "a//b" has one in the
    // middle, and for "a/" the last round starts at the end of the string and finds one there.
    if (element.empty() || element == "." || element == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Files from this many on are read by several threads at once: a large workspace is
// thousands of small files, and their opens and reads dominate a build.
constexpr size_t kParallelReadFrom = 64;
// The calling thread counts too, so at most seven more are started.
constexpr unsigned kMaxReadThreads = 8;

// What the walk found: the files to read in walk order, and the walk's own error with the
// number of files found before it (a read error of one of those comes first).
struct Found {
  std::vector<std::string> files;  // relative paths
  std::optional<base::Error> error;
  size_t error_at = 0;
};

// Walks one open folder below the root; `rel` is its path relative to the root ("" for the
// root). Folders are opened from their parent without following a link, so a folder swapped
// for a link during the walk is refused, not followed. False once an error was recorded; with
// `skip`, a refused entry is handed to it and the walk goes on. `on_folder`, when set, is told
// of each folder before it is listed.
bool Walk(int dir, const std::string& root, const std::string& rel, Found& found,
          const SkipFunc& skip, const FolderFunc& on_folder) {
  // Returns false in all cases so that callers can return its result directly. Since nothing is
  // added after it, error_at is the number of files already collected: with five found, those five
  // are still read, and a read error among them is reported instead of this one.
  auto fail_hard = [&found](base::Error err) {
    found.error = std::move(err);
    found.error_at = found.files.size();
    return false;
  };
  // True means that skip took the entry and the walk goes on with the next one; false means that
  // the error is recorded and the callers up to the root must stop.
  auto fail = [&fail_hard, &skip](const std::string& path, base::Error err) {
    if (!skip) return fail_hard(std::move(err));
    skip(path, err);
    return true;
  };
  if (on_folder) on_folder(rel);
  const std::string shown = rel.empty() ? root : root + "/" + rel;
  auto entries = os::ListDirAt(dir, shown);
  if (!entries) {
    // Without its root there is nothing to serve: that fails the read even with skip.
    if (rel.empty()) return fail_hard(std::move(entries).error());
    return fail(rel, std::move(entries).error());
  }
  for (const os::DirEntry& entry : *entries) {
    std::string child_rel = rel.empty() ? entry.name : rel + "/" + entry.name;
    auto use = ClassifyEntry(rel, entry.name, entry.type);
    if (!use) {
      if (!fail(child_rel, std::move(use).error())) return false;
      continue;
    }
    if (*use == EntryUse::kLeftOut) continue;
    if (*use == EntryUse::kFolder) {
      // The child stays open until its whole subtree is walked, so the depth of nesting is also
      // the number of descriptors held at once.
      auto child = os::OpenBeneath(dir, entry.name, os::OpenAs::kDir, root + "/" + child_rel);
      if (!child) {
        if (!fail(child_rel, std::move(child).error())) return false;
        continue;
      }
      // A false from below has already stored its error in found, so it is passed up without
      // adding anything.
      if (!Walk(child->get(), root, child_rel, found, skip, on_folder)) return false;
      continue;
    }
    found.files.push_back(std::move(child_rel));
  }
  return true;
}

// One file's content; nullopt when it is no longer a regular file (skipped, as the walk
// skips special files).
base::Result<std::optional<std::string>> ReadOne(int root, const std::string& rel,
                                                 const std::string& full) {
  // No link is followed on the way and no pipe put in the file's place can block the read.
  os::UniqueFd fd = TRY(os::OpenBeneath(root, rel, os::OpenAs::kFile, full));
  // Asks the open descriptor, not the path, so the type and size belong to the very file that is
  // read below, even if the entry was replaced after it was listed.
  const os::FileInfo info = TRY(os::Fstat(fd.get(), full));
  if (info.type != os::FileType::kRegular) return std::optional<std::string>();
  // One byte more than the size asks the read to tell the end in the same call.
  std::string out;
  // For a file of 100 bytes this asks for 101; getting 100 back is short of that and ends the loop
  // after one call. An empty file asks for one byte and gets none.
  size_t want = static_cast<size_t>(info.size) + 1;
  for (;;) {
    const size_t had = out.size();
    out.resize(had + want);
    auto n = os::ReadSome(fd.get(), out.data() + had, want, full);
    if (!n) return n.error();
    // Cuts the buffer back to the bytes that really arrived. The next round appends at out.size(),
    // so leftover zero bytes would otherwise end up in the content.
    out.resize(had + *n);
    if (*n == 0 || *n < want) break;
    want = 16384;  // the file grew while it was read
  }
  return std::optional<std::string>(std::move(out));
}

// Reads the files found, several at a time when there are many; the first failure in walk
// order is the error, or with `skip` each failed file is handed to it and left out.
base::Result<std::vector<File>> ReadFound(int root_fd, const std::string& root, Found& found,
                                          const SkipFunc& skip) {
  const size_t count = found.files.size();
  // One slot per file, sized before any thread starts: the threads write to different elements and
  // need no lock, and the results stay in walk order.
  std::vector<base::Result<std::optional<std::string>>> contents(
      count, base::Result<std::optional<std::string>>(std::nullopt));
  auto read = [&](size_t i) { contents[i] = ReadFileContent(root_fd, root, found.files[i]); };
  // With 63 files there is one thread. With 64 files, 4 cores give 4 threads and 16 cores give 8.
  // hardware_concurrency may return 0 when the number is unknown, and the inner max then makes it
  // 2.
  const unsigned threads =
      count < kParallelReadFrom
          ? 1
          : std::min(kMaxReadThreads, std::max(2u, std::thread::hardware_concurrency()));
  if (threads == 1) {
    for (size_t i = 0; i < count; ++i) read(i);
  } else {
    std::atomic<size_t> next{0};
    auto worker = [&] {
      // fetch_add hands out an index once, so no file is read twice. The counter ends above count,
      // because every worker draws one index too many before it stops.
      for (size_t i; (i = next.fetch_add(1)) < count;) read(i);
    };
    // The jthreads join when the pool is destroyed at the end of this block, so all contents are
    // there before the loop below reads them. The pool is declared after next and worker and
    // therefore goes first, while both are still alive.
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
  }
  std::vector<File> files;
  files.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (found.error && i == found.error_at) break;
    if (!contents[i]) {
      // Results are looked at by index, so the error reported does not depend on which thread
      // failed first.
      if (!skip) return std::move(contents[i]).error();
      skip(found.files[i], contents[i].error());
      continue;
    }
    // An empty optional is a file that stopped being a regular one after the walk. It is left out
    // without telling skip.
    if (*contents[i]) files.push_back({std::move(found.files[i]), std::move(**contents[i])});
  }
  if (found.error) return std::move(*found.error);
  return files;
}

// The order is by bytes and not by locale, so it is the same on every machine. Equal paths keep
// their given order, which in BuildWith puts a file from disk before an extra one.
void SortByPath(std::vector<File>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const File& a, const File& b) { return a.Path < b.Path; });
}

}  // namespace

base::Result<EntryUse> ClassifyEntry(std::string_view parent_rel, std::string_view name,
                                     os::FileType type) {
  // What a write cut off by a crash left: never content, whatever is in it.
  if (workspace::IsAtomicWriteLeftover(std::string(name))) return EntryUse::kLeftOut;
  std::string rel =
      parent_rel.empty() ? std::string(name) : std::string(parent_rel) + "/" + std::string(name);
  // Applies to a real folder at the top: "tasks" is left out and "notes/tasks" is walked. A link
  // named "tasks" is not of type kDir and goes on to be refused by the next check.
  if (type == os::FileType::kDir && parent_rel.empty() && IsSkippedFolder(rel)) {
    return EntryUse::kLeftOut;
  }
  if (type == os::FileType::kSymlink) return base::Errorf(kErrSymlink, rel);
  // The folder's own name is not validated here. A folder "a:b" is entered, and the refusal comes
  // for the files in it, such as "a:b/x.md".
  if (type == os::FileType::kDir) return EntryUse::kFolder;
  // Pipes, sockets and devices are left out quietly. This stands before the path check, so an odd
  // name on one of them is no error.
  if (type != os::FileType::kRegular) return EntryUse::kLeftOut;
  if (auto v = validatePath(rel); !v) return base::Errorf(kErrUnsafePath, rel, v.error());
  return EntryUse::kFile;
}

// Called from several threads at once by ReadFound, so it must not change anything shared. The
// empty optional for a file that is no longer regular is passed on as success, and the UTF-8 check
// applies to real content alone.
base::Result<std::optional<std::string>> ReadFileContent(int root_fd, const std::string& root,
                                                         const std::string& rel) {
  auto content = ReadOne(root_fd, rel, root + "/" + rel);
  if (!content) return base::Errorf(kErrReadFile, rel, content.error());
  if (*content && !base::ValidUTF8(**content)) return base::Errorf(kErrContentUTF8, rel);
  return content;
}

// The files come back in walk order, unsorted. Their paths stay relative to the root even when a
// subfolder is read: for "notes" the result holds "notes/a.md", not "a.md".
base::Result<std::vector<File>> ReadFolderTree(int root_fd, const std::string& root,
                                               const std::string& rel, const SkipFunc& skip,
                                               const FolderFunc& on_folder) {
  Found found;
  if (rel.empty()) {
    // The return value can be ignored because a failure is kept in found, and ReadFound returns it
    // once the files found before it have been dealt with.
    Walk(root_fd, root, rel, found, skip, on_folder);
    auto files = ReadFound(root_fd, root, found, skip);
    if (!files) return base::Errorf(kErrRead, files.error());
    return files;
  }
  auto dir = os::OpenBeneath(root_fd, rel, os::OpenAs::kDir, root + "/" + rel);
  if (!dir) {
    if (!skip) return base::Errorf(kErrRead, dir.error());
    skip(rel, dir.error());
    // With skip, a folder that cannot be opened gives an empty list and no error, so the caller
    // learns of it through the callback.
    return std::vector<File>();
  }
  Walk(dir->get(), root, rel, found, skip, on_folder);
  // Reads from root_fd and not from dir, because the collected paths start at the root.
  auto files = ReadFound(root_fd, root, found, skip);
  if (!files) return base::Errorf(kErrRead, files.error());
  return files;
}

bool IsReservedPath(std::string_view path) {
  return IsReservedFile(path);
}

void LogReservedFile(std::string_view workspace, std::string_view path) {
  logging::L_warn(kWarnReserved, workspace, path);
}

// Matches ComputeID when the digest was fed through writeHashField with path, then content, of the
// files in path order.
std::string IDOf(base::Sha256Hasher& digest) {
  return std::string(kIDPrefix) + digest.FinalHex();
}

// Puts the length in front as eight bytes, highest first, so 3 becomes seven zero bytes and a 3.
// Without it, "ab" followed by "c" and "a" followed by "bc" would feed the same bytes and give the
// same ID. Changing this form changes all IDs.
void writeHashField(base::Sha256Hasher& digest, std::string_view bytes) {
  uint64_t n = bytes.size();
  char length[8];
  for (int i = 7; i >= 0; --i) {
    length[i] = static_cast<char>(n & 0xFF);
    n >>= 8;
  }
  digest.Update(std::string_view(length, sizeof length));
  digest.Update(bytes);
}

base::Result<> validatePath(std::string_view name) {
  auto fail = [](std::string_view text) { return base::Error(std::string(text)); };
  if (!base::ValidUTF8(name)) return fail(kErrNotUTF8Path);
  // Has its own message; ValidSlashPath would refuse "." too, but as a path that is not clean.
  if (name == ".") return fail(kErrNotFile);
  // On Windows a backslash separates folders and a colon follows a drive letter, so a name with
  // either could mean another place there.
  if (name.find_first_of("\\:") != std::string_view::npos) return fail(kErrUnsafeChar);
  if (!ValidSlashPath(name)) return fail(kErrNotClean);
  if (base::CleanPath(name) != name) return fail(kErrNotCanonical);
  // The slash in the prefix matters: "archive/a.md" is refused, while "archive2/a.md" and
  // "notes/archive/a.md" pass.
  if (name == "archive" || name.starts_with("archive/")) return fail(kErrArchive);
  return base::Ok();
}

// Gives the owner and whether the path is personal: "inbox/alpha/1.md" and "catchup/alpha.md" both
// yield "alpha" and true. Callers must look at the flag, since a shared path yields an empty name.
// Under catchup/ the rest is taken whole, so "catchup/a/b.md" belongs to "a/b".
std::pair<std::string, bool> personal(std::string_view path) {
  if (path.starts_with(kInboxPrefix)) {
    std::string_view rest = path.substr(kInboxPrefix.size());
    return {std::string(rest.substr(0, rest.find('/'))), true};
  }
  if (path.starts_with(kCatchUpPrefix)) {
    std::string_view rest = path.substr(kCatchUpPrefix.size());
    if (rest.ends_with(".md")) rest.remove_suffix(3);
    return {std::string(rest), true};
  }
  return {"", false};
}

// The counterpart of personal(): "alpha" becomes "catchup/alpha.md", from which personal() gets
// "alpha" back. Change the two together.
std::string CatchUpPath(std::string_view agent) {
  return std::string(kCatchUpPrefix) + std::string(agent) + ".md";
}

base::Result<std::vector<File>> ReadFiles(const std::string& root, const SkipFunc& skip) {
  // Lstat describes the root itself and not what a link points to, which is what lets the check
  // below see a link at all.
  auto st = os::Lstat(root);
  if (!st) return base::Errorf(kErrInspectRoot, st.error());
  if (st->type == os::FileType::kSymlink) return base::Error(std::string(kErrRootSymlink));
  if (st->type != os::FileType::kDir) return base::Error(std::string(kErrRootNotDir));
  auto root_fd = os::OpenDirNoFollow(root);
  if (!root_fd) return base::Errorf(kErrRead, root_fd.error());
  auto files = ReadFolderTree(root_fd->get(), root, "", skip, {});
  if (!files) return files.error();
  SortByPath(*files);
  return files;
}

// The extra files are added after the reserved names were dropped from the disk files, so a
// rendered "roster.md" can come in through extra. A path in extra must not repeat one read from
// disk: both would be kept, and Validate refuses duplicates.
base::Result<Package> BuildWith(const std::string& root, std::string_view workspace,
                                const std::vector<File>& extra, const SkipFunc& skip) {
  auto start = std::chrono::steady_clock::now();
  logging::L_trace(kTraceStart, workspace, root);
  std::vector<File> read = TRY(ReadFiles(root, skip));
  Package package;
  package.Workspace = std::string(workspace);
  package.Files.reserve(read.size() + extra.size());
  for (File& f : read) {
    if (IsReservedFile(f.Path)) {
      LogReservedFile(workspace, f.Path);
      continue;
    }
    package.Files.push_back(std::move(f));
  }
  package.Files.insert(package.Files.end(), extra.begin(), extra.end());
  // Needed because the extra files were appended at the end. ComputeID sorts for itself, so this
  // is for the order of the list that the package carries.
  SortByPath(package.Files);
  package.SnapshotID = ComputeID(package.Files);
  auto took = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  logging::L_trace(kTraceComplete, workspace, package.Files.size(), package.SnapshotID,
                   base::FormatDuration(took));
  return package;
}

// Sorts pointers, so the contents are not copied and the caller's list keeps its order; the same
// files in another order give the same ID. The workspace name is not hashed, so two workspaces
// with equal files share an ID. An empty list has a valid ID as well.
std::string ComputeID(const std::vector<File>& files) {
  std::vector<const File*> sorted;
  sorted.reserve(files.size());
  for (const File& f : files) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const File* a, const File* b) { return a->Path < b->Path; });
  base::Sha256Hasher digest;
  for (const File* f : sorted) {
    writeHashField(digest, f->Path);
    writeHashField(digest, f->Content);
  }
  return std::string(kIDPrefix) + digest.FinalHex();
}

// Of "notes/a.md", "inbox/alpha/1.md" and "inbox/beta/1.md", the view of "alpha" hashes the first
// two. A new message for "beta" therefore leaves this ID unchanged.
std::string ComputeViewID(const std::vector<File>& files, std::string_view agent) {
  std::vector<File> kept;
  for (const File& f : files) {
    auto [owner, is_personal] = personal(f.Path);
    if (!is_personal || owner == agent) kept.push_back(f);
  }
  return ComputeID(kept);
}

// Leaves out the inbox and catch-up files of all agents, so the ID changes with shared content
// alone.
std::string ComputeSharedID(const std::vector<File>& files) {
  std::vector<File> kept;
  for (const File& f : files) {
    if (!personal(f.Path).second) kept.push_back(f);
  }
  return ComputeID(kept);
}

base::Result<> Validate(const Package& package) {
  // The views point into the package's own strings, which stay unchanged while this runs, so no
  // path is copied.
  std::set<std::string_view> seen;
  for (const File& f : package.Files) {
    if (auto v = validatePath(f.Path); !v) return base::Errorf(kErrInvalidPath, f.Path, v.error());
    if (!seen.insert(f.Path).second) return base::Errorf(kErrDuplicate, f.Path);
    if (!base::ValidUTF8(f.Content)) return base::Errorf(kErrContentUTF8, f.Path);
  }
  // Independent of the order of the files, so a package whose list arrives unsorted still matches
  // its ID.
  std::string calculated = ComputeID(package.Files);
  if (package.SnapshotID != calculated) {
    return base::Errorf(kErrMismatch, package.SnapshotID, calculated);
  }
  return base::Ok();
}

// ordered_json keeps the keys in the order they are set here. By default the library throws when
// it dumps a string that is not valid UTF-8, so contents must be checked beforehand, as
// ReadFileContent does for files from disk.
nlohmann::ordered_json PackageJSON(const Package& package) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const File& f : package.Files) {
    nlohmann::ordered_json file;
    file["path"] = f.Path;
    file["content"] = f.Content;
    files.push_back(std::move(file));
  }
  nlohmann::ordered_json out;
  out["workspace"] = package.Workspace;
  out["snapshot_id"] = package.SnapshotID;
  out["files"] = std::move(files);
  return out;
}

// Unknown keys are ignored and missing ones leave their field empty. "{}" parses to an empty
// package, which Validate then refuses because its empty ID differs from the calculated one.
base::Result<Package> ParsePackage(std::string_view json) {
  auto parsed = base::json::Parse(json);
  if (!parsed) return base::Errorf(kErrDecode, parsed.error().message());
  const auto& root = *parsed;
  auto text = [](const nlohmann::ordered_json& obj, const char* key, std::string& out) -> bool {
    auto it = obj.find(key);
    // A missing key and a null both count as success and leave the field as it was; false is kept
    // for a value of the wrong type.
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // Without this check an array or a number would pass as an empty package, since find on anything
  // but an object returns end().
  if (!root.is_object()) return base::Errorf(kErrDecode, "a snapshot is a JSON object");
  Package package;
  if (!text(root, "workspace", package.Workspace) ||
      !text(root, "snapshot_id", package.SnapshotID)) {
    return base::Errorf(kErrDecode, "workspace and snapshot_id must be strings");
  }
  auto files = root.find("files");
  if (files != root.end() && !files->is_null()) {
    if (!files->is_array()) return base::Errorf(kErrDecode, "files must be a list");
    for (const auto& f : *files) {
      File file;
      if (!f.is_object() || !text(f, "path", file.Path) || !text(f, "content", file.Content)) {
        return base::Errorf(kErrDecode, "each file must have a string path and content");
      }
      package.Files.push_back(std::move(file));
    }
  }
  return package;
}

}  // namespace palvero::snapshot
