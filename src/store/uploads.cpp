// Resumable uploads: a staged ".part" file with its ".json" record in the workspace's uploads
// folder, filled by sequential chunks and moved onto its target once its hash is checked.

#include "store/uploads.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "logging/logging.h"
#include "os/dir.h"
#include "os/file.h"
#include "os/move.h"
#include "os/writeback.h"
#include "store/core.h"
#include "store/disk.h"
#include "store/errors.h"
#include "store/leftovers.h"
#include "store/record_rules.h"
#include "store/shared_files.h"
#include "workspace/atomic_file.h"

namespace palvero::store {
namespace {

constexpr std::string_view kErrNegativeSize = "size must not be negative";
constexpr std::string_view kErrTooLarge = "%s is larger than the %s limit";
constexpr std::string_view kErrChunkTooLarge = "a chunk may hold at most %d bytes";
constexpr std::string_view kErrUploadNotFound = "upload %q not found";
constexpr std::string_view kErrUploadRecord = "upload %s: %w";
constexpr std::string_view kErrUploadOwner = "upload %s belongs to %s";
constexpr std::string_view kErrOffset = "offset %d does not match the upload, which has %d bytes";
constexpr std::string_view kErrPastSize = "chunk runs past the declared size of %d bytes";
constexpr std::string_view kErrIncomplete = "upload %s has %d of %d bytes";
constexpr std::string_view kErrHashRefused =
    "upload %s refused: content sha256 is %s, not the declared %s; start again";
constexpr std::string_view kErrNoFolder = "cannot create the folder of %s: %v";
constexpr std::string_view kErrCaseDiffers = "%s exists as %s; paths may not differ only in case";
constexpr std::string_view kErrExists =
    "%s already exists (sha256 %s); pass expected_hash to replace it";
constexpr std::string_view kErrNotExist = "%s does not exist";
constexpr std::string_view kErrChanged = "%s changed: its sha256 is %s, not %s";
constexpr std::string_view kErrAgentUploads =
    "%s has %d uploads open, the most one agent may have; complete them or let them lapse";
constexpr std::string_view kErrWorkspaceUploads =
    "the workspace has %d uploads open, the most it may have; try again later";
constexpr std::string_view kErrAgentShare =
    "the open uploads of %s hold %s, and one agent's may hold at most %s together";

constexpr std::string_view kLogStarted =
    "store upload_started workspace=%s agent=%s path=%s upload_id=%s size=%d";
constexpr std::string_view kLogNotRemoved =
    "store upload not removed workspace=%s file=%s error=%v";
constexpr std::string_view kLogRemovedStale =
    "store upload_removed workspace=%s upload_id=%s reason=stale";
constexpr std::string_view kLogCutBack =
    "store upload_cut_back workspace=%s upload_id=%s recorded=%d staged=%d";
constexpr std::string_view kLogNotCutBack =
    "store upload not cut back to its staged bytes workspace=%s upload_id=%s error=%v";
constexpr std::string_view kLogStored =
    "store file_%s workspace=%s agent=%s path=%s size=%d sha256=%s";
constexpr std::string_view kEventStored = "%s %s %s (%s)";

constexpr std::string_view kCreated = "created";
constexpr std::string_view kUpdated = "updated";
constexpr std::string_view kFileKind = "file";

// Upload records are a few hundred bytes; anything near this is no record of ours.
constexpr size_t kMaxRecordBytes = 1 << 20;
// What the temporary file of a record replacement is marked with (as AtomicWriteFile's are).
constexpr std::string_view kTempMarker = ".tmp-";

base::Error UploadNotFound(std::string_view id) {
  return fileErrorf(404, kErrUploadNotFound, id);
}

// The record's bytes; a missing folder or file gives the not-exist error.
base::Result<std::string> ReadRecordAt(int dir, const std::string& name, const std::string& shown) {
  os::UniqueFd fd = TRY(OpenRegularFileAt(dir, name, shown));
  return os::ReadAtMost(fd.get(), kMaxRecordBytes, shown);
}

base::Result<UploadRecord> loadUpload(const FileSpace& space, std::string_view id,
                                      std::string_view agent) {
  if (!validateRecordID(id)) return UploadNotFound(id);
  const std::string name = std::string(id) + std::string(kRecordExt);
  const std::string shown = base::JoinPath(space.uploadsDir(), name);
  auto dir = OpenUploadsDir(space, false);
  if (!dir) {
    if (base::IsNotExist(dir.error())) return UploadNotFound(id);
    return dir.error();
  }
  auto bytes = ReadRecordAt(dir->get(), name, shown);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return UploadNotFound(id);
    return bytes.error();
  }
  auto record = DecodeUploadRecord(*bytes);
  if (!record) return base::Errorf(kErrUploadRecord, id, record.error());
  if (record->agent != agent) return fileErrorf(403, kErrUploadOwner, id, record->agent);
  return std::move(*record);
}

// A record replacement in two steps: Begin writes the new record to a temporary file beside
// the old one (named as AtomicWriteFile names its own, so the leftover of a crash is swept the
// same way) and flushes it; Commit renames it over the record. The temporary file is deleted
// unless it was committed. Begin touches nothing a reader sees, so it may run while the
// chunk it records is still being written.
class RecordWrite {
 public:
  RecordWrite(const RecordWrite&) = delete;
  RecordWrite& operator=(const RecordWrite&) = delete;
  RecordWrite(RecordWrite&& other) noexcept
      : dir_(std::move(other.dir_)),
        name_(std::move(other.name_)),
        temp_(std::move(other.temp_)),
        shown_(std::move(other.shown_)) {
    other.temp_.clear();
  }
  ~RecordWrite() {
    if (!temp_.empty()) (void)os::RemoveAt(dir_.get(), temp_, shown_);
  }

