// The shared-file store: the rows of the files table and their rules, the reconciliation of
// the table with the files folder, rights, listings, patches, deletion, expiry, the quota and
// the sweep. Every disk access goes one path component at a time without following a link,
// so a link placed inside the files folder never lets a request act outside it.

#include "store/shared_files.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>

#include "base/cancel.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "logging/logging.h"
#include "os/dir.h"
#include "os/file.h"
#include "os/open_beneath.h"
#include "store/core.h"
#include "store/disk.h"
#include "store/errors.h"
#include "store/leftovers.h"
#include "store/messages.h"
#include "store/record_rules.h"
#include "store/tasks.h"
#include "store/uploads.h"
#include "workspace/names.h"

namespace palvero::store {
namespace {

// Formats for the errors returned to callers. The arguments at each use must fit the placeholders
// in number and order; kErrWriteRight, for one, takes the home name twice.
constexpr std::string_view kErrInvalidFileAgent = "invalid agent %q: %v";
constexpr std::string_view kErrWriteRight = "only %s may change files in ~%s/";
constexpr std::string_view kErrHashLength = "sha256 must be %d hex digits";
constexpr std::string_view kErrHashHex = "sha256 must be hex";
constexpr std::string_view kErrNotify = "notify: %q is not an agent name";
constexpr std::string_view kErrExpiresIn = "expires_in must be 0 (never) or more hours";
constexpr std::string_view kErrExpiresTooFar = "expires_in of %d hours runs past the year 9999";
constexpr std::string_view kErrExpiryTooFar = "an expiry of %d hours runs past the year 9999";
constexpr std::string_view kErrExpectedHash = "expected_hash is required";
constexpr std::string_view kErrNotExist = "%s does not exist";
constexpr std::string_view kErrMayNotRead = "%s may not read %s";
constexpr std::string_view kErrChanged = "%s changed: its sha256 is %s, not %s";
constexpr std::string_view kErrQuota = "workspace file quota of %s exceeded (%s in use)";
constexpr std::string_view kErrDefaultExpiry = "default expiry must be 0 (never) or more hours";
constexpr std::string_view kErrDefaultTooFar = "default expiry of %d hours runs past the year 9999";
constexpr std::string_view kErrReaders = "file %s: readers: %w";

constexpr std::string_view kLogRowDropped =
    "store files_row_dropped workspace=%s path=%s reason=missing on disk";
constexpr std::string_view kLogRehashed = "store files_rehashed workspace=%s path=%s size=%d";
constexpr std::string_view kLogExpired = "store files_expired workspace=%s path=%s";
constexpr std::string_view kLogSkippedInvalid =
    "store files_skipped workspace=%s path=%s reason=not a valid file path";
constexpr std::string_view kLogSkippedCase =
    "store files_skipped workspace=%s path=%s reason=differs only in case from %s";
constexpr std::string_view kLogAdopted = "store files_adopted workspace=%s path=%s size=%d";
constexpr std::string_view kLogBadSetting = "files bad setting key=%s value=%q";
constexpr std::string_view kLogUploadLapsed =
    "store upload_removed workspace=%s upload_id=%s reason=stale";
constexpr std::string_view kLogDefaultExpiry =
    "store files_default_expiry workspace=%s actor=%s hours=%d";
constexpr std::string_view kLogPatched = "store file_patched workspace=%s agent=%s path=%s";
constexpr std::string_view kLogDeleted = "store file_deleted workspace=%s actor=%s path=%s";
constexpr std::string_view kLogNotifyFailed =
    "store file notify failed workspace=%s recipient=%s error=%v";
constexpr std::string_view kLogSweepFailed = "file sweep failed error=%v";
constexpr std::string_view kLogSweepWorkspaceFailed = "file sweep failed workspace=%s error=%v";

// Texts of the events that other parts of the program are told of through core_.emit, and of the
// message sent to agents a file is shared with.
constexpr std::string_view kEventExpired = "%s expired";
constexpr std::string_view kEventPatched = "%s changed %s: readers %s, expires %s";
constexpr std::string_view kEventDeleted = "%s deleted %s";
constexpr std::string_view kEventDefaultExpiry = "%s set the default file expiry to %s";
constexpr std::string_view kNotice = "%s shared %s (%s) with you";

constexpr std::string_view kFileKind = "file";
constexpr std::string_view kNoticeKind = "info";
constexpr std::string_view kNoticePriority = "normal";
constexpr std::string_view kOwnerOnly = "owner only";
constexpr std::string_view kNever = "never";

// scanFileRow reads these columns by position, so their order here and the indexes there must
// change together.
constexpr std::string_view kSelectColumns =
    "SELECT path, case_key, owner, readers, size, sha256, disk_size, disk_mtime_ns, created, "
    "modified, expires, uploaded_by FROM files";
// putFileRow binds its values in this column order. The conflict clause covers the path alone; a
// clash of case keys between two paths is not settled here but avoided by the taken map in
// reconcileLocked.
constexpr std::string_view kUpsertRow =
    "INSERT INTO files(path, case_key, owner, readers, size, sha256, disk_size, disk_mtime_ns, "
    "created, modified, expires, uploaded_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(path) DO UPDATE SET case_key = excluded.case_key, owner = excluded.owner, "
    "readers = excluded.readers, size = excluded.size, sha256 = excluded.sha256, "
    "disk_size = excluded.disk_size, disk_mtime_ns = excluded.disk_mtime_ns, "
    "created = excluded.created, modified = excluded.modified, expires = excluded.expires, "
    "uploaded_by = excluded.uploaded_by";
constexpr std::string_view kDeleteRow = "DELETE FROM files WHERE path = ?";
// SUM over no rows is NULL, which COALESCE turns into 0 for a workspace without files.
constexpr std::string_view kSumSizes = "SELECT COALESCE(SUM(size), 0) FROM files";

// A SHA-256 digest has 32 bytes, written as two hex digits each.
constexpr size_t kHashLength = 64;
// The last second that RFC 3339 can write: 9999-12-31T23:59:59Z.
constexpr int64_t kLastUnixSecond = 253402300799;

// Links, folders and other special entries become kOther with no size or time, so callers need to
// test the kind before they use the numbers.
DiskEntry EntryOf(const os::FileInfo& info) {
  if (info.type != os::FileType::kRegular) return {EntryKind::kOther, 0, 0};
  return {EntryKind::kRegular, info.size, info.mtime_ns};
}

// The most hours whose expiry from now still has a year of four digits.
int64_t MaxExpiryHours(base::Time now) {
  // The division rounds down, so 7199 seconds left allow one hour and not two. The bound also
  // keeps hours * 3600 in expiresAt far from overflowing. Past the last second the answer is 0,
  // which still admits "never".
  const int64_t left = kLastUnixSecond - now.Unix();
  return left < 0 ? 0 : left / 3600;
}

// An empty list is written as [] and not as empty text, because scanFileRow needs a JSON array to
// accept the row.
std::string EncodeReaders(const std::vector<std::string>& readers) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::string& r : readers) list.push_back(r);
  return base::json::Write(list);
}

