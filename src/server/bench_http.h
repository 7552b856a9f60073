#pragma once

// For the benchmarks of the server's routes: a data directory with one workspace in a
// temporary folder, the route table on a real HTTP server, and a bare keep-alive HTTP/1.1
// client on a socket, so that the figures measure the server and not a client library.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "httpd/httpd.h"
#include "os/file.h"
#include "server/routes.h"
#include "store/store.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"

namespace palvero::server::bench {

// Whether the temporary folder's file system has `bytes` free.
inline bool EnoughDisk(uint64_t bytes) {
  std::error_code ec;
  auto space = std::filesystem::space(os::TempDir(), ec);
  return !ec && space.available >= bytes;
}

// A data directory with "workspaces/ws", its store and the route table on loopback.
class Site {
 public:
  Site() {
    if (dir_.path().empty() || !os::MkdirAll(root(), 0755)) return;
    auto store = store::NewStore(dir_.path());
    if (!store) return;
    store_ = std::move(*store);
    auto finish = [](const httpd::ExchangePtr& ex) { ex->Finish(); };
    router_ = std::make_shared<Router>(*store_, finish, finish);
    auto h = router_;
    httpd::Options options;
    options.handler_threads = 8;
    server_ = std::make_unique<httpd::Server>(
        [h](const httpd::ExchangePtr& ex) { h->ServeHTTP(ex); }, options);
    auto addr = server_->Listen("127.0.0.1:0");
    if (!addr) return;
    port_ = static_cast<uint16_t>(std::stoi(addr->substr(addr->rfind(':') + 1)));
    server_->Start();
  }
  ~Site() {
    if (server_) (void)server_->Shutdown(std::chrono::seconds(5));
    server_.reset();
    store_.reset();
  }
  bool ok() const { return port_ != 0; }
  store::Store& store() { return *store_; }
  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }
  std::string root() const { return dir_ / "workspaces/ws"; }

 private:
  testing::TempDir dir_;  // removed last, once the server and the store are gone
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<httpd::Server> server_;
  uint16_t port_ = 0;
};

// One keep-alive connection. Replies must carry a Content-Length (ours all do).
class Conn {
 public:
  explicit Conn(uint16_t port) : conn_(port) { conn_.NoDelay(); }
  int fd() const { return conn_.fd(); }

  bool Send(std::string_view method, std::string_view target, std::string_view agent,
            std::string_view body) {
    std::string head = std::string(method) + " " + std::string(target) +
                       " HTTP/1.1\r\nHost: bench\r\nX-Palvero-Agent: " + std::string(agent) +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return conn_.Send(head) && conn_.Send(body);
  }

  // Reads one reply; the body is kept when keep is set, else only counted. 0 when the reply
  // did not come whole.
  int Read(std::string* keep, size_t* counted = nullptr) {
    testing::RawReply r = conn_.ReadHead(kBound);
    if (!r.ok) return 0;
    const size_t length = std::strtoull(r.Header("Content-Length").c_str(), nullptr, 10);
    size_t got = 0;
    if (keep) {
      if (!conn_.Fill(length, testing::RawConn::Clock::now() + kBound)) return 0;
      *keep = conn_.Take(length);
      got = length;
    } else {
      got = conn_.Stream(
          length, [](std::string_view, uint64_t) {}, kBound);
      if (got < length) return 0;
    }
    if (counted) *counted = got;
    return r.status;
  }

 private:
  // A reply that takes longer is a broken run, not a slow one.
  static constexpr std::chrono::minutes kBound{10};

  testing::RawConn conn_;
};

}  // namespace palvero::server::bench