  static base::Result<RecordWrite> Begin(const FileSpace& space, const UploadRecord& record,
                                         bool create_dir) {
    RecordWrite w;
    w.dir_ = TRY(OpenUploadsDir(space, create_dir));
    w.name_ = record.id + std::string(kRecordExt);
    const std::string temp = "." + w.name_ + std::string(kTempMarker) + base::RandomHex(8);
    w.shown_ = base::JoinPath(space.uploadsDir(), temp);
    os::UniqueFd fd = TRY(os::CreateNewAt(w.dir_.get(), temp, 0644, w.shown_));
    w.temp_ = temp;
    TRY(os::Fchmod(fd.get(), 0644, w.shown_));
    TRY(os::WriteAll(fd.get(), EncodeUploadRecord(record)));
    TRY(os::Fdatasync(fd.get(), w.shown_));
    TRY(fd.Close());
    return w;
  }

  // The folder is flushed when the record is new, which also keeps the new ".part" beside it.
  // A record that exists is replaced without that flush: until the rename reaches the disk a
  // power loss leaves the previous record, whole, and its smaller offset is where the client
  // resumes; the staged bytes past it are cut by the next chunk.
  base::Result<> Commit(const std::string& uploads_dir, bool is_new) {
    TRY(workspace::RetrySharing(
        [&] { return os::RenameAt(dir_.get(), temp_, dir_.get(), name_, shown_); }));
    temp_.clear();
    if (is_new) TRY(os::FsyncDirFd(dir_.get(), uploads_dir));
    return base::Ok();
  }

 private:
  RecordWrite() = default;
  os::UniqueFd dir_;
  std::string name_;
  std::string temp_;  // empty once renamed, or before it was made
  std::string shown_;
};

base::Result<> saveUpload(const FileSpace& space, const UploadRecord& record, bool is_new) {
  RecordWrite write = TRY(RecordWrite::Begin(space, record, is_new));
  return write.Commit(space.uploadsDir(), is_new);
}

// The running hash of the first `length` staged bytes, read from the ".part" once: for an
// upload whose chunks came before the server started, or whose last chunk failed halfway.
base::Result<std::shared_ptr<RunningHash>> HashStaged(int dir, const std::string& part,
                                                      const std::string& shown, int64_t length) {
  os::UniqueFd fd = TRY(OpenRegularFileAt(dir, part, shown));
  auto hash = std::make_shared<RunningHash>();
  // Shorter than recorded: the completion's hash check refuses it.
  TRY(HashRange(hash->hasher, fd.get(), shown, 0, length));
  hash->offset = length;
  return hash;
}

// The rules of a write to a name, against what is stored there now.
base::Result<> checkWriteTarget(const files::Path& target, const std::optional<FileRow>& row,
                                std::string_view expected_hash) {
  if (row && row->Path != target.DiskRel()) {
    return fileErrorf(409, kErrCaseDiffers, target.String(), RowPath(*row).String());
  }
  if (!row && expected_hash.empty()) return base::Ok();
  if (row && expected_hash.empty()) {
    return fileErrorf(409, kErrExists, target.String(), row->SHA256);
  }
  if (!row) return fileErrorf(404, kErrNotExist, target.String());
  if (row->SHA256 != expected_hash) {
    return fileErrorf(409, kErrChanged, target.String(), row->SHA256, expected_hash);
  }
  return base::Ok();
}

}  // namespace

