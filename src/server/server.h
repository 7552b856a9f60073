#pragma once

// The workspace server program: its configuration, the Server that ties the one Store, the
// handler chain and the listeners together, its orderly start and stop, and the program's
// own commands "server" and "workspace create".

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin.h"
#include "base/error.h"
#include "httpd/httpd.h"

namespace palvero::store {
class Store;
}  // namespace palvero::store

namespace palvero::server {

class tailnetNode;

inline constexpr std::string_view kErrNoListener = "no listener: pass --listen or --tailnet";

// The embedded tailnet node's settings.
struct TailnetConfig {
  bool Enabled = false;
  std::string Hostname;    // empty: the default device name
  std::string AuthKey;     // a secret: never logged
  std::string ControlURL;  // empty: the default control server
};

struct Config {
  std::string Listen;   // "host:port"; empty after ResolveConfig means no plain listener
  std::string DataDir;  // absolute and cleaned after ResolveConfig
  TailnetConfig Tailnet;
  // The key-minting API of the admin pages' invitation maker; empty: the public one.
  std::string TailscaleAPIURL;
};

// What the admin pages show of the tailnet; the zero record when the server has no node.
using TailnetStatus = admin::TailnetStatus;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Config& config() const { return config_; }
  // The plain listener's handler chain.
  const httpd::Handler& handler() const { return handler_; }
  // The tailnet listener's handler chain; empty without a tailnet.
  const httpd::Handler& tailnet_handler() const { return tailnet_handler_; }
  store::Store& store() const { return *store_; }
  // The server's tailnet node, or none when the tailnet is off.
  tailnetNode* tailnet() const { return tailnet_.get(); }
  // The node's status record, or the zero record without a node.
  admin::TailnetStatus TailnetStatus() const;

 private:
  friend base::Result<std::unique_ptr<Server>> New(Config config);
  friend struct ServerTestAccess;
  Server(Config config, std::unique_ptr<store::Store> store, httpd::Handler handler);

  Config config_;
  // The store is declared before everything that borrows it, so that it outlives them.
  std::unique_ptr<store::Store> store_;
  httpd::Handler handler_;
  // The node goes before the handlers its chain holds.
  httpd::Handler tailnet_handler_;
  std::unique_ptr<tailnetNode> tailnet_;
};

// Fills in the defaults: the listen address ("none" for no plain listener) and the data
// directory, made absolute and cleaned.
base::Result<Config> ResolveConfig(Config config);
// Resolves the configuration, creates the "workspaces" folder, opens the Store on the data
// directory and builds the handler chain on it.
base::Result<std::unique_ptr<Server>> New(Config config);
// Serves until `stop` is requested or the plain listener fails (its error is returned), then
// stops in order: the request context is cancelled, open requests get 5 seconds, the tailnet
// node closes, the background tasks are joined, and the Store is closed last. `serving`,
// when set, is called once the plain listener serves and the tailnet node is starting.
base::Result<> Run(Server& server, std::stop_token stop,
                   const std::function<void()>& serving = nullptr);

// True when the address's host is a loopback IP address ("localhost" is not).
bool loopbackOnly(std::string_view address);
// Logs the "listening: ..." line, and a warning for a plain listener reachable from other
// machines.
void logListeners(const Server& server);

// The "server" command: the words after "server".
base::Result<> runServer(std::stop_token stop, const std::vector<std::string>& args);
// The "workspace create" command: the words after "create".
base::Result<> runWorkspaceCreate(const std::vector<std::string>& args);
// The server program's "workspace" family (the words after "workspace"): only "create".
base::Result<> runWorkspace(std::stop_token stop, const std::vector<std::string>& args);

}  // namespace palvero::server
