#pragma once

// The shared files of a workspace: the rows of the files table and their rules, the
// reconciliation of the table with the files folder, rights, listings, patches, deletion,
// expiry, the quota and the sweep. The request checks, the row and time helpers and the disk
// access that walks every path component without following a link are shared with the
// uploads and the file routes.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "files/names.h"
#include "files/records.h"
#include "os/file.h"
#include "store/upload_ledger.h"
#include "wsdb/wsdb.h"

namespace palvero::store {

inline constexpr std::string_view kFilesDir = "files";
inline constexpr std::string_view kUploadsDir = "uploads";
inline constexpr std::string_view kDefaultExpirySetting = "files.default_expiry_hours";
inline constexpr base::Duration kFileSweepInterval = std::chrono::minutes(10);
inline constexpr int64_t kMaxFileSize = int64_t{1} << 30;      // 1 GiB
inline constexpr int64_t kWorkspaceQuota = int64_t{10} << 30;  // 10 GiB

// One workspace prepared for file work.
struct FileSpace {
  std::string name;
  std::string root;  // the workspace folder
  std::string dir;   // root/files
  std::shared_ptr<wsdb::DB> db;
  // root/.convoq/uploads
  std::string uploadsDir() const;
};
// One row of the files table, in column order.
struct FileRow {
  std::string Path;     // DiskRel of the name: "home/rel"
  std::string CaseKey;  // Path lower-cased
  std::string Owner;
  std::vector<std::string> Readers;
  int64_t Size = 0;
  std::string SHA256;
  int64_t DiskSize = 0;
  int64_t DiskMtime = 0;  // nanoseconds since 1970
  std::string Created;
  std::string Modified;
  std::string Expires;  // "" for never
  std::string UploadedBy;
  bool operator==(const FileRow&) const = default;
};
// A message telling an agent that a file was shared with it.
struct FileNotice {
  std::string recipient;
  std::string content;
};
// A file opened for reading, to be read without the shared-file lock.
struct OpenedFile {
  os::UniqueFd fd;
  files::Info info;
};

// ---- checks; each failure is a FileError ----

base::Result<> validateFileAgent(std::string_view agent);
base::Result<files::Path> parseFilePath(std::string_view text);
base::Result<> requireWrite(const files::Path& name, std::string_view agent);
base::Result<std::string> normalizeHash(std::string_view text);
base::Result<std::optional<std::vector<std::string>>> normalizeReaders(
    const files::Path& name, const std::optional<std::vector<std::string>>& readers);
base::Result<std::vector<std::string>> normalizeNotify(const std::vector<std::string>& list);
// Absent, or 0 or more hours whose expiry from now stays within the year 9999.
base::Result<> validateExpiresIn(const std::optional<int64_t>& hours, base::Time now);

// ---- times ----

// RFC 3339 in UTC to the second.
std::string stamp(base::Time t);
// "" for 0 hours, else the stamp of now plus the hours; a time past the year 9999 fails
// with a FileError of status 400 (never a time that wraps into the past).
base::Result<std::string> expiresAt(base::Time now, int64_t hours);
// Whether the expiry text names a time that is not later than now.
bool expired(const FileRow& row, base::Time now);

// ---- rows ----

files::Path RowPath(const FileRow& row);
files::Info info(const FileRow& row);
base::Result<> putFileRow(wsdb::DB& db, const FileRow& row);
base::Result<std::vector<FileRow>> allFileRows(wsdb::DB& db);
std::vector<std::string> withNotify(const files::Path& name, std::vector<std::string> readers,
                                    const std::vector<std::string>& notify);
std::vector<FileNotice> shareNotices(std::string_view actor, const std::vector<std::string>& notify,
                                     std::string_view message, const FileRow& row);

// ---- disk, without following links ----

// The joined path for messages and logs.
std::string diskPath(const FileSpace& space, std::string_view rel);

enum class EntryKind { kMissing, kRegular, kOther };
struct DiskEntry {
  EntryKind kind = EntryKind::kMissing;
  int64_t size = 0;
  int64_t mtime_ns = 0;
};
// What stands at the relative path below the files folder. A link anywhere on the way, or a
// component that is no folder, makes the entry kOther; a missing one kMissing.
base::Result<DiskEntry> InspectEntry(const FileSpace& space, std::string_view rel);

// The folder that holds the relative path's last component, below the files folder, reached
// from the workspace folder one component at a time without following a link; with create,
// missing folders are made (0755). A link or a non-folder on the way fails with
// kErrUnsafePath; a missing component (without create) with the not-exist error.
base::Result<os::UniqueFd> OpenParentOf(const FileSpace& space, std::string_view rel, bool create);
// The uploads folder, reached the same way (created with its parents when asked).
base::Result<os::UniqueFd> OpenUploadsDir(const FileSpace& space, bool create);
// The regular file for reading, never a link or a FIFO (kErrUnsafePath).
base::Result<os::UniqueFd> OpenSharedFile(const FileSpace& space, std::string_view rel);
// Lower-case hex SHA-256 of every byte of an open file, read from its start.
base::Result<std::string> HashFd(int fd, const std::string& shown);
// The relative path's last component.
std::string LeafOf(std::string_view rel);

class Core;
class Messages;

class SharedFiles {
 public:
  SharedFiles(Core& core, Messages& messages) : core_(core), messages_(messages) {}
  SharedFiles(const SharedFiles&) = delete;
  SharedFiles& operator=(const SharedFiles&) = delete;

