#pragma once

// The server's tailnet node and its listener: the node is made with the server, comes up in
// the background once the server runs, is checked (its tag, the name it got), and then
// serves port 7070 with a handler chain of its own that names each request's device. The
// status record is what the admin pages show of it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "admin/admin.h"
#include "httpd/httpd.h"
#include "server/request_filter.h"
#include "tailnet/node.h"

namespace palvero::server {

inline constexpr std::string_view kTailnetPort = "7070";
inline constexpr std::string_view kServerTag = "tag:palvero-server";
// How long the node may take to come up before the server does without its listener.
inline constexpr std::chrono::hours kTailnetReadyWait{1};

struct Config;

class tailnetNode {
 public:
  tailnetNode(std::shared_ptr<tailnet::Node> node, std::string requested);
  // Stops the start task and closes what it opened (as close does).
  ~tailnetNode();
  tailnetNode(const tailnetNode&) = delete;
  tailnetNode& operator=(const tailnetNode&) = delete;

  // Starts the node and the task that waits for it, checks it and serves `chain` on port 7070
  // of the node; `ready_wait` bounds the wait for the node (kTailnetReadyWait in the server).
  // `serving`, when set, is called once the listener serves.
  void start(std::stop_token server_stop, httpd::Handler chain,
             std::chrono::milliseconds ready_wait = kTailnetReadyWait,
             std::function<void()> serving = nullptr);
  // The checks of a node that is up: its tag and the name it got. Each failed one is logged
  // and kept for the status.
  void check(std::stop_token stop);
  admin::TailnetStatus status();
  // Shuts the listener's HTTP server down (open requests are cancelled and get 5 seconds),
  // then closes the node without logging it out. Later calls do nothing.
  void close();

  const std::string& requested() const { return requested_; }
  tailnet::Node& node() { return *node_; }
  // The node's own names as clients may write them in a Host header, once it is up: its
  // full DNS name. Lower case, without the trailing dot.
  std::vector<std::string> names() const;

 private:
  void Serve(std::stop_token stop, httpd::Handler chain, std::chrono::milliseconds ready_wait,
             std::function<void()> serving);

  const std::shared_ptr<tailnet::Node> node_;
  const std::string requested_;
  // Ends the start task: the server's stop, or close.
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> server_stop_link_;
  std::jthread task_;

  mutable std::mutex mu_;  // over warnings_, serving_, names_, closed_
  std::vector<std::string> warnings_;
  std::unique_ptr<httpd::Server> serving_;
  std::vector<std::string> names_;
  bool closed_ = false;
};

// The server's node for the resolved configuration: named as configured, or "palvero-" and
// this machine's name; state in the data directory's "tailnet" folder.
std::unique_ptr<tailnetNode> newTailnetNode(const Config& config);

// The origin of a tailnet request: "tailnet" with the peer's device name, or with an empty
// value when the node cannot name it.
ViaFunc viaTailnet(std::shared_ptr<tailnet::Node> node);

}  // namespace palvero::server
