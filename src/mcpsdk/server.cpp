#include "mcpsdk/server.h"

#include <atomic>
#include <exception>
#include <shared_mutex>

#include "base/encoding.h"
#include "base/format.h"

namespace palvero::mcpsdk {
namespace {

std::unexpected<RpcError> Rpc(int code, std::string message) {
  return std::unexpected(RpcError{code, std::move(message), nullptr});
}

// What a session keeps of the client's name and version.
constexpr size_t kMaxClientName = 256;
constexpr size_t kMaxClientVersion = 64;

// The text cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string Bounded(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text.shrink_to_fit();
  return text;
}

struct StopForward {
  std::stop_source* target;
  void operator()() const { target->request_stop(); }
};

}  // namespace

struct Server::Impl {
  struct Entry {
    Tool tool;
    Json listed;  // tool.ToJson(), made once
    ToolHandler handler;
  };

  Implementation info;
  ServerOptions options;

  mutable std::shared_mutex mu;
  std::map<std::string, Entry> tools;          // guarded by mu; sorted by name
  std::shared_ptr<const MethodHandler> chain;  // guarded by mu

  std::mutex sessions_mu;
  std::vector<std::weak_ptr<ServerSession>> sessions;  // those with a sink; guarded

  std::shared_ptr<const MethodHandler> Chain() const {
    std::shared_lock lock(mu);
    return chain;
  }

