#include <time.h>

#include "os/file.h"
#include "os/process.h"
#include "platform/platform.h"

namespace palvero::platform {

namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
#error "unsupported processor architecture"
#endif

#if defined(__linux__)
constexpr std::string_view kOS = "linux";
#else
#error "unsupported operating system"
#endif

// The running program's file as it is named now; empty when the link cannot be read. Read at
// the call: a program file replaced since the start is named "... (deleted)", which cannot be
// inspected, so a replaced program reports its version without a time.
std::string ProgramPath() {
  auto path = os::ReadLink("/proc/self/exe");
  return path ? *path : std::string();
}

}  // namespace

std::string ProgramVersion(std::string_view version, const std::string& program_path) {
  if (program_path.empty()) return std::string(version);
  auto info = os::Stat(program_path);
  if (!info) return std::string(version);
  struct tm utc;
  const time_t mtime = static_cast<time_t>(info->mtime_ns / 1000000000);
  char stamp[32];
  if (gmtime_r(&mtime, &utc) == nullptr ||
      strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc) == 0) {
    return std::string(version);
  }
  return std::string(version) + "+" + stamp;
}

Info Collect(std::string_view version) {
  Info info;
  info.OS = std::string(kOS);
  info.Arch = std::string(kArch);
  if (auto release = os::KernelRelease()) info.OSVersion = *release;
  if (auto host = os::Hostname()) info.Host = *host;
  info.PalveroVersion = ProgramVersion(version, ProgramPath());
  return info;
}

}  // namespace palvero::platform