  // The files the agent may read, in the scope ("" for all), whose lower-cased name starts
  // with prefix and contains query; sorted by name.
  base::Result<std::vector<files::Info>> ListFiles(std::string_view workspace,
                                                   std::string_view agent, std::string_view scope,
                                                   std::string_view prefix, std::string_view query);
  // Every file, for the admin pages.
  base::Result<std::vector<files::Info>> AllFiles(std::string_view workspace);
  // The agent "" skips the agent and read checks (the admin pages).
  base::Result<OpenedFile> OpenFile(std::string_view workspace, std::string_view agent,
                                    const files::Path& name);
  base::Result<files::Info> PatchFile(std::string_view workspace, std::string_view agent,
                                      const files::Path& name, const files::Patch& patch);
  base::Result<> DeleteFile(std::string_view workspace, std::string_view agent,
                            const files::Path& name, std::string_view expected_hash);
  // Deletion from the admin pages: no agent, write-right or hash check.
  base::Result<> RemoveFile(std::string_view workspace, const files::Path& name,
                            std::string_view actor);
  base::Result<int64_t> FileDefaultExpiry(std::string_view workspace);
  base::Result<> SetFileDefaultExpiry(std::string_view workspace, int64_t hours,
                                      std::string_view actor);
  // Removes expired files and stale uploads every interval until the stop; the first sweep
  // runs one interval after the start. Each sweep also removes the leftovers of interrupted
  // writes older than kLeftoverAge (leftovers.h).
  void RunFileSweep(std::stop_token stop, base::Duration interval);
  // Removes the leftovers of interrupted writes of upload records modified more than min_age
  // ago, under the shared-file lock. Nothing happens for a workspace without uploads.
  void RemoveUploadLeftovers(std::string_view workspace, base::Duration min_age);

 private:
  friend class Uploads;  // uploads work under the same lock, rows and quota
  friend struct StoreTestAccess;

  // One workspace's shared-file lock, which its file and upload operations take in turn, and
  // its open uploads once it has had an upload operation since the last sweep.
  struct WorkspaceFiles {
    std::mutex mu;
    std::optional<UploadLedger> ledger;  // guarded by mu
  };
  // The limits of every workspace, and each workspace's own lock: the file operations of
  // different workspaces never wait for each other.
  struct FileState {
    int64_t max_file_size = kMaxFileSize;
    int64_t quota = kWorkspaceQuota;
    std::mutex mu;  // guards the map only, held for a look-up
    std::map<std::string, std::unique_ptr<WorkspaceFiles>, std::less<>> workspaces;
  };

  // The workspace's entry, made on first use and kept: only for a workspace that GetFileSpace
  // found, so names from requests never add entries of their own.
  WorkspaceFiles& workspaceFiles(const FileSpace& space);
  // Locked ones run under the workspace's shared-file lock.
  std::mutex& file_lock(const FileSpace& space) { return workspaceFiles(space).mu; }
  base::Result<FileSpace> GetFileSpace(std::string_view workspace);
  // The row of the name (found by its case key, refreshed from the disk), or none.
  base::Result<std::optional<FileRow>> lookupLocked(const FileSpace& space,
                                                    const files::Path& name);
  base::Result<std::optional<FileRow>> refreshRowLocked(const FileSpace& space, FileRow row);
  base::Result<> expireLocked(const FileSpace& space, const FileRow& row);
  base::Result<> removeFileLocked(const FileSpace& space, const FileRow& row);
  base::Result<> reconcileLocked(const FileSpace& space);
  base::Result<std::vector<FileRow>> currentFilesLocked(const FileSpace& space);
  base::Result<std::vector<FileRow>> lockedFiles(std::string_view workspace);
  base::Result<> removeFile(std::string_view workspace, std::string_view actor,
                            const files::Path& name, std::string_view expected_hash);
  // Passes when the files, the open uploads other than except_upload and size - freed fit in
  // the quota.
  base::Result<> checkQuotaLocked(const FileSpace& space, int64_t size, int64_t freed,
                                  std::string_view except_upload = {});
  // The workspace's open uploads, read from their records the first time (and after each
  // sweep); uploads whose holding lapsed are removed first, their files with them.
  base::Result<UploadLedger*> ledgerLocked(const FileSpace& space);
  // The setting "files.default_expiry_hours"; 48 when absent or unusable.
  base::Result<int64_t> defaultExpiryHours(wsdb::DB& db);
  // Posts each notice as an "info" message from the actor; failures are logged and skipped.
  void sendNotices(std::string_view workspace, std::string_view actor,
                   const std::vector<FileNotice>& notices);
  void sweepFiles();
  base::Result<> sweepWorkspaceFiles(std::string_view workspace);

  Core& core_;
  Messages& messages_;
  FileState file_meta_;
};

}  // namespace palvero::store
