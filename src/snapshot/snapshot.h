#pragma once

// The snapshot: the whole text content of one workspace folder as one record, with
// content-addressed identifiers that the server and the client compute byte for byte alike.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "os/file.h"

namespace palvero::snapshot {

struct File {
  std::string Path;  // relative, "/"-separated, canonical
  std::string Content;
  friend bool operator==(const File&, const File&) = default;
};

struct Package {
  std::string Workspace;
  std::string SnapshotID;
  std::vector<File> Files;  // sorted by Path
  friend bool operator==(const Package&, const Package&) = default;
};

// Told of an entry that a read left out, with the reason, when the caller would rather serve
// the rest than fail for one bad entry.
using SkipFunc = std::function<void(const std::string& path, const base::Error& why)>;

// Told of each folder a read walks, by its path relative to the root ("" for the root), before
// the folder is listed.
using FolderFunc = std::function<void(const std::string& rel)>;

// Every file of a workspace (or mirror) folder that may enter a snapshot, sorted by path. The
// temporary files of interrupted atomic writes are never part of it. Symbolic links, unsafe
// names, unreadable files or folders and non-UTF-8 content fail the whole read; with `skip`,
// each such entry is left out and handed to skip instead.
base::Result<std::vector<File>> ReadFiles(const std::string& root, const SkipFunc& skip = {});
// The package of a folder plus the files the caller rendered (roster, tasks, settings).
base::Result<Package> BuildWith(const std::string& root, std::string_view workspace,
                                const std::vector<File>& extra, const SkipFunc& skip = {});
// "sha256-" and the hex digest over every file's length-prefixed path and content, in path
// order.
std::string ComputeID(const std::vector<File>& files);
// The identifier of what one agent sees: shared files and that agent's own.
std::string ComputeViewID(const std::vector<File>& files, std::string_view agent);
// The identifier of the files that belong to nobody in particular.
std::string ComputeSharedID(const std::vector<File>& files);
// ---- the pieces of a read, for a reader that keeps the files and reads again only what changed
// ----

// What a read makes of one entry of a folder.
enum class EntryUse { kLeftOut, kFolder, kFile };
// The entry `name` of the folder `parent_rel` ("" for the root), of the given type; an error
// when the entry is refused (a link, an unsafe name), as a read hands it to skip.
base::Result<EntryUse> ClassifyEntry(std::string_view parent_rel, std::string_view name,
                                     os::FileType type);
// The content of one file a read takes (nullopt when it is no longer a regular file), or the
// error a read gives for it.
base::Result<std::optional<std::string>> ReadFileContent(int root_fd, const std::string& root,
                                                         const std::string& rel);
// The files below the folder `rel` of the open root ("" for the whole tree) in walk order, as
// ReadFiles reads them; a folder other than the root that cannot be opened is handed to skip.
base::Result<std::vector<File>> ReadFolderTree(int root_fd, const std::string& root,
                                               const std::string& rel, const SkipFunc& skip,
                                               const FolderFunc& on_folder);
// Whether a file of this path on disk gives way to the rendered one.
bool IsReservedPath(std::string_view path);
// The warning of BuildWith for a reserved file found on disk.
void LogReservedFile(std::string_view workspace, std::string_view path);
// "sha256-" and the digest's hex; the hasher starts over.
std::string IDOf(base::Sha256Hasher& digest);

// Checks every path, duplicates, UTF-8 content and the identifier.
base::Result<> Validate(const Package& package);
// "catchup/<agent>.md"
std::string CatchUpPath(std::string_view agent);

// The owner of a personal path (inbox/<owner>/..., catchup/<owner>[.md]).
std::pair<std::string, bool> personal(std::string_view path);
base::Result<> validatePath(std::string_view name);
// Feeds one field: its length as a big-endian 64-bit number, then its bytes.
void writeHashField(base::Sha256Hasher& digest, std::string_view bytes);

// The package as its JSON record, and back. Decoding checks only the shape; Validate checks
// the content.
nlohmann::ordered_json PackageJSON(const Package& package);
base::Result<Package> ParsePackage(std::string_view json);

}  // namespace palvero::snapshot
