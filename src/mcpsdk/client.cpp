#include "mcpsdk/client.h"

#include "base/format.h"
#include "base/strings.h"
#include "http/status.h"
#include "mcpsdk/http_server.h"
#include "mcpsdk/sse.h"

namespace palvero::mcpsdk {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAccept = "application/json, text/event-stream";
constexpr std::string_view kCancelReason = "the caller stopped waiting";
// Side messages (cancellations, answers to the server's pings) must not hang a caller.
constexpr std::chrono::milliseconds kSideMessageTimeout = 5s;
constexpr size_t kMaxStatusDetail = 200;

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The error of an unexpected status, with what the server said about it: the message of a
// JSON-RPC error body, else the start of the body's first line.
base::Error StatusError(std::string_view method, const std::string& url, int status,
                        const std::string& body) {
  std::string text = base::Sprintf("%s %s: %d %s", method, httpc::RedactURL(url), status,
                                   http::ReasonPhrase(status));
  std::string detail;
  if (auto m = ParseMessage(body); m && m->kind == Message::Kind::kError) {
    detail = m->error.message;
  } else {
    detail = body.substr(0, body.find_first_of("\r\n"));
    if (detail.size() > kMaxStatusDetail) detail.resize(kMaxStatusDetail);
  }
  detail = std::string(base::TrimRight(detail, " "));
  if (!detail.empty()) text += ": " + detail;
  return base::Error(std::move(text)).WithDetail(std::make_shared<HttpStatusError>(status, body));
}

}  // namespace

struct Client::Posted {
  int status = 0;
  http::Headers header;
  std::string body;
  std::optional<Message> response;  // the awaited response, when one came
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (!options_.http) options_.http = std::make_shared<httpc::Client>();
}

Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::Connect(ClientOptions options, std::stop_token stop) {
  std::unique_ptr<Client> c(new Client(std::move(options)));
  Json params = Json::object();
  params["protocolVersion"] = kProtocolVersion;
  params["capabilities"] = Json::object();
  params["clientInfo"] = c->options_.client_info.ToJson();
  Json result = TRY(c->Call(kMethodInitialize, params, stop));

  auto version = result.find("protocolVersion");
  if (!result.is_object() || version == result.end() || !version->is_string()) {
    (void)c->Close();
    return base::Error("initialize: the server named no protocol version");
  }
  c->init_.protocol_version = version->get<std::string>();
  if (!IsSupportedProtocolVersion(c->init_.protocol_version)) {
    (void)c->Close();
    return base::Errorf("initialize: the server offered protocol version %q, which we do not speak",
                        c->init_.protocol_version);
  }
  if (auto info = result.find("serverInfo"); info != result.end()) {
    c->init_.server_info = Implementation::FromJson(*info);
  }
  if (auto text = result.find("instructions"); text != result.end() && text->is_string()) {
    c->init_.instructions = text->get<std::string>();
  }
  if (auto caps = result.find("capabilities"); caps != result.end() && caps->is_object()) {
    c->init_.capabilities = *caps;
  }
  if (auto sent = c->Notify(kNotifyInitialized, nullptr); !sent) {
    (void)c->Close();
    return std::move(sent).error();
  }
  return c;
}

base::Result<Client::Posted> Client::Post(const std::string& body, const Json& want_id,
                                          std::stop_token stop) {
  httpc::Request req{.method = "POST", .url = options_.endpoint, .body = body};
  for (const auto& [k, v] : options_.headers.fields()) req.header.Add(k, v);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", kAccept);
  if (!session_id_.empty()) req.header.Set(kSessionHeader, session_id_);
  if (!init_.protocol_version.empty()) {
    req.header.Set(kProtocolVersionHeader, init_.protocol_version);
  }
  if (want_id.is_null()) req.timeout = kSideMessageTimeout;

  Posted out;
  SseParser sse;
  bool stream = false;
  bool have_head = false;
  req.on_body = [&](const httpc::Response& head, std::string_view chunk) {
    if (!have_head) {
      // A stream is left before it ends, so its header is kept here.
      have_head = true;
      out.status = head.status;
      out.header = head.header;
    }
    if (!stream && StartsWithFold(head.header.Get("Content-Type"), "text/event-stream")) {
      stream = true;
    }
    if (!stream) {
      out.body.append(chunk);
      return true;
    }
    return sse.Feed(chunk, [&](const SseEvent& ev) {
      if (ev.event != "message") return true;
      auto m = ParseMessage(ev.data);
      if (!m) return true;
      if (m->is_request()) {
        AnswerServerRequest(Json{{"id", m->id}, {"method", m->method}});
        return true;
      }
      if (m->is_response() && m->id == want_id) {
        out.response = std::move(*m);
        return false;  // got it; the rest of the stream is not ours to wait for
      }
      return true;
    });
  };
  auto resp = options_.http->Do(req, stop);
  if (!resp && !out.response) return std::move(resp).error();
  if (resp) {
    out.status = resp->status;
    out.header = std::move(resp->header);
  }
  return out;
}