  void NotifyAll(const std::string& message) {
    std::vector<std::shared_ptr<ServerSession>> live;
    {
      std::lock_guard lock(sessions_mu);
      std::erase_if(sessions, [](const auto& w) { return w.expired(); });
      for (const auto& w : sessions) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (const auto& s : live) s->Notify(message);
  }

  void Dispatch(const RequestContextPtr& ctx, MethodDone done) {
    const std::string& m = ctx->method;
    if (m == kMethodInitialize) return done(Initialize(*ctx));
    if (m == kMethodPing) return done(Json::object());
    if (m == kMethodToolsList) return done(ListTools(*ctx));
    if (m == kMethodToolsCall) return CallTool(ctx, std::move(done));
    if (m == kNotifyCancelled) {
      if (auto s = ctx->session.lock(); s && ctx->params.is_object()) {
        if (auto id = ctx->params.find("requestId"); id != ctx->params.end()) s->Cancel(*id);
      }
      return done(Json::object());
    }
    // Other notifications (notifications/initialized among them) need nothing from us.
    if (ctx->is_notification()) return done(Json::object());
    done(Rpc(kMethodNotFound, "Method not found: " + m));
  }

  MethodResult Initialize(const RequestContext& ctx) {
    if (!ctx.params.is_object()) return Rpc(kInvalidParams, "Invalid params: missing params");
    auto version = ctx.params.find("protocolVersion");
    if (version == ctx.params.end() || !version->is_string()) {
      return Rpc(kInvalidParams, "Invalid params: \"protocolVersion\" must be a string");
    }
    std::string requested = version->get<std::string>();
    std::string chosen =
        IsSupportedProtocolVersion(requested) ? requested : std::string(kLatestProtocolVersion);
    Implementation client;
    if (auto info = ctx.params.find("clientInfo"); info != ctx.params.end()) {
      client = Implementation::FromJson(*info);
    }
    // A session lives long and keeps only these of its initialize request: a client that
    // sends megabytes of them must not make every session that large.
    client.name = Bounded(std::move(client.name), kMaxClientName);
    client.version = Bounded(std::move(client.version), kMaxClientVersion);
    if (auto s = ctx.session.lock()) s->SetInitialized(chosen, std::move(client));

    Json result = Json::object();
    result["protocolVersion"] = chosen;
    result["capabilities"] = Json{{"tools", Json{{"listChanged", true}}}};
    result["serverInfo"] = info.ToJson();
    if (!options.instructions.empty()) result["instructions"] = options.instructions;
    return result;
  }

  MethodResult ListTools(const RequestContext& ctx) {
    std::string after;
    if (ctx.params.is_object()) {
      if (auto c = ctx.params.find("cursor"); c != ctx.params.end() && !c->is_null()) {
        if (!c->is_string())
          return Rpc(kInvalidParams, "Invalid params: \"cursor\" must be a string");
        // The cursor is the name of the last tool of the previous page, so paging goes on
        // correctly while tools come and go.
        auto name = base::HexDecode(c->get<std::string>());
        if (!name || name->empty()) return Rpc(kInvalidParams, "Invalid params: invalid cursor");
        after = std::move(*name);
      }
    }
    const size_t page = options.page_size == 0 ? SIZE_MAX : options.page_size;
    Json list = Json::array();
    std::string last;
    bool more = false;
    {
      std::shared_lock lock(mu);
      auto it = after.empty() ? tools.begin() : tools.upper_bound(after);
      for (; it != tools.end(); ++it) {
        if (list.size() == page) {
          more = true;
          break;
        }
        list.push_back(it->second.listed);
        last = it->first;
      }
    }
    Json result = Json::object();
    result["tools"] = std::move(list);
    if (more) result["nextCursor"] = base::HexEncode(last);
    return result;
  }

  void CallTool(const RequestContextPtr& ctx, MethodDone done) {
    if (!ctx->params.is_object())
      return done(Rpc(kInvalidParams, "Invalid params: missing params"));
    auto name_it = ctx->params.find("name");
    if (name_it == ctx->params.end() || !name_it->is_string()) {
      return done(Rpc(kInvalidParams, "Invalid params: \"name\" must be a string"));
    }
    std::string name = name_it->get<std::string>();
    ToolHandler handler;
    {
      std::shared_lock lock(mu);
      auto it = tools.find(name);
      if (it != tools.end()) handler = it->second.handler;
    }
    if (!handler) return done(Rpc(kInvalidParams, base::Sprintf("unknown tool %q", name)));

    auto once = std::make_shared<std::atomic<bool>>(false);
    ToolDone tool_done = [done, once](base::Result<ToolResult> r) {
      if (once->exchange(true)) return;
      if (!r) return done(ToolResult::Failure(r.error().message()).ToJson());
      done(std::move(*r).ToJson());
    };
    try {
      handler(ToolCall(ctx), std::move(tool_done));
    } catch (const std::exception& e) {
      if (!once->exchange(true)) {
        done(Rpc(kInternalError, base::Sprintf("tool %q failed: %s", name, e.what())));
      }
    }
  }
};

// --- Server ---

Server::Server(Implementation info, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->info = std::move(info);
  impl_->options = std::move(options);
  Impl* impl = impl_.get();  // the chain lives inside impl
  impl_->chain =
      std::make_shared<const MethodHandler>([impl](const RequestContextPtr& ctx, MethodDone done) {
        impl->Dispatch(ctx, std::move(done));
      });
}

void Server::AddTool(Tool tool, ToolHandler handler) {
  std::vector<std::pair<Tool, ToolHandler>> one;
  one.emplace_back(std::move(tool), std::move(handler));
  AddTools(std::move(one));
}

void Server::AddTools(std::vector<std::pair<Tool, ToolHandler>> tools) {
  if (tools.empty()) return;
  {
    std::unique_lock lock(impl_->mu);
    for (auto& [tool, handler] : tools) {
      std::string name = tool.name;
      Json listed = tool.ToJson();
      impl_->tools.insert_or_assign(
          std::move(name), Impl::Entry{std::move(tool), std::move(listed), std::move(handler)});
    }
  }
  NotifyToolListChanged();
}

bool Server::RemoveTools(const std::vector<std::string>& names) {
  bool removed = false;
  {
    std::unique_lock lock(impl_->mu);
    for (const auto& n : names) removed |= impl_->tools.erase(n) > 0;
  }
  if (removed) NotifyToolListChanged();
  return removed;
}

std::vector<Tool> Server::Tools() const {
  std::shared_lock lock(impl_->mu);
  std::vector<Tool> out;
  out.reserve(impl_->tools.size());
  for (const auto& [name, e] : impl_->tools) out.push_back(e.tool);
  return out;
}

void Server::AddMiddleware(Middleware middleware) {
  std::unique_lock lock(impl_->mu);
  impl_->chain = std::make_shared<const MethodHandler>(middleware(*impl_->chain));
}

void Server::NotifyToolListChanged() {
  impl_->NotifyAll(EncodeNotification(kNotifyToolsListChanged, nullptr));
}

std::shared_ptr<ServerSession> Server::NewSession(std::string id, Sink sink) const {
  bool has_sink = static_cast<bool>(sink);
  auto s = std::make_shared<ServerSession>(impl_, std::move(id), std::move(sink));
  if (has_sink) {
    std::lock_guard lock(impl_->sessions_mu);
    impl_->sessions.push_back(s);
  }
  return s;
}

// --- ServerSession ---

struct ServerSession::InFlight {
  Json id;
  Reply reply;
  std::atomic<bool> answered{false};
  std::stop_source stop;
  std::optional<std::stop_callback<StopForward>> on_transport_stop;
  std::optional<std::stop_callback<StopForward>> on_session_stop;
};

ServerSession::ServerSession(std::shared_ptr<Server::Impl> server, std::string id,
                             Server::Sink sink)
    : server_(std::move(server)),
      id_(std::move(id)),
      sink_(std::move(sink)),
      last_active_(std::chrono::steady_clock::now()) {}

ServerSession::~ServerSession() = default;

void ServerSession::Handle(Message message, Incoming incoming, Reply reply) {
  auto ctx = std::make_shared<RequestContext>();
  {
    std::lock_guard lock(mu_);
    last_active_ = std::chrono::steady_clock::now();
    if (closed_) {
      if (message.is_request()) {
        reply(EncodeError(message.id, RpcError{kInvalidRequest, "session closed", nullptr}));
      }
      return;
    }
    ctx->protocol_version = protocol_version_;
    ctx->client = client_;
  }
  if (message.is_response()) return;  // we send no requests, so no answer is awaited

  ctx->method = std::move(message.method);
  ctx->id = std::move(message.id);
  ctx->params = std::move(message.params);
  if (ctx->params.is_object()) {
    if (auto meta = ctx->params.find("_meta"); meta != ctx->params.end() && meta->is_object()) {
      ctx->meta = *meta;
    }
  }
  ctx->session_id = id_;
  ctx->http_values = std::move(incoming.http_values);
  ctx->session = weak_from_this();
  auto chain = server_->Chain();

  if (ctx->is_notification()) {
    ctx->stop = session_stop_.get_token();
    try {
      (*chain)(ctx, [](MethodResult) {});
    } catch (const std::exception&) {
      // A notification has nobody to tell.
    }
    return;
  }

  auto call = std::make_shared<InFlight>();
  call->id = ctx->id;
  call->reply = std::move(reply);
  call->on_transport_stop.emplace(incoming.transport_stop, StopForward{&call->stop});
  call->on_session_stop.emplace(session_stop_.get_token(), StopForward{&call->stop});
  ctx->stop = call->stop.get_token();
  const std::string key = WriteJson(call->id);
  {
    std::lock_guard lock(mu_);
    calls_[key] = call;
  }
  std::weak_ptr<ServerSession> self = weak_from_this();
  MethodDone done = [self, call, key](MethodResult r) {
    if (call->answered.exchange(true)) return;  // cancelled, or answered already
    std::string text = r ? EncodeResult(call->id, *r) : EncodeError(call->id, r.error());
    // Only the text is kept while it is sent.
    { MethodResult gone = std::move(r); }
    call->reply(std::move(text));
    if (auto s = self.lock()) s->Finish(key, call);
  };
  try {
    (*chain)(ctx, done);
  } catch (const std::exception& e) {
    done(std::unexpected(
        RpcError{kInternalError, base::Sprintf("internal error: %s", e.what()), nullptr}));
  }
}

void ServerSession::Finish(const std::string& key, const std::shared_ptr<InFlight>& call) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(key);
  if (it != calls_.end() && it->second == call) calls_.erase(it);
  if (calls_.empty()) idle_cv_.notify_all();
}

