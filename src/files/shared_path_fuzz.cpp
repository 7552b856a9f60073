// Feeds arbitrary texts to the shared-file name reader. An accepted name must read back the
// same from its own text form, with or without the prefix allowance.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "files/names.h"

namespace files = palvero::files;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto strict = files::ParsePath(input, false);
  auto prefix = files::ParsePath(input, true);
  if (strict && !(prefix && *prefix == *strict)) abort();
  if (prefix) {
    if (prefix->String().size() > files::maxPathBytes) abort();
    auto again = files::ParsePath(prefix->String(), true);
    if (!again || !(*again == *prefix)) abort();
    (void)prefix->CaseKey();
  }
  (void)files::NormalizeReaders("owner", palvero::base::Split(input, ","));
  (void)files::ParseScope(input);
  return 0;
}
