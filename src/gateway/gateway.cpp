/*
 * Serves MCP tools to an application over stdio, answering some itself and forwarding the rest to
 * the project's server as the agent that the calling conversation joined as. Building a gateway
 * registers local tools and a startup catalog, then a background thread connects, so serving need
 * not wait for the server. A new connection swaps in its session and tool list together. A
 * forwarded call checks its caller, looks up agent and binding, uses the current session and
 * reconnects if that fails. reconnect_mu_ puts connection attempts in sequence; mu_ guards the
 * session, catalog and status they change.
 */
#include "gateway/gateway.h"

#include <condition_variable>

#include "base/cancel.h"
#include "base/format.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"
#include "catalog/catalog.h"
#include "gateway/instructions.h"
#include "gateway/results.h"
#include "gateway/tools.h"
#include "logging/names.h"
#include "mcpsdk/stdio.h"
#include "os/process.h"
#include "tailnet/transport.h"
#include "workspace/names.h"

namespace palvero::gateway {
namespace {

using mcpsdk::Json;
using mcpsdk::Tool;
using mcpsdk::ToolResult;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kErrProjectEmpty = "project root is empty";
constexpr std::string_view kErrHomeEmpty = "client home is empty";
constexpr std::string_view kErrResolveRoot = "resolve project root: %w";
constexpr std::string_view kErrResolveHome = "resolve client home: %w";
constexpr std::string_view kErrResolveState = "resolve conversation state: %w";
constexpr std::string_view kErrReadBinding = "read workspace binding: %w";
constexpr std::string_view kErrCatalogTooLarge = "remote catalog exceeds %d tools";
constexpr std::string_view kErrCursorStuck = "remote tool catalog cursor did not advance";
constexpr std::string_view kErrListTools = "list remote tools: %w";
constexpr std::string_view kErrFirstPending =
    "no answer from the server within %s; still trying in the background";
// Takes this gateway's project first and the caller's second. The arguments are matched by
// position, so swapping them would still compile and tell the user the wrong project.
constexpr std::string_view kErrOtherProject =
    "this palvero gateway serves %s, but your chat's workspace is %s: the client routed the "
    "call to another project's palvero server. Retry, or reload the window if it keeps "
    "happening";
// Has no full stop at the end because notJoined may add ". " and a hint.
constexpr std::string_view kNotJoined =
    "this conversation has not joined an palvero workspace; call convoq_join first";
constexpr std::string_view kErrNotConnected = "remote MCP is not connected; reconnect the gateway";
constexpr std::string_view kErrCall = "call remote tool %q: %w";
constexpr std::string_view kErrCallReconnectFailed =
    "call remote tool %q: %w; reconnect failed: %v";
// Used when the connection is back but the failed call may have reached the server. The call is
// not repeated then; the text leaves the retry to the caller.
constexpr std::string_view kErrCallRestored =
    "call remote tool %q: %w; remote connection restored, retry the tool call";
constexpr std::string_view kErrCallRetry = "call remote tool %q after reconnecting: %w";
constexpr std::string_view kErrStopping = "the palvero gateway is stopping";

constexpr std::string_view kLogStarting = "gateway starting project_root=%s client_home=%s";
constexpr std::string_view kLogStartupUnavailable = "gateway startup catalog unavailable error=%v";
constexpr std::string_view kLogStartupCatalog = "gateway startup catalog source=%s tools=%d";
constexpr std::string_view kLogToolSkipped =
    "gateway tool skipped tool=%s reason=input schema is not an object schema";
constexpr std::string_view kLogConnectStart =
    "gateway remote connect start endpoint=%s standalone_sse=false";
constexpr std::string_view kLogConnectReady = "gateway remote connect ready endpoint=%s tools=%d";
constexpr std::string_view kLogCatalogNotSaved = "gateway catalog cache not saved error=%v";
constexpr std::string_view kLogRemoteCatalog =
    "gateway remote catalog workspace=%s tools=%d changed=%d removed=%d";
constexpr std::string_view kLogReconnectRejected = "gateway reconnect rejected server=%s error=%v";
constexpr std::string_view kLogReconnectFailed =
    "gateway reconnect failed server=%s workspace=%s error=%v";
constexpr std::string_view kLogReconnectSucceeded =
    "gateway reconnect succeeded server=%s workspace=%s";
constexpr std::string_view kLogBackgroundReconnect =
    "gateway background reconnect server=%s workspace=%s";
constexpr std::string_view kLogBackgroundSucceeded =
    "gateway background reconnect succeeded server=%s workspace=%s";
constexpr std::string_view kLogRemoteCloseError = "gateway remote close error=%v";
constexpr std::string_view kLogRemoteClosed = "gateway remote connection closed";
constexpr std::string_view kLogOtherProject =
    "gateway call from another project refused conv=%s caller_project=%s gateway_project=%s";
constexpr std::string_view kLogProxyRejected = "gateway proxy rejected tool=%s error=%v";
constexpr std::string_view kLogProxyUnassigned =
    "gateway proxy rejected conv=%s agent=unassigned tool=%s error=%v";
constexpr std::string_view kLogProxyNotConnected =
    "gateway proxy conv=%s agent=%s tool=%s error=remote not connected";
constexpr std::string_view kLogProxyFailed =
    "gateway proxy conv=%s agent=%s tool=%s duration=%s error=%v";
constexpr std::string_view kLogReconnectAfterFailure =
    "gateway reconnect after tool failure error=%v";
constexpr std::string_view kLogReconnectedAfterFailure =
    "gateway reconnected after tool failure tool=%s";
constexpr std::string_view kLogProxyRetryFailed =
    "gateway proxy retry conv=%s agent=%s tool=%s error=%v";
constexpr std::string_view kLogProxyRetried =
    "gateway proxy retried after reconnect conv=%s agent=%s tool=%s";
constexpr std::string_view kLogProxyDone =
    "gateway proxy conv=%s agent=%s tool=%s duration=%s result=%s";
constexpr std::string_view kLogRequest = "mcp request component=gateway method=%s duration=%s";
constexpr std::string_view kLogRequestFailed =
    "mcp request component=gateway method=%s duration=%s error=%v";

constexpr std::string_view kLogRegistrationDisabled =
    "gateway agent registration disabled error=%v";

constexpr std::string_view kUnassigned = "unassigned";
// The version registrations carry when the build set none.
constexpr std::string_view kDevVersion = "dev";

// Members of an incoming call's parameters that go on to the server unchanged.
constexpr std::string_view kPassedParams[] = {"inputResponses", "requestState"};

std::string Shown(std::string_view server_url) {
  return workspace::DisplayServerURL(server_url);
}

// Measured on the steady clock, so a change of the system time cannot produce a wrong or negative
// duration.
std::string Since(Clock::time_point start) {
  return base::FormatDuration(Clock::now() - start);
}

// Without an agent there is no agent log to write to, so such a conversation gets a log named
// after its own short id.
std::string UnassignedLogName(const std::string& conversation_id) {
  return "unassigned." + logging::ShortConversationID(conversation_id) + ".log";
}

}  // namespace

// The end of the first connection attempt, which early calls wait for with a bound.
class Gateway::FirstAttempt {
 public:
  // The deadline is a fixed point in time, not a wait per call, so later calls wait less. Were the
  // bound 10 seconds, a call arriving after 4 would wait at most 6, and one arriving after 12 not
  // at all.
  explicit FirstAttempt(Clock::time_point deadline) : deadline_(deadline) {}
  // Called once the attempt has ended, whether it succeeded or not. done_ is set under the lock,
  // so a waiter cannot test it, miss the notification and then sleep on.
  void Finish() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  // Waits until the attempt ended, the bound passed or `stop` stopped.
  void Wait(std::stop_token stop) {
    // Does not say which of the three ended the wait. The caller has to look for a session
    // afterwards and be ready to find none.
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, stop, deadline_, [&] { return done_; });
  }
  // Still running after its bound.
  bool Overdue() {
    // Goes back to false once the attempt finishes, even if it finished late; from then on the
    // stored error or the session describes the state.
    std::lock_guard lock(mu_);
    return !done_ && Clock::now() >= deadline_;
  }

