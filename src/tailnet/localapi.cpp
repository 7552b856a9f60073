/*
 * Joins a tailnet through the daemon already running on the host instead of bringing up a node of
 * its own. Questions about state and identity go as HTTP requests over the daemon's Unix socket:
 * Get makes one request, Status and WhoIs turn its JSON into records, and Up and Listen act on a
 * Status. Dial and Listen then use ordinary sockets of the machine. Nothing is cached between
 * calls, and the daemon's own life and login are left alone.
 */
#include "tailnet/localapi.h"

#include <curl/curl.h>

#include <mutex>

#include "base/json.h"
#include "base/strings.h"
#include "os/net.h"
#include "os/process.h"
#include "tailnet/address.h"

namespace palvero::tailnet {

namespace {

// The host name the daemon's local API expects in its requests.
constexpr std::string_view kLocalAPIHost = "local-tailscaled.sock";
// Covers a whole request, from connecting to the last byte of the reply. It is a long because
// curl_easy_setopt is variadic and reads this option as one.
constexpr long kRequestLimitMs = 5000;
constexpr size_t kMaxReply = 1 << 20;
// Applies to each address Dial tries, so a name with three silent addresses can take 30 seconds.
constexpr auto kConnectLimit = std::chrono::seconds(10);

struct Reply {
  long status = 0;
  std::string body;
};

// State of one request, shared by Get and both curl callbacks. It lives on Get's stack, which is
// enough because curl_easy_perform returns only when the transfer is over.
struct Transfer {
  std::string body;
  bool too_long = false;
  std::stop_token stop;
};

// Taking fewer bytes than offered makes curl abort the transfer with a write error; too_long lets
// Get tell that case from other failures. A body of exactly kMaxReply bytes still passes.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > kMaxReply) {
    t->too_long = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// A nonzero result makes curl abort, so a stop request ends a waiting call before its time limit.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

std::string Escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += base::Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

// A missing key or a value that is no array gives an empty list, and elements that are not strings
// are skipped, so an odd reply never throws here.
std::vector<std::string> Strings(const nlohmann::ordered_json& doc, const char* key) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string Text(const nlohmann::ordered_json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class LocalAPINode final : public EmbeddedNode {
 public:
  LocalAPINode(std::string socket, NodeConfig config)
      : socket_(std::move(socket)), config_(std::move(config)) {
    // One flag for all instances: curl's global setup runs once per process, before the first
    // handle is made.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  // Starts nothing: it only checks that the daemon reports "Running", and any other state is an
  // error that names it.
  base::Result<NodeStatus> Up(std::stop_token stop) override {
    NodeStatus status = TRY(Status(stop));
    if (status.BackendState != "Running") {
      return base::Errorf("tailnet daemon at %s is %s, not running", socket_,
                          status.BackendState.empty() ? "in no state" : status.BackendState);
    }
    if (config_.UserLog && status.Self) {
      config_.UserLog(base::Sprintf("using the host's tailnet daemon at %s as %s", socket_,
                                    status.Self->HostName));
    }
    return status;
  }

  base::Result<> StartBackground() override { return base::Ok(); }

  base::Result<os::UniqueFd> Dial(std::stop_token stop, const std::string& network,
                                  const std::string& address) override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return base::Errorf("dial %s %s: unsupported network", network, address);
    }
    HostPort target = TRY(SplitHostPort(address));
    // The daemon routes tailnet addresses and answers for device names in the machine's
    // resolver: its connections are ordinary ones.
    std::vector<std::string> ips = TRY(os::ResolveHost(target.host));
    std::optional<base::Error> last;
    for (const std::string& ip : ips) {
      auto conn = os::DialTCP(ip, target.port, "", stop, kConnectLimit);
      if (conn) return conn;
      last = conn.error();
      // A stop ends the search; otherwise the remaining addresses would still be tried.
      if (stop.stop_requested()) break;
    }
    return *last;
  }

  base::Result<os::UniqueFd> Listen(const std::string& network,
                                    const std::string& address) override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return base::Errorf("listen %s %s: unsupported network", network, address);
    }
    HostPort at = TRY(SplitHostPort(address));
    // An empty stop token never fires, so only the request's time limit bounds this call.
    NodeStatus status = TRY(Status({}));
    if (!status.Self || status.Self->TailnetIPs.empty()) {
      return base::Errorf("listen tcp %s: the tailnet daemon reports no address", address);
    }
    const auto& ips = status.Self->TailnetIPs;
    std::string ip;
    if (at.host.empty()) {
      // Its IPv4 address where it has one: the one people and device names point at.
      ip = ips.front();
      for (const auto& candidate : ips) {
        if (candidate.find('.') != std::string::npos) {
          ip = candidate;
          break;
        }
      }
    } else if (std::find(ips.begin(), ips.end(), at.host) != ips.end()) {
      ip = at.host;
    } else {
      return base::Errorf("listen tcp %s: not an address of this tailnet node", address);
    }
    return os::ListenTCP(ip, at.port);
  }