// ---- the record ----

std::string EncodeUploadRecord(const UploadRecord& record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = record.id;
  j["agent"] = record.agent;
  j["path"] = record.path;
  j["size"] = record.size;
  j["sha256"] = record.sha256;
  if (!record.expected_hash.empty()) j["expected_hash"] = record.expected_hash;
  if (record.readers) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : *record.readers) list.push_back(r);
    j["readers"] = std::move(list);
  }
  if (record.expires_in) j["expires_in"] = *record.expires_in;
  if (!record.notify.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& n : record.notify) list.push_back(n);
    j["notify"] = std::move(list);
  }
  if (!record.message.empty()) j["message"] = record.message;
  j["offset"] = record.offset;
  j["updated"] = record.updated;
  return base::json::Write(j);
}

base::Result<UploadRecord> DecodeUploadRecord(std::string_view bytes) {
  const nlohmann::ordered_json j = TRY(base::json::Parse(bytes));
  if (!j.is_object()) return base::Error("an upload record must be a JSON object");
  UploadRecord r;
  TRY(files::ReadText(j, "id", r.id));
  TRY(files::ReadText(j, "agent", r.agent));
  TRY(files::ReadText(j, "path", r.path));
  TRY(files::ReadInt(j, "size", r.size));
  TRY(files::ReadText(j, "sha256", r.sha256));
  TRY(files::ReadText(j, "expected_hash", r.expected_hash));
  TRY(files::ReadTexts(j, "readers", r.readers));
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    int64_t hours = 0;
    TRY(files::ReadInt(j, "expires_in", hours));
    r.expires_in = hours;
  }
  std::optional<std::vector<std::string>> notify;
  TRY(files::ReadTexts(j, "notify", notify));
  if (notify) r.notify = std::move(*notify);
  TRY(files::ReadText(j, "message", r.message));
  TRY(files::ReadInt(j, "offset", r.offset));
  TRY(files::ReadText(j, "updated", r.updated));
  return r;
}

namespace {

// The ledger's view of a record.
OpenUpload OpenUploadOf(const UploadRecord& record) {
  OpenUpload open;
  open.agent = record.agent;
  open.size = record.size;
  open.offset = record.offset;
  if (auto updated = base::ParseRFC3339(record.updated)) open.updated = *updated;
  return open;
}

// The staged bytes are flushed only at completion, so after a crash the record may claim
// more than the ".part" holds: the record is cut back to the staged length, and the client,
// which asks where the upload stands, sends the rest again. A missing ".part" is left to
// fail as before, and so is a record that names another upload than its file does.
void cutBackToStaged(const FileSpace& space, int dir, std::string_view id, UploadRecord& record) {
  if (record.id != id) return;
  const std::string part = record.id + std::string(kPartExt);
  auto staged = os::LstatAt(dir, part, base::JoinPath(space.uploadsDir(), part));
  if (!staged || staged->type != os::FileType::kRegular || staged->size >= record.offset) return;
  const int64_t recorded = record.offset;
  record.offset = staged->size;
  if (auto saved = saveUpload(space, record, false); !saved) {
    logging::L_warn(kLogNotCutBack, space.name, record.id, saved.error());
    return;
  }
  logging::L_warn(kLogCutBack, space.name, record.id, recorded, record.offset);
}

}  // namespace

