#include "server/server.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/cancel.h"
#include "base/flags.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "command/command.h"
#include "http/host.h"
#include "logging/logging.h"
#include "os/file.h"
#include "os/memory.h"
#include "os/process.h"
#include "os/signals.h"
#include "os/stdin_watch.h"
#include "server/request_filter.h"
#include "server/routes.h"
#include "server/tailnet_listener.h"
#include "store/store.h"
#include "tailnet/authkey.h"
#include "tailnet/embedded.h"
#include "workspace/home.h"
#include "workspace/skeleton.h"

namespace palvero::server {
namespace {

constexpr std::string_view kListenNone = "none";
constexpr std::string_view kDefaultListen = "0.0.0.0:7070";
constexpr std::string_view kDefaultTailnetListen = "127.0.0.1:7070";
constexpr std::string_view kWorkspacesFolder = "workspaces";

constexpr std::chrono::milliseconds kReadHeaderTimeout{5000};
constexpr int kMallocArenas = 16;
constexpr size_t kLargeBlock = size_t{4} << 20;
constexpr size_t kArenaTopKept = size_t{8} << 20;
// A change wakes every long poll of its workspace at once, and their replies all go out
// together: one io thread would write a thousand of them one after the other.
constexpr int kIOThreads = 2;
constexpr std::chrono::milliseconds kShutdownGrace{5000};
constexpr base::Duration kFileSweepInterval = std::chrono::minutes(10);

// Options of "server".
constexpr std::string_view kServerFlagSet = "server";
constexpr std::string_view kHelpListen =
    "plain listen address (default 0.0.0.0:7070, or 127.0.0.1:7070 with --tailnet; \"none\" "
    "disables it)";
constexpr std::string_view kHelpDataDir = "canonical Markdown data directory";
constexpr std::string_view kHelpTailnet =
    "join a tailnet as an embedded node (no Tailscale install needed)";
constexpr std::string_view kHelpTailnetHostname =
    "tailnet device name (default palvero-<machine name>; clients join with tailnet://<name>)";
constexpr std::string_view kHelpTailnetAuthKeyFile =
    "file holding the tailnet auth key for the first login, or - to paste it";
constexpr std::string_view kHelpTailnetControlURL =
    "control server URL (default Tailscale; a Headscale URL otherwise)";
constexpr std::string_view kHelpStopOnStdinEOF =
    "stop when standard input closes, for supervisors that hold a pipe to the server";
constexpr std::string_view kHelpTailscaleAPI =
    "Tailscale API base address for the keys of the admin pages' invitations (default "
    "https://api.tailscale.com)";
constexpr std::string_view kServerUsage = "Usage: palvero server [options]\n";

// Options of "workspace create".
constexpr std::string_view kCreateFlagSet = "workspace create";
constexpr std::string_view kCreateUsage =
    "usage: palvero workspace create [--data-dir PATH] <name>";

constexpr std::string_view kErrTailnetOptions = "--tailnet-* options require --tailnet";
constexpr std::string_view kErrWorkspaceNoWord =
    "workspace command requires create, join, status, or leave";
constexpr std::string_view kErrWorkspaceUnknown = "unknown workspace command %q";

// Log records.
constexpr std::string_view kLogStarting = "palvero server starting data_dir=%s";
constexpr std::string_view kLogStdinClosed = "standard input closed, stopping";
constexpr std::string_view kLogListening = "listening: %s";
constexpr std::string_view kLogPlainBeyondTailnet =
    "plain listener %s is reachable beyond this host; the tailnet access rule does not cover it";
// Without a tailnet nothing vouches for who a caller says it is.
constexpr std::string_view kLogPlainUnauthenticated =
    "plain listener %s is reachable beyond this host; the agent identities its callers give "
    "are not authenticated";
constexpr std::string_view kErrPlainFailed = "plain listener stopped: %w";
constexpr std::string_view kLogStopping = "server stopping";
constexpr std::string_view kLogRequestsOpen = "server requests still open after %s, closing them";
constexpr std::string_view kLogStopped = "server stopped";
constexpr std::string_view kLogCloseFailed = "workspace databases not closed cleanly error=%v";

void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Parses the options; on an error prints it with the listing, on a help option the listing.
base::Result<> ParseOptions(base::FlagSet& flags, const std::vector<std::string>& args,
                            std::string_view usage_line) {
  auto parsed = flags.Parse(args);
  if (parsed) return base::Ok();
  std::string text;
  if (!base::Is(parsed.error(), base::kErrHelp)) text = parsed.error().message() + "\n";
  text += usage_line;
  text += flags.Defaults();
  WriteStderr(text);
  return parsed;
}

}  // namespace

Server::Server(Config config, std::unique_ptr<store::Store> store, httpd::Handler handler)
    : config_(std::move(config)), store_(std::move(store)), handler_(std::move(handler)) {}

Server::~Server() {
  // The node's requests borrow the store: they end before it goes.
  tailnet_.reset();
}

base::Result<Config> ResolveConfig(Config config) {
  if (config.Listen == kListenNone) {
    config.Listen.clear();
  } else if (config.Listen.empty()) {
    config.Listen = config.Tailnet.Enabled ? kDefaultTailnetListen : kDefaultListen;
  }
  if (config.DataDir.empty()) config.DataDir = TRY(workspace::DefaultServerDataDir());
  config.DataDir = TRY(os::AbsPath(config.DataDir));
  return config;
}

base::Result<std::unique_ptr<Server>> New(Config config) {
  config = TRY(ResolveConfig(std::move(config)));
  // Without a tailnet to run on, the option fails at once with why, before anything is made.
  if (config.Tailnet.Enabled) TRY(tailnet::BackendAvailable(config.Tailnet.ControlURL));
  TRY(os::MkdirAll(base::JoinPath(config.DataDir, kWorkspacesFolder), 0755));
  std::unique_ptr<store::Store> store = TRY(store::NewStore(config.DataDir));
  admin::Options admin_options;
  if (!config.TailscaleAPIURL.empty()) admin_options.TailscaleAPIURL = config.TailscaleAPIURL;
  auto ui = std::make_shared<admin::AdminUI>(*store, std::move(admin_options));
  httpd::Handler router = TRY(NewRouter(*store, admin::NewHandler(ui)));
  const auto hostname = os::Hostname();
  ServerNames own = ServerHostNames(config.Listen, hostname ? *hostname : std::string());

  std::unique_ptr<tailnetNode> node;
  httpd::Handler plain = localOnlyAdmin(router);
  httpd::Handler tailnet_chain;
  if (config.Tailnet.Enabled) {
    node = newTailnetNode(config);
    plain = withVia(std::move(plain), viaPlain);
    tailnet_chain = withVia(localOnlyAdmin(router, /*remote_peers=*/true),
                            viaTailnet(node->node().shared_from_this()));
    // The node's full DNS name is known once it is up.
    tailnet_chain =
        ownHostOnly(std::move(tailnet_chain), own, [n = node.get()] { return n->names(); });
  }
  // Outermost: a request for another host than this one is refused before anything else.
  plain = ownHostOnly(std::move(plain), std::move(own));
  std::unique_ptr<Server> server(new Server(std::move(config), std::move(store), std::move(plain)));
  server->tailnet_handler_ = std::move(tailnet_chain);
  server->tailnet_ = std::move(node);
  // The handler chain, which holds the pages, goes before the server.
  ui->SetTailnet([s = server.get()] { return s->TailnetStatus(); });
  return server;
}

admin::TailnetStatus Server::TailnetStatus() const {
  return tailnet_ ? tailnet_->status() : admin::TailnetStatus{};
}

bool loopbackOnly(std::string_view address) {
  std::string_view host;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return false;
    }
    host = address.substr(1, close - 1);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;
  }
  return http::IsLoopbackHost(host);
}

