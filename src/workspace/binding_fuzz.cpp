// Feeds arbitrary binding files to the binding reader, and arbitrary texts to the server URL
// rules. An accepted binding must survive being written and read again; a canonical URL must
// stay what it is when made canonical again.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "workspace/binding.h"
#include "workspace/names.h"

namespace ws = palvero::workspace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto canonical = ws::canonicalServerURL(input)) {
    auto again = ws::canonicalServerURL(*canonical);
    if (!again || *again != *canonical) abort();
    if (ws::ServerKey(input).value_or("") != ws::stableKey(*canonical)) abort();
  }
  (void)ws::DisplayServerURL(input);
  (void)ws::TailnetTarget(input);

  auto binding = ws::ParseBinding(input);
  if (!binding) return 0;
  auto again = ws::ParseBinding(ws::BindingContent(*binding));
  if (!again || !(*again == *binding)) abort();
  if (!ws::ValidateServer(binding->Server)) abort();
  return 0;
}