base::Result<UploadLedger> LoadUploadLedgerLocked(const FileSpace& space) {
  UploadLedger ledger;
  auto dir = OpenUploadsDir(space, false);
  if (!dir) {
    if (base::IsNotExist(dir.error())) return ledger;
    return dir.error();
  }
  const int fd = dir->get();
  for (const os::DirEntry& e : TRY(os::ListDirAt(fd, space.uploadsDir()))) {
    const std::string& name = e.name;
    if (name.size() <= kRecordExt.size() || !name.ends_with(kRecordExt)) continue;
    const std::string id = name.substr(0, name.size() - kRecordExt.size());
    if (!validateRecordID(id)) continue;
    // An unreadable record is no upload that could complete; the sweep removes it.
    auto bytes = ReadRecordAt(fd, name, base::JoinPath(space.uploadsDir(), name));
    if (!bytes) continue;
    auto record = DecodeUploadRecord(*bytes);
    if (!record || record->size < 0) continue;
    cutBackToStaged(space, fd, id, *record);
    ledger.Add(id, OpenUploadOf(*record));
  }
  return ledger;
}

// ---- the store's operations ----

void removeUpload(const FileSpace& space, std::string_view id) {
  auto dir = OpenUploadsDir(space, false);
  if (!dir) {
    if (!base::IsNotExist(dir.error())) {
      logging::L_warn(kLogNotRemoved, space.name, space.uploadsDir(), dir.error());
    }
    return;
  }
  for (std::string_view ext : {kRecordExt, kPartExt}) {
    const std::string name = std::string(id) + std::string(ext);
    const std::string shown = base::JoinPath(space.uploadsDir(), name);
    if (auto removed = os::RemoveAt(dir->get(), name, shown);
        !removed && !base::IsNotExist(removed.error())) {
      logging::L_warn(kLogNotRemoved, space.name, shown, removed.error());
    }
  }
}

base::Result<files::UploadState> Uploads::StartUpload(std::string_view workspace,
                                                      std::string_view agent,
                                                      const files::UploadStart& request) {
  TRY(validateFileAgent(agent));
  const files::Path target = TRY(parseFilePath(request.Path));
  TRY(requireWrite(target, agent));
  if (request.Size < 0) return fileErrorf(400, kErrNegativeSize);
  if (request.Size > files_.file_meta_.max_file_size) {
    return fileErrorf(413, kErrTooLarge, files::FormatSize(request.Size),
                      files::FormatSize(files_.file_meta_.max_file_size));
  }
  const std::string hash = TRY(normalizeHash(request.SHA256));
  std::string expected;
  if (!request.ExpectedHash.empty()) expected = TRY(normalizeHash(request.ExpectedHash));
  auto readers = TRY(normalizeReaders(target, request.Readers));
  TRY(validateExpiresIn(request.ExpiresIn, core_.now()));
  std::vector<std::string> notify = TRY(normalizeNotify(request.Notify));

  const FileSpace space = TRY(files_.GetFileSpace(workspace));
  std::lock_guard lock(files_.file_lock(space));
  const std::optional<FileRow> row = TRY(files_.lookupLocked(space, target));
  TRY(checkWriteTarget(target, row, expected));
  TRY(files_.checkQuotaLocked(space, request.Size, row ? row->Size : 0));
  // What one agent's open uploads may hold: another agent can always start one too.
  UploadLedger& ledger = *TRY(files_.ledgerLocked(space));
  if (ledger.agentCount(agent) >= kMaxOpenUploadsPerAgent) {
    return fileErrorf(429, kErrAgentUploads, agent, kMaxOpenUploadsPerAgent);
  }
  if (ledger.size() >= kMaxOpenUploadsPerWorkspace) {
    return fileErrorf(429, kErrWorkspaceUploads, kMaxOpenUploadsPerWorkspace);
  }
  const int64_t share = files_.file_meta_.quota / kAgentUploadShare;
  if (const int64_t held = ledger.agentReserved(agent); request.Size > share - held) {
    return fileErrorf(413, kErrAgentShare, agent, files::FormatSize(held),
                      files::FormatSize(share));
  }

  UploadRecord record;
  record.id = core_.newID();
  record.agent = std::string(agent);
  record.path = target.String();
  record.size = request.Size;
  record.sha256 = hash;
  record.expected_hash = expected;
  record.readers = std::move(readers);
  record.expires_in = request.ExpiresIn;
  record.notify = std::move(notify);
  record.message = request.Message;
  record.offset = 0;
  record.updated = RecordTime(core_.now());

  os::UniqueFd dir = TRY(OpenUploadsDir(space, true));
  const std::string part = record.id + std::string(kPartExt);
  os::UniqueFd fd =
      TRY(os::OpenWriteAt(dir.get(), part, 0644, base::JoinPath(space.uploadsDir(), part)));
  TRY(fd.Close());
  if (auto saved = saveUpload(space, record, true); !saved) {
    removeUpload(space, record.id);
    return saved.error();
  }
  ledger.Add(record.id, OpenUploadOf(record));
  ledger.SetHash(record.id, std::make_shared<RunningHash>());
  logging::L_info(kLogStarted, space.name, agent, record.path, record.id, record.size);
  return record.state();
}