void logListeners(const Server& server) {
  const std::string& listen = server.config().Listen;
  std::vector<std::string> parts;
  if (const tailnetNode* node = server.tailnet()) {
    const std::string& name = node->requested();
    parts.push_back("tailnet " + name + ":" + std::string(kTailnetPort) +
                    " (clients join with tailnet://" + name + ")");
  }
  if (listen.empty()) {
    parts.push_back("no plain listener");
  } else if (loopbackOnly(listen)) {
    parts.push_back("plain HTTP on " + listen + " (host only)");
  } else {
    parts.push_back("plain HTTP on " + listen);
  }
  logging::L_info(kLogListening, base::Join(parts, ", "));
  if (listen.empty() || loopbackOnly(listen)) return;
  if (server.tailnet()) {
    logging::L_warn(kLogPlainBeyondTailnet, listen);
  } else {
    logging::L_warn(kLogPlainUnauthenticated, listen);
  }
}

namespace {

// The end of serving: the server context's stop, or the plain listener's failure.
class ServeEnd {
 public:
  void Fail(base::Error why) {
    std::lock_guard lock(mu_);
    if (!failed_) failed_ = std::move(why);
    cv_.notify_all();
  }
  // Waits for the stop or a failure; the failure, if that came first.
  std::optional<base::Error> Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return failed_.has_value(); });
    return failed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<base::Error> failed_;
};

}  // namespace

