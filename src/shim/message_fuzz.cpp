// The relay's reader of JSON-RPC lines against a full JSON parser: every line that the full
// parser takes as an object whose members fit is a message, and a message's id can always be
// replaced without changing what the line says otherwise.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "shim/message.h"

using palvero::shim::Message;
using palvero::shim::ParseMessage;
using palvero::shim::WithID;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<Message> m = ParseMessage(line);
  // A member named twice at the top has no agreed meaning: the full parser keeps the last, the
  // relay judges each as it comes. Such lines are not compared.
  std::set<std::string> top_keys;
  bool duplicate_key = false;
  const nlohmann::json full = nlohmann::json::parse(
      line,
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
            !top_keys.insert(parsed.get<std::string>()).second) {
          duplicate_key = true;
        }
        return true;
      },
      false);
  // The full parser takes a NUL byte for the end of its input.
  const bool comparable = !duplicate_key && line.find('\0') == std::string_view::npos;
  if (comparable && !full.is_discarded() && full.is_object()) {
    const bool method_fits =
        !full.contains("method") || full["method"].is_string() || full["method"].is_null();
    const bool params_fit =
        !full.contains("params") || full["params"].is_object() || full["params"].is_null();
    if (method_fits && params_fit && !m) std::abort();
    if (m && full.contains("method") && full["method"].is_string() &&
        m->Method != full["method"].get<std::string>()) {
      std::abort();
    }
  }
  if (m && !m->ID.empty()) {
    auto replaced = WithID(line, R"("palvero-shim-replay-1")");
    if (!replaced) std::abort();
    const std::optional<Message> again = ParseMessage(*replaced);
    if (!again || again->ID != R"("palvero-shim-replay-1")" || again->Method != m->Method ||
        again->Error != m->Error || again->RequestID != m->RequestID) {
      std::abort();
    }
  }
  return 0;
}
