// Feeds arbitrary server replies to what the file client reads of them: a Content-Range value
// and the JSON records of the file routes. An accepted range names a first byte and a size
// that are whole and not negative; nothing may crash.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "files/records.h"
#include "transfer/client.h"

namespace files = palvero::files;
namespace transfer = palvero::transfer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto range = transfer::parseContentRange(input)) {
    if (!input.starts_with("bytes ") || range->first < 0 || range->second < 0) abort();
  }
  if (auto value = palvero::base::json::Parse(input)) {
    (void)files::ParseInfo(*value);
    (void)files::ParseUploadState(*value);
    if (auto list = files::ParseListResponse(*value)) {
      for (const files::Info& info : *list) (void)files::InfoJSON(info);
    }
  }
  return 0;
}
