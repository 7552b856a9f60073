#pragma once

// MCP client over streamable HTTP.
//
//   auto client = Client::Connect({.client_info = {"palvero-gateway", "v0.1.0"},
//                                  .endpoint = "http://127.0.0.1:7070/mcp"});
//   auto page = (*client)->ListTools("");
//   auto result = (*client)->CallTool("convoq_list_notes", Json::object(), meta, stop);
//
// Connect performs the initialize handshake and sends notifications/initialized; the session
// identifier the server gives is sent on every later request, with the negotiated protocol
// version. Replies may come as JSON or as an event stream. The client opens no stream of its
// own for server-initiated messages.
//
// Failures carry what went wrong as a typed detail: HttpStatusError for an HTTP status other
// than the expected one ("POST http://host/mcp: 404 Not Found: session not found"),
// JsonRpcError for an error response ("tools/call: JSON-RPC error -32602: unknown tool \"x\"").
// A call whose stop token stops is abandoned, and the server is told with
// notifications/cancelled.

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpc/httpc.h"
#include "mcpsdk/jsonrpc.h"
#include "mcpsdk/types.h"

namespace palvero::mcpsdk {

struct HttpStatusError : base::ErrorDetail {
  HttpStatusError(int s, std::string b) : status(s), body(std::move(b)) {}
  int status;
  std::string body;
};

struct JsonRpcError : base::ErrorDetail {
  explicit JsonRpcError(RpcError e) : error(std::move(e)) {}
  RpcError error;
};

struct ClientOptions {
  Implementation client_info;
  std::string endpoint;
  // The HTTP carrier; null: a plain client of our own.
  std::shared_ptr<httpc::RoundTripper> http;
  // Sent with every request (credentials, say); never logged.
  http::Headers headers;
};

struct InitializeResult {
  std::string protocol_version;
  Implementation server_info;
  std::string instructions;
  Json capabilities = Json::object();
};

struct ListToolsResult {
  std::vector<Tool> tools;
  std::string next_cursor;  // empty on the last page
};

class Client {
 public:
  static base::Result<std::unique_ptr<Client>> Connect(ClientOptions options,
                                                       std::stop_token stop = {});
  // Leaves the session to the server; Close ends it.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const InitializeResult& server() const { return init_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& endpoint() const { return options_.endpoint; }

  // One request; the result member of the response.
  base::Result<Json> Call(std::string_view method, const Json& params, std::stop_token stop = {});
  base::Result<> Notify(std::string_view method, const Json& params);
  base::Result<> Ping(std::stop_token stop = {});
  // One page of the tool list, from `cursor` (empty: the first page).
  base::Result<ListToolsResult> ListTools(std::string_view cursor, std::stop_token stop = {});
  // Calls a tool; `meta` (an object, or null) goes out as the "_meta" of the parameters.
  base::Result<ToolResult> CallTool(std::string_view name, const Json& arguments, const Json& meta,
                                    std::stop_token stop = {});
  // Calls a tool with the whole parameters object given ("name", "arguments", "_meta", ...).
  base::Result<ToolResult> CallTool(const Json& params, std::stop_token stop = {});
  // Ends the session on the server (DELETE). Idempotent.
  base::Result<> Close();

 private:
  explicit Client(ClientOptions options);
  struct Posted;
  base::Result<Posted> Post(const std::string& body, const Json& want_id, std::stop_token stop);
  void AnswerServerRequest(const Json& message);

  ClientOptions options_;
  InitializeResult init_;
  std::string session_id_;
  std::atomic<int64_t> next_id_{1};
  std::atomic<bool> closed_{false};
};

}  // namespace palvero::mcpsdk
