#pragma once

// The HTTP transport of a client process that follows its project's current server: the
// gateway points it at the bound server, and again at another one after a join, without
// making its MCP and file clients anew.

#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "httpc/httpc.h"

namespace palvero::tailnet {

// What a request to a "tailnet://" server fails with while this build has no tailnet node.
inline constexpr base::Sentinel kErrUnavailable("tailnet: not available in this build");

// Sends each request through the transport of the server named by the last Use. Requests
// already under way keep the transport they started with.
class Switching final : public httpc::RoundTripper {
 public:
  Switching();

  // Makes the transport for `server_url` current: http and https servers go straight out
  // through one shared client (so connections are reused across switches); an empty URL
  // means no server and does the same.
  void Use(std::string_view server_url);

  base::Result<httpc::Response> Do(const httpc::Request& req, std::stop_token stop) override;

 private:
  std::shared_ptr<httpc::RoundTripper> Current() const;

  const std::shared_ptr<httpc::RoundTripper> direct_;
  const std::shared_ptr<httpc::RoundTripper> tailnet_;
  mutable std::mutex mu_;
  std::shared_ptr<httpc::RoundTripper> current_;  // guarded by mu_
};

}  // namespace palvero::tailnet
