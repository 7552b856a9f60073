#pragma once

// Internals of the shared files that the uploads and the file routes share with the file
// store: the request checks, the row and time helpers, and the disk access that walks every
// path component without following a link.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "files/names.h"
#include "files/records.h"
#include "os/file.h"
#include "store/store.h"
#include "wsdb/wsdb.h"

namespace palvero::store {

inline constexpr std::string_view kFilesDir = "files";
inline constexpr std::string_view kUploadsDir = "uploads";
inline constexpr std::string_view kDefaultExpirySetting = "files.default_expiry_hours";
inline constexpr base::Duration fileSweepInterval = std::chrono::minutes(10);
inline constexpr base::Duration staleUploadAge = std::chrono::hours(24);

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
bool expired(const Store::fileRow& row, base::Time now);

// ---- rows ----

files::Path rowPath(const Store::fileRow& row);
files::Info info(const Store::fileRow& row);
base::Result<> putFileRow(wsdb::DB& db, const Store::fileRow& row);
base::Result<std::vector<Store::fileRow>> allFileRows(wsdb::DB& db);
std::vector<std::string> withNotify(const files::Path& name, std::vector<std::string> readers,
                                    const std::vector<std::string>& notify);
std::vector<Store::fileNotice> shareNotices(std::string_view actor,
                                            const std::vector<std::string>& notify,
                                            std::string_view message, const Store::fileRow& row);

// ---- disk, without following links ----

// The joined path for messages and logs.
std::string diskPath(const Store::fileSpace& space, std::string_view rel);

enum class entryKind { kMissing, kRegular, kOther };
struct diskEntry {
  entryKind kind = entryKind::kMissing;
  int64_t size = 0;
  int64_t mtimeNs = 0;
};
// What stands at the relative path below the files folder. A link anywhere on the way, or a
// component that is no folder, makes the entry kOther; a missing one kMissing.
base::Result<diskEntry> inspectEntry(const Store::fileSpace& space, std::string_view rel);

// An open folder below an open folder, reached one component at a time without following a
// link; with create, missing folders are made (0755). A link or a non-folder on the way
// fails with ErrUnsafePath; a missing component (without create) with the not-exist error.
base::Result<os::UniqueFd> openDirChain(int at, const std::string& at_path,
                                        std::span<const std::string> names, bool create);
// The workspace folder, opened without following a link.
base::Result<os::UniqueFd> openRoot(const Store::fileSpace& space);
// The folder that holds the relative path's last component, below the files folder.
base::Result<os::UniqueFd> openParentOf(const Store::fileSpace& space, std::string_view rel,
                                        bool create);
// The uploads folder (created with its parents when asked).
base::Result<os::UniqueFd> openUploadsDir(const Store::fileSpace& space, bool create);
// A regular file for reading, never a link or a FIFO.
base::Result<os::UniqueFd> openRegularAt(int dir, const std::string& name,
                                         const std::string& shown);
base::Result<os::UniqueFd> openSharedFile(const Store::fileSpace& space, std::string_view rel);
// Lower-case hex SHA-256 of every byte of an open file, read from its start.
base::Result<std::string> hashFd(int fd, const std::string& shown);
// The relative path's last component.
std::string leafOf(std::string_view rel);

// ---- uploads ----

inline constexpr std::string_view kPartExt = ".part";
inline constexpr std::string_view kRecordExt = ".json";

// The staged upload's record, kept beside its bytes as compact JSON.
struct uploadRecord {
  std::string id;
  std::string agent;
  std::string path;  // the target's text form
  int64_t size = 0;
  std::string sha256;
  std::string expectedHash;
  std::optional<std::vector<std::string>> readers;
  std::optional<int64_t> expiresIn;
  std::vector<std::string> notify;
  std::string message;
  int64_t offset = 0;
  std::string updated;  // RFC 3339 in UTC with nanoseconds

  files::UploadState state() const { return {id, path, size, offset}; }
};
std::string encodeUploadRecord(const uploadRecord& record);
base::Result<uploadRecord> decodeUploadRecord(std::string_view bytes);
// The declared sizes of the workspace's open uploads, but for the one named.
base::Result<int64_t> pendingUploadBytesLocked(const Store::fileSpace& space,
                                               std::string_view exceptUpload);

}  // namespace palvero::store