base::Result<files::UploadState> Uploads::UploadProgress(std::string_view workspace,
                                                         std::string_view agent,
                                                         std::string_view id) {
  TRY(validateFileAgent(agent));
  const FileSpace space = TRY(files_.GetFileSpace(workspace));
  std::lock_guard lock(files_.file_lock(space));
  TRY(files_.ledgerLocked(space));  // an upload that lapsed is gone
  const UploadRecord record = TRY(loadUpload(space, id, agent));
  return record.state();
}

namespace {

// A chunk whose bytes are all at hand.
class WholeChunk final : public ChunkSource {
 public:
  explicit WholeChunk(std::string_view bytes) : bytes_(bytes) {}
  size_t size() const override { return bytes_.size(); }
  base::Result<std::string_view> Await(size_t) override { return bytes_; }

 private:
  std::string_view bytes_;
};

// What an arriving chunk's write waits for before it writes: large writes, few turns.
constexpr size_t kChunkPiece = size_t{1} << 20;

}  // namespace

base::Result<files::UploadState> Uploads::WriteUploadChunk(std::string_view workspace,
                                                           std::string_view agent,
                                                           std::string_view id, int64_t offset,
                                                           std::string_view bytes) {
  WholeChunk whole(bytes);
  return WriteUploadChunk(workspace, agent, id, offset, whole);
}

std::shared_ptr<std::mutex> Uploads::writerOf(const std::string& key) {
  std::lock_guard lk(writers_mu_);
  std::shared_ptr<std::mutex>& writer = writers_[key];
  if (!writer) writer = std::make_shared<std::mutex>();
  return writer;
}

void Uploads::forgetWriter(const std::string& key, std::shared_ptr<std::mutex> writer) {
  std::lock_guard lk(writers_mu_);
  // Copies are only made under this lock: with none but the map's and this one left, no
  // chunk waits for its turn.
  if (writer.use_count() == 2) writers_.erase(key);
}

