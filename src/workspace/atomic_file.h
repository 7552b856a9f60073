#pragma once

// Whole-file replacement: readers see the old or the whole new content, never a part, and the
// new content is on the disk when the call returns.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::workspace {

// Writes a temporary file (".name.tmp-XXXX") in the target's folder with `mode`, flushes it,
// renames it over the target and flushes the folder. Missing folders are created with
// `dir_mode` (the client's 0700, the server's 0755).
base::Result<> AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode,
                               mode_t dir_mode = 0700);

// The first half of AtomicWriteFile: the content written and flushed under a temporary name
// beside the target, not yet in place. A writer that must put files in place in an order of
// its own stages them without its lock and lands them under it. Destroying it unlanded
// removes the temporary file.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const std::string& path() const { return path_; }
  // Renames the temporary file over the target. The folder is not flushed: FlushLanded does
  // that, once for every file that landed in it meanwhile.
  base::Result<> Land();

 private:
  friend base::Result<StagedFile> StageFile(const std::string& path, std::string_view data,
                                            mode_t mode, mode_t dir_mode);
  void Discard();

  std::string path_;
  std::string temp_;  // empty once landed or discarded
};
base::Result<StagedFile> StageFile(const std::string& path, std::string_view data, mode_t mode,
                                   mode_t dir_mode = 0700);
// Flushes the folder `dir`, so that the renames that landed in it are on the disk.
base::Result<> FlushLanded(const std::string& dir);

// Whether a file name is the temporary file of an AtomicWriteFile (".name.tmp-" and 16 hex
// digits): what a write cut off by a crash leaves beside its target. It is never content.
bool IsAtomicWriteLeftover(std::string_view name);
// An ordinary rename that replaces an existing target, then flushes the target's folder (and
// the source's, when it differs).
base::Result<> RenameFile(const std::string& from, const std::string& to);
// Moves `from` over `to` and flushes the folder(s), so the move is on the disk on return.
base::Result<> ReplaceFile(const std::string& from, const std::string& to);

// Pauses before the retries of a file operation that met a sharing error.
inline constexpr std::array<std::chrono::milliseconds, 7> kSharingRetryDelays = {
    std::chrono::milliseconds(5),  std::chrono::milliseconds(10), std::chrono::milliseconds(20),
    std::chrono::milliseconds(40), std::chrono::milliseconds(80), std::chrono::milliseconds(150),
    std::chrono::milliseconds(200)};
// Runs `op`, and again after each pause while it fails with a sharing error; returns the last
// result.
base::Result<> RetrySharing(const std::function<base::Result<>()>& op);
// A file busy in another process: EBUSY or ETXTBSY here (the nearest Linux has to a sharing
// violation).
bool IsSharingError(const base::Error& err);

}  // namespace palvero::workspace