void Client::AnswerServerRequest(const Json& message) {
  std::string reply =
      message["method"] == kMethodPing
          ? EncodeResult(message["id"], Json::object())
          : EncodeError(message["id"], RpcError{kMethodNotFound, "Method not found", nullptr});
  (void)Post(reply, nullptr, {});
}

base::Result<Json> Client::Call(std::string_view method, const Json& params, std::stop_token stop) {
  if (closed_.load()) return base::Errorf("%s: session closed", method);
  const Json id = next_id_.fetch_add(1);
  auto posted = Post(EncodeRequest(id, method, params), id, stop);
  if (!posted) {
    if (base::Is(posted.error(), httpc::kErrCanceled) && method != kMethodInitialize) {
      Json cancel = Json::object();
      cancel["requestId"] = id;
      cancel["reason"] = kCancelReason;
      (void)Notify(kNotifyCancelled, cancel);
    }
    return base::Errorf("%s: %w", method, posted.error());
  }
  if (posted->status != 200) {
    return base::Errorf("%s: %w", method,
                        StatusError("POST", options_.endpoint, posted->status, posted->body));
  }
  if (method == kMethodInitialize) session_id_ = posted->header.Get(kSessionHeader);
  if (!posted->response) {
    auto m = ParseMessage(posted->body);
    if (!m || !m->is_response()) {
      return base::Errorf("%s: the server's reply is not a JSON-RPC response", method);
    }
    if (m->id != id) return base::Errorf("%s: the server answered another request", method);
    posted->response = std::move(*m);
  }
  Message& m = *posted->response;
  if (m.kind == Message::Kind::kError) {
    return base::Error(
               base::Sprintf("%s: JSON-RPC error %d: %s", method, m.error.code, m.error.message))
        .WithDetail(std::make_shared<JsonRpcError>(m.error));
  }
  return std::move(m.result);
}

base::Result<> Client::Notify(std::string_view method, const Json& params) {
  auto posted = Post(EncodeNotification(method, params), nullptr, {});
  if (!posted) return base::Errorf("%s: %w", method, posted.error());
  if (posted->status != 202 && posted->status != 200) {
    return base::Errorf("%s: %w", method,
                        StatusError("POST", options_.endpoint, posted->status, posted->body));
  }
  return base::Ok();
}

base::Result<> Client::Ping(std::stop_token stop) {
  TRY(Call(kMethodPing, Json::object(), stop));
  return base::Ok();
}

base::Result<ListToolsResult> Client::ListTools(std::string_view cursor, std::stop_token stop) {
  Json params = Json::object();
  if (!cursor.empty()) params["cursor"] = cursor;
  Json result = TRY(Call(kMethodToolsList, params, stop));
  auto tools = result.is_object() ? result.find("tools") : result.end();
  if (!result.is_object() || tools == result.end() || !tools->is_array()) {
    return base::Error("tools/list: the result holds no tool list");
  }
  ListToolsResult out;
  out.tools.reserve(tools->size());
  for (const auto& t : *tools) out.tools.push_back(Tool::FromJson(t));
  if (auto next = result.find("nextCursor"); next != result.end() && next->is_string()) {
    out.next_cursor = next->get<std::string>();
  }
  return out;
}

base::Result<ToolResult> Client::CallTool(std::string_view name, const Json& arguments,
                                          const Json& meta, std::stop_token stop) {
  Json params = Json::object();
  params["name"] = name;
  params["arguments"] = arguments.is_null() ? Json::object() : arguments;
  if (meta.is_object()) params["_meta"] = meta;
  return CallTool(params, stop);
}

base::Result<ToolResult> Client::CallTool(const Json& params, std::stop_token stop) {
  Json result = TRY(Call(kMethodToolsCall, params, stop));
  auto r = ToolResult::FromJson(result);
  if (!r) return base::Errorf("tools/call: %w", r.error());
  return r;
}

base::Result<> Client::Close() {
  if (closed_.exchange(true) || session_id_.empty()) return base::Ok();
  httpc::Request req{.method = "DELETE", .url = options_.endpoint};
  for (const auto& [k, v] : options_.headers.fields()) req.header.Add(k, v);
  req.header.Set(kSessionHeader, session_id_);
  if (!init_.protocol_version.empty()) {
    req.header.Set(kProtocolVersionHeader, init_.protocol_version);
  }
  req.timeout = kSideMessageTimeout;
  auto resp = options_.http->Do(req, {});
  if (!resp) return base::Errorf("close session: %w", resp.error());
  // A server that keeps no sessions or already forgot this one has nothing to end.
  if (resp->status / 100 == 2 || resp->status == 404 || resp->status == 405) return base::Ok();
  return base::Errorf("close session: %w",
                      StatusError("DELETE", options_.endpoint, resp->status, resp->body));
}

}  // namespace palvero::mcpsdk
