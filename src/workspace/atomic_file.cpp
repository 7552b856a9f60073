/*
 * Replaces files so that a reader finds either the old content or the new, never a part. StageFile
 * writes and flushes a temporary file beside the target, Land renames it into place, and the
 * folder is flushed last so that the rename itself lasts. A StagedFile owns its temporary file
 * until it lands and removes it otherwise. Renames go through RetrySharing, which waits out files
 * that are busy for a moment.
 */
#include "workspace/atomic_file.h"

#include <cerrno>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/path.h"
#include "os/file.h"
#include "os/move.h"

namespace palvero::workspace {

namespace {

base::Result<> Rename(const std::string& from, const std::string& to) {
  return RetrySharing([&] { return os::Rename(from, to); });
}

base::Result<> RenameAndFlush(const std::string& from, const std::string& to) {
  TRY(Rename(from, to));
  return os::FlushMove(from, to);
}

constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kTempHexDigits = 16;  // RandomHex(8)

}  // namespace

// Matches only names that StageFile can make: a dot, at least one character, the marker and 16
// lowercase hexadecimal digits. The shortest has 2 + 5 + 16 = 23 characters, such as
// .a.tmp-0123456789abcdef.
bool IsAtomicWriteLeftover(std::string_view name) {
  if (name.size() < 2 + kTempMarker.size() + kTempHexDigits || name[0] != '.') return false;
  const std::string_view hex = name.substr(name.size() - kTempHexDigits);
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const std::string_view rest = name.substr(0, name.size() - kTempHexDigits);
  return rest.ends_with(kTempMarker) && rest.size() > 1 + kTempMarker.size();
}

// The exchange leaves the source's temp_ empty, so its destructor does not remove the file that
// now belongs to the new object.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::exchange(other.temp_, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    Discard();
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, {});
  }
  return *this;
}

StagedFile::~StagedFile() {
  Discard();
}

void StagedFile::Discard() {
  if (!temp_.empty()) (void)os::Remove(temp_);
  temp_.clear();
}

base::Result<> StagedFile::Land() {
  if (temp_.empty()) return base::Errorf("land %s: nothing staged", path_);
  // On failure temp_ stays set, so the caller can try Land again or let the destructor remove the
  // file.
  TRY(Rename(temp_, path_));
  temp_.clear();
  return base::Ok();
}

base::Result<StagedFile> StageFile(const std::string& path, std::string_view data, mode_t mode,
                                   mode_t dir_mode) {
  const std::string dir = base::DirName(path);
  TRY(os::MkdirAll(dir, dir_mode));
  StagedFile staged;
  staged.path_ = path;
  const std::string tmp =
      base::JoinPath(dir, "." + base::BaseName(path) + std::string(kTempMarker) +
                              base::RandomHex(kTempHexDigits / 2));
  // temp_ is set only after the creation succeeded, so a file that already had this name is not
  // removed by the destructor.
  os::UniqueFd fd = TRY(os::CreateNew(tmp, 0600));
  staged.temp_ = tmp;  // removed on every way out until it lands
  // The creation mode passes through the umask; the caller's mode is meant as given.
  TRY(os::Fchmod(fd.get(), mode, tmp));
  TRY(os::WriteAll(fd.get(), data));
  // The content must reach the disk before the rename, or a crash could leave the target's name on
  // an incomplete file.
  TRY(os::Fsync(fd.get()));
  TRY(fd.Close());
  return staged;
}

base::Result<> FlushLanded(const std::string& dir) {
  return os::FsyncDir(dir);
}

base::Result<> AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode,
                               mode_t dir_mode) {
  StagedFile staged = TRY(StageFile(path, data, mode, dir_mode));
  TRY(staged.Land());
  return os::FlushMove(path, path);
}

base::Result<> ReplaceFile(const std::string& from, const std::string& to) {
  return RenameAndFlush(from, to);
}

base::Result<> RenameFile(const std::string& from, const std::string& to) {
  return RenameAndFlush(from, to);
}

// Runs op once and then at most once per delay, so op must be repeatable. Any other error ends the
// loop at once, and the last result is returned.
base::Result<> RetrySharing(const std::function<base::Result<>()>& op) {
  base::Result<> result = op();
  for (auto delay : kSharingRetryDelays) {
    if (result || !IsSharingError(result.error())) break;
    std::this_thread::sleep_for(delay);
    result = op();
  }
  return result;
}

bool IsSharingError(const base::Error& err) {
  return base::IsErrno(err, EBUSY) || base::IsErrno(err, ETXTBSY);
}

}  // namespace palvero::workspace
