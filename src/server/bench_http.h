#pragma once

// For the benchmarks of the server's routes: a data directory with one workspace in a
// temporary folder, the route table on a real HTTP server, and a bare keep-alive HTTP/1.1
// client on a socket, so that the figures measure the server and not a client library.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "httpd/httpd.h"
#include "server/routes.h"
#include "store/store.h"

namespace palvero::server::bench {

// Whether the temporary folder's file system has `bytes` free.
inline bool EnoughDisk(uint64_t bytes) {
  std::error_code ec;
  auto space = std::filesystem::space(std::filesystem::temp_directory_path(), ec);
  return !ec && space.available >= bytes;
}

// Lets one process hold a thousand connections at both ends.
inline void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// A data directory with "workspaces/ws", its store and the route table on loopback.
class Site {
 public:
  Site() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "palvero-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/workspaces/ws");
    auto store = store::NewStore(dir_);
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
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return port_ != 0; }
  store::Store& store() { return *store_; }
  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string root() const { return dir_ + "/workspaces/ws"; }

 private:
  std::string dir_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<httpd::Server> server_;
  uint16_t port_ = 0;
};

// One keep-alive connection. Replies must carry a Content-Length (ours all do).
class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  int fd() const { return fd_; }

  bool Send(std::string_view method, std::string_view target, std::string_view agent,
            std::string_view body) {
    std::string head = std::string(method) + " " + std::string(target) +
                       " HTTP/1.1\r\nHost: bench\r\nX-Palvero-Agent: " + std::string(agent) +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return SendAll(head) && SendAll(body);
  }

  // Reads one reply; the body is kept when keep is set, else only counted.
  int Read(std::string* keep, size_t* counted = nullptr) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    size_t length = 0;
    for (std::string_view key : {"Content-Length: ", "content-length: "}) {
      size_t at = head.find(key);
      if (at != std::string::npos)
        length = std::strtoull(head.c_str() + at + key.size(), nullptr, 10);
    }
    size_t got = 0;
    if (keep) keep->clear();
    while (got < length) {
      if (buf_.empty() && !Fill()) return 0;
      const size_t take = std::min(buf_.size(), length - got);
      if (keep) keep->append(buf_, 0, take);
      buf_.erase(0, take);
      got += take;
    }
    if (counted) *counted = got;
    return status;
  }

 private:
  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool Fill() {
    char tmp[1 << 16];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace palvero::server::bench