 private:
  const Clock::time_point deadline_;
  std::mutex mu_;
  // The plain std::condition_variable has no wait that takes a stop token, so the _any variant is
  // needed here.
  std::condition_variable_any cv_;
  bool done_ = false;
};

// Wraps a handler so that its duration and outcome are logged at debug level. Tool calls pass
// through untouched, because forward logs its calls itself, together with the conversation and
// agent.
mcpsdk::Middleware gatewayLoggingMiddleware() {
  return [](mcpsdk::MethodHandler next) -> mcpsdk::MethodHandler {
    return [next = std::move(next)](const mcpsdk::RequestContextPtr& ctx, mcpsdk::MethodDone done) {
      if (ctx->method == mcpsdk::kMethodToolsCall) return next(ctx, std::move(done));
      const auto start = Clock::now();
      // The time is taken when the answer arrives, not when `next` returns, since a handler may
      // answer later. Capturing ctx keeps the method name alive until then.
      next(ctx, [ctx, start, done = std::move(done)](mcpsdk::MethodResult r) {
        if (r) {
          logging::L_debug(kLogRequest, ctx->method, Since(start));
        } else {
          logging::L_debug(kLogRequestFailed, ctx->method, Since(start), r.error().message);
        }
        // Must come after the logging, because the result is moved away here.
        done(std::move(r));
      });
    };
  };
}