base::Result<> Run(Server& server, std::stop_token stop, const std::function<void()>& serving) {
  if (stop.stop_requested()) return base::Ok();
  const Config& config = server.config();
  ServeEnd end;

  httpd::Options options;
  options.read_header_timeout = kReadHeaderTimeout;
  options.io_threads = kIOThreads;
  options.listener_failed = [&end](const base::Error& why) { end.Fail(why); };
  options.on_io_thread = runsOnIoThread;
  options.stream_body = streamsBody;
  std::unique_ptr<httpd::Server> http;
  if (!config.Listen.empty()) {
    http = std::make_unique<httpd::Server>(server.handler(), options);
    TRY(http->Listen(config.Listen));
  }
  tailnetNode* node = server.tailnet();
  // It comes up in the background and serves once it is up.
  if (node) node->start(stop, server.tailnet_handler());
  if (!http && !node) return base::Error(std::string(kErrNoListener));
  logListeners(server);

  store::Store& store = server.store();
  store.EnablePersistence();
  // The request context: it ends the plain listener's requests, the scheduler and the sweep.
  std::stop_source requests;
  // The message scheduler and the file sweep end with the request context; both are joined
  // below before the Store closes.
  std::vector<std::jthread> tasks;
  tasks.emplace_back(
      [&store, token = requests.get_token()] { store.messages().RunScheduler(token); });
  tasks.emplace_back([&store, token = requests.get_token()] {
    store.files().RunFileSweep(token, kFileSweepInterval);
  });

  // What writes cut off by the last run's end left is removed before anything is served.
  store.RemoveWriteLeftovers();
  if (http) http->Start();
  if (serving) serving();
  std::optional<base::Error> failed = end.Wait(stop);

  if (!failed) logging::L_info(kLogStopping);
  requests.request_stop();
  if (http) {
    http->CancelRequests();
    if (!http->Shutdown(kShutdownGrace)) {
      logging::L_warn(kLogRequestsOpen, base::FormatDuration(kShutdownGrace));
    }
    http.reset();
  }
  // Its requests use the store too, so the node closes on either way out.
  if (node) node->close();
  if (!failed) logging::L_info(kLogStopped);

  // Nothing may use the Store once it is closed: every request has ended with the HTTP
  // servers' shutdown, and the background tasks are joined here.
  for (auto& task : tasks) {
    if (task.joinable()) task.join();
  }
  if (auto closed = store.Close(); !closed) logging::L_warn(kLogCloseFailed, closed.error());
  // A supervisor restarts a server that ends this way.
  if (failed) return base::Errorf(kErrPlainFailed, *failed);
  return base::Ok();
}