// A readers cell that is not a JSON array of strings is an error, not an empty or shortened list,
// so damage does not quietly change who may read a file. The path is read first so that the error
// can name it.
base::Result<FileRow> scanFileRow(const wsdb::Row& r) {
  FileRow row;
  row.Path = r.Text(0);
  row.CaseKey = r.Text(1);
  row.Owner = r.Text(2);
  const std::string readers = r.Text(3);
  row.Size = r.Int(4);
  row.SHA256 = r.Text(5);
  row.DiskSize = r.Int(6);
  row.DiskMtime = r.Int(7);
  row.Created = r.Text(8);
  row.Modified = r.Text(9);
  row.Expires = r.Text(10);
  row.UploadedBy = r.Text(11);
  auto parsed = base::json::Parse(readers);
  if (!parsed) return base::Errorf(kErrReaders, row.Path, parsed.error());
  if (!parsed->is_array()) {
    return base::Errorf(kErrReaders, row.Path, base::Error("not a list of names"));
  }
  for (const auto& reader : *parsed) {
    if (!reader.is_string()) {
      return base::Errorf(kErrReaders, row.Path, base::Error("not a list of names"));
    }
    row.Readers.push_back(reader.get<std::string>());
  }
  return row;
}

// Finds the row whatever letter case its path was stored with, so the path in the result can
// differ from the name asked for. Finding none is an empty result, not an error.
base::Result<std::optional<FileRow>> RowByCaseKey(wsdb::DB& db, std::string_view key) {
  std::optional<FileRow> found;
  TRY(db.Query(std::string(kSelectColumns) + " WHERE case_key = ?", {key},
               [&](const wsdb::Row& r) -> base::Result<> {
                 found = TRY(scanFileRow(r));
                 return base::Ok();
               }));
  return found;
}

base::Result<> DeleteRow(wsdb::DB& db, std::string_view path) {
  return db.Exec(kDeleteRow, {path});
}

// A regular file found by the walk of the files folder.
struct DiskFile {
  std::string rel;  // below the files folder, "/"-separated
  files::Path path;
  DiskEntry info;
};

// Walks the folder in lexical order, descending into folders and never through a link.
base::Result<> WalkFiles(std::string_view workspace, int dir, const std::string& shown,
                         const std::string& rel, std::vector<DiskFile>& out) {
  // Each level is opened relative to the folder already open, one name at a time, so exchanging a
  // parent folder during the walk does not lead it elsewhere.
  for (const os::DirEntry& e : TRY(os::ListDirAt(dir, shown))) {
    const std::string& name = e.name;
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    const std::string child_shown = base::JoinPath(shown, name);
    if (e.type == os::FileType::kDir) {
      // No valid name is this long, so nothing deeper could be kept.
      if (child_rel.size() >= files::maxPathBytes) continue;
      auto child = os::OpenBeneath(dir, name, os::OpenAs::kDir, child_shown);
      if (!child) {
        const base::Error& err = child.error();
        // ELOOP means the folder became a link and ENOTDIR that it became something else. Other
        // errors end the walk: reconcileLocked drops the row of each file missing from the list,
        // so a list cut short by a read error would cost rows of files that still exist.
        if (base::IsNotExist(err) || base::IsErrno(err, ELOOP) || base::IsErrno(err, ENOTDIR)) {
          continue;  // swapped while walking
        }
        return err;
      }
      TRY(WalkFiles(workspace, child->get(), child_shown, child_rel, out));
      continue;
    }
    if (e.type != os::FileType::kRegular) continue;
    // The type in the listing may be out of date by now, so the entry is looked at again, which
    // also yields the size and time that are compared with the row.
    auto info = os::LstatAt(dir, name, child_shown);
    if (!info) {
      if (base::IsNotExist(info.error())) continue;  // removed while walking
      return info.error();
    }
    if (info->type != os::FileType::kRegular) continue;
    // For ann/docs/a.txt the text ~ann/docs/a.txt is parsed. The result must lead back to the same
    // disk path; if parsing changed the name, the row would point to a path that is not the one
    // found.
    auto parsed = files::ParsePath("~" + child_rel, false);
    if (!parsed || parsed->DiskRel() != child_rel) {
      logging::L_debug(kLogSkippedInvalid, workspace, child_rel);
      continue;
    }
    out.push_back({child_rel, std::move(*parsed), EntryOf(*info)});
  }
  return base::Ok();
}

// Hashes the file at rel and reads its size and time from the same open file.
struct Hashed {
  std::string digest;
  DiskEntry info;
};
base::Result<Hashed> HashSharedFile(const FileSpace& space, std::string_view rel) {
  os::UniqueFd fd = TRY(OpenSharedFile(space, rel));
  const std::string shown = diskPath(space, rel);
  // Taken before the content is hashed. If someone writes to the file meanwhile, the row keeps the
  // earlier size and time, and the next comparison with the disk sees the difference and hashes
  // again.
  const os::FileInfo info = TRY(os::Fstat(fd.get(), shown));
  std::string digest = TRY(HashFd(fd.get(), shown));
  return Hashed{std::move(digest), EntryOf(info)};
}

