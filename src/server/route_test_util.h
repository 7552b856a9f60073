#pragma once

// For tests of the routes: the shared-file fixture of the store with the route table on a
// real HTTP server on loopback, and a client for it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "httpc/httpc.h"
#include "httpd/httpd.h"
#include "server/routes.h"
#include "store/files_test_util.h"

namespace palvero::server {

// The route table of a store on a real HTTP server, and a client for it.
class FilesHTTPFixture : public store::FilesFixture {
 protected:
  void SetUp() override {
    store::FilesFixture::SetUp();
    if (HasFatalFailure()) return;
    auto finish = [](const httpd::ExchangePtr& ex) { ex->Finish(); };
    router_ = std::make_shared<Router>(*store_, finish, finish);
    auto h = router_;
    server_ =
        std::make_unique<httpd::Server>([h](const httpd::ExchangePtr& ex) { h->ServeHTTP(ex); });
    auto addr = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr) << addr.error().message();
    base_ = "http://" + *addr;
    server_->Start();
  }
  void TearDown() override {
    if (server_) (void)server_->Shutdown(std::chrono::seconds(5));
    server_.reset();
  }

  httpc::Response Do(std::string method, std::string path, std::string_view agent = {},
                     std::string body = {},
                     std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    httpc::Request req;
    req.method = std::move(method);
    req.url = base_ + path;
    req.body = std::move(body);
    req.timeout = std::chrono::seconds(60);
    if (!agent.empty()) req.header.Set("X-Palvero-Agent", agent);
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    auto resp = client_.Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : httpc::Response{};
  }

  std::shared_ptr<Router> router_;
  std::unique_ptr<httpd::Server> server_;
  std::string base_;
  httpc::Client client_;
};

}  // namespace palvero::server
