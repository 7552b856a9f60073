#pragma once

// Resumable uploads: a staged ".part" file with its ".json" record in the workspace's uploads
// folder, filled by sequential chunks and moved onto its target once its hash is checked.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "files/records.h"
#include "store/shared_files.h"

namespace palvero::store {

inline constexpr std::string_view kPartExt = ".part";
inline constexpr std::string_view kRecordExt = ".json";

// The staged upload's record, kept beside its bytes as compact JSON.
struct UploadRecord {
  std::string id;
  std::string agent;
  std::string path;  // the target's text form
  int64_t size = 0;
  std::string sha256;
  std::string expected_hash;
  std::optional<std::vector<std::string>> readers;
  std::optional<int64_t> expires_in;
  std::vector<std::string> notify;
  std::string message;
  int64_t offset = 0;
  std::string updated;  // RFC 3339 in UTC with nanoseconds

  files::UploadState state() const { return {id, path, size, offset}; }
};
std::string EncodeUploadRecord(const UploadRecord& record);
base::Result<UploadRecord> DecodeUploadRecord(std::string_view bytes);
// The workspace's open uploads as their records say (an unreadable record is no upload that
// could complete, and holds nothing).
base::Result<UploadLedger> LoadUploadLedgerLocked(const FileSpace& space);

// Deletes the upload's record, then its staged bytes; failures are logged, never returned.
void removeUpload(const FileSpace& space, std::string_view id);
// Removes the uploads whose holding lapsed (UploadLapsed) and records that cannot be read,
// and staged bytes whose record is gone and that are kStaleUploadAge old.
base::Result<> removeStaleUploadsLocked(const FileSpace& space, base::Time now);

class Core;

// A chunk's bytes as they arrive: size() of them in the end.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual size_t size() const = 0;
  // Waits until at least min(n, size()) bytes are in; the bytes in so far, or why the rest
  // will not come.
  virtual base::Result<std::string_view> Await(size_t n) = 0;
};

class Uploads {
 public:
  Uploads(Core& core, SharedFiles& files) : core_(core), files_(files) {}
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  base::Result<files::UploadState> StartUpload(std::string_view workspace, std::string_view agent,
                                               const files::UploadStart& request);
  base::Result<files::UploadState> UploadProgress(std::string_view workspace,
                                                  std::string_view agent, std::string_view id);
  base::Result<files::UploadState> WriteUploadChunk(std::string_view workspace,
                                                    std::string_view agent, std::string_view id,
                                                    int64_t offset, std::string_view bytes);
  // The same for a chunk still arriving: its bytes are written as they come, without the
  // workspace's file lock, so that a slow sender holds up no other file request. Chunks of
  // one upload are written one at a time.
  base::Result<files::UploadState> WriteUploadChunk(std::string_view workspace,
                                                    std::string_view agent, std::string_view id,
                                                    int64_t offset, ChunkSource& bytes);
  // The content hash is taken without the lock; a failed notice never fails the completion.
  base::Result<files::Info> CompleteUpload(std::string_view workspace, std::string_view agent,
                                           std::string_view id);

 private:
  struct Completed {
    files::Info info;
    std::vector<FileNotice> notices;
  };
  base::Result<Completed> completeLocked(const FileSpace& space, std::string_view agent,
                                         std::string_view id, std::string_view content_hash);
  // removeUpload, and the upload out of the workspace's ledger.
  void dropUploadLocked(const FileSpace& space, std::string_view id);

  // The writer's turn of one upload (by its uploads folder and identifier) while a chunk
  // is written outside the file lock.
  std::shared_ptr<std::mutex> writerOf(const std::string& key);
  void forgetWriter(const std::string& key, std::shared_ptr<std::mutex> writer);

  Core& core_;
  SharedFiles& files_;
  std::mutex writers_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> writers_;  // guarded by it
};

}  // namespace palvero::store
