// Feeds arbitrary configuration files to the JSON object editor's reader. What it accepts must
// be written in a form that reads back as the same object and is written again byte for byte
// (numbers as their literals, keys sorted, text escaped only where JSON needs it).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "drivers/object_editor.h"

namespace drivers = palvero::drivers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto root = drivers::decodeObject(input, "settings.json");
  if (!root) return 0;
  const std::string text = drivers::encodeObject(*root);
  auto again = drivers::decodeObject(text, "settings.json");
  if (!again || *again != *root) abort();
  if (drivers::encodeObject(*again) != text) abort();
  return 0;
}
