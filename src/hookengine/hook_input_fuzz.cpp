// Feeds arbitrary texts to what a hook reads from outside: a tool call's arguments as the
// application passed them, and a conversation's inject state file. Arguments that decode are
// an object; a state that decodes is written in a form that decodes to the same state.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hookengine/runner.h"
#include "hookengine/state.h"

namespace hookengine = palvero::hookengine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto args = hookengine::decodeToolInput(input); args && !args->is_object()) abort();
  auto state = hookengine::decodeInjectState(input);
  if (!state) return 0;
  const std::string text = hookengine::encodeInjectState(*state);
  auto again = hookengine::decodeInjectState(text);
  if (!again || hookengine::encodeInjectState(*again) != text) abort();
  return 0;
}