// Members are initialized in the order the class declares them, not in the order of this list, so
// client_home_ and transport_ must be declared before mirrors_ and roster_, which read them. The
// `transport` parameter is empty once moved, hence the use of the member. Mirrors, roster and
// remote sessions share this one transport, so they follow the same server.
Gateway::Gateway(Options options, std::string root, std::string home, std::string conversations,
                 std::shared_ptr<tailnet::Switching> transport)
    : project_root_(std::move(root)),
      client_home_(std::move(home)),
      server_(mcpsdk::Implementation{std::string(kServerName), std::string(kServerVersion)},
              mcpsdk::ServerOptions{.instructions = serverInstructions(options.ExtraInstructions)}),
      conversations_(std::move(conversations)),
      transport_(std::move(transport)),
      mirrors_(
          mirror::New(client_home_, mirror::NewHTTPClientWithClient(transport_, kMirrorTimeout))),
      roster_(mirror::NewHTTPClientWithClient(transport_, kRosterTimeout)),
      caller_source_(options.CallerSource ? std::move(options.CallerSource)
                                          : gateway::CallerSource(HookArgumentCaller)),
      join_addendum_(std::move(options.JoinAddendum)),
      watcher_instruction_(std::move(options.WatcherInstruction)),
      tailnet_(std::move(options.Tailnet)),
      extension_(std::move(options.Extension)) {}

// The background thread works on this object's members, so it is stopped and joined before the
// first of them is destroyed. After Close it is already joined, which the joinable check allows
// for.
Gateway::~Gateway() {
  connector_.request_stop();
  if (connector_.joinable()) connector_.join();
}

// Checks the paths, then builds the gateway, registers tools and only at the end starts the
// connection thread, so that thread finds everything set up. `stop` also ends the background
// attempts, not just this function.
base::Result<std::shared_ptr<Gateway>> NewGatewayWithOptions(std::stop_token stop,
                                                             Options options) {
  if (base::TrimSpace(options.ProjectRoot).empty()) {
    return base::Error(std::string(kErrProjectEmpty));
  }
  if (base::TrimSpace(options.ClientHome).empty()) return base::Error(std::string(kErrHomeEmpty));
  auto root = os::AbsPath(options.ProjectRoot);
  if (!root) return base::Errorf(kErrResolveRoot, root.error());
  auto home = os::AbsPath(options.ClientHome);
  if (!home) return base::Errorf(kErrResolveHome, home.error());

  // The transport follows the bound server; here any failure to read the binding counts as
  // none, the read below reports it.
  auto transport = std::make_shared<tailnet::Switching>(*home);
  if (auto b = workspace::ReadBinding(*root)) transport->Use(b->Server);

  auto state = workspace::ConversationStatePath(*home, *root);
  if (!state) return base::Errorf(kErrResolveState, state.error());

  // Copied out because the constructor call below moves the options away, while the version is
  // needed after it.
  const std::string options_version = options.Version;
  // A shared_ptr must own the gateway before proxy handlers are made. They take weak_from_this,
  // which is empty until then, and calls through such a handler would be answered as if the
  // gateway were stopping.
  std::shared_ptr<Gateway> g(
      new Gateway(std::move(options), *root, *home, std::move(*state), std::move(transport)));
  logging::L_info(kLogStarting, g->project_root_, g->client_home_);

  auto identity = newAgentIdentity(g->client_home_, g->project_root_,
                                   options_version.empty() ? kDevVersion : options_version);
  if (identity) {
    g->identity_ = std::move(*identity);
  } else {
    // Without an identity the gateway still starts and serves; only agent registration is off.
    logging::L_warn(kLogRegistrationDisabled, identity.error());
  }

  g->server_.AddMiddleware(gatewayLoggingMiddleware());
  if (g->extension_.Middleware) {
    // The server belongs to the gateway and holds this middleware, so a strong pointer here would
    // make a cycle and the gateway would never be destroyed.
    std::weak_ptr<Gateway> weak = g;
    g->server_.AddMiddleware(
        g->extension_.Middleware([weak](const std::string& conv) -> std::optional<std::string> {
          auto self = weak.lock();
          return self ? self->agentOf(conv) : std::nullopt;
        }));
  }

  g->addTools(g->identityTools());
  g->addFileTools();

  std::optional<workspace::Binding> binding;
  // A project without a binding file is a normal state: the gateway starts unbound and makes no
  // connection. Another read error ends the construction, so a damaged binding is not mistaken for
  // none.
  if (auto b = workspace::ReadBinding(g->project_root_)) {
    binding = std::move(*b);
  } else if (!base::IsNotExist(b.error())) {
    return base::Errorf(kErrReadBinding, b.error());
  }

  // Has to come before startConnecting. installRemote compares the server's tools with the
  // advertised ones and would otherwise run alongside this registration.
  g->addStartupCatalog(binding ? binding->Server : "");
  if (binding) {
    if (auto current = g->mirrors_.Current(binding->Server, binding->Workspace)) {
      g->setMirrorState(std::move(*current), std::nullopt);
    }
    {
      // Set before the thread starts, so remoteState can already name the binding while the first
      // connection is still being made.
      std::unique_lock lock(g->mu_);
      g->binding_ = binding;
    }
    g->startConnecting(stop, *binding);
  }
  return g;
}