base::Result<files::UploadState> Uploads::WriteUploadChunk(std::string_view workspace,
                                                           std::string_view agent,
                                                           std::string_view id, int64_t offset,
                                                           ChunkSource& bytes) {
  TRY(validateFileAgent(agent));
  if (bytes.size() > static_cast<size_t>(files::ChunkSize)) {
    return fileErrorf(413, kErrChunkTooLarge, files::ChunkSize);
  }
  const FileSpace space = TRY(files_.GetFileSpace(workspace));
  // The chunk's turn on its upload, held while its bytes come and the file lock is not.
  const std::string key = base::JoinPath(space.uploadsDir(), id);
  std::shared_ptr<std::mutex> writer = writerOf(key);
  struct Turn {
    Uploads& uploads;
    const std::string& key;
    std::shared_ptr<std::mutex>& writer;
    ~Turn() {
      writer->unlock();
      uploads.forgetWriter(key, std::move(writer));
    }
  };
  writer->lock();
  const Turn turn{*this, key, writer};

  UploadRecord record;
  os::UniqueFd dir, fd;
  const std::string part = std::string(id) + std::string(kPartExt);
  const std::string shown = base::JoinPath(space.uploadsDir(), part);
  const int64_t length = static_cast<int64_t>(bytes.size());
  // The hash of the recorded bytes goes on from the chunks before. It is this chunk's while
  // its bytes are written, and goes back to the upload when they fail: the bytes it covers
  // are never written again. The previous chunk's bytes may still be being hashed: that goes
  // on while this chunk is written.
  std::shared_ptr<RunningHash> hash;
  {
    std::lock_guard lock(files_.file_lock(space));
    UploadLedger& ledger = *TRY(files_.ledgerLocked(space));  // an upload that lapsed is gone
    record = TRY(loadUpload(space, id, agent));
    if (offset != record.offset) return fileErrorf(409, kErrOffset, offset, record.offset);
    if (offset > record.size || length > record.size - offset) {
      return fileErrorf(400, kErrPastSize, record.size);
    }
    // Only bytes renew an upload: an empty chunk keeps nothing open that would lapse.
    if (length == 0) return record.state();
    dir = TRY(OpenUploadsDir(space, false));
    fd = TRY(os::OpenExistingWriteAt(dir.get(), part, shown));
    hash = ledger.hashOf(record.id);
    if (!hash || hash->offset != offset) {
      if (hash) (void)hash->Settle();
      hash = TRY(HashStaged(dir.get(), part, shown, offset));
    }
    ledger.SetHash(record.id, nullptr);
  }
  // Gives the hash back to the upload when the chunk fails from here on.
  auto failed = [&](base::Error err) -> base::Error {
    std::lock_guard lock(files_.file_lock(space));
    if (auto ledger = files_.ledgerLocked(space); ledger && (*ledger)->Find(record.id)) {
      (*ledger)->SetHash(record.id, std::move(hash));
    }
    return err;
  };

  const base::Time at = core_.now();
  UploadRecord next = record;
  next.offset += length;
  next.updated = RecordTime(at);
  // The next record is written and flushed on a thread of its own while the chunk is
  // written (Begin touches nothing a reader sees), so the chunk's reply waits for the longer
  // of the two rather than for both.
  std::optional<base::Result<RecordWrite>> begun;
  std::thread recorder([&] { begun.emplace(RecordWrite::Begin(space, next, false)); });
  base::Result<> written = [&]() -> base::Result<> {
    // Bytes of an earlier write that was never recorded go first.
    if (TRY(os::Fstat(fd.get(), shown)).size != offset) TRY(os::Truncate(fd.get(), offset, shown));
    // Written as they arrive, each piece beside the arrival of the next.
    size_t done = 0;
    while (done < bytes.size()) {
      const std::string_view in = TRY(bytes.Await(done + kChunkPiece));
      TRY(os::WriteAllAt(fd.get(), in.substr(done), offset + static_cast<int64_t>(done), shown));
      done = in.size();
    }
    return base::Ok();
  }();
  recorder.join();
  if (!written) return failed(std::move(written).error());
  if (!*begun) return failed(std::move(*begun).error());
  RecordWrite write = std::move(**begun);

  std::lock_guard lock(files_.file_lock(space));
  // The upload may have lapsed while the bytes came: then nothing is recorded.
  UploadLedger& ledger = *TRY(files_.ledgerLocked(space));
  const UploadRecord current = TRY(loadUpload(space, id, agent));
  if (current.offset != record.offset) {
    return fileErrorf(409, kErrOffset, offset, current.offset);
  }
  // The record takes its place only once the chunk is written.
  if (auto committed = write.Commit(space.uploadsDir(), false); !committed) {
    ledger.SetHash(record.id, std::move(hash));
    return committed.error();
  }
  record = std::move(next);
  TRY(fd.Close());
  ledger.Received(record.id, record.offset, at);
  // The chunk is hashed from what was staged while its reply goes out and the next one comes.
  // A hash that cannot go on is left out, never this chunk: the next chunk or the completion
  // makes it again from the staged bytes.
  //
  // The staged bytes are not flushed per chunk: the hashing thread first starts the disk on
  // them, which works while the next chunk comes, and the completion flushes the whole file
  // once before it takes its name. A crash meanwhile can leave a record ahead of its staged
  // bytes: the next start cuts the record back to them, and bytes lost within their length
  // fail the hash that the completion then makes again from the disk.
  if (!hash->Settle()) {
    auto again = HashStaged(dir.get(), part, shown, offset);
    if (!again) return record.state();
    hash = std::move(*again);
  }
  auto reread = OpenRegularFileAt(dir.get(), part, shown);
  if (!reread) return record.state();
  hash->offset = record.offset;
  hash->HashLater(std::move(*reread), shown, offset, length);
  ledger.SetHash(record.id, std::move(hash));
  return record.state();
}

