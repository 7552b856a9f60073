/*
 * Wraps an embedded node so that its slow calls do not hold up callers without a limit. Start runs
 * Up on a detached thread, which publishes a status or an error under mu_ and wakes whoever waits
 * in Ready; DialContext goes through Ready, while Listen, WhoIs and Self do not. WhoIs keeps its
 * answers in a cache with a mutex of its own, so lookups do not contend with the start. Close runs
 * logout and close as bounded tasks. The factories at the end differ in name, folder, persistence
 * and tags.
 */
#include "tailnet/node.h"

#include <thread>
#include <utility>

#include "base/strings.h"
#include "logging/logging.h"
#include "os/file.h"
#include "os/net.h"
#include "tailnet/address.h"
#include "tailnet/enrolment.h"
#include "tailnet/names.h"
#include "tailnet/redact.h"

namespace palvero::tailnet {

namespace {

constexpr auto kCloseLimit = std::chrono::seconds(5);
constexpr auto kLogoutLimit = std::chrono::seconds(5);

// Runs `work` on a task of its own and waits at most `limit` for it: its result, or nothing
// when the time passed first (the task is then asked to stop and finishes on its own).
std::optional<base::Result<>> RunBounded(std::chrono::milliseconds limit,
                                         std::function<base::Result<>(std::stop_token)> work) {
  // Owned jointly by the caller and the detached task, because after a timeout the caller returns
  // while the task still needs the mutex, the result and the stop source.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Result<> result;
    std::stop_source stop;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)] {
    base::Result<> result = work(shared->stop.get_token());
    std::lock_guard lock(shared->mu);
    shared->result = std::move(result);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->done; })) {
    // Only a request: work that ignores its token, as the one in Close does, runs on to its own
    // end.
    shared->stop.request_stop();
    return std::nullopt;
  }
  return std::move(shared->result);
}

std::string WithoutTrailingDot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// The embedded node's lines go into the process log, auth keys masked.
NodeConfig Logged(NodeConfig config) {
  config.UserLog = [](std::string_view line) {
    logging::L_info("tailnet: %s", RedactAuthKeys(line));
  };
  config.DebugLog = [](std::string_view line) {
    logging::L_debug("tailnet: %s", RedactAuthKeys(line));
  };
  return config;
}

std::string TempFolder(const std::string& name) {
  return os::TempDir() + "/" + name;
}

}  // namespace

base::Error classify(const base::Error& err) {
  std::string text = base::ToLowerASCII(err.message());
  auto has = [&](std::string_view part) { return base::Contains(text, part); };
  // Matching is by lower-cased substring and the first hit wins. Expiry is tested before
  // rejection, so "unauthorized: authkey expired" is reported as expired.
  if (has("authkey expired") || has("auth key expired")) {
    return base::Errorf("tailnet auth key expired; run `palvero-client tailnet enroll` (%w)", err);
  }
  if (has("invalid authkey") || has("unauthorized")) {
    return base::Errorf("tailnet auth key rejected; run `palvero-client tailnet enroll` (%w)", err);
  }
  if (has("no such host") || has("connection refused") || has("i/o timeout")) {
    return base::Errorf("tailnet control server unreachable (%w)", err);
  }
  return base::Errorf("tailnet: %w", err);
}