// Decoration is applied only to what is registered. advertised_ keeps the undecorated tools, so
// installRemote can compare them with the server's list without seeing a difference that the hook
// itself made.
void Gateway::addTools(std::vector<std::pair<Tool, mcpsdk::ToolHandler>> tools) {
  if (extension_.DecorateTool) {
    for (auto& [tool, _] : tools) tool = extension_.DecorateTool(std::move(tool));
  }
  server_.AddTools(std::move(tools));
}

// Offers the tools of the startup catalog before a connection exists. If there is no catalog, only
// a warning is logged and the local tools remain.
void Gateway::addStartupCatalog(const std::string& server_url) {
  auto start = catalog::Startup(client_home_, server_url);
  if (!start) {
    logging::L_warn(kLogStartupUnavailable, start.error());
    return;
  }
  std::vector<std::pair<Tool, mcpsdk::ToolHandler>> batch;
  size_t count = 0;
  {
    std::unique_lock lock(mu_);
    for (const Tool& t : start->tools) {
      // A catalog entry with the name of a local tool is dropped, so it cannot take over that
      // tool's handler.
      if (IsLocalTool(t.name)) continue;
      if (!HasObjectSchema(t)) {
        logging::L_warn(kLogToolSkipped, t.name);
        continue;
      }
      Tool advertised = permissiveSchema(t);
      advertised_.insert_or_assign(t.name, advertised);
      // Remembers which names were offered at startup; unseenTools later subtracts them from the
      // server's list.
      startup_names_.insert(t.name);
      batch.emplace_back(std::move(advertised), proxyHandler(t.name));
    }
    // Counts the tools really kept, after local names and unsuitable schemas were skipped, not the
    // entries of the catalog.
    count = startup_names_.size();
  }
  // Nothing is served yet, so registering after the lock changes nobody's view.
  addTools(std::move(batch));
  logging::L_info(kLogStartupCatalog, start->source, count);
}

void Gateway::startConnecting(std::stop_token build_stop, const workspace::Binding& binding) {
  // The application is served at once, so an unreachable server cannot hold up its
  // initialize for as long as TCP keeps trying.
  first_ = std::make_shared<FirstAttempt>(Clock::now() + kFirstConnectBound);
  // The binding is captured by copy because the reference ends with this function, and `first` as
  // a shared pointer of its own. The linked token stops the work on either signal: the builder's
  // token, or the thread's own, which Close and the destructor trigger.
  connector_ = std::jthread([this, binding, first = first_, build_stop](std::stop_token own) {
    base::LinkedStop stop(build_stop, own);
    auto connected = reconnect(stop.token(), binding);
    // Runs after failure as well as success, and before the retries. Calls held in Wait are
    // released at once instead of sitting out the rest of the bound.
    first->Finish();
    if (connected) return;
    retryRemote(stop.token(), binding);
  });
}

