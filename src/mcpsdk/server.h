#pragma once

// The MCP server: tools, middleware and the handling of every method, shared by all sessions
// of all transports (standard input and output, streamable HTTP).
//
// Handlers are asynchronous: a tool handler gets the call and a completion callback, and may
// complete it later from any thread (a waiting tool holds no thread). AddSyncTool wraps the
// common case of a handler that returns its result at once. A handler that fails returns an
// error, which becomes a tool result flagged as an error whose only text is the error's text;
// arguments that do not fit a typed tool's record never reach its handler and come back the
// same way, with a text that begins "validating \"arguments\": ".
//
// Middleware wraps the handling of every incoming request and notification: it gets the next
// handler and returns the one to use, so it sees the method, the parameters and the outcome
// (result or protocol error). The middleware installed last sees each message first.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mcpsdk/jsonrpc.h"
#include "mcpsdk/schema.h"
#include "mcpsdk/types.h"

namespace palvero::mcpsdk {

using MethodResult = std::expected<Json, RpcError>;
using MethodDone = std::function<void(MethodResult)>;
using MethodHandler = std::function<void(const RequestContextPtr&, MethodDone)>;
using Middleware = std::function<MethodHandler(MethodHandler next)>;

using ToolDone = std::function<void(base::Result<ToolResult>)>;
using ToolHandler = std::function<void(const ToolCall&, ToolDone)>;

struct ServerOptions {
  std::string instructions;  // sent at initialisation when not empty
  size_t page_size = 1000;   // tools per tools/list page
};

class ServerSession;

// A handle to one server; copies share it. Tools and middleware may change at any time.
class Server {
 public:
  explicit Server(Implementation info, ServerOptions options = {});

  // Adds a tool or replaces the one of the same name; its input schema is used as given and its
  // handler gets the arguments unchecked. Tells the sessions that the list changed.
  void AddTool(Tool tool, ToolHandler handler);
  // Adds or replaces several tools in one change: one list-changed notice for all of them, so
  // a client that refreshes its list on every notice does so once. Nothing happens for none.
  void AddTools(std::vector<std::pair<Tool, ToolHandler>> tools);
  // Withdraws the named tools in one change (one list-changed notice); unknown names are
  // ignored. True when any was removed.
  bool RemoveTools(const std::vector<std::string>& names);
  // The tools, sorted by name, as tools/list shows them.
  std::vector<Tool> Tools() const;
  void AddMiddleware(Middleware middleware);
  // Sends "notifications/tools/list_changed" to every session that can receive messages.
  void NotifyToolListChanged();

  // For transports: a new session. `sink` writes a server-to-client message (a notification);
  // null when the transport has no way to send one.
  using Sink = std::function<void(std::string message)>;
  std::shared_ptr<ServerSession> NewSession(std::string id, Sink sink) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// What the transport knows of one incoming message.
struct Incoming {
  std::stop_token transport_stop;  // stops when the carrier of the message goes away
  std::map<std::string, std::string> http_values;
};

// One client's conversation with the server.
class ServerSession : public std::enable_shared_from_this<ServerSession> {
 public:
  // A request's reply: the response text, or nullopt when the request was cancelled or the
  // session closed before it finished (no response is sent then).
  using Reply = std::function<void(std::optional<std::string>)>;

  ServerSession(std::shared_ptr<Server::Impl> server, std::string id, Server::Sink sink);
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // Handles one message. A request's `reply` is called exactly once, possibly later and from
  // another thread; notifications and responses never call it.
  void Handle(Message message, Incoming incoming, Reply reply);
  // Ends the session: stops every call in flight and answers none of them.
  void Close();
  // Waits until no request is in flight or the time is up; true when none is.
  bool WaitIdle(std::chrono::milliseconds limit);

  const std::string& id() const { return id_; }
  std::string protocol_version() const;
  Implementation client() const;
  bool initialized() const;  // the initialize request was answered
  bool closed() const;
  size_t in_flight() const;
  std::chrono::steady_clock::time_point last_active() const;

 private:
  friend struct Server::Impl;
  struct InFlight;
  void Cancel(const Json& request_id);
  void Finish(const std::string& key, const std::shared_ptr<InFlight>& call);
  void SetInitialized(std::string version, Implementation client);
  void Notify(const std::string& message);

  std::shared_ptr<Server::Impl> server_;
  const std::string id_;
  const Server::Sink sink_;
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  bool closed_ = false;                                     // guarded by mu_
  bool initialized_ = false;                                // guarded by mu_
  std::string protocol_version_;                            // guarded by mu_
  Implementation client_;                                   // guarded by mu_
  std::chrono::steady_clock::time_point last_active_;       // guarded by mu_
  std::map<std::string, std::shared_ptr<InFlight>> calls_;  // by request id; guarded by mu_
  std::stop_source session_stop_;
};

// --- Typed tools ---

// A typed tool's outcome: its result (usually one text) and its output record, written as
// the result's structured content.
template <class Out>
struct Output {
  ToolResult result;
  Out value;
};

template <class Out>
using OutputDone = std::function<void(base::Result<Output<Out>>)>;

// A tool whose arguments are decoded from `in`; handler(const ToolCall&, In, ToolDone).
template <class In, class F>
void AddTool(Server& server, Tool tool, const Record<In>& in, F handler) {
  tool.input_schema = in.Schema();
  const Record<In>* rec = &in;
  server.AddTool(
      std::move(tool), [rec, handler = std::move(handler)](const ToolCall& call, ToolDone done) {
        auto args = rec->Decode(call.arguments());
        if (!args) {
          done(ToolResult::Failure(std::string(kValidatingArguments) + args.error().message()));
          return;
        }
        handler(call, std::move(*args), std::move(done));
      });
}

// A tool with an output record; handler(const ToolCall&, In, OutputDone<Out>).
template <class In, class Out, class F>
void AddTool(Server& server, Tool tool, const Record<In>& in, const Record<Out>& out, F handler) {
  tool.output_schema = out.Schema();
  const Record<Out>* orec = &out;
  AddTool(server, std::move(tool), in,
          [orec, handler = std::move(handler)](const ToolCall& call, In args, ToolDone done) {
            handler(call, std::move(args),
                    OutputDone<Out>([orec, done = std::move(done)](base::Result<Output<Out>> r) {
                      if (!r) return done(std::move(r).error());
                      ToolResult result = std::move(r->result);
                      {
                        // Written as text in one pass, and the value dropped before the text
                        // is taken and the reply made: a long list is never held as a tree
                        // of JSON values, nor twice.
                        std::string text = orec->Write(r->value);
                        r->value = Out{};
                        result.structured_content = base::json::Written(text);
                      }
                      done(std::move(result));
                    }));
          });
}

// The synchronous forms: fn(const ToolCall&, const In&) returns base::Result<ToolResult>, or
// base::Result<Output<Out>> with an output record.
template <class In, class F>
void AddSyncTool(Server& server, Tool tool, const Record<In>& in, F fn) {
  AddTool(
      server, std::move(tool), in,
      [fn = std::move(fn)](const ToolCall& call, In args, ToolDone done) { done(fn(call, args)); });
}

template <class In, class Out, class F>
void AddSyncTool(Server& server, Tool tool, const Record<In>& in, const Record<Out>& out, F fn) {
  AddTool(server, std::move(tool), in, out,
          [fn = std::move(fn)](const ToolCall& call, In args, OutputDone<Out> done) {
            done(fn(call, args));
          });
}

}  // namespace palvero::mcpsdk
