#include <limits.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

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

// The running program's file; empty when the link cannot be read.
std::string ProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string programVersion(std::string_view version, const std::string& program_path) {
  struct stat st;
  if (program_path.empty() || stat(program_path.c_str(), &st) != 0) return std::string(version);
  struct tm utc;
  time_t mtime = st.st_mtim.tv_sec;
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
  struct utsname uts;
  if (uname(&uts) == 0) info.OSVersion = uts.release;
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0) info.Host = host;
  info.PalveroVersion = programVersion(version, ProgramPath());
  return info;
}

}  // namespace palvero::platform
