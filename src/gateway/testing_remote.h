#pragma once

// For tests of the gateway: a stand-in workspace server that speaks the streamable HTTP form
// of MCP on loopback with lists and answers a test chooses (pages with any cursors, tools
// without schemas, calls that never answer or answer with bytes that are not JSON-RPC), and
// an application's side of the gateway's standard input and output.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "httpd/httpd.h"
#include "mcpsdk/jsonrpc.h"
#include "os/file.h"

namespace palvero::gateway::testing {

using mcpsdk::Json;
using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kBound = 30s;

// A tool as a server lists it.
inline Json ListedTool(const std::string& name, const std::string& description = "",
                       Json schema = Json{{"type", "object"}}) {
  Json t = Json::object();
  t["name"] = name;
  if (!description.empty()) t["description"] = description;
  if (!schema.is_null()) t["inputSchema"] = std::move(schema);
  return t;
}

class FakeRemote {
 public:
  struct Page {
    std::string cursor;  // the cursor that asks for this page ("" for the first)
    std::vector<Json> tools;
    std::string next;  // empty: the last page
  };
  // What a tools/call gets: a result, a reply body that is not JSON-RPC, or no answer until
  // the caller goes away.
  struct Answer {
    Json result;
    std::string raw_body;
    bool park = false;
  };
  using OnCall = std::function<Answer(const Json& params)>;
  // Answers the requests that are not for the MCP endpoint (the REST routes).
  using Rest = std::function<void(const httpd::ExchangePtr&)>;

  // Listens on 127.0.0.1 at `port` (0: a free one).
  explicit FakeRemote(int port = 0) { Start(port); }
  ~FakeRemote() { Stop(); }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Ends serving; the sessions are forgotten, as by a server that restarts.
  void Stop() {
    if (!http_) return;
    http_->CancelRequests();
    (void)http_->Shutdown(5s);
    http_.reset();
    std::lock_guard lock(mu_);
    live_sessions_.clear();
  }
  // Serves again on the same port.
  void Restart() { Start(port_); }

  void SetTools(std::vector<Json> tools) { SetPages({Page{"", std::move(tools), ""}}); }
  void SetPages(std::vector<Page> pages) {
    std::lock_guard lock(mu_);
    pages_ = std::move(pages);
  }
  void SetOnCall(OnCall on_call) {
    std::lock_guard lock(mu_);
    on_call_ = std::move(on_call);
  }
  // Without one, such requests get 404.
  void SetRest(Rest rest) {
    std::lock_guard lock(mu_);
    rest_ = std::move(rest);
  }