  // An empty optional means the daemon answered without a "Node" object; every status but 200 is
  // an error instead.
  base::Result<std::optional<PeerDevice>> WhoIs(std::stop_token stop,
                                                const std::string& address) override {
    Reply reply = TRY(Get("/localapi/v0/whois?addr=" + Escape(address), stop));
    if (reply.status != 200) {
      return base::Errorf("tailnet daemon whois %s: HTTP %d: %s", address,
                          static_cast<int>(reply.status), base::TrimASCII(reply.body));
    }
    auto doc = base::json::Parse(reply.body);
    if (!doc || !doc->is_object()) {
      return base::Errorf("tailnet daemon whois %s: unreadable answer", address);
    }
    auto node = doc->find("Node");
    if (node == doc->end() || !node->is_object()) return std::optional<PeerDevice>();
    return std::optional<PeerDevice>(PeerDevice{Text(*node, "Name"), Strings(*node, "Tags")});
  }

  base::Result<NodeStatus> StatusWithoutPeers(std::stop_token stop) override {
    return Status(stop);
  }

  base::Result<> Logout(std::stop_token) override {
    // Logging the daemon out would take the whole machine off the tailnet.
    if (config_.DebugLog) {
      config_.DebugLog("the host's tailnet daemon stays logged in: it serves the whole machine");
    }
    return base::Ok();
  }

  base::Result<> Close() override { return base::Ok(); }

 private:
  // Self stays unset when the reply has no such object, so callers test it before use.
  base::Result<NodeStatus> Status(std::stop_token stop) {
    Reply reply = TRY(Get("/localapi/v0/status?peers=false", stop));
    if (reply.status != 200) {
      return base::Errorf("tailnet daemon status: HTTP %d: %s", static_cast<int>(reply.status),
                          base::TrimASCII(reply.body));
    }
    auto doc = base::json::Parse(reply.body);
    if (!doc || !doc->is_object()) return base::Error("tailnet daemon status: unreadable answer");
    NodeStatus status;
    status.BackendState = Text(*doc, "BackendState");
    auto self = doc->find("Self");
    if (self != doc->end() && self->is_object()) {
      status.Self = DeviceRecord{.HostName = Text(*self, "HostName"),
                                 .DNSName = Text(*self, "DNSName"),
                                 .TailnetIPs = Strings(*self, "TailscaleIPs"),
                                 .Tags = Strings(*self, "Tags")};
    }
    return status;
  }

  // Succeeds for any HTTP status, leaving callers to check it; only a failed transfer is an error.
  // Each call has its own handle, so calls share no curl state.
  base::Result<Reply> Get(const std::string& path, std::stop_token stop) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return base::Error("tailnet daemon: cannot make a request");
    Transfer transfer{.stop = stop};
    std::string url = "http://" + std::string(kLocalAPIHost) + path;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // The connection goes to this socket; the host in the URL only fills the Host header.
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket_.c_str());
    // Keeps curl from using signals for its timeouts, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kRequestLimitMs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    // Progress calls are off by default; without this line OnProgress would not run and stop would
    // go unnoticed.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      if (transfer.too_long) return base::Errorf("tailnet daemon %s: answer too long", path);
      return base::Errorf("tailnet daemon at %s: %s", socket_, curl_easy_strerror(rc));
    }
    Reply reply;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(transfer.body);
    return reply;
  }

  const std::string socket_;
  const NodeConfig config_;
};

}  // namespace

// A variable set to an empty string counts as unset and gives the default path.
std::string DaemonSocketPath() {
  std::string path = os::GetenvOr(std::string(kDaemonSocketEnv));
  return path.empty() ? std::string(kDaemonSocket) : path;
}

// Does not contact the daemon, so a wrong path shows only at the first request.
std::unique_ptr<EmbeddedNode> NewLocalAPINode(std::string socket_path, NodeConfig config) {
  return std::make_unique<LocalAPINode>(std::move(socket_path), std::move(config));
}

}  // namespace palvero::tailnet