base::Result<files::Info> Uploads::CompleteUpload(std::string_view workspace,
                                                  std::string_view agent, std::string_view id) {
  TRY(validateFileAgent(agent));
  FileSpace space;
  std::string hash;
  int64_t size = 0;
  {
    space = TRY(files_.GetFileSpace(workspace));
    std::lock_guard lock(files_.file_lock(space));
    UploadLedger& ledger = *TRY(files_.ledgerLocked(space));  // an upload that lapsed is gone
    const UploadRecord record = TRY(loadUpload(space, id, agent));
    if (record.offset != record.size) {
      return fileErrorf(409, kErrIncomplete, id, record.offset, record.size);
    }
    size = record.size;
    // The chunks were hashed and flushed as they came; the digest stays for a completion
    // asked again after a refusal.
    if (std::shared_ptr<RunningHash> running = ledger.hashOf(id);
        running && running->Settle() && running->offset == record.size) {
      if (running->digest.empty()) running->digest = running->hasher.FinalHex();
      hash = running->digest;
    }
  }
  // Without a running hash (the chunks came before the server started) the staged bytes are
  // read once. Either way they are flushed, once for the whole file, before they take the
  // target's name, so a crash never leaves a short file there; both with the lock released so
  // that other file requests go on meanwhile. Nothing writes the ".part" once it is complete.
  const std::string part = std::string(id) + std::string(kPartExt);
  const std::string shown = base::JoinPath(space.uploadsDir(), part);
  os::UniqueFd dir = TRY(OpenUploadsDir(space, false));
  os::UniqueFd fd = TRY(OpenRegularFileAt(dir.get(), part, shown));
  if (!hash.empty()) {
    // One whose length changed behind the server's back is hashed as it is (and so refused).
    if (TRY(os::Fstat(fd.get(), shown)).size != size) hash.clear();
  }
  if (hash.empty()) hash = TRY(HashFd(fd.get(), shown));
  TRY(os::Fdatasync(fd.get(), shown));
  fd.Reset();
  Completed done;
  {
    std::lock_guard lock(files_.file_lock(space));
    done = TRY(completeLocked(space, agent, id, hash));
  }
  files_.sendNotices(workspace, agent, done.notices);
  return done.info;
}

