#pragma once

// The machine record a client sends when it registers an agent (shown in the roster).

#include <string>
#include <string_view>

namespace palvero::platform {

struct Info {
  std::string OS;              // "linux"
  std::string OSVersion;       // the kernel release
  std::string Arch;            // "amd64"
  std::string Host;            // empty when it cannot be read
  std::string PalveroVersion;  // version "+" the program file's UTC modification time
};

// This machine and program; `version` is the program's version text.
Info Collect(std::string_view version);
// The version followed by "+" and the file's modification time in UTC (20260102T030405), or
// the version alone when the file cannot be inspected.
std::string ProgramVersion(std::string_view version, const std::string& program_path);

}  // namespace palvero::platform