// Brings a row up to date after the file was changed on disk. Size, digest and times are replaced,
// while owner, readers, expiry, creation time and uploader stay. Modified is the file's own time,
// not the time the change was noticed.
base::Result<FileRow> rehashRow(const FileSpace& space, FileRow row) {
  Hashed h = TRY(HashSharedFile(space, row.Path));
  row.Size = h.info.size;
  row.DiskSize = h.info.size;
  row.SHA256 = std::move(h.digest);
  row.DiskMtime = h.info.mtime_ns;
  row.Modified = stamp(base::Time::FromUnixNanos(h.info.mtime_ns));
  TRY(putFileRow(*space.db, row));
  logging::L_info(kLogRehashed, space.name, row.Path, row.Size);
  return row;
}

// Sorts by whose folder the file is in and checks no rights; ListFiles asks CanRead before it. The
// scope "shared" means homes of other agents without the team folder, and a scope that matches
// none of the three admits every file.
bool ScopeAdmits(std::string_view scope, const files::Path& name, std::string_view agent) {
  if (scope == files::kScopeMine) return name.Home == agent;
  if (scope == files::kScopeTeam) return name.IsTeam();
  if (scope == files::kScopeShared) return name.Home != agent && !name.IsTeam();
  return true;
}

std::vector<files::Info> InfosOf(const std::vector<FileRow>& rows) {
  std::vector<files::Info> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(info(row));
  return out;
}

void SortByPath(std::vector<files::Info>& list) {
  std::sort(list.begin(), list.end(),
            [](const files::Info& a, const files::Info& b) { return a.Path < b.Path; });
}

// Refuses signs, spaces and empty text, so a stored "-5" or "+5" counts as a bad setting even if a
// number parser would take it.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---- checks ----

base::Result<> validateFileAgent(std::string_view agent) {
  if (auto r = workspace::ValidateAgentSlug(agent); !r) {
    return fileErrorf(400, kErrInvalidFileAgent, agent, r.error());
  }
  return base::Ok();
}

// The parser's message goes in as an argument to "%s", since it may quote the caller's text and a
// percent sign in that must not be read as a format.
base::Result<files::Path> parseFilePath(std::string_view text) {
  auto parsed = files::ParsePath(text, false);
  if (!parsed) return fileErrorf(400, "%s", parsed.error().message());
  return std::move(*parsed);
}

// Any agent may change files in the team folder; elsewhere it takes the agent the home folder is
// named after. The readers of a file play no part, as they give a right to read and not to write.
base::Result<> requireWrite(const files::Path& name, std::string_view agent) {
  if (name.IsTeam() || name.Home == agent) return base::Ok();
  return fileErrorf(403, kErrWriteRight, name.Home, name.Home);
}

// Trimming and lower case let the callers compare hashes as plain text afterwards. The length is
// checked first, so a short text with wrong characters gets the length error.
base::Result<std::string> normalizeHash(std::string_view text) {
  std::string hash = base::ToLowerASCII(base::TrimSpace(text));
  if (hash.size() != kHashLength) return fileErrorf(400, kErrHashLength, kHashLength);
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fileErrorf(400, kErrHashHex);
  }
  return hash;
}

// No list and an empty list differ: without one, PatchFile leaves the readers as they are, while
// an empty one replaces them.
base::Result<std::optional<std::vector<std::string>>> normalizeReaders(
    const files::Path& name, const std::optional<std::vector<std::string>>& readers) {
  if (!readers) return std::optional<std::vector<std::string>>();
  auto cleaned = files::NormalizeReaders(name.Home, *readers);
  if (!cleaned) return fileErrorf(400, "%s", cleaned.error().message());
  return std::optional<std::vector<std::string>>(std::move(*cleaned));
}

