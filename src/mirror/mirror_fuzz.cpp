// Feeds arbitrary texts to what the mirror reads from outside: server replies, the pointer
// file and file names of a package. One value followed by white space must read as that value;
// a name the path rule accepts must stay below its root.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "mirror/client.h"
#include "mirror/paths.h"
#include "mirror/strict_json.h"
#include "mirror/wire.h"

namespace mirror = palvero::mirror;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto one = mirror::decodeOne(input);
  auto whole = palvero::base::json::Parse(input);
  // The whole-text parser skips a byte order mark and stops at a NUL byte; a reply with either
  // is refused here.
  const bool lenient =
      input.starts_with("\xEF\xBB\xBF") || input.find('\0') != std::string_view::npos;
  if (whole && !lenient && (!one || *one != *whole)) abort();
  if (one && !whole) abort();

  (void)mirror::decodeStrict(input, mirror::SnapshotIDRecord());
  (void)mirror::decodeStrict(input, mirror::EventsRecord());
  (void)mirror::decodeStrict(input, mirror::HealthRecord());
  (void)mirror::decodeStrict(input, mirror::PackageRecord());
  (void)mirror::serverErrorMessage(input);

  if (mirror::validateMirrorPath(input)) {
    if (input.empty() || input.front() == '/' || input.back() == '/') abort();
    if (input.find('\0') != std::string_view::npos) abort();
    if (input.find_first_of("\\:") != std::string_view::npos) abort();
    if (input == ".." || input.starts_with("../") || input.find("/../") != std::string_view::npos ||
        input.ends_with("/..")) {
      abort();
    }
    auto local = mirror::safeLocalPath("/root/s", input);
    if (!local || !local->starts_with("/root/s/")) abort();
  }
  return 0;
}
