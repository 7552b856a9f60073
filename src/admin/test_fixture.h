/*
 * Runs each test against a fresh temporary data directory and a live server, so requests pass
 * through real HTTP parsing and routing. SetUp creates the workspace before opening the store,
 * fixes the options that would otherwise depend on the machine, and calls Start. A test that
 * changes options_ must call Start again, because the pages are built from the options at that
 * point. Request writes the raw bytes, and Get, Ws and Post are built on it.
 */
#pragma once

// For the admin pages' tests: a data directory with the workspace "alpha" laid out whole, its
// store, the pages on a real HTTP server on loopback, and requests made the way the browser
// makes them (htmx's header and our own origin on every change).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/admin.h"
#include "html/testing.h"
#include "http/escape.h"
#include "httpd/httpd.h"
#include "store/store.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"
#include "workspace/skeleton.h"

namespace palvero::admin {

using Header = std::pair<std::string, std::string>;

class AdminFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kWs = "alpha";

  void SetUp() override {
    data_ = dir_ / "data";
    auto made = workspace::CreateWorkspaceSkeleton(data_, kWs);
    ASSERT_TRUE(made) << made.error().message();
    auto s = store::NewStore(data_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    options_.KeepAlive = std::chrono::hours(1);
    // These replacements keep the host's interfaces, routes, client home and credential out of the
    // tests. A test for invites sets its own and restarts the pages.
    options_.InterfaceAddresses = [] { return base::Result<std::vector<std::string>>{}; };
    options_.RoutedAddress = [] { return base::Result<std::string>(base::Error("no route")); };
    options_.ClientHome = [this] { return base::Result<std::string>(dir_ / "client-home"); };
    options_.HaveCredential = [] { return false; };
    Start();
  }
  void TearDown() override { Stop(); }

  // (Re)starts the pages with the current options.
  void Start() {
    // Stopping first makes Start usable both for the first run and for a restart; the store is
    // kept, so its data survives.
    Stop();
    ui_ = std::make_shared<AdminUI>(*store_, options_);
    server_ = std::make_unique<httpd::Server>(NewHandler(ui_));
    // Port 0 lets the system pick a free port, so tests can run side by side. The port is then
    // read from the text after the last colon of the returned address, and it may change on a
    // restart.
    auto addr = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr) << addr.error().message();
    port_ = std::stoi(addr->substr(addr->rfind(':') + 1));
    server_->Start();
  }
  void Stop() {
    // Does nothing when no server exists, so both Start and TearDown can call it at any time.
    // Shutdown is given up to five seconds.
    if (server_) (void)server_->Shutdown(std::chrono::seconds(5));
    server_.reset();
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Origin() const { return "http://" + Host(); }

  testing::RawReply Request(std::string_view method, std::string_view path,
                            std::string_view body = {}, std::vector<Header> headers = {}) {
    // Connection: close asks the server to end the connection after its reply, as each request
    // opens a connection of its own.
    std::string req = std::string(method) + " " + std::string(path) +
                      " HTTP/1.1\r\nHost: " + Host() + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // Only a POST gets a content type and length; a body passed with another method would go out
    // without them.
    if (method == "POST") {
      req += "Content-Type: application/x-www-form-urlencoded\r\n";
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req += body;
    testing::RawConn conn(port_);
    EXPECT_TRUE(conn.connected());
    EXPECT_TRUE(conn.Send(req));
    // A HEAD reply has headers but no body, so the reader has to be told not to expect one.
    return conn.Read(method == "HEAD");
  }
  testing::RawReply Get(std::string_view path) { return Request("GET", path); }
  // A GET of a workspace route.
  testing::RawReply Ws(std::string_view rest) {
    return Get(std::string("/admin/ws/alpha/") + std::string(rest));
  }

  // A form post from our own page.
  testing::RawReply Post(std::string_view rest, std::vector<Header> fields) {
    // Builds the urlencoded body in field order, for example a=1&b=x%26y for the pairs a, 1 and b,
    // x&y. Names and values are escaped one by one, which keeps their own & and = apart from the
    // separators.
    std::string body;
    for (const auto& [k, v] : fields) {
      if (!body.empty()) body += '&';
      body += http::QueryEscape(k) + "=" + http::QueryEscape(v);
    }
    return Request("POST", std::string("/admin/ws/alpha/") + std::string(rest), body,
                   {{"HX-Request", "true"}, {"Origin", Origin()}});
  }

  static html::testing::Parsed Html(const testing::RawReply& r) {
    return html::testing::Parsed(r.body);
  }

  // A registered agent of the workspace.
  void Register(std::string_view name) {
    // The IDs are fixed, so every agent registered here shares the same client ID and project key;
    // only the name differs.
    store::AgentRecord r;
    r.Name = std::string(name);
    r.ClientID = "00112233445566778899aabbccddeeff";
    r.ProjectKey = "ffeeddccbbaa99887766554433221100";
    auto ok = store_->agents().RegisterAgent(kWs, r, false, false);
    ASSERT_TRUE(ok) << ok.error().message();
  }

  // Members are destroyed in reverse order: the server and the pages go before the store they use,
  // and the temporary directory goes last.
  palvero::testing::TempDir dir_;
  std::string data_;
  std::unique_ptr<store::Store> store_;
  Options options_;
  std::shared_ptr<AdminUI> ui_;
  std::unique_ptr<httpd::Server> server_;
  int port_ = 0;
};

}  // namespace palvero::admin
