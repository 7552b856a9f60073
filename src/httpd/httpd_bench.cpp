// Requests per second of a trivial handler over keep-alive connections, next to a baseline
// of the same request and reply bytes bounced by a bare socket loop (no parsing, no pool),
// so that the figure reads as a ratio to what the loopback itself allows.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpd/httpd.h"

namespace palvero::httpd {
namespace {

constexpr std::string_view kRequest = "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n";
constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads one reply that ends with a 2-byte body after the header.
bool RoundTrip(int fd, std::string& buf) {
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kRequest.size())) {
    return false;
  }
  buf.clear();
  char tmp[4096];
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos && buf.size() >= end + 4 + 2) return true;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

uint16_t PortOf(const std::string& addr) {
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

Server& BenchServer() {
  static Server* server = [] {
    auto* s = new Server([](const ExchangePtr& ex) { Reply(ex, 200, "text/plain", "ok"); });
    auto addr = s->Listen("127.0.0.1:0");
    if (!addr) std::abort();
    s->Start();
    return s;
  }();
  return *server;
}

void BM_KeepAliveRequests(benchmark::State& state) {
  uint16_t port = PortOf(BenchServer().addresses().front());
  int fd = Dial(port);
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string buf;
  for (auto _ : state) {
    if (!RoundTrip(fd, buf)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeepAliveRequests)->ThreadRange(1, 8)->UseRealTime();

// The baseline: one thread per connection answering every request with the fixed reply.
class BareLoop {
 public:
  BareLoop() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 64);
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    std::thread([this] {
      for (;;) {
        int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([c] {
          std::string buf;
          char tmp[4096];
          for (;;) {
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) break;
            buf.append(tmp, static_cast<size_t>(n));
            size_t end;
            while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
              buf.erase(0, end + 4);
              ::send(c, kReply.data(), kReply.size(), MSG_NOSIGNAL);
            }
          }
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
};

void BM_BareSocketBaseline(benchmark::State& state) {
  static BareLoop loop;
  int fd = Dial(loop.port());
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string buf;
  for (auto _ : state) {
    if (!RoundTrip(fd, buf)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSocketBaseline)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
}  // namespace palvero::httpd

BENCHMARK_MAIN();