// Opens a session and reads its whole tool list without touching the gateway's shared state, so a
// failure on the way leaves the session in use as it was. The result takes effect only through
// installRemote.
base::Result<Gateway::Connected> Gateway::connectRemote(std::stop_token stop,
                                                        const std::string& server_url) {
  TRY(validateServerURL(server_url));
  const std::string endpoint = remoteMCPEndpoint(server_url);
  logging::L_debug(kLogConnectStart, Shown(endpoint));
  auto client = mcpsdk::Client::Connect(
      mcpsdk::ClientOptions{
          .client_info = {std::string(kClientName), std::string(kClientVersion)},
          .endpoint = endpoint,
          .http = transport_,
      },
      stop);
  if (!client) return std::move(client).error();
  std::shared_ptr<mcpsdk::Client> session(std::move(*client));
  // From here on errors leave through `fail`, which closes the new session first; a bare return
  // would skip that explicit close.
  auto fail = [&session](base::Error err) -> base::Result<Connected> {
    (void)session->Close();
    return err;
  };

  // Keyed by name, so a tool that appears on two pages is kept once, in its later form.
  std::map<std::string, Tool> tools;
  std::string cursor;
  std::set<std::string> cursors;
  while (true) {
    auto page = session->ListTools(cursor, stop);
    if (!page) return fail(base::Errorf(kErrListTools, page.error()));
    for (Tool& t : page->tools) {
      if (t.name.empty() || t.input_schema.is_null() || IsLocalTool(t.name)) continue;
      if (!HasObjectSchema(t)) {
        logging::L_warn(kLogToolSkipped, t.name);
        continue;
      }
      std::string name = t.name;
      tools.insert_or_assign(std::move(name), permissiveSchema(t));
      // Checked after the insertion and on distinct names: exactly kMaxRemoteTools are accepted,
      // and one more rejects the whole connection instead of cutting the list short.
      if (tools.size() > kMaxRemoteTools) {
        return fail(base::Errorf(kErrCatalogTooLarge, kMaxRemoteTools));
      }
    }
    if (page->next_cursor.empty()) break;
    // A cursor seen before (the one just sent among them) would page forever.
    if (page->next_cursor == cursor || !cursors.insert(page->next_cursor).second) {
      // Cursors a, b, a end here on the third page: the third differs from b, which was just sent,
      // but a is already in the set.
      return fail(base::Error(std::string(kErrCursorStuck)));
    }
    cursor = std::move(page->next_cursor);
  }
  logging::L_debug(kLogConnectReady, Shown(endpoint), tools.size());
  return Connected{std::move(session), std::move(tools)};
}

// Makes a new session current and brings the registered tools into line with it. The comparison
// runs under mu_; the server, the disk and the old session are dealt with after the lock is
// released, so calls that need mu_ are not held up by them.
void Gateway::installRemote(const workspace::Binding& binding,
                            std::shared_ptr<mcpsdk::Client> session,
                            std::map<std::string, Tool> tools) {
  std::shared_ptr<mcpsdk::Client> old;
  std::vector<std::string> removed;
  std::vector<std::pair<Tool, mcpsdk::ToolHandler>> changed;
  {
    std::unique_lock lock(mu_);
    old = remote_;
    remote_ = session;
    binding_ = binding;
    remote_err_.reset();
    remote_tool_names_.clear();
    for (const auto& [name, _] : tools) remote_tool_names_.insert(name);
    // Erasing returns the next iterator, so the loop advances by hand only past entries that stay.
    // With a and b advertised and an unchanged b and a new c on the server, a is removed, b is
    // left alone and c is registered.
    for (auto it = advertised_.begin(); it != advertised_.end();) {
      if (tools.contains(it->first)) {
        ++it;
        continue;
      }
      removed.push_back(it->first);
      it = advertised_.erase(it);
    }
    for (const auto& [name, tool] : tools) {
      auto it = advertised_.find(name);
      if (it != advertised_.end() && sameTool(it->second, tool)) continue;
      advertised_.insert_or_assign(name, tool);
      changed.emplace_back(tool, proxyHandler(name));
    }
  }
  // Noted before `changed` is moved into addTools, because the log line below still needs the
  // number.
  const size_t n_changed = changed.size();
  if (!removed.empty()) server_.RemoveTools(removed);
  addTools(std::move(changed));

  std::vector<Tool> live;
  live.reserve(tools.size());
  // Moves the tools out of the map, which must not be read after this.
  for (auto& [_, tool] : tools) live.push_back(std::move(tool));
  // A failed save is only logged: the session is already in use, and the saved list does not
  // affect it.
  if (auto saved = catalog::Save(client_home_, binding.Server, live); !saved) {
    logging::L_warn(kLogCatalogNotSaved, saved.error());
  }
  logging::L_info(kLogRemoteCatalog, binding.Workspace, live.size(), n_changed, removed.size());
  // Closed last, when new calls already find the new session. The comparison keeps a session that
  // is installed again from being closed.
  if (old && old != session) (void)old->Close();
}

