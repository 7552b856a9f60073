// Feeds arbitrary texts to the codec as Claude Code's hook payload. A payload that decodes
// makes an event of every managed kind, and each reply is one JSON object on one line.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "drivers/claude/codec.h"

namespace claude = palvero::drivers::claude;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto input = claude::DecodeInput(text);
  if (!input) return 0;
  for (const claude::ManagedEvent& managed : claude::kManagedEvents) {
    palvero::hookengine::Event event = claude::MakeEvent(*input, managed, "");
    palvero::hookengine::Decision decision{
        .Context = input->prompt, .Deny = input->agent_id, .Followup = input->cwd};
    const std::string reply = claude::EncodeReply(event, decision);
    if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1) {
      abort();
    }
    auto parsed = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) abort();
  }
  return 0;
}