  // The parameters of every tools/call received, in order.
  std::vector<Json> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Every notification's method and parameters.
  std::vector<Json> notifications() const {
    std::lock_guard lock(mu_);
    return notifications_;
  }
  int sessions_started() const {
    std::lock_guard lock(mu_);
    return next_session_ - 1;
  }
  int sessions_deleted() const {
    std::lock_guard lock(mu_);
    return deleted_;
  }
  int abandoned() const {
    std::lock_guard lock(mu_);
    return abandoned_;
  }
  bool WaitFor(const std::function<bool()>& check, std::chrono::milliseconds bound = kBound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] {
      lock.unlock();
      bool ok = check();
      lock.lock();
      return ok;
    });
  }

 private:
  void Start(int port) {
    http_ = std::make_unique<httpd::Server>([this](const httpd::ExchangePtr& ex) { Serve(ex); });
    auto addr = http_->Listen("127.0.0.1:" + std::to_string(port));
    if (!addr) {
      http_.reset();
      return;
    }
    port_ = std::stoi(addr->substr(addr->rfind(':') + 1));
    http_->Start();
  }

  static void Reply(const httpd::ExchangePtr& ex, int status, const std::string& body) {
    httpd::Reply(ex, status, "application/json", body);
  }

  void Serve(const httpd::ExchangePtr& ex) {
    const auto& req = ex->request();
    if (req.path != "/mcp") {
      Rest rest;
      {
        std::lock_guard lock(mu_);
        rest = rest_;
      }
      if (rest) return rest(ex);
      return Reply(ex, 404, R"({"error":"not found"})");
    }
    const std::string session = req.header.Get("Mcp-Session-Id");
    if (req.method == "DELETE") {
      std::lock_guard lock(mu_);
      deleted_ += live_sessions_.erase(session) > 0 ? 1 : 0;
      cv_.notify_all();
      return Reply(ex, 204, "");
    }
    auto msg = mcpsdk::ParseMessage(req.body);
    if (!msg) return Reply(ex, 400, "");
    if (msg->method == "initialize") {
      std::string id;
      {
        std::lock_guard lock(mu_);
        id = "s-" + std::to_string(next_session_++);
        live_sessions_.insert(id);
        cv_.notify_all();
      }
      ex->header().Set("Mcp-Session-Id", id);
      Json result = {{"protocolVersion", msg->params["protocolVersion"]},
                     {"capabilities", {{"tools", Json::object()}}},
                     {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
      return Reply(ex, 200, mcpsdk::EncodeResult(msg->id, result));
    }
    {
      std::lock_guard lock(mu_);
      if (!live_sessions_.contains(session)) {
        return SessionNotFound(ex);
      }
    }
    if (msg->is_notification()) {
      {
        std::lock_guard lock(mu_);
        notifications_.push_back(Json{{"method", msg->method}, {"params", msg->params}});
        cv_.notify_all();
      }
      return Reply(ex, 202, "");
    }
    if (msg->method == "tools/list") {
      std::string cursor;
      if (msg->params.is_object() && msg->params.contains("cursor")) {
        cursor = msg->params["cursor"].get<std::string>();
      }
      Json result = {{"tools", Json::array()}};
      std::lock_guard lock(mu_);
      for (const auto& p : pages_) {
        if (p.cursor != cursor) continue;
        for (const auto& t : p.tools) result["tools"].push_back(t);
        if (!p.next.empty()) result["nextCursor"] = p.next;
        break;
      }
      return Reply(ex, 200, mcpsdk::EncodeResult(msg->id, result));
    }
    if (msg->method == "tools/call") {
      OnCall on_call;
      {
        std::lock_guard lock(mu_);
        calls_.push_back(msg->params);
        on_call = on_call_;
        cv_.notify_all();
      }
      Answer a;
      if (on_call) {
        a = on_call(msg->params);
      } else {
        a.result = {{"content", Json::array({{{"type", "text"}, {"text", "ok"}}})}};
      }
      if (a.park) {
        ex->Defer();
        // Kept until the caller goes away, which stops the exchange.
        auto parked = std::make_shared<std::optional<std::stop_callback<std::function<void()>>>>();
        parked->emplace(ex->stop_token(), std::function<void()>([this, ex] {
                          {
                            std::lock_guard lock(mu_);
                            ++abandoned_;
                            cv_.notify_all();
                          }
                          ex->Finish();
                        }));
        std::lock_guard lock(mu_);
        parked_.push_back(parked);
        return;
      }
      if (!a.raw_body.empty()) return Reply(ex, 200, a.raw_body);
      return Reply(ex, 200, mcpsdk::EncodeResult(msg->id, a.result));
    }
    Reply(ex, 200,
          mcpsdk::EncodeError(msg->id, mcpsdk::RpcError{mcpsdk::kMethodNotFound, "no", nullptr}));
  }

  // A request of a session this server does not know, as after a restart; the same reply as
  // the workspace server's.
  static void SessionNotFound(const httpd::ExchangePtr& ex) {
    Reply(ex, 404,
          mcpsdk::EncodeError(
              nullptr, mcpsdk::RpcError{mcpsdk::kInvalidRequest, "session not found", nullptr}));
  }

  std::unique_ptr<httpd::Server> http_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Page> pages_;
  OnCall on_call_;
  Rest rest_;
  std::vector<Json> calls_;
  std::vector<Json> notifications_;
  std::set<std::string> live_sessions_;
  int next_session_ = 1;
  int deleted_ = 0;
  int abandoned_ = 0;
  std::vector<std::shared_ptr<std::optional<std::stop_callback<std::function<void()>>>>> parked_;
};

// The application's end of the gateway's standard input and output.
class StdioPeer {
 public:
  StdioPeer() {
    auto in = os::Pipe();
    auto out = os::Pipe();
    if (!in || !out) return;
    to_gateway_ = std::move(in->write);
    gateway_in_ = std::move(in->read);
    gateway_out_ = std::move(out->write);
    from_gateway_ = std::move(out->read);
    reader_ = std::thread([this] { Read(); });
  }
  ~StdioPeer() {
    CloseInput();
    gateway_out_.Reset();  // the reader sees the end once the gateway is done with it
    if (reader_.joinable()) reader_.join();
  }

  int gateway_in() const { return gateway_in_.get(); }
  int gateway_out() const { return gateway_out_.get(); }

  // Sends a request; its id.
  int Send(const std::string& method, const Json& params) {
    int id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
    }
    Write(mcpsdk::EncodeRequest(id, method, params));
    return id;
  }
  void Notify(const std::string& method, const Json& params) {
    Write(mcpsdk::EncodeNotification(method, params));
  }
  // The response to the request, or null when none came within the bound.
  Json Wait(int id, std::chrono::milliseconds bound = kBound) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, bound, [&] { return replies_.contains(id); })) return nullptr;
    return replies_[id];
  }
  Json Request(const std::string& method, const Json& params = Json::object()) {
    return Wait(Send(method, params));
  }
  // The "result" of a request that must succeed (null otherwise).
  Json Result(const std::string& method, const Json& params = Json::object()) {
    Json r = Request(method, params);
    return r.is_object() && r.contains("result") ? r["result"] : Json(nullptr);
  }
  Json Initialize() {
    Json r = Result("initialize", {{"protocolVersion", "2025-06-18"},
                                   {"capabilities", Json::object()},
                                   {"clientInfo", {{"name", "tester"}, {"version", "9.9"}}}});
    Notify("notifications/initialized", nullptr);
    return r;
  }
  std::vector<std::string> ToolNames() {
    std::vector<std::string> names;
    std::string cursor;
    do {
      Json params = Json::object();
      if (!cursor.empty()) params["cursor"] = cursor;
      Json page = Result("tools/list", params);
      if (!page.is_object()) return {};
      for (const auto& t : page["tools"]) names.push_back(t["name"]);
      cursor = page.value("nextCursor", "");
    } while (!cursor.empty());
    return names;
  }
  // A tools/call's result.
  Json Call(const std::string& tool, const Json& args, const Json& meta = nullptr) {
    Json params = {{"name", tool}, {"arguments", args}};
    if (!meta.is_null()) params["_meta"] = meta;
    return Result("tools/call", params);
  }
  size_t notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  void CloseInput() { to_gateway_.Reset(); }

 private:
  void Write(const std::string& line) { (void)os::WriteAll(to_gateway_.get(), line + "\n"); }
  void Read() {
    std::string buf;
    char chunk[65536];
    while (true) {
      auto n = os::ReadSome(from_gateway_.get(), chunk, sizeof chunk);
      if (!n || *n == 0) return;
      buf.append(chunk, *n);
      for (size_t nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
        auto msg = base::json::Parse(std::string_view(buf).substr(0, nl));
        buf.erase(0, nl + 1);
        if (!msg) continue;
        std::lock_guard lock(mu_);
        if (msg->contains("id") && (*msg)["id"].is_number_integer()) {
          const int id = (*msg)["id"].get<int>();
          replies_[id] = std::move(*msg);
        } else if (msg->value("method", "") == "notifications/tools/list_changed") {
          ++notices_;
        }
        cv_.notify_all();
      }
    }
  }

  os::UniqueFd to_gateway_, gateway_in_, gateway_out_, from_gateway_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Json> replies_;
  size_t notices_ = 0;
  int next_id_ = 1;
  std::thread reader_;
};

}  // namespace palvero::gateway::testing
