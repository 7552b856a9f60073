#include "snapshot/snapshot.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "base/json.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"
#include "logging/logging.h"
#include "os/file.h"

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
constexpr std::string_view kErrInspect = "inspect %q: %w";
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
    if (element.empty() || element == "." || element == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

base::Result<std::vector<std::string>> ListFolder(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return base::Error::FromErrno("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  closedir(d);
  if (err != 0) return base::Error::FromErrno("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

// Walks one folder below the root; `rel` is its path relative to the root ("" for the root).
base::Result<> Walk(const std::string& root, const std::string& rel, std::vector<File>& files) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  std::vector<std::string> names = TRY(ListFolder(dir));
  for (const std::string& name : names) {
    std::string child_rel = rel.empty() ? name : rel + "/" + name;
    std::string full = root + "/" + child_rel;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) {
      return base::Errorf(kErrInspect, child_rel, base::Error::FromErrno("lstat", full, errno));
    }
    if (S_ISDIR(st.st_mode) && rel.empty() && IsSkippedFolder(child_rel)) continue;
    if (S_ISLNK(st.st_mode)) return base::Errorf(kErrSymlink, child_rel);
    if (S_ISDIR(st.st_mode)) {
      TRY(Walk(root, child_rel, files));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (auto v = validatePath(child_rel); !v) {
      return base::Errorf(kErrUnsafePath, child_rel, v.error());
    }
    auto content = os::ReadFile(full);
    if (!content) return base::Errorf(kErrReadFile, child_rel, content.error());
    if (!base::ValidUTF8(*content)) return base::Errorf(kErrContentUTF8, child_rel);
    files.push_back({std::move(child_rel), std::move(*content)});
  }
  return base::Ok();
}

void SortByPath(std::vector<File>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const File& a, const File& b) { return a.Path < b.Path; });
}

}  // namespace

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
  if (name == ".") return fail(kErrNotFile);
  if (name.find_first_of("\\:") != std::string_view::npos) return fail(kErrUnsafeChar);
  if (!ValidSlashPath(name)) return fail(kErrNotClean);
  if (base::CleanPath(name) != name) return fail(kErrNotCanonical);
  if (name == "archive" || name.starts_with("archive/")) return fail(kErrArchive);
  return base::Ok();
}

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

std::string CatchUpPath(std::string_view agent) {
  return std::string(kCatchUpPrefix) + std::string(agent) + ".md";
}

base::Result<std::vector<File>> ReadFiles(const std::string& root) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) {
    return base::Errorf(kErrInspectRoot, base::Error::FromErrno("lstat", root, errno));
  }
  if (S_ISLNK(st.st_mode)) return base::Error(std::string(kErrRootSymlink));
  if (!S_ISDIR(st.st_mode)) return base::Error(std::string(kErrRootNotDir));
  std::vector<File> files;
  if (auto walked = Walk(root, "", files); !walked) return base::Errorf(kErrRead, walked.error());
  SortByPath(files);
  return files;
}

base::Result<Package> BuildWith(const std::string& root, std::string_view workspace,
                                const std::vector<File>& extra) {
  auto start = std::chrono::steady_clock::now();
  logging::L_trace(kTraceStart, workspace, root);
  std::vector<File> read = TRY(ReadFiles(root));
  Package package;
  package.Workspace = std::string(workspace);
  package.Files.reserve(read.size() + extra.size());
  for (File& f : read) {
    if (IsReservedFile(f.Path)) {
      logging::L_warn(kWarnReserved, workspace, f.Path);
      continue;
    }
    package.Files.push_back(std::move(f));
  }
  package.Files.insert(package.Files.end(), extra.begin(), extra.end());
  SortByPath(package.Files);
  package.SnapshotID = ComputeID(package.Files);
  auto took = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  logging::L_trace(kTraceComplete, workspace, package.Files.size(), package.SnapshotID,
                   base::FormatDuration(took));
  return package;
}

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

std::string ComputeViewID(const std::vector<File>& files, std::string_view agent) {
  std::vector<File> kept;
  for (const File& f : files) {
    auto [owner, is_personal] = personal(f.Path);
    if (!is_personal || owner == agent) kept.push_back(f);
  }
  return ComputeID(kept);
}

std::string ComputeSharedID(const std::vector<File>& files) {
  std::vector<File> kept;
  for (const File& f : files) {
    if (!personal(f.Path).second) kept.push_back(f);
  }
  return ComputeID(kept);
}

base::Result<> Validate(const Package& package) {
  std::set<std::string_view> seen;
  for (const File& f : package.Files) {
    if (auto v = validatePath(f.Path); !v) return base::Errorf(kErrInvalidPath, f.Path, v.error());
    if (!seen.insert(f.Path).second) return base::Errorf(kErrDuplicate, f.Path);
    if (!base::ValidUTF8(f.Content)) return base::Errorf(kErrContentUTF8, f.Path);
  }
  std::string calculated = ComputeID(package.Files);
  if (package.SnapshotID != calculated) {
    return base::Errorf(kErrMismatch, package.SnapshotID, calculated);
  }
  return base::Ok();
}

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

base::Result<Package> ParsePackage(std::string_view json) {
  auto parsed = base::json::Parse(json);
  if (!parsed) return base::Errorf(kErrDecode, parsed.error().message());
  const auto& root = *parsed;
  auto text = [](const nlohmann::ordered_json& obj, const char* key, std::string& out) -> bool {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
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
