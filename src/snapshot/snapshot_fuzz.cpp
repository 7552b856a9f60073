// Feeds arbitrary texts to the snapshot decoder and the path rule. A package that validates
// must survive its JSON form unchanged; a path the rule accepts must be clean and relative.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/path.h"
#include "snapshot/snapshot.h"

namespace snap = palvero::snapshot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (snap::validatePath(input)) {
    if (input.empty() || input.front() == '/' || input.back() == '/') abort();
    if (palvero::base::CleanPath(input) != input) abort();
    if (input.find_first_of("\\:") != std::string_view::npos) abort();
  }
  (void)snap::personal(input);

  auto package = snap::ParsePackage(input);
  if (!package || !snap::Validate(*package)) return 0;
  auto back = snap::ParsePackage(palvero::base::json::Write(snap::PackageJSON(*package)));
  if (!back || !(*back == *package) || !snap::Validate(*back)) abort();
  return 0;
}
