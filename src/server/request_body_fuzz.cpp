// Feeds arbitrary bytes to the readers of request bodies and upload records: the first JSON
// value of a capped body, the upload and patch records read from it, and the staged
// upload's record, which must read back the same from its own encoding.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/records.h"
#include "server/json_body.h"
#include "store/uploads.h"

namespace server = palvero::server;
namespace store = palvero::store;
namespace files = palvero::files;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (size_t limit : {size_t{16}, size_t{65536}}) {
    auto value = server::DecodeFirstValue(input, limit);
    if (!value) continue;
    (void)files::ParseUploadStart(*value);
    (void)files::ParsePatch(*value);
  }
  auto record = store::DecodeUploadRecord(input);
  if (record) {
    const std::string once = store::EncodeUploadRecord(*record);
    auto again = store::DecodeUploadRecord(once);
    if (!again || store::EncodeUploadRecord(*again) != once) abort();
  }
  return 0;
}