void ServerSession::Cancel(const Json& request_id) {
  std::shared_ptr<InFlight> call;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(WriteJson(request_id));
    if (it == calls_.end()) return;  // finished already, or never known
    call = std::move(it->second);
    calls_.erase(it);
    if (calls_.empty()) idle_cv_.notify_all();
  }
  if (call->answered.exchange(true)) return;
  call->stop.request_stop();
  call->reply(std::nullopt);
}

void ServerSession::Close() {
  std::map<std::string, std::shared_ptr<InFlight>> calls;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    calls.swap(calls_);
    idle_cv_.notify_all();
  }
  // Claim every answer before stopping, so a handler that answers as soon as its token stops
  // cannot slip a response in.
  std::vector<std::shared_ptr<InFlight>> unanswered;
  for (auto& [key, call] : calls) {
    if (!call->answered.exchange(true)) unanswered.push_back(call);
  }
  session_stop_.request_stop();
  for (auto& call : unanswered) call->reply(std::nullopt);
}

bool ServerSession::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, limit, [&] { return calls_.empty(); });
}

void ServerSession::SetInitialized(std::string version, Implementation client) {
  std::lock_guard lock(mu_);
  initialized_ = true;
  protocol_version_ = std::move(version);
  client_ = std::move(client);
}

void ServerSession::Notify(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || !initialized_) return;
  }
  if (sink_) sink_(message);
}

std::string ServerSession::protocol_version() const {
  std::lock_guard lock(mu_);
  return protocol_version_;
}

Implementation ServerSession::client() const {
  std::lock_guard lock(mu_);
  return client_;
}

bool ServerSession::initialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

bool ServerSession::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t ServerSession::in_flight() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

std::chrono::steady_clock::time_point ServerSession::last_active() const {
  std::lock_guard lock(mu_);
  return last_active_;
}

}  // namespace palvero::mcpsdk
