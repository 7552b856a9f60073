// Feeds arbitrary texts to the invitation reader. An accepted invitation must encode, and its
// text must decode to the same record and encode to the same text again.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "invite/invite.h"

namespace inv = palvero::invite;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Also reach the JSON reader and the field checks: the input as the encoded part, and the
  // input as the JSON itself.
  const std::string texts[] = {std::string(input), std::string(inv::kPrefix) + std::string(input),
                               std::string(inv::kPrefix) + palvero::base::Base64URLEncode(input)};
  for (const std::string& text : texts) {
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
