#include "server/server.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "base/cancel.h"
#include "base/flags.h"
#include "base/path.h"
#include "base/time.h"
#include "command/command.h"
#include "http/host.h"
#include "logging/logging.h"
#include "os/file.h"
#include "os/process.h"
#include "os/signals.h"
#include "os/stdin_watch.h"
#include "server/request_filter.h"
#include "server/routes.h"
#include "store/store.h"
#include "tailnet/authkey.h"
#include "workspace/home.h"
#include "workspace/skeleton.h"

namespace palvero::server {
namespace {

constexpr std::string_view kListenNone = "none";
constexpr std::string_view kDefaultListen = "0.0.0.0:7070";
constexpr std::string_view kDefaultTailnetListen = "127.0.0.1:7070";
constexpr std::string_view kWorkspacesFolder = "workspaces";

constexpr std::chrono::milliseconds kReadHeaderTimeout{5000};
constexpr int kMallocArenas = 4;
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

// Blocks until the token is stopped.
void WaitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::stop_callback wake(stop, [&] {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return stopped; });
}

}  // namespace

Server::Server(Config config, std::unique_ptr<store::Store> store, httpd::Handler handler)
    : config_(std::move(config)), store_(std::move(store)), handler_(std::move(handler)) {}

Server::~Server() = default;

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
  // This build has no embedded tailnet node; saying so beats a server that pretends.
  if (config.Tailnet.Enabled) return base::Error(std::string(kErrTailnetUnavailable));
  TRY(os::MkdirAll(base::JoinPath(config.DataDir, kWorkspacesFolder), 0755));
  std::unique_ptr<store::Store> store = TRY(store::NewStore(config.DataDir));
  admin::Options admin_options;
  if (!config.TailscaleAPIURL.empty()) admin_options.TailscaleAPIURL = config.TailscaleAPIURL;
  auto ui = std::make_shared<admin::AdminUI>(*store, std::move(admin_options));
  httpd::Handler chain = localOnlyAdmin(TRY(NewRouter(*store, admin::NewHandler(ui))));
  // Outermost: a request for another host than this one is refused before anything else.
  const auto hostname = os::Hostname();
  chain = ownHostOnly(std::move(chain),
                      ServerHostNames(config.Listen, hostname ? *hostname : std::string()));
  std::unique_ptr<Server> server(new Server(std::move(config), std::move(store), std::move(chain)));
  // The handler chain, which holds the pages, goes before the server.
  ui->SetTailnet([s = server.get()] { return s->TailnetStatus(); });
  return server;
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
  std::string plain;
  if (listen.empty()) {
    plain = "no plain listener";
  } else if (loopbackOnly(listen)) {
    plain = "plain HTTP on " + listen + " (host only)";
  } else {
    plain = "plain HTTP on " + listen;
  }
  logging::L_info(kLogListening, plain);
}

base::Result<> Run(Server& server, std::stop_token stop, const std::function<void()>& serving) {
  if (stop.stop_requested()) return base::Ok();
  const Config& config = server.config();

  httpd::Options options;
  options.read_header_timeout = kReadHeaderTimeout;
  options.io_threads = kIOThreads;
  options.on_io_thread = runsOnIoThread;
  std::unique_ptr<httpd::Server> http;
  if (!config.Listen.empty()) {
    http = std::make_unique<httpd::Server>(server.handler(), options);
    TRY(http->Listen(config.Listen));
  }
  if (!http) return base::Error(std::string(kErrNoListener));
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
  http->Start();
  if (serving) serving();
  WaitForStop(stop);

  logging::L_info(kLogStopping);
  requests.request_stop();
  http->CancelRequests();
  if (!http->Shutdown(kShutdownGrace)) {
    logging::L_warn(kLogRequestsOpen, base::FormatDuration(kShutdownGrace));
  }
  http.reset();
  logging::L_info(kLogStopped);

  // Nothing may use the Store once it is closed: every request has ended with the HTTP
  // server's shutdown, and the background tasks are joined here.
  for (auto& task : tasks) {
    if (task.joinable()) task.join();
  }
  if (auto closed = store.Close(); !closed) logging::L_warn(kLogCloseFailed, closed.error());
  return base::Ok();
}

base::Result<> runServer(std::stop_token stop, const std::vector<std::string>& args) {
  // Every handler thread would otherwise get a memory arena of its own and keep what it
  // freed there; the handlers mostly take turns on the store lock, so a few arenas serve
  // them as well and the idle server stays small. Set before any thread starts.
  os::LimitAllocatorArenas(kMallocArenas);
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