// An empty clock is replaced here, so clock_ can be called without a check.
Node::Node(std::unique_ptr<EmbeddedNode> embedded, std::string requested, Clock clock)
    : server_(std::move(embedded)),
      requested_(std::move(requested)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::shared_ptr<Node> newNode(std::unique_ptr<EmbeddedNode> embedded, std::string requested,
                              Node::Clock clock) {
  // The constructor is private, which rules out make_shared. The node must be owned by a
  // shared_ptr because Start and HTTPTransport call shared_from_this.
  return std::shared_ptr<Node>(
      new Node(std::move(embedded), std::move(requested), std::move(clock)));
}

void Node::Start(std::stop_token stop) {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  // The thread holds its own reference, so the node outlives an Up that is still running after the
  // caller let go. Up runs without mu_, which keeps Ready, Err and Self from blocking on it.
  std::thread([self = shared_from_this(), stop] {
    auto up = self->server_->Up(stop);
    std::optional<base::Error> failed;
    {
      std::lock_guard lock(self->mu_);
      if (up) {
        self->status_ = std::move(*up);
      } else {
        // The raw error is stored; Ready and Err classify it on each call, so it must not be
        // stored classified or the prefix would appear twice.
        self->err_ = up.error();
        failed = classify(up.error());
      }
      // Means that the start finished, not that it succeeded, and is not reset afterwards.
      self->ready_ = true;
      self->ready_cv_.notify_all();
    }
    // A start that failed after its caller asked it to stop is no news, so it is not logged.
    if (failed && !stop.stop_requested()) {
      logging::L_warn("tailnet node failed: %s", RedactAuthKeys(failed->message()));
    }
  }).detach();
}

base::Result<> Node::Ready(std::stop_token stop, base::Duration timeout) {
  std::unique_lock lock(mu_);
  ready_cv_.wait_for(lock, stop, timeout, [&] { return ready_; });
  // Checked before the stop token, so a finished start is reported even when the stop arrives at
  // the same time. On a node that was not started, this waits out the whole timeout.
  if (ready_) {
    if (err_) return classify(*err_);
    return base::Ok();
  }
  if (stop.stop_requested()) return kErrCanceled;
  return kErrNotConnected;
}

std::optional<base::Error> Node::Err() const {
  std::lock_guard lock(mu_);
  if (!ready_ || !err_) return std::nullopt;
  return classify(*err_);
}

base::Result<os::UniqueFd> Node::DialContext(std::stop_token stop, const std::string& network,
                                             const std::string& address) {
  TRY(Ready(stop, DialWait));
  return server_->Dial(stop, network, address);
}

base::Result<os::UniqueFd> Node::Listen(const std::string& address) {
  return server_->Listen("tcp", address);
}

std::shared_ptr<httpc::RoundTripper> Node::HTTPTransport() {
  httpc::ClientOptions options;
  options.dial = [self = shared_from_this()](const std::string& host, int port,
                                             std::stop_token stop) {
    return self->DialContext(stop, "tcp", os::JoinHostPort(host, port));
  };
  return std::make_shared<httpc::Client>(std::move(options));
}

void Node::RememberLocked(const std::string& key, const Identity& identity,
                          std::chrono::steady_clock::time_point now) {
  // The caller holds who_mu_. Refreshing a known key evicts nothing; a new key at 1024 entries
  // first sweeps out the expired ones, and the size stays within the limit.
  if (who_cache_.size() >= kWhoCacheSize && !who_cache_.contains(key)) {
    std::erase_if(who_cache_, [&](const auto& item) { return item.second.expires <= now; });
  }
  if (who_cache_.size() >= kWhoCacheSize && !who_cache_.contains(key)) {
    // Still full of live answers: the one that expires first goes.
    auto oldest = who_cache_.begin();
    for (auto it = who_cache_.begin(); it != who_cache_.end(); ++it) {
      if (it->second.expires < oldest->second.expires) oldest = it;
    }
    who_cache_.erase(oldest);
  }
  who_cache_[key] = CachedIdentity{identity, now + kWhoCacheTTL};
}

base::Result<Identity> Node::WhoIs(std::stop_token stop, const std::string& remote) {
  const std::string key = HostOf(remote);
  {
    std::lock_guard lock(who_mu_);
    auto it = who_cache_.find(key);
    if (it != who_cache_.end()) {
      // An entry stored at second 0 serves until just before second 60; at 60 exactly it is stale,
      // in line with the "<=" of the sweep.
      if (it->second.expires > clock_()) return it->second.identity;
      who_cache_.erase(it);
    }
  }
  TRY(server_->StartBackground());
  auto peer = TRY(server_->WhoIs(stop, remote));
  Identity identity;
  // No peer gives an empty identity, which is cached like any other; errors return earlier and are
  // not cached.
  if (peer) identity = Identity{WithoutTrailingDot(peer->Name), peer->Tags};
  // The lock was not held during the query, so two callers may ask about the same key at once and
  // the later answer replaces the earlier.
  std::lock_guard lock(who_mu_);
  RememberLocked(key, identity, clock_());
  return identity;
}

SelfInfo Node::Self(std::stop_token stop) {
  std::optional<NodeStatus> status;
  {
    std::lock_guard lock(mu_);
    if (!ready_) return {};
    status = status_;
  }
  // After a failed start ready_ is set but status_ is empty, so the node is asked afresh here.
  if (!status || !status->Self) {
    if (!server_->StartBackground()) return {};
    auto asked = server_->StatusWithoutPeers(stop);
    if (!asked || !asked->Self) return {};
    status = std::move(*asked);
  }
  const DeviceRecord& self = *status->Self;
  return SelfInfo{.Name = self.HostName,
                  .DNSName = WithoutTrailingDot(self.DNSName),
                  .IPs = self.TailnetIPs,
                  .Tags = self.Tags,
                  .Connected = status->BackendState == "Running"};
}

base::Result<> Node::Close(bool logout) {
  // The tasks capture this copy rather than the Node, so one that overruns its limit still has a
  // live embedded node.
  std::shared_ptr<EmbeddedNode> server = server_;
  if (logout) {
    // Best effort: a device that cannot be logged out ends with its node anyway.
    (void)RunBounded(kLogoutLimit, [server](std::stop_token stop) -> base::Result<> {
      TRY(server->StartBackground());
      return server->Logout(stop);
    });
  }
  auto closed = RunBounded(kCloseLimit, [server](std::stop_token) { return server->Close(); });
  // A close that overruns counts as success; with a logout before it, the call takes about ten
  // seconds at most.
  if (!closed) {
    logging::L_debug("tailnet node close timed out");
    return base::Ok();
  }
  return std::move(*closed);
}

base::Result<std::shared_ptr<Node>> NewClientNode(const std::string& home,
                                                  const std::string& machine, int port) {
  auto key = LoadAuthKey(home);
  if (!key) return base::Errorf("read tailnet auth key: %w", key.error());
  Config config = TRY(LoadConfig(home));
  // The port is part of the name, and so of the folder: without a prefix, machine "ws01" and port
  // 50123 give "palvero-client-ws01-50123", apart from a gateway on another port.
  std::string name = ClientHostname(config.HostnamePrefix, machine, port);
  NodeConfig node{.Hostname = name,
                  .Dir = TempFolder("palvero-tsnet-" + name),
                  .InMemoryState = true,
                  .Ephemeral = true,
                  .AuthKey = *key,
                  .ControlURL = config.ControlURL,
                  .AdvertiseTags = {"tag:palvero-client"}};
  return newNode(OpenEmbeddedNode(Logged(std::move(node))), name);
}

std::shared_ptr<Node> NewThrowaway(const std::string& auth_key, const std::string& control_url) {
  const std::string name = "palvero-enroll-check";
  NodeConfig node{.Hostname = name,
                  .Dir = TempFolder("palvero-tsnet-enroll"),
                  .InMemoryState = true,
                  .Ephemeral = true,
                  .AuthKey = auth_key,
                  .ControlURL = control_url};
  return newNode(OpenEmbeddedNode(Logged(std::move(node))), name);
}

std::shared_ptr<Node> NewServerNode(const std::string& data_dir, const ServerOptions& options) {
  // The host name is used as given; cutting it to a valid label is left to the caller.
  NodeConfig node{.Hostname = options.Hostname,
                  .Dir = data_dir + "/tailnet",
                  .InMemoryState = false,
                  .Ephemeral = false,
                  .AuthKey = options.AuthKey,
                  .ControlURL = options.ControlURL,
                  .AdvertiseTags = {"tag:palvero-server"}};
  return newNode(OpenEmbeddedNode(Logged(std::move(node))), options.Hostname);
}

}  // namespace palvero::tailnet
