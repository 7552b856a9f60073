#include "tailnet/transport.h"

#include "gtest/gtest.h"
#include "httpd/httpd.h"

namespace palvero::tailnet {
namespace {

using namespace std::chrono_literals;

// A loopback server that answers every request with its path.
class Echo {
 public:
  Echo()
      : server_([](const httpd::ExchangePtr& ex) {
          httpd::Reply(ex, 200, "text/plain", ex->request().path);
        }) {
    auto addr = server_.Listen("127.0.0.1:0");
    if (addr) base_ = "http://" + *addr;
    server_.Start();
  }
  ~Echo() { (void)server_.Shutdown(5s); }
  const std::string& base() const { return base_; }

 private:
  httpd::Server server_;
  std::string base_;
};

TEST(SwitchingTest, FollowsTheServerItIsPointedAt) {
  Echo echo;
  ASSERT_FALSE(echo.base().empty());
  Switching transport;
  const httpc::Request req{.url = echo.base() + "/health"};

  struct Step {
    const char* use;
    bool reaches;  // the request gets to the loopback server
  } steps[] = {
      {"", true},
      {"http://127.0.0.1:1", true},  // the request's own URL is what is dialled
      {"tailnet://palvero-server", false},
      {"TAILNET://palvero-server:7070", false},
      {"https://example.invalid", true},
  };
  for (const auto& s : steps) {
    transport.Use(s.use);
    auto resp = transport.Do(req, {});
    if (s.reaches) {
      ASSERT_TRUE(resp) << s.use << ": " << resp.error().message();
      EXPECT_EQ(resp->body, "/health") << s.use;
    } else {
      ASSERT_FALSE(resp) << s.use;
      EXPECT_TRUE(base::Is(resp.error(), kErrUnavailable)) << s.use;
      EXPECT_EQ(resp.error().message(), "tailnet: not available in this build");
    }
  }
}

}  // namespace
}  // namespace palvero::tailnet
