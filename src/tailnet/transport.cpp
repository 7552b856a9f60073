#include "tailnet/transport.h"

#include "workspace/names.h"

namespace palvero::tailnet {
namespace {

// Stands in for the tailnet node's dialer until this build has one: every request fails with
// one clear error instead of trying a host name that only the tailnet knows.
class Unavailable final : public httpc::RoundTripper {
 public:
  base::Result<httpc::Response> Do(const httpc::Request&, std::stop_token) override {
    return base::Error(kErrUnavailable);
  }
};

}  // namespace

Switching::Switching()
    : direct_(std::make_shared<httpc::Client>()),
      tailnet_(std::make_shared<Unavailable>()),
      current_(direct_) {}

void Switching::Use(std::string_view server_url) {
  auto next = workspace::IsTailnet(server_url) ? tailnet_ : direct_;
  std::lock_guard lock(mu_);
  current_ = std::move(next);
}

std::shared_ptr<httpc::RoundTripper> Switching::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

base::Result<httpc::Response> Switching::Do(const httpc::Request& req, std::stop_token stop) {
  return Current()->Do(req, std::move(stop));
}

}  // namespace palvero::tailnet
