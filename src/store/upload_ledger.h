#pragma once

// The open uploads of one workspace as its limits see them, kept in memory beside their
// records: what each has declared and received, and the running totals of the workspace and
// of each agent. A start or a completion checks these instead of reading every record again.
//
// An open upload holds its declared size against the workspace's quota (so that several of
// them cannot together pass the quota each passes alone), and so its holding is limited: it
// lapses kUploadStartLifetime after its start when no byte came, and kStaleUploadAge after the
// last chunk that brought bytes (an empty chunk renews nothing); one agent may have at most
// kMaxOpenUploadsPerAgent open, holding at most a kAgentUploadShare part of the quota
// together, and a workspace at most kMaxOpenUploadsPerWorkspace.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "os/file.h"

namespace palvero::store {

inline constexpr base::Duration kUploadStartLifetime = std::chrono::minutes(15);
inline constexpr base::Duration kStaleUploadAge = std::chrono::hours(24);
inline constexpr int kMaxOpenUploadsPerAgent = 16;
inline constexpr size_t kMaxOpenUploadsPerWorkspace = 1024;
// One agent's open uploads together hold at most quota / kAgentUploadShare.
inline constexpr int64_t kAgentUploadShare = 4;

// Hashes into `hasher` the bytes of `fd` from `offset` on, at most `length` of them (read in
// pieces); the count hashed, fewer when the file ends first.
base::Result<int64_t> HashRange(base::Sha256Hasher& hasher, int fd, const std::string& shown,
                                int64_t offset, int64_t length);

// The SHA-256 of an upload's first `offset` bytes as they were staged, so that the completion
// needs no second read of the content. Only in memory: after a restart (or when a chunk failed
// halfway) the hash is made again from the staged bytes, once.
//
// The last chunk is hashed on a thread of its own after its reply, read back from the staged
// file while the next chunk comes: Settle waits for it before anyone looks at the hash.
struct RunningHash {
  RunningHash() = default;
  RunningHash(const RunningHash&) = delete;
  RunningHash& operator=(const RunningHash&) = delete;
  ~RunningHash() { (void)Settle(); }

  // Hashes `length` staged bytes from `offset` of `fd` on a thread of its own, which first
  // starts the disk on the file from `offset` (os::StartWriteback), off the chunk's reply,
  // and then closes it; the hash must be settled.
  void HashLater(os::UniqueFd fd, std::string shown, int64_t offset, int64_t length);
  // Waits for the bytes being hashed; false when they could not be read (the hash is spent).
  bool Settle();

  int64_t offset = 0;  // bytes hashed, counting those still being hashed
  base::Sha256Hasher hasher;
  std::string digest;  // once finished at the declared size (the hasher is spent then)

 private:
  std::thread pending_;
  bool failed_ = false;  // set by pending_
};

struct OpenUpload {
  std::string agent;
  int64_t size = 0;                   // declared
  int64_t offset = 0;                 // received
  base::Time updated;                 // the start, or the last chunk that brought bytes
  std::shared_ptr<RunningHash> hash;  // null until a chunk or the start made one
};

// Whether the upload's holding has lapsed at now.
bool UploadLapsed(const OpenUpload& upload, base::Time now);

class UploadLedger {
 public:
  void Add(std::string id, OpenUpload upload);
  void Remove(std::string_view id);
  // Bytes came: the new offset, at `at`.
  void Received(std::string_view id, int64_t offset, base::Time at);
  const OpenUpload* Find(std::string_view id) const;
  // The upload's running hash (null when it has none, or is not open), and its replacement.
  std::shared_ptr<RunningHash> hashOf(std::string_view id) const;
  void SetHash(std::string_view id, std::shared_ptr<RunningHash> hash);
  // Takes over the running hashes of `older` (the same workspace's ledger before it was read
  // again from the records) for the uploads whose offsets still agree.
  void KeepHashesOf(const UploadLedger& older);
  // The identifiers of the uploads that lapsed at now, taken out of the ledger.
  std::vector<std::string> TakeLapsed(base::Time now);

  // Declared sizes of every open upload but `except`.
  int64_t reserved(std::string_view except = {}) const;
  int64_t agentReserved(std::string_view agent) const;
  int agentCount(std::string_view agent) const;
  size_t size() const { return uploads_.size(); }

 private:
  struct Share {
    int count = 0;
    int64_t reserved = 0;
  };
  std::map<std::string, OpenUpload, std::less<>> uploads_;  // by identifier
  std::map<std::string, Share, std::less<>> agents_;        // agents with open uploads only
  int64_t reserved_ = 0;
};

}  // namespace palvero::store