// One bad name refuses the whole list. The set removes repeats, so that nobody gets two messages,
// and sorts the names: " bob", "ann", "bob" becomes ann, bob.
base::Result<std::vector<std::string>> normalizeNotify(const std::vector<std::string>& list) {
  std::set<std::string> names;
  for (const std::string& entry : list) {
    std::string name(base::TrimSpace(entry));
    if (!workspace::ValidateAgentSlug(name)) return fileErrorf(400, kErrNotify, name);
    names.insert(std::move(name));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// Hours that were not given pass, as they mean that the expiry stays unchanged; 0 passes as
// "never". PatchFile calls this before taking the lock, so that a bad value is refused early.
base::Result<> validateExpiresIn(const std::optional<int64_t>& hours, base::Time now) {
  if (!hours) return base::Ok();
  if (*hours < 0) return fileErrorf(400, kErrExpiresIn);
  if (*hours > MaxExpiryHours(now)) return fileErrorf(400, kErrExpiresTooFar, *hours);
  return base::Ok();
}

// ---- times ----

std::string stamp(base::Time t) {
  return base::FormatRFC3339(t.UTC());
}

// Zero hours give the empty text that expired reads as "never". The range is checked again
// although validateExpiresIn did so, because the clock has moved on since and because the default
// expiry comes here too. The fraction of the second is carried over, so 24 hours is exactly 86400
// seconds from now.
base::Result<std::string> expiresAt(base::Time now, int64_t hours) {
  if (hours == 0) return std::string();
  if (hours < 0 || hours > MaxExpiryHours(now)) return fileErrorf(400, kErrExpiryTooFar, hours);
  return stamp(base::Time::FromUnix(now.Unix() + hours * 3600, now.Nanosecond()));
}

// A file counts as expired from the very instant of its expiry. A time that cannot be parsed
// counts as not expired, because a yes here leads to the file being deleted.
bool expired(const FileRow& row, base::Time now) {
  if (row.Expires.empty()) return false;
  auto at = base::ParseRFC3339(row.Expires);
  if (!at) return false;
  return *at <= now;
}

// ---- rows ----

files::Path RowPath(const FileRow& row) {
  // Splits at the first slash: ann/docs/a.txt gives the home ann and the rest docs/a.txt.
  const size_t slash = row.Path.find('/');
  if (slash == std::string::npos) return {row.Path, ""};
  return {row.Path.substr(0, slash), row.Path.substr(slash + 1)};
}

// The form of a row that callers get. The case key and the recorded disk size and time stay
// behind, since they serve only to find rows and to notice changes.
files::Info info(const FileRow& row) {
  files::Info out;
  out.Path = RowPath(row).String();
  out.Owner = row.Owner;
  out.Size = row.Size;
  out.SHA256 = row.SHA256;
  out.Readers = row.Readers;
  out.Created = row.Created;
  out.Modified = row.Modified;
  out.Expires = row.Expires;
  out.UploadedBy = row.UploadedBy;
  return out;
}

// Adds the row or overwrites all columns of the row with the same path, so callers must pass a
// complete row and not just the changed fields.
base::Result<> putFileRow(wsdb::DB& db, const FileRow& row) {
  const std::string readers = EncodeReaders(row.Readers);
  return db.Exec(kUpsertRow,
                 {row.Path, row.CaseKey, row.Owner, readers, row.Size, row.SHA256, row.DiskSize,
                  row.DiskMtime, row.Created, row.Modified, row.Expires, row.UploadedBy});
}

// Fails as a whole when one row cannot be read, so a caller does not mistake a partial list for
// the full table.
base::Result<std::vector<FileRow>> allFileRows(wsdb::DB& db) {
  std::vector<FileRow> rows;
  TRY(db.Query(std::string(kSelectColumns) + " ORDER BY path", {},
               [&](const wsdb::Row& r) -> base::Result<> {
                 rows.push_back(TRY(scanFileRow(r)));
                 return base::Ok();
               }));
  return rows;
}

// An agent that is told of a file must also be able to read it, so the notified names are added to
// the readers. If the joined list does not pass the reader rules, the readers are returned as they
// came, which is why they are copied first.
std::vector<std::string> withNotify(const files::Path& name, std::vector<std::string> readers,
                                    const std::vector<std::string>& notify) {
  if (notify.empty()) return readers;
  std::vector<std::string> all = readers;
  all.insert(all.end(), notify.begin(), notify.end());
  auto cleaned = files::NormalizeReaders(name.Home, all);
  if (!cleaned) return readers;
  return std::move(*cleaned);
}

// Only builds the texts; sendNotices posts them later. The actor gets no notice about an act of
// its own. A message that is blank after trimming adds nothing, not even the colon.
std::vector<FileNotice> shareNotices(std::string_view actor, const std::vector<std::string>& notify,
                                     std::string_view message, const FileRow& row) {
  std::vector<FileNotice> out;
  const std::string note(base::TrimSpace(message));
  for (const std::string& name : notify) {
    if (name == actor) continue;
    std::string content =
        base::Sprintf(kNotice, actor, RowPath(row).String(), files::FormatSize(row.Size));
    if (!note.empty()) content += ": " + note;
    out.push_back({name, std::move(content)});
  }
  return out;
}

// ---- disk ----

std::string FileSpace::uploadsDir() const {
  // Lies in the folder of the database and not in the files folder, so WalkFiles does not come
  // across uploads that are still open.
  return base::JoinPath(root, wsdb::kDirName, kUploadsDir);
}

// The path as one text. The functions here hand it along with an open folder and a leaf name, and
// it is those two that say which entry is meant.
std::string diskPath(const FileSpace& space, std::string_view rel) {
  return base::JoinPath(space.dir, rel);
}

// For ann/docs/a.txt this is a.txt; a path without a slash is its own leaf.
std::string LeafOf(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// For ann/docs/a.txt the walk goes through the files folder, ann and docs, and the leaf is
// dropped. The names are views into parts, which therefore has to live until the walk is done.
base::Result<os::UniqueFd> OpenParentOf(const FileSpace& space, std::string_view rel, bool create) {
  std::vector<std::string> parts = base::Split(rel, "/");
  parts.pop_back();
  std::vector<std::string_view> names = {kFilesDir};
  names.insert(names.end(), parts.begin(), parts.end());
  return TRY(WalkSafeDirs(space.root, names, create)).fd;
}

base::Result<os::UniqueFd> OpenUploadsDir(const FileSpace& space, bool create) {
  const std::string_view names[] = {wsdb::kDirName, kUploadsDir};
  return TRY(WalkSafeDirs(space.root, names, create)).fd;
}

// Parts three outcomes that callers treat differently: a missing file or parent gives the default
// entry, a link or other object in the way gives kOther, and any other failure is returned as an
// error. The last must not be turned into "missing", because refreshRowLocked deletes the row when
// no regular file is there.
base::Result<DiskEntry> InspectEntry(const FileSpace& space, std::string_view rel) {
  auto parent = OpenParentOf(space, rel, false);
  if (!parent) {
    if (base::IsNotExist(parent.error())) return DiskEntry{};
    if (base::Is(parent.error(), kErrUnsafePath)) return DiskEntry{EntryKind::kOther, 0, 0};
    return parent.error();
  }
  auto entry = os::LstatAt(parent->get(), LeafOf(rel), diskPath(space, rel));
  if (!entry) {
    if (base::IsNotExist(entry.error())) return DiskEntry{};
    if (base::IsErrno(entry.error(), ENOTDIR)) return DiskEntry{EntryKind::kOther, 0, 0};
    return entry.error();
  }
  return EntryOf(*entry);
}

// The parent folder is closed on return; the file's own descriptor does not depend on it.
base::Result<os::UniqueFd> OpenSharedFile(const FileSpace& space, std::string_view rel) {
  os::UniqueFd parent = TRY(OpenParentOf(space, rel, false));
  return OpenRegularFileAt(parent.get(), LeafOf(rel), diskPath(space, rel));
}

// Reads from offset 0 with the largest possible end, so the caller need not know the size
// beforehand.
base::Result<std::string> HashFd(int fd, const std::string& shown) {
  base::Sha256Hasher hasher;
  TRY(HashRange(hasher, fd, shown, 0, std::numeric_limits<int64_t>::max()));
  return hasher.FinalHex();
}

// ---- the store's operations ----

base::Result<FileSpace> SharedFiles::GetFileSpace(std::string_view workspace) {
  // Gathers what the functions below need about a workspace. It takes no lock; callers use the
  // result to lock the workspace's files and hold that lock for each method ending in Locked.
  FileSpace space;
  space.db = TRY(core_.workspaceDB(workspace));
  space.root = TRY(core_.workspaceRoot(workspace));
  space.name = std::string(workspace);
  space.dir = base::JoinPath(space.root, kFilesDir);
  return space;
}

// Looks in the table first and checks the row found against the disk. The row may belong to a path
// that differs in case: for A.txt it can be that of a.txt. Callers therefore compare its path with
// the one asked for before they use it.
base::Result<std::optional<FileRow>> SharedFiles::lookupLocked(const FileSpace& space,
                                                               const files::Path& name) {
  const std::string key = name.CaseKey();
  std::optional<FileRow> row = TRY(RowByCaseKey(*space.db, key));
  if (row) return refreshRowLocked(space, std::move(*row));
  auto entry = InspectEntry(space, name.DiskRel());
  if (!entry || entry->kind == EntryKind::kMissing) return std::optional<FileRow>();
  // The file is on disk but has no row, so it was put there by hand. The whole folder is
  // reconciled instead of adding this one row, since the rules for case clashes and the default
  // expiry are applied there. A folder or link of that name gets no row, hence the second look.
  TRY(reconcileLocked(space));
  row = TRY(RowByCaseKey(*space.db, key));
  if (!row) return std::optional<FileRow>();
  return refreshRowLocked(space, std::move(*row));
}

// Checks in this order: is the file there, has it expired, has it changed. An expired file is thus
// removed without being hashed first. An empty result means that the row is gone and callers must
// treat the file as not existing.
base::Result<std::optional<FileRow>> SharedFiles::refreshRowLocked(const FileSpace& space,
                                                                   FileRow row) {
  const DiskEntry entry = TRY(InspectEntry(space, row.Path));
  // This also covers a folder or link that took the file's place: the row goes, and the object on
  // disk is left alone.
  if (entry.kind != EntryKind::kRegular) {
    TRY(DeleteRow(*space.db, row.Path));
    logging::L_info(kLogRowDropped, space.name, row.Path);
    return std::optional<FileRow>();
  }
  if (expired(row, core_.now())) {
    TRY(expireLocked(space, row));
    return std::optional<FileRow>();
  }
  // Equal size and time count as unchanged content, which saves reading the whole file on each
  // request.
  if (entry.size == row.DiskSize && entry.mtime_ns == row.DiskMtime) {
    return std::optional<FileRow>(std::move(row));
  }
  return std::optional<FileRow>(TRY(rehashRow(space, std::move(row))));
}

// The event and the log line come after the removal, so nothing is announced when it fails. The
// event names the owner as its actor, as no agent asked for this.
base::Result<> SharedFiles::expireLocked(const FileSpace& space, const FileRow& row) {
  TRY(removeFileLocked(space, row));
  const std::string name = RowPath(row).String();
  core_.emit(space.name, row.Owner, kFileKind, base::Sprintf(kEventExpired, name), "");
  logging::L_info(kLogExpired, space.name, row.Path);
  return base::Ok();
}

// Opens the folders from the top down and keeps them all open, because after the file is removed
// the same descriptors are used from the bottom up to clear empty folders. A file that is already
// gone is no error; its row is still deleted.
base::Result<> SharedFiles::removeFileLocked(const FileSpace& space, const FileRow& row) {
  const std::vector<std::string> parts = base::Split(row.Path, "/");
  // dirs[0] is the files folder, dirs[i] the folder parts[i - 1].
  std::vector<os::UniqueFd> dirs;
  bool missing = false;
  {
    const std::string_view files_dir[] = {kFilesDir};
    auto files = WalkSafeDirs(space.root, files_dir, false);
    if (!files) {
      if (!base::IsNotExist(files.error())) return files.error();
      missing = true;
    } else {
      dirs.push_back(std::move(files->fd));
    }
  }
  std::string shown = space.dir;
  // The test of missing comes first because dirs is empty when there is no files folder, and
  // back() must not be called then.
  for (size_t i = 0; !missing && i + 1 < parts.size(); ++i) {
    shown = base::JoinPath(shown, parts[i]);
    auto next = OpenSafeChild(dirs.back().get(), parts[i], shown);
    if (!next) {
      if (!base::IsNotExist(next.error())) return next.error();
      missing = true;
      break;
    }
    dirs.push_back(std::move(*next));
  }
  if (!missing) {
    auto removed = os::RemoveAt(dirs.back().get(), parts.back(), diskPath(space, row.Path));
    if (!removed && !base::IsNotExist(removed.error())) return removed.error();
  }
  // Follows the removal on disk. If the row went first and the removal then failed, the next
  // reconciliation would find a file without a row and adopt it as new, without its readers and
  // with another expiry. A row left without its file is simply dropped.
  TRY(DeleteRow(*space.db, row.Path));
  if (missing) return base::Ok();
  // Folders that became empty, up to (not including) the home folder; the first that is not
  // empty ends it.
  for (size_t i = parts.size() - 1; i-- > 1;) {
    // For ann/docs/old/a.txt, i is first 2, which removes old from docs, then 1, which removes
    // docs from ann, and there the loop ends. With ann/a.txt it does not run at all.
    const std::vector<std::string> upto(parts.begin(), parts.begin() + i + 1);
    if (!os::RemoveDirAt(dirs[i].get(), parts[i], diskPath(space, base::Join(upto, "/")))) break;
  }
  return base::Ok();
}

// Makes the table agree with the folder: rows without a file are dropped, expired files removed,
// changed ones hashed again and unknown ones adopted. The table and the whole walk are read before
// the first change, so a failed walk leaves the rows untouched. The caller holds the workspace's
// file lock.
base::Result<> SharedFiles::reconcileLocked(const FileSpace& space) {
  std::vector<FileRow> rows = TRY(allFileRows(*space.db));
  std::vector<DiskFile> disk;
  {
    const std::string_view files_dir[] = {kFilesDir};
    auto dir = WalkSafeDirs(space.root, files_dir, false);
    // Without a files folder the disk list stays empty and all rows are dropped. Any other failure
    // to open it must end the work here, as it does not prove that the files are gone.
    if (dir) {
      TRY(WalkFiles(space.name, dir->fd.get(), space.dir, "", disk));
    } else if (!base::IsNotExist(dir.error())) {
      return dir.error();
    }
  }
  // The map points into disk, so nothing may be added to that vector from here on.
  std::map<std::string, const DiskFile*> on_disk;
  for (const DiskFile& f : disk) on_disk.emplace(f.rel, &f);

  std::map<std::string, FileRow> by_path;
  std::map<std::string, std::string> taken;  // case key -> the path that holds it
  for (FileRow& row : rows) {
    // Gone rows are dropped before their case key is noted. When A.txt was renamed to a.txt, the
    // old row therefore does not hold the key against the new file, which is adopted below.
    if (on_disk.count(row.Path) == 0) {
      TRY(DeleteRow(*space.db, row.Path));
      logging::L_info(kLogRowDropped, space.name, row.Path);
      continue;
    }
    // Filled from the existing rows before new files are looked at, so a known file keeps its key
    // when a variant in another case turns up.
    taken[row.CaseKey] = row.Path;
    by_path.emplace(row.Path, std::move(row));
  }

  const base::Time at = core_.now();
  // Read when the first file is adopted and then kept, so a pass that adopts nothing does not ask
  // for the setting.
  std::optional<int64_t> default_hours;
  for (const DiskFile& f : disk) {
    auto it = by_path.find(f.rel);
    if (it != by_path.end()) {
      const FileRow& row = it->second;
      if (expired(row, at)) {
        TRY(expireLocked(space, row));
      } else if (f.info.size != row.DiskSize || f.info.mtime_ns != row.DiskMtime) {
        TRY(rehashRow(space, row));
      }
      continue;
    }
    const std::string key = f.path.CaseKey();
    // Of two new files that differ only in case, the first in walk order is adopted and the other
    // skipped. It stays on disk without a row, so listings do not show it.
    if (auto holder = taken.find(key); holder != taken.end()) {
      logging::L_warn(kLogSkippedCase, space.name, f.rel, holder->second);
      continue;
    }
    if (!default_hours) default_hours = TRY(defaultExpiryHours(*space.db));
    Hashed h = TRY(HashSharedFile(space, f.rel));
    FileRow row;
    row.Path = f.rel;
    row.CaseKey = key;
    // A file put there by hand belongs to the home folder it lies in. Readers and uploader stay
    // empty, so nobody is given a right that was not asked for.
    row.Owner = f.path.Home;
    row.Size = h.info.size;
    row.DiskSize = h.info.size;
    row.SHA256 = std::move(h.digest);
    row.DiskMtime = h.info.mtime_ns;
    row.Created = stamp(base::Time::FromUnixNanos(h.info.mtime_ns));
    row.Modified = row.Created;
    // Counted from now and not from the file's time. Otherwise a file copied in with an old date
    // could expire as soon as it is adopted.
    row.Expires = TRY(expiresAt(at, *default_hours));
    TRY(putFileRow(*space.db, row));
    taken[key] = f.rel;
    logging::L_info(kLogAdopted, space.name, f.rel, row.Size);
  }
  return base::Ok();
}

// The rows are read again after the reconciliation, as that may have dropped, changed or added
// some.
base::Result<std::vector<FileRow>> SharedFiles::currentFilesLocked(const FileSpace& space) {
  TRY(reconcileLocked(space));
  return allFileRows(*space.db);
}

// The lock is released on return, so the rows are a picture of that moment. Listings work on this
// copy and do not hold up others while they filter.
base::Result<std::vector<FileRow>> SharedFiles::lockedFiles(std::string_view workspace) {
  const FileSpace space = TRY(GetFileSpace(workspace));
  std::lock_guard lock(file_lock(space));
  return currentFilesLocked(space);
}

// Files the agent may not read are left out without a hint that they exist. Prefix and query are
// trimmed and compared in lower case with the full name, home included; when empty they match
// every file.
base::Result<std::vector<files::Info>> SharedFiles::ListFiles(std::string_view workspace,
                                                              std::string_view agent,
                                                              std::string_view scope,
                                                              std::string_view prefix,
                                                              std::string_view query) {
  TRY(validateFileAgent(agent));
  const std::vector<FileRow> rows = TRY(lockedFiles(workspace));
  const std::string want_prefix = base::ToLowerSimple(base::TrimSpace(prefix));
  const std::string want_query = base::ToLowerSimple(base::TrimSpace(query));
  std::vector<files::Info> out;
  for (const FileRow& row : rows) {
    const files::Path name = RowPath(row);
    if (!name.CanRead(agent, row.Readers)) continue;
    if (!ScopeAdmits(scope, name, agent)) continue;
    const std::string text = base::ToLowerSimple(name.String());
    if (!text.starts_with(want_prefix)) continue;
    if (text.find(want_query) == std::string::npos) continue;
    out.push_back(info(row));
  }
  SortByPath(out);
  return out;
}

// Takes no agent and applies no read right, unlike ListFiles, so it is up to the caller who gets
// to see the result.
base::Result<std::vector<files::Info>> SharedFiles::AllFiles(std::string_view workspace) {
  std::vector<files::Info> out = InfosOf(TRY(lockedFiles(workspace)));
  SortByPath(out);
  return out;
}

// An empty agent skips both the name check and the read right. The content is returned as an open
// descriptor, so reading goes on after the lock is released and even if the file is then deleted.
base::Result<OpenedFile> SharedFiles::OpenFile(std::string_view workspace, std::string_view agent,
                                               const files::Path& name) {
  if (!agent.empty()) TRY(validateFileAgent(agent));
  const FileSpace space = TRY(GetFileSpace(workspace));
  std::lock_guard lock(file_lock(space));
  std::optional<FileRow> row = TRY(lookupLocked(space, name));
  // The lookup ignores case but the name must match exactly, so asking for A.txt when a.txt is
  // stored is answered with 404.
  if (!row || row->Path != name.DiskRel()) return fileErrorf(404, kErrNotExist, name.String());
  if (!agent.empty() && !name.CanRead(agent, row->Readers)) {
    return fileErrorf(403, kErrMayNotRead, agent, name.String());
  }
  os::UniqueFd fd = TRY(OpenSharedFile(space, row->Path));
  return OpenedFile{std::move(fd), info(*row)};
}

// Checks all input before the lock is taken, so a bad request does not make others wait and
// changes nothing. Fields that the patch does not set keep their value.
base::Result<files::Info> SharedFiles::PatchFile(std::string_view workspace, std::string_view agent,
                                                 const files::Path& name,
                                                 const files::Patch& patch) {
  TRY(validateFileAgent(agent));
  TRY(requireWrite(name, agent));
  if (base::TrimSpace(patch.ExpectedHash).empty()) return fileErrorf(400, kErrExpectedHash);
  const std::string expected = TRY(normalizeHash(patch.ExpectedHash));
  const std::optional<std::vector<std::string>> readers =
      TRY(normalizeReaders(name, patch.Readers));
  TRY(validateExpiresIn(patch.ExpiresIn, core_.now()));
  const std::vector<std::string> notify = TRY(normalizeNotify(patch.Notify));

  std::vector<FileNotice> notices;
  files::Info out;
  {
    const FileSpace space = TRY(GetFileSpace(workspace));
    std::lock_guard lock(file_lock(space));
    std::optional<FileRow> row = TRY(lookupLocked(space, name));
    if (!row || row->Path != name.DiskRel()) return fileErrorf(404, kErrNotExist, name.String());
    // The hash shows which content the caller has seen. If the file was replaced since, the patch
    // is refused, so that nobody shares content they do not know. The lookup has just compared the
    // row with the disk, which makes its hash current.
    if (row->SHA256 != expected) {
      return fileErrorf(409, kErrChanged, name.String(), row->SHA256, expected);
    }
    if (readers) row->Readers = *readers;
    // Comes after the new readers are set, so the notified agents are added to that list and not
    // overwritten by it.
    row->Readers = withNotify(name, std::move(row->Readers), notify);
    // An expiry of 0 hours clears the field; without a value the old expiry stands.
    if (patch.ExpiresIn) row->Expires = TRY(expiresAt(core_.now(), *patch.ExpiresIn));
    TRY(putFileRow(*space.db, *row));
    const std::string reader_text =
        row->Readers.empty() ? std::string(kOwnerOnly) : base::Join(row->Readers, ", ");
    const std::string expiry_text = row->Expires.empty() ? std::string(kNever) : row->Expires;
    core_.emit(space.name, agent, kFileKind,
               base::Sprintf(kEventPatched, agent, name.String(), reader_text, expiry_text), "");
    logging::L_info(kLogPatched, space.name, agent, row->Path);
    notices = shareNotices(agent, notify, patch.Message, *row);
    out = info(*row);
  }
  // Sent after the block above has released the file lock, so posting messages does not hold up
  // other work on the files. The patch is stored by then and stands even if a message fails.
  sendNotices(workspace, agent, notices);
  return out;
}

// The way for agents: it needs the right to write and the hash of the content to be deleted.
// RemoveFile skips both.
base::Result<> SharedFiles::DeleteFile(std::string_view workspace, std::string_view agent,
                                       const files::Path& name, std::string_view expected_hash) {
  TRY(validateFileAgent(agent));
  TRY(requireWrite(name, agent));
  if (base::TrimSpace(expected_hash).empty()) return fileErrorf(400, kErrExpectedHash);
  const std::string expected = TRY(normalizeHash(expected_hash));
  return removeFile(workspace, agent, name, expected);
}

// The empty hash tells removeFile not to compare the content. No right is checked either, so
// callers must have settled that the actor may do this.
base::Result<> SharedFiles::RemoveFile(std::string_view workspace, const files::Path& name,
                                       std::string_view actor) {
  return removeFile(workspace, actor, name, "");
}

base::Result<> SharedFiles::removeFile(std::string_view workspace, std::string_view actor,
                                       const files::Path& name, std::string_view expected_hash) {
  const FileSpace space = TRY(GetFileSpace(workspace));
  std::lock_guard lock(file_lock(space));
  std::optional<FileRow> row = TRY(lookupLocked(space, name));
  if (!row || row->Path != name.DiskRel()) return fileErrorf(404, kErrNotExist, name.String());
  if (!expected_hash.empty() && row->SHA256 != expected_hash) {
    return fileErrorf(409, kErrChanged, name.String(), row->SHA256, expected_hash);
  }
  // The row found by the lookup is used here, as removal works by the stored path. Event and log
  // follow only when it succeeded.
  TRY(removeFileLocked(space, *row));
  core_.emit(space.name, actor, kFileKind, base::Sprintf(kEventDeleted, actor, name.String()), "");
  logging::L_info(kLogDeleted, space.name, actor, row->Path);
  return base::Ok();
}

// freed is the size of what the new file replaces. With a quota of 100, 70 in files and 20 in open
// uploads, a file of 30 that frees 15 comes to 105 and is refused; freeing 20 gives exactly 100
// and passes. The upload named by except_upload is left out of the reserved sum, so its bytes are
// not counted twice.
base::Result<> SharedFiles::checkQuotaLocked(const FileSpace& space, int64_t size, int64_t freed,
                                             std::string_view except_upload) {
  int64_t total = 0;
  TRY(space.db->Query(kSumSizes, {}, [&](const wsdb::Row& r) -> base::Result<> {
    total = r.Int(0);
    return base::Ok();
  }));
  // Open uploads hold their declared size, so that several of them cannot together pass
  // the quota that each passes alone.
  total += TRY(ledgerLocked(space))->reserved(except_upload);
  if (total + size - freed > file_meta_.quota) {
    return fileErrorf(413, kErrQuota, files::FormatSize(file_meta_.quota),
                      files::FormatSize(total));
  }
  return base::Ok();
}

// The mutex guards just the map. The entries are held by pointer and stay in place when the map
// grows, so the reference is good after the unlock; what is inside is used under the workspace's
// file lock.
SharedFiles::WorkspaceFiles& SharedFiles::workspaceFiles(const FileSpace& space) {
  std::lock_guard lock(file_meta_.mu);
  auto it = file_meta_.workspaces.find(space.name);
  if (it == file_meta_.workspaces.end()) {
    it = file_meta_.workspaces.emplace(space.name, std::make_unique<WorkspaceFiles>()).first;
  }
  return *it->second;
}

// Loads the ledger from the upload records on first use and clears lapsed uploads on each call, so
// that their reserved bytes no longer count against the quota. The pointer may be used only while
// the file lock is held, because the sweep replaces or drops the ledger.
base::Result<UploadLedger*> SharedFiles::ledgerLocked(const FileSpace& space) {
  std::optional<UploadLedger>& ledger = workspaceFiles(space).ledger;
  if (!ledger) ledger = TRY(LoadUploadLedgerLocked(space));
  for (const std::string& id : ledger->TakeLapsed(core_.now())) {
    removeUpload(space, id);
    logging::L_info(kLogUploadLapsed, space.name, id);
  }
  return &*ledger;
}

// A setting that is not there gives the built-in default; one that is no number or too large gives
// the same with a warning. The upper bound is checked on reading as well, since it shrinks as time
// passes and expiresAt would otherwise refuse the value and make the reconciliation fail.
base::Result<int64_t> SharedFiles::defaultExpiryHours(wsdb::DB& db) {
  const SettingValue setting = TRY(readSetting(db, kDefaultExpirySetting));
  if (!setting.found) return int64_t{files::DefaultExpiryHours};
  int64_t hours = 0;
  if (AllDigits(setting.value) && base::ParseInt(setting.value, hours) &&
      hours <= MaxExpiryHours(core_.now())) {
    return hours;
  }
  logging::L_warn(kLogBadSetting, kDefaultExpirySetting, setting.value);
  return int64_t{files::DefaultExpiryHours};
}

base::Result<int64_t> SharedFiles::FileDefaultExpiry(std::string_view workspace) {
  const FileSpace space = TRY(GetFileSpace(workspace));
  return defaultExpiryHours(*space.db);
}

// Changes the setting and no rows: files that have an expiry keep it, and the new value applies
// when a file is adopted later. It is stored as plain digits, the one form defaultExpiryHours
// accepts.
base::Result<> SharedFiles::SetFileDefaultExpiry(std::string_view workspace, int64_t hours,
                                                 std::string_view actor) {
  if (hours < 0) return fileErrorf(400, kErrDefaultExpiry);
  if (hours > MaxExpiryHours(core_.now())) return fileErrorf(400, kErrDefaultTooFar, hours);
  const FileSpace space = TRY(GetFileSpace(workspace));
  TRY(writeSetting(*space.db, kDefaultExpirySetting, base::Sprintf("%d", hours)));
  const std::string text = hours == 0 ? std::string(kNever) : base::Sprintf("%d h", hours);
  core_.emit(space.name, actor, kFileKind, base::Sprintf(kEventDefaultExpiry, actor, text), "");
  logging::L_info(kLogDefaultExpiry, space.name, actor, hours);
  return base::Ok();
}

// A message that cannot be posted is logged and the rest are still sent, as the change to the file
// is already done.
void SharedFiles::sendNotices(std::string_view workspace, std::string_view actor,
                              const std::vector<FileNotice>& notices) {
  for (const FileNotice& n : notices) {
    auto posted = messages_.postMessage(workspace, n.recipient, kNoticeKind, kNoticePriority,
                                        n.content, actor, "");
    if (!posted) logging::L_warn(kLogNotifyFailed, workspace, n.recipient, posted.error());
  }
}

// ---- the sweep ----

void SharedFiles::RunFileSweep(std::stop_token stop, base::Duration interval) {
  while (base::SleepFor(stop, interval)) sweepFiles();
}

// A workspace that fails is logged and the next one is taken, so one damaged database does not
// keep the others from being swept.
void SharedFiles::sweepFiles() {
  auto names = core_.ListWorkspaces();
  if (!names) {
    logging::L_warn(kLogSweepFailed, names.error());
    return;
  }
  for (const std::string& name : *names) {
    RemoveRecordLeftovers(core_, name, kLeftoverAge);
    if (auto r = sweepWorkspaceFiles(name); !r) {
      logging::L_warn(kLogSweepWorkspaceFailed, name, r.error());
    }
  }
}

// Does what it can and gives up without an error at each step. The uploads folder is looked for
// first, so that no database is opened for a workspace that has none. The age becomes a cutoff
// time: one hour at 10:00 means 09:00.
void SharedFiles::RemoveUploadLeftovers(std::string_view workspace, base::Duration min_age) {
  auto root = core_.workspaceRoot(workspace);
  if (!root || !os::Lstat(base::JoinPath(*root, wsdb::kDirName, kUploadsDir))) return;
  auto space = GetFileSpace(workspace);
  if (!space) return;
  std::lock_guard lock(file_lock(*space));
  auto dir = OpenUploadsDir(*space, false);
  if (!dir) return;
  RemoveLeftoversIn(dir->get(), space->uploadsDir(), workspace, core_.now().Add(-min_age));
}

base::Result<> SharedFiles::sweepWorkspaceFiles(std::string_view workspace) {
  const std::string root = TRY(core_.workspaceRoot(workspace));
  // Lstat does not follow a link, so anything of that name counts as present here; whether it can
  // be used is decided when the folders are opened.
  const bool has_files = os::Lstat(base::JoinPath(root, kFilesDir)).has_value();
  const bool has_db = os::Lstat(base::JoinPath(root, wsdb::kDirName, wsdb::kFileName)).has_value();
  // Never create a database for a workspace that has no shared files.
  if (!has_files && !has_db) return base::Ok();
  const FileSpace space = TRY(GetFileSpace(workspace));
  std::lock_guard lock(file_lock(space));
  TRY(reconcileLocked(space));
  // The result is kept and returned at the end, so that the ledger is brought up to date even when
  // some upload could not be removed.
  auto removed = removeStaleUploadsLocked(space, core_.now());
  // The records are the truth: the ledger is read from them again, which also forgets
  // uploads whose files were removed by hand; the uploads that go on keep their running hash.
  if (std::optional<UploadLedger>& ledger = workspaceFiles(space).ledger) {
    if (auto fresh = LoadUploadLedgerLocked(space)) {
      // Has to happen before the old ledger is overwritten, as the running hashes are taken from
      // it.
      fresh->KeepHashesOf(*ledger);
      ledger = std::move(*fresh);
    } else {
      // If the records cannot be read, the ledger is forgotten. The next ledgerLocked then loads
      // it again and returns the error to its caller, instead of working on with numbers that no
      // longer fit the disk.
      ledger.reset();
    }
  }
  return removed;
}

}  // namespace palvero::store