base::Result<Uploads::Completed> Uploads::completeLocked(const FileSpace& space,
                                                         std::string_view agent,
                                                         std::string_view id,
                                                         std::string_view content_hash) {
  // Read again: the record may have changed while the lock was released.
  const UploadRecord record = TRY(loadUpload(space, id, agent));
  if (content_hash != record.sha256) {
    dropUploadLocked(space, id);
    return fileErrorf(409, kErrHashRefused, id, content_hash, record.sha256);
  }
  const files::Path target = TRY(parseFilePath(record.path));
  TRY(requireWrite(target, agent));
  const std::optional<FileRow> existing = TRY(files_.lookupLocked(space, target));
  TRY(checkWriteTarget(target, existing, record.expected_hash));
  TRY(files_.checkQuotaLocked(space, record.size, existing ? existing->Size : 0, id));

  const base::Time at = core_.now();
  std::string expires;
  if (record.expires_in) {
    expires = TRY(expiresAt(at, *record.expires_in));
  } else if (existing) {
    expires = existing->Expires;
  } else {
    expires = TRY(expiresAt(at, TRY(files_.defaultExpiryHours(*space.db))));
  }

  const std::string rel = target.DiskRel();
  auto parent = OpenParentOf(space, rel, true);
  if (!parent) return fileErrorf(409, kErrNoFolder, target.String(), parent.error());
  const std::string leaf = LeafOf(rel);
  const std::string shown = diskPath(space, rel);

  os::UniqueFd uploads = TRY(OpenUploadsDir(space, false));
  const std::string part = std::string(id) + std::string(kPartExt);
  const std::string part_shown = base::JoinPath(space.uploadsDir(), part);
  TRY(workspace::RetrySharing(
      [&] { return os::RenameAt(uploads.get(), part, parent->get(), leaf, part_shown); }));
  TRY(os::FlushMoveAt(uploads.get(), space.uploadsDir(), parent->get(), base::DirName(shown)));
  const os::FileInfo stored = TRY(os::LstatAt(parent->get(), leaf, shown));

  FileRow row;
  row.Path = rel;
  row.CaseKey = target.CaseKey();
  row.Owner = target.Home;
  row.Size = record.size;
  row.SHA256 = std::string(content_hash);
  row.DiskSize = stored.size;
  row.DiskMtime = stored.mtime_ns;
  row.Created = stamp(at);
  row.Modified = row.Created;
  row.UploadedBy = std::string(agent);
  if (existing) {
    row.Created = existing->Created;
    row.Readers = existing->Readers;
  }
  if (record.readers) row.Readers = *record.readers;
  row.Readers = withNotify(target, std::move(row.Readers), record.notify);
  row.Expires = expires;
  TRY(putFileRow(*space.db, row));
  dropUploadLocked(space, id);

  const std::string_view verb = existing ? kUpdated : kCreated;
  core_.emit(space.name, agent, kFileKind,
             base::Sprintf(kEventStored, agent, verb, target.String(), files::FormatSize(row.Size)),
             "");
  logging::L_info(kLogStored, verb, space.name, agent, row.Path, row.Size, row.SHA256);
  return Completed{info(row), shareNotices(agent, record.notify, record.message, row)};
}

void Uploads::dropUploadLocked(const FileSpace& space, std::string_view id) {
  removeUpload(space, id);
  if (std::optional<UploadLedger>& ledger = files_.workspaceFiles(space).ledger) {
    ledger->Remove(id);
  }
}

base::Result<> removeStaleUploadsLocked(const FileSpace& space, base::Time now) {
  auto dir = OpenUploadsDir(space, false);
  if (!dir) {
    if (base::IsNotExist(dir.error())) return base::Ok();
    return dir.error();
  }
  const int fd = dir->get();
  const base::Time cutoff = now.Add(-kStaleUploadAge);
  for (const os::DirEntry& e : TRY(os::ListDirAt(fd, space.uploadsDir()))) {
    const std::string& name = e.name;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string id = name.substr(0, dot);
    const std::string_view ext = std::string_view(name).substr(dot);
    const std::string shown = base::JoinPath(space.uploadsDir(), name);
    if (ext == kRecordExt) {
      auto bytes = ReadRecordAt(fd, name, shown);
      if (!bytes) continue;
      auto record = DecodeUploadRecord(*bytes);
      bool stale = !record;
      if (!stale) {
        auto updated = base::ParseRFC3339(record->updated);
        stale = !updated || UploadLapsed(OpenUploadOf(*record), now);
      }
      if (!stale) continue;
      removeUpload(space, id);
      logging::L_info(kLogRemovedStale, space.name, id);
    } else if (ext == kPartExt) {
      const std::string record_name = id + std::string(kRecordExt);
      auto record = os::LstatAt(fd, record_name, base::JoinPath(space.uploadsDir(), record_name));
      if (record || !base::IsNotExist(record.error())) continue;
      auto part = os::LstatAt(fd, name, shown);
      if (!part) continue;
      if (!(base::Time::FromUnixNanos(part->mtime_ns) < cutoff)) continue;
      if (auto removed = os::RemoveAt(fd, name, shown);
          !removed && !base::IsNotExist(removed.error())) {
        logging::L_warn(kLogNotRemoved, space.name, shown, removed.error());
      }
    }
  }
  RemoveLeftoversIn(fd, space.uploadsDir(), space.name, now.Add(-kLeftoverAge));
  return base::Ok();
}

}  // namespace palvero::store