// Leaves remote_ alone, so after a failed reconnect remoteState can report a connection and an
// error at once. The next installRemote clears the error.
void Gateway::setRemoteErr(const base::Error& err) {
  std::unique_lock lock(mu_);
  remote_err_ = err;
}

// Used by the background thread, by Reconnect and through it by failed calls. Attempts run one
// after another, so two sessions are not installed at the same time; a caller that had to wait
// still makes its own connection afterwards. reconnect_mu_ is taken before mu_, an order to keep.
base::Result<> Gateway::reconnect(std::stop_token stop, const workspace::Binding& binding) {
  std::lock_guard serial(reconnect_mu_);
  // connectRemote checks the address again; checking it here first lets the log tell a rejected
  // address from a failed connection.
  if (auto valid = validateServerURL(binding.Server); !valid) {
    setRemoteErr(valid.error());
    logging::L_warn(kLogReconnectRejected, Shown(binding.Server), valid.error());
    return valid;
  }
  auto connected = connectRemote(stop, binding.Server);
  if (!connected) {
    setRemoteErr(connected.error());
    logging::L_warn(kLogReconnectFailed, Shown(binding.Server), binding.Workspace,
                    connected.error());
    return std::move(connected).error();
  }
  installRemote(binding, std::move(connected->session), std::move(connected->tools));
  logging::L_info(kLogReconnectSucceeded, Shown(binding.Server), binding.Workspace);
  // Runs after the new session is installed, with reconnect_mu_ still held but mu_ free.
  refreshRegistrations(stop, binding);
  return base::Ok();
}

// Waits before each attempt, since the first connection has only just failed when this starts. The
// loop ends for good with the first success; a connection lost later is restored by the forwarded
// call that notices it.
void Gateway::retryRemote(std::stop_token stop, const workspace::Binding& binding) {
  while (base::SleepFor(stop, kRetryInterval)) {
    {
      std::shared_lock lock(mu_);
      // A Reconnect from elsewhere may have succeeded during the pause, and connecting again would
      // only replace a working session.
      if (remote_) return;
    }
    logging::L_debug(kLogBackgroundReconnect, Shown(binding.Server), binding.Workspace);
    auto connected = reconnect(stop, binding);
    if (connected) {
      logging::L_info(kLogBackgroundSucceeded, Shown(binding.Server), binding.Workspace);
      return;
    }
  }
}

// Reads the binding from disk again instead of using binding_, so a project bound or rebound since
// the start is connected by its current binding.
base::Result<> Gateway::Reconnect(std::stop_token stop) {
  auto binding = workspace::ReadBinding(project_root_);
  if (!binding) return base::Errorf(kErrReadBinding, binding.error());
  return reconnect(stop, *binding);
}

base::Result<> Gateway::Run(std::stop_token stop) {
  // File descriptors 0 and 1 are the process's standard input and output.
  return RunOn(std::move(stop), 0, 1);
}

// Blocks until serving ends, then closes the gateway whatever the outcome. The result of Close is
// dropped, because the caller needs to know how serving ended.
base::Result<> Gateway::RunOn(std::stop_token stop, int in_fd, int out_fd) {
  auto served = mcpsdk::ServeStdio(server_, in_fd, out_fd, std::move(stop));
  (void)Close();
  return served;
}

// The thread is stopped and joined before the session is taken out; the other way round it could
// install a new one afterwards that nobody closes. A second call finds no thread and no session
// and returns success.
base::Result<> Gateway::Close() {
  connector_.request_stop();
  if (connector_.joinable()) connector_.join();
  std::shared_ptr<mcpsdk::Client> remote;
  {
    std::unique_lock lock(mu_);
    remote = std::move(remote_);
    remote_.reset();
  }
  if (!remote) return base::Ok();
  auto closed = remote->Close();
  if (!closed) {
    logging::L_warn(kLogRemoteCloseError, closed.error());
  } else {
    logging::L_info(kLogRemoteClosed);
  }
  return closed;
}

// Gives the server's tools that were not in the startup catalog: with a and b at startup and b and
// c on the server, the answer is c. Before the first connection the server's set is empty, and so
// is the result.
std::vector<std::string> Gateway::unseenTools() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& name : remote_tool_names_) {
    if (!startup_names_.contains(name)) out.push_back(name);
  }
  return out;  // a sorted set gives them in byte order
}

