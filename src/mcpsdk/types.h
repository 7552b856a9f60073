#pragma once

// The MCP records both sides exchange: implementation info, tool descriptions, tool results,
// and the context an incoming request is handled in.

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcpsdk/jsonrpc.h"

namespace palvero::mcpsdk {

class ServerSession;

// Protocol revisions. We speak kProtocolVersion, answer a client that asks for any of
// kSupportedProtocolVersions in its own revision, and offer kLatestProtocolVersion to one that
// asks for a revision we do not know.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
inline constexpr std::string_view kSupportedProtocolVersions[] = {"2025-11-25", "2025-06-18",
                                                                  "2025-03-26"};
bool IsSupportedProtocolVersion(std::string_view version);

// Method names.
inline constexpr std::string_view kMethodInitialize = "initialize";
inline constexpr std::string_view kMethodPing = "ping";
inline constexpr std::string_view kMethodToolsList = "tools/list";
inline constexpr std::string_view kMethodToolsCall = "tools/call";
inline constexpr std::string_view kNotifyInitialized = "notifications/initialized";
inline constexpr std::string_view kNotifyCancelled = "notifications/cancelled";
inline constexpr std::string_view kNotifyToolsListChanged = "notifications/tools/list_changed";

// Start of the text of a tool result for arguments that do not fit the tool's input schema.
inline constexpr std::string_view kValidatingArguments = "validating \"arguments\": ";

// The name and version a client or server announces at initialisation.
struct Implementation {
  std::string name;
  std::string version;
  Json ToJson() const;
  static Implementation FromJson(const Json& v);  // missing members stay empty
};

struct Tool {
  std::string name;
  std::string title;  // empty: none
  std::string description;
  Json input_schema;            // a JSON Schema object; null when a listed tool had none
  Json output_schema;           // null: none
  Json annotations;             // null: none
  Json extra = Json::object();  // any other members of a listed tool, kept as they came

  // {"name", "title"?, "description", "inputSchema", "outputSchema"?, "annotations"?, ...}
  Json ToJson() const;
  // Reads what a server listed; members of the wrong type are left empty, never an error.
  static Tool FromJson(const Json& v);
};

// The result of one tool call. Results read from a peer keep every member, so they can be
// passed on unchanged.
struct ToolResult {
  Json content = Json::array();  // content items, e.g. {"type":"text","text":"..."}
  Json structured_content;       // null: none
  bool is_error = false;
  Json extra = Json::object();  // other members ("_meta", ...)

  static ToolResult Text(std::string text);
  // A result flagged as an error with the text as its only content.
  static ToolResult Failure(std::string text);
  // The texts of the text content items, in order.
  std::vector<std::string> Texts() const;

  Json ToJson() const&;
  // The same, taking the parts instead of copying them (a large result is not held twice).
  Json ToJson() &&;
  static base::Result<ToolResult> FromJson(const Json& v);
};

// Everything known about one incoming request or notification while it is handled.
struct RequestContext {
  std::string method;
  Json id;                       // null for a notification
  Json params;                   // the whole "params" object, or null
  Json meta;                     // params["_meta"] when it is an object, else null
  std::string session_id;        // empty over standard input and output
  std::string protocol_version;  // negotiated at initialisation; empty before
  Implementation client;         // what the client announced at initialisation
  // Stops when the client cancels the request (notifications/cancelled), when its session
  // ends, or when the transport that carried it goes away.
  std::stop_token stop;
  // The HTTP request's values (attached by the server's wrappers); empty elsewhere.
  std::map<std::string, std::string> http_values;
  // The session the message came in on.
  std::weak_ptr<ServerSession> session;

  bool is_notification() const { return id.is_null(); }
};

using RequestContextPtr = std::shared_ptr<const RequestContext>;

// One tools/call as its handler sees it. Cheap to copy; stays valid as long as a copy lives.
class ToolCall {
 public:
  explicit ToolCall(RequestContextPtr ctx) : ctx_(std::move(ctx)) {}
  const RequestContext& context() const { return *ctx_; }
  const RequestContextPtr& context_ptr() const { return ctx_; }
  std::string name() const;
  // The "arguments" member as sent (null when absent).
  const Json& arguments() const;
  const Json& meta() const { return ctx_->meta; }
  std::stop_token stop() const { return ctx_->stop; }
  const std::string& session_id() const { return ctx_->session_id; }

 private:
  RequestContextPtr ctx_;
};

}  // namespace palvero::mcpsdk
