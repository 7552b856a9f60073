#pragma once

// JSON-RPC 2.0 messages as MCP carries them: one JSON object per message, requests and
// notifications with object parameters, results and errors. Batches (JSON arrays) are not part
// of the protocol versions we speak and are refused.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace palvero::mcpsdk {

using Json = nlohmann::ordered_json;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

inline constexpr std::string_view kJsonRpcVersion = "2.0";

struct RpcError {
  int64_t code = kInternalError;
  std::string message;
  Json data;  // null: none
};

struct Message {
  enum class Kind { kRequest, kNotification, kResult, kError };
  Kind kind = Kind::kNotification;
  Json id;  // requests, results and errors; null for notifications
  std::string method;
  Json params;  // object, or null when absent
  Json result;
  RpcError error;

  bool is_request() const { return kind == Kind::kRequest; }
  bool is_notification() const { return kind == Kind::kNotification; }
  bool is_response() const { return kind == Kind::kResult || kind == Kind::kError; }
};

// Why a text is not a message we take, with the error reply to send back: code -32700 for
// text that is not JSON, -32600 for JSON that is not one valid message (a batch, a missing
// "jsonrpc", a bad id), -32602 for parameters that are not an object. `id` is the message's
// id when one could be read (so the reply names it), else null.
struct ParseFailure {
  RpcError error;
  Json id;
  bool notification = false;  // a notification, which gets no reply even when it is wrong
};

std::expected<Message, ParseFailure> ParseMessage(std::string_view text);

// The wire form of each message kind: compact JSON, members in the order JSON-RPC lists them.
std::string EncodeRequest(const Json& id, std::string_view method, const Json& params);
std::string EncodeNotification(std::string_view method, const Json& params);
std::string EncodeResult(const Json& id, const Json& result);
std::string EncodeError(const Json& id, const RpcError& error);

// A compact JSON text of any value, for messages and their parts.
std::string WriteJson(const Json& value);

}  // namespace palvero::mcpsdk
