#pragma once

// The tailnet side of one client process: for a project bound to a "tailnet://" server it
// brings up the process's own ephemeral node from the machine's enrolment, and beside it the
// loopback proxy through which the machine's short-lived processes reach the server, then
// makes the node the process node. One process runs at most one node and one proxy, for the
// first server it was asked for.

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "tailnet/node.h"
#include "tailnet/proxy.h"

namespace palvero::clientcmd {

class tailnetRuntime {
 public:
  // `home` is the absolute client home, `project` the project root the proxy reports.
  tailnetRuntime(std::string home, std::string project);
  ~tailnetRuntime();  // Close
  tailnetRuntime(const tailnetRuntime&) = delete;
  tailnetRuntime& operator=(const tailnetRuntime&) = delete;

  // True once this process's node runs, started now or before (for whichever server);
  // false without an error when the machine is not enrolled. The node comes up in the
  // background: true does not wait for it.
  base::Result<bool> Ensure(const std::string& server_url);
  // Stops the proxy, then logs the node out and closes it, and clears the process node.
  void Close();

 private:
  const std::string home_;
  const std::string project_;
  std::mutex mu_;  // over node_ and proxy_, and Ensure against Close
  std::shared_ptr<tailnet::Node> node_;
  std::unique_ptr<tailnet::Proxy> proxy_;
};

}  // namespace palvero::clientcmd