// Both values change under one lock, so a reader does not see a new state with an old error.
// Passing no error clears the previous one.
void Gateway::setMirrorState(MirrorState state, std::optional<base::Error> err) {
  std::unique_lock lock(mu_);
  mirror_state_ = std::move(state);
  mirror_err_ = std::move(err);
}

RemoteState Gateway::remoteState() const {
  // Asked before mu_ is taken, so the attempt's own mutex is not locked while mu_ is held.
  const bool overdue = first_ && first_->Overdue();
  std::shared_lock lock(mu_);
  RemoteState s;
  s.binding = binding_;
  s.connected = remote_ != nullptr;
  // A recorded error takes precedence. The "still trying" text appears only if there is neither an
  // error nor a session and the first attempt has run past its bound.
  if (remote_err_) {
    s.error = remote_err_->message();
  } else if (!remote_ && overdue) {
    s.error = base::Sprintf(kErrFirstPending, base::FormatDuration(kFirstConnectBound));
  }
  s.mirror = mirror_state_;
  if (mirror_err_) s.mirror_error = mirror_err_->message();
  return s;
}

// ---- caller identity and forwarding ----

base::Result<Extracted> Gateway::caller(const mcpsdk::ToolCall& call) {
  Extracted ex = TRY(ExtractCaller(caller_source_, call, call.arguments()));
  const std::string& theirs = ex.caller.ProjectRoot;
  // A caller that names no project cannot be compared and is let through; only a named, different
  // project is refused.
  if (!theirs.empty() && !workspace::SameProject(theirs, project_root_)) {
    logging::L_warn(kLogOtherProject, logging::ShortConversationID(ex.caller.ConversationID),
                    theirs, project_root_);
    return base::Errorf(kErrOtherProject, project_root_, theirs);
  }
  return ex;
}

// Agent and binding are read from disk for each call, so a join or a new binding counts from the
// next call on without a restart. A store that cannot be read returns its own error and is not
// reported as "not joined".
base::Result<Gateway::Assigned> Gateway::resolveAssigned(const std::string& conversation_id) {
  // Every forwarded call reads the store: without the path lock, which the file's whole
  // replacement makes unneeded for a read, the call saves making and removing a lock file.
  auto agent = TRY(conversations_.Peek(conversation_id));
  if (!agent) return notJoined(conversation_id, kNotJoined);
  auto binding = workspace::ReadBinding(project_root_);
  if (!binding) return base::Errorf(kErrReadBinding, binding.error());
  return Assigned{std::move(*agent), std::move(*binding)};
}

base::Error Gateway::notJoined(const std::string& conversation_id, std::string_view text) {
  std::string message(text);
  if (extension_.Unjoined) {
    // The lookup borrows this gateway by plain pointer, so a hook must not keep it beyond the
    // call.
    AgentLookup lookup = [this](const std::string& conv) { return agentOf(conv); };
    if (std::string hint = extension_.Unjoined(conversation_id, lookup); !hint.empty()) {
      // With the hint "join through the chat" the message ends in "call convoq_join first. join
      // through the chat"; an empty hint adds nothing.
      message += ". " + hint;
    }
  }
  return base::Error(std::move(message));
}

// An empty answer carries no reason with it. Code that has to report why there is no agent goes
// through resolveAssigned instead.
std::optional<std::string> Gateway::agentOf(const std::string& conversation_id) {
  auto agent = conversations_.Lookup(conversation_id);
  if (!agent) return std::nullopt;
  return *agent;
}

// An agent's log name needs both the workspace and the agent. If either cannot be found, the entry
// goes to the conversation's unassigned log, so a refused call still leaves a trace.
std::pair<logging::Scoped, std::string> Gateway::convLog(const std::string& conversation_id) {
  if (auto agent = agentOf(conversation_id)) {
    if (auto binding = workspace::ReadBinding(project_root_)) {
      return {logging::ConversationLogger(logging::AgentLogName(binding->Workspace, *agent)),
              *agent};
    }
  }
  return {logging::ConversationLogger(UnassignedLogName(conversation_id)),
          std::string(kUnassigned)};
}

mcpsdk::ToolHandler Gateway::proxyHandler(const std::string& tool) {
  // Held weakly because the gateway's own server keeps these handlers; strong pointers would keep
  // the gateway alive forever.
  std::weak_ptr<Gateway> weak = weak_from_this();
  return [weak, tool](const mcpsdk::ToolCall& call, mcpsdk::ToolDone done) {
    // The call keeps the gateway alive until it is answered.
    auto self = weak.lock();
    if (!self) return done(mcpsdk::ToolResult::Failure(std::string(kErrStopping)));
    done(self->forward(tool, call));
  };
}

