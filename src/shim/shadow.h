#pragma once

// Private copies of the client in the client home's "run" folder. The shim runs only such a
// copy, so the installed file stays free for the installer and the self-update to replace.
// A copy is named after the build it came from, so shims running the same build share one,
// and each holder keeps a shared lock on it: a copy in use is never cleaned up.

#include <chrono>
#include <string>

#include "base/error.h"
#include "os/file.h"
#include "shim/footprint.h"

namespace palvero::shim {

inline constexpr base::Sentinel ErrTargetChanging("client executable changed while copying");
// Age from which another copy of the same client may be deleted.
inline constexpr std::chrono::minutes kCleanupMinAge{2};

struct Shadow {
  std::string path;
  Footprint footprint;  // of the file the copy was made from
  os::UniqueFd hold;    // marks the copy in use while it is open
};

// The file name's extension from its last dot (".exe"), empty without one, and the name
// without it.
std::string Extension(const std::string& path);
std::string Stem(const std::string& path);
// "%s-%d-%d%s": stem, size, modification time in Unix nanoseconds, extension.
std::string ShadowName(const std::string& target, const Footprint& footprint);

// The copy of `target` in `run_dir`, made when it is not there yet (then the other, older
// copies of the same client not in use are deleted). Fails with ErrTargetChanging when the
// target changes while it is copied.
base::Result<Shadow> ShadowCopy(const std::string& target, const std::string& run_dir);

// Deletes each entry of `run_dir` named `stem` + "-" ... other than `keep` whose modification
// time is at least kCleanupMinAge before `now_ns` and that nobody holds. What cannot be read
// or deleted stays.
void Cleanup(const std::string& run_dir, const std::string& stem, const std::string& keep,
             int64_t now_ns);

}  // namespace palvero::shim