base::Result<> runServer(std::stop_token stop, const std::vector<std::string>& args) {
  // Every handler thread would otherwise get a memory arena of its own and keep what it
  // freed there, and the idle server would grow with the machine's cores. Fewer arenas than
  // threads that allocate at once make them queue on the arenas' locks, though: a wake's
  // check threads write replies side by side while the io threads free those of the last
  // ones, so there are arenas for those and the io threads, with room to spare. Set before
  // any thread starts.
  os::LimitAllocatorArenas(kMallocArenas);
  // A long listing's reply and the pieces it is made from each take megabytes: in mappings of
  // their own they go back to the system once freed, whichever thread made them.
  os::ReturnLargeBlocksWhenFreed(kLargeBlock, kArenaTopKept);
  // Each client holds a descriptor; the soft limit's usual 1024 is far below what the
  // hard limit allows.
  if (auto raised = os::RaiseOpenFileLimit(); !raised) {
    logging::L_warn("open file limit not raised error=%v", raised.error());
  }
  std::string listen, data_dir, hostname, authkey_file, control_url, tailscale_api;
  bool tailnet = false, stop_on_stdin_eof = false;
  base::FlagSet flags{std::string(kServerFlagSet)};
  flags.String("listen", &listen, "", std::string(kHelpListen));
  flags.String("data-dir", &data_dir, "", std::string(kHelpDataDir));
  flags.Bool("tailnet", &tailnet, false, std::string(kHelpTailnet));
  flags.String("tailnet-hostname", &hostname, "", std::string(kHelpTailnetHostname));
  flags.String("tailnet-authkey-file", &authkey_file, "", std::string(kHelpTailnetAuthKeyFile));
  flags.String("tailnet-control-url", &control_url, "", std::string(kHelpTailnetControlURL));
  flags.Bool("stop-on-stdin-eof", &stop_on_stdin_eof, false, std::string(kHelpStopOnStdinEOF));
  flags.String("tailscale-api-url", &tailscale_api, "", std::string(kHelpTailscaleAPI));
  TRY(ParseOptions(flags, args, kServerUsage));
  if (!flags.Args().empty()) return base::Error(base::kErrHelp);
  for (std::string_view name :
       {"tailnet-hostname", "tailnet-authkey-file", "tailnet-control-url"}) {
    if (flags.Seen(name) && !tailnet) return base::Error(std::string(kErrTailnetOptions));
  }
  // The key is asked for only once the tailnet can really be used here, so that nobody
  // pastes a secret into a command that then refuses the option.
  if (tailnet) TRY(tailnet::BackendAvailable(control_url));
  std::string auth_key;
  if (!authkey_file.empty()) auth_key = TRY(tailnet::readAuthKey(authkey_file));

  Config config;
  config.Listen = listen;
  config.DataDir = data_dir;
  config.TailscaleAPIURL = tailscale_api;
  config.Tailnet = {.Enabled = tailnet,
                    .Hostname = hostname,
                    .AuthKey = std::move(auth_key),
                    .ControlURL = control_url};
  std::unique_ptr<Server> server = TRY(New(std::move(config)));
  logging::L_info(kLogStarting, server->config().DataDir);

  // The server context ends on the first shutdown signal; a second one ends the process at
  // once (the signal layer does that).
  std::unique_ptr<os::ShutdownSignals> signals = TRY(os::ShutdownSignals::Install());
  base::LinkedStop context(stop, signals->token());
  std::unique_ptr<os::StdinWatcher> stdin_watcher;
  std::function<void()> serving;
  if (stop_on_stdin_eof) {
    stdin_watcher = std::make_unique<os::StdinWatcher>([&context] {
      logging::L_info(kLogStdinClosed);
      context.Stop();
    });
    // Watching starts once the listener serves, so an input that is already closed still
    // stops the server through its whole stop sequence.
    serving = [&stdin_watcher] {
      if (auto started = stdin_watcher->Start(); !started) {
        logging::L_warn("standard input not watched error=%v", started.error());
      }
    };
  }
  base::Result<> result = Run(*server, context.token(), serving);
  stdin_watcher.reset();
  signals.reset();
  return result;
}

base::Result<> runWorkspaceCreate(const std::vector<std::string>& args) {
  std::string data_dir;
  base::FlagSet flags{std::string(kCreateFlagSet)};
  flags.String("data-dir", &data_dir, "", std::string(kHelpDataDir));
  TRY(ParseOptions(flags, args, std::string(kCreateUsage) + "\n"));
  if (flags.Args().size() != 1) return base::Error(std::string(kCreateUsage));
  if (data_dir.empty()) data_dir = TRY(workspace::DefaultServerDataDir());
  std::string folder = TRY(workspace::CreateWorkspaceSkeleton(data_dir, flags.Args()[0]));
  folder += '\n';
  std::fwrite(folder.data(), 1, folder.size(), stdout);
  std::fflush(stdout);
  return base::Ok();
}

base::Result<> runWorkspace(std::stop_token stop, const std::vector<std::string>& args) {
  if (args.empty()) return base::Error(std::string(kErrWorkspaceNoWord));
  const std::string& word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "create") return runWorkspaceCreate(rest);
  // Joining, status and leaving belong to the client program.
  if (word == "join" || word == "status" || word == "leave") {
    return command::Unavailable("workspace " + word)(stop, rest);
  }
  return base::Errorf(kErrWorkspaceUnknown, word);
}

}  // namespace palvero::server
