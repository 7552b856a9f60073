#pragma once

// What the relay reads of one JSON-RPC line: the id exactly as its sender wrote it, the
// method, the error and the id a cancellation names. Everything else in the line is passed on
// untouched, so the relay checks the line's syntax but builds nothing from it.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::shim {

struct Message {
  std::string ID;         // raw JSON text of "id"; empty when absent
  std::string Method;     // the "method" string, unescaped; empty when absent or null
  std::string Error;      // raw JSON text of "error"; empty when absent
  std::string RequestID;  // raw JSON text of "requestId" in "params"; empty when absent

  // An id of null is no id: such a request is a notification and gets no answer.
  bool HasID() const { return !ID.empty() && ID != "null"; }
  bool HasError() const { return !Error.empty() && Error != "null"; }
  bool IsRequest() const { return !Method.empty() && HasID(); }
  bool IsNotification() const { return !Method.empty() && !HasID(); }
  bool IsResponse() const { return Method.empty() && HasID(); }
};

// Nothing unless the line is one JSON object whose "method" is a string (or null) and whose
// "params" is an object (or null). Member names match exactly, as JSON-RPC spells them; of a
// repeated member the last counts.
std::optional<Message> ParseMessage(std::string_view line);

// The line with its "id" replaced by `id` (JSON text), every other byte kept, ending with
// one newline. Fails for a line that ParseMessage refuses or that has no id.
base::Result<std::string> WithID(std::string_view line, std::string_view id);

// The error reply to a request the relay answers itself: code -32603 and the text, for the
// request's raw id, followed by a newline.
std::string ErrorResponse(std::string_view id, std::string_view text);

// Tells the application to list the tools again after the client behind the relay changed.
inline constexpr std::string_view kToolsListChanged =
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n";
// The request was open at a client that was replaced.
inline constexpr std::string_view kRestartedText = "palvero client restarted; retry the call";
// No client could take the request, or the one that had it crashed.
inline constexpr std::string_view kUnavailableText = "palvero client unavailable; retry shortly";

}  // namespace palvero::shim
