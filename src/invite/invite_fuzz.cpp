// Feeds arbitrary texts to the invitation reader. An accepted invitation must encode, and its
// text must decode to the same record and encode to the same text again.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "invite/invite.h"

namespace inv = palvero::invite;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Also reach the JSON reader behind a valid prefix with any bytes after it.
  for (const std::string& text :
       {std::string(input), std::string(inv::kPrefix) + std::string(input)}) {
    auto invite = inv::Decode(text);
    if (!invite) continue;
    auto encoded = inv::Encode(*invite);
    if (!encoded) abort();
    auto back = inv::Decode(*encoded);
    if (!back || !(*back == *invite)) abort();
    auto again = inv::Encode(*back);
    if (!again || *again != *encoded) abort();
  }
  return 0;
}