// Failures come back as tool results, so the model can read them. The order matters: the caller is
// checked before its agent is looked up, and the agent is known before a session is used. A call
// is sent at most twice.
ToolResult Gateway::forward(const std::string& tool, const mcpsdk::ToolCall& call) {
  const auto start = Clock::now();
  auto who = caller(call);
  if (!who) {
    logging::L_warn(kLogProxyRejected, tool, who.error());
    return toolFailure(who.error());
  }
  const std::string& conv = who->caller.ConversationID;
  const std::string short_conv = logging::ShortConversationID(conv);
  auto assigned = resolveAssigned(conv);
  if (!assigned) {
    convLog(conv).first.Warn(kLogProxyUnassigned, short_conv, tool, assigned.error());
    return toolFailure(assigned.error());
  }
  const std::string& agent = assigned->agent;
  const logging::Scoped log =
      logging::ConversationLogger(logging::AgentLogName(assigned->binding.Workspace, agent));

  // Copies the shared pointer under the lock, so the session object stays alive for this call even
  // if installRemote replaces remote_ meanwhile.
  auto session = [this] {
    std::shared_lock lock(mu_);
    return remote_;
  };
  const std::stop_token stop = call.stop();
  // A call that comes while the first connection is still being made waits for it a while.
  if (first_) first_->Wait(stop);
  std::shared_ptr<mcpsdk::Client> remote = session();
  if (!remote) {
    log.Warn(kLogProxyNotConnected, short_conv, agent, tool);
    return mcpsdk::ToolResult::Failure(std::string(kErrNotConnected));
  }

  // The parameters are built anew rather than passed on: the extracted arguments, metadata naming
  // the agent and workspace resolved here, and the two listed members. Other members of the
  // incoming parameters do not reach the server.
  Json params = Json::object();
  params["name"] = tool;
  // Moves only the arguments out of `who`; `conv` still refers to its caller part.
  params["arguments"] = std::move(who->arguments);
  params["_meta"] = forwardedMeta(call.meta(), agent, assigned->binding.Workspace);
  if (const Json& in = call.context().params; in.is_object()) {
    for (std::string_view key : kPassedParams) {
      if (auto it = in.find(key); it != in.end()) params[key] = *it;
    }
  }

  // `params` must not be moved here, since the retry below sends it again.
  auto result = remote->CallTool(params, stop);
  if (!result) {
    // Taken out now because the retry assigns to `result`, while the later messages still need the
    // first error.
    const base::Error err = std::move(result).error();
    // A call the application cancelled, or one cut short because the gateway stops, is
    // answered as it stands: the connection is not at fault.
    if (stop.stop_requested()) return toolFailure(base::Errorf(kErrCall, tool, err));
    log.Warn(kLogProxyFailed, short_conv, agent, tool, Since(start), err);
    if (auto re = Reconnect(stop); !re) {
      logging::L_warn(kLogReconnectAfterFailure, re.error());
      return toolFailure(base::Errorf(kErrCallReconnectFailed, tool, err, re.error()));
    }
    logging::L_info(kLogReconnectedAfterFailure, tool);
    // Only a call that cannot have reached the server is repeated. One that may have run, such as
    // a tool that creates something, could otherwise take effect twice.
    if (!neverReachedServer(err)) return toolFailure(base::Errorf(kErrCallRestored, tool, err));
    remote = session();
    // The gateway may have been closed between the reconnect and this point, so the session is
    // checked again.
    if (!remote) return toolFailure(base::Errorf(kErrCall, tool, err));
    result = remote->CallTool(params, stop);
    if (!result) {
      log.Warn(kLogProxyRetryFailed, short_conv, agent, tool, result.error());
      return toolFailure(base::Errorf(kErrCallRetry, tool, result.error()));
    }
    log.Info(kLogProxyRetried, short_conv, agent, tool);
  }
  log.Debug(kLogProxyDone, short_conv, agent, tool, Since(start),
            result->is_error ? "tool_error" : "ok");
  // Runs only after a successful call. A refresh that fails is recorded for remoteState and leaves
  // the tool's result unchanged.
  if (!result->is_error) {
    auto refreshed =
        mirrors_.RefreshIfNeeded(stop, assigned->binding.Server, assigned->binding.Workspace);
    setMirrorState(std::move(refreshed.state), std::move(refreshed.error));
  }
  return std::move(*result);
}

}  // namespace palvero::gateway
