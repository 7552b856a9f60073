/*
 * Keeps the running accounts of open uploads and hashes staged bytes on background threads. Add
 * and Remove change the upload map, the agent's share and the workspace sum together, so the quota
 * queries need no walk over the uploads. Nothing here locks: the upload operations call the ledger
 * under the workspace's file lock. A RunningHash shares its hasher and failure flag with the
 * thread HashLater starts, so both may be touched only after Settle.
 */
#include "store/upload_ledger.h"

#include <algorithm>

#include "logging/logging.h"
#include "os/writeback.h"

namespace palvero::store {

namespace {
// Bytes are read in pieces of this size to be hashed.
constexpr size_t kHashPiece = size_t{1} << 20;
constexpr std::string_view kLogHashReadFailed =
    "staged upload bytes not read back for their hash, hashed again from the start error=%v";
}  // namespace

base::Result<int64_t> HashRange(base::Sha256Hasher& hasher, int fd, const std::string& shown,
                                int64_t offset, int64_t length) {
  std::string piece(kHashPiece, '\0');
  int64_t done = 0;
  while (done < length) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length - done, kHashPiece));
    const size_t n = TRY(os::ReadAt(fd, piece.data(), want, offset + done, shown));
    // A read of zero bytes is the end of the file; without this exit done would stop growing and
    // the loop would never end.
    if (n == 0) break;
    hasher.Update(std::string_view(piece.data(), n));
    done += static_cast<int64_t>(n);
  }
  return done;
}

void RunningHash::HashLater(os::UniqueFd fd, std::string shown, int64_t offset, int64_t length) {
  // Assigning over a thread that is still joinable ends the process, hence the need to settle
  // first. The thread uses this object, which outlives it because the destructor settles too.
  pending_ = std::thread([this, fd = std::move(fd), shown = std::move(shown), offset, length] {
    // Only a head start: the completion's flush writes whatever this did not start.
    (void)os::StartWriteback(fd.get(), offset, shown);
    base::Result<int64_t> hashed = HashRange(hasher, fd.get(), shown, offset, length);
    if (!hashed) logging::L_warn(kLogHashReadFailed, hashed.error());
    // A short count: a file cut short behind the server's back.
    failed_ = !hashed || *hashed < length;
  });
}

bool RunningHash::Settle() {
  // Joining also makes the thread's writes visible here; a repeated call skips it and gives the
  // same answer.
  if (pending_.joinable()) pending_.join();
  return !failed_;
}

bool UploadLapsed(const OpenUpload& upload, base::Time now) {
  const base::Duration life = upload.offset == 0 ? kUploadStartLifetime : kStaleUploadAge;
  // Strictly less: an upload started at 10:00 without bytes is still open at exactly 10:15.
  return upload.updated.Add(life) < now;
}

void UploadLedger::Add(std::string id, OpenUpload upload) {
  // An identifier added twice would otherwise count twice in the totals, while emplace kept the
  // old entry.
  Remove(id);
  Share& share = agents_[upload.agent];
  share.count += 1;
  share.reserved += upload.size;
  reserved_ += upload.size;
  uploads_.emplace(std::move(id), std::move(upload));
}

void UploadLedger::Remove(std::string_view id) {
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return;
  auto share = agents_.find(it->second.agent);
  if (share != agents_.end()) {
    share->second.count -= 1;
    share->second.reserved -= it->second.size;
    if (share->second.count <= 0) agents_.erase(share);
  }
  reserved_ -= it->second.size;
  uploads_.erase(it);
}

void UploadLedger::Received(std::string_view id, int64_t offset, base::Time at) {
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return;
  // The totals stay as they are, since they count declared sizes, not received bytes.
  it->second.offset = offset;
  it->second.updated = at;
}

const OpenUpload* UploadLedger::Find(std::string_view id) const {
  auto it = uploads_.find(id);
  return it == uploads_.end() ? nullptr : &it->second;
}

std::shared_ptr<RunningHash> UploadLedger::hashOf(std::string_view id) const {
  auto it = uploads_.find(id);
  return it == uploads_.end() ? nullptr : it->second.hash;
}

void UploadLedger::SetHash(std::string_view id, std::shared_ptr<RunningHash> hash) {
  if (auto it = uploads_.find(id); it != uploads_.end()) it->second.hash = std::move(hash);
}

void UploadLedger::KeepHashesOf(const UploadLedger& older) {
  for (auto& [id, upload] : uploads_) {
    auto it = older.uploads_.find(id);
    if (it == older.uploads_.end() || !it->second.hash) continue;
    // A record cut back from 4096 to 3000 bytes no longer matches a hash of 4096, so that upload
    // gets none.
    if (it->second.hash->offset == upload.offset) upload.hash = it->second.hash;
  }
}

std::vector<std::string> UploadLedger::TakeLapsed(base::Time now) {
  std::vector<std::string> lapsed;
  for (const auto& [id, upload] : uploads_) {
    if (UploadLapsed(upload, now)) lapsed.push_back(id);
  }
  // Removed after the walk, because erasing the current entry would invalidate the loop's
  // iterator.
  for (const std::string& id : lapsed) Remove(id);
  return lapsed;
}

int64_t UploadLedger::reserved(std::string_view except) const {
  if (except.empty()) return reserved_;
  const OpenUpload* upload = Find(except);
  // With 100 reserved and 30 declared by the excepted upload, 70 remain; an unknown identifier
  // subtracts nothing.
  return upload ? reserved_ - upload->size : reserved_;
}

int64_t UploadLedger::agentReserved(std::string_view agent) const {
  auto it = agents_.find(agent);
  return it == agents_.end() ? 0 : it->second.reserved;
}

int UploadLedger::agentCount(std::string_view agent) const {
  auto it = agents_.find(agent);
  return it == agents_.end() ? 0 : it->second.count;
}

}  // namespace palvero::store
