// Requests per second of a trivial handler over keep-alive connections, next to a baseline
// of the same request and reply bytes bounced by a bare socket loop (no parsing, no pool),
// so that the figure reads as a ratio to what the loopback itself allows.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpd/httpd.h"
#include "os/file.h"
#include "os/net.h"
#include "os/signals.h"

namespace palvero::httpd {
namespace {

constexpr std::string_view kRequest = "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n";
constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";

// A connection that sends each request at once; invalid when it could not be made.
os::UniqueFd Dial(int port) {
  auto fd = os::DialTCP("127.0.0.1", port, "", {}, std::chrono::seconds(10));
  if (!fd || !os::SetNoDelay(fd->get())) return os::UniqueFd();
  return std::move(*fd);
}

// Sends one request and reads one reply that ends with a 2-byte body after the header.
bool RoundTrip(int fd, std::string& buf) {
  if (!os::WriteAll(fd, kRequest)) return false;
  buf.clear();
  char tmp[4096];
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos && buf.size() >= end + 4 + 2) return true;
    auto n = os::ReadSome(fd, tmp, sizeof tmp);
    if (!n || *n == 0) return false;
    buf.append(tmp, *n);
  }
}

int PortOf(const std::string& addr) {
  return std::stoi(addr.substr(addr.rfind(':') + 1));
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

// Round trips on one connection for as long as the benchmark runs.
void RunRoundTrips(benchmark::State& state, int port) {
  // A server that goes away must end the benchmark with an error, not the process.
  const os::BrokenPipeGuard broken_pipes;
  const os::UniqueFd fd = Dial(port);
  if (!fd.valid()) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string buf;
  for (auto _ : state) {
    if (!RoundTrip(fd.get(), buf)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_KeepAliveRequests(benchmark::State& state) {
  RunRoundTrips(state, PortOf(BenchServer().addresses().front()));
}
BENCHMARK(BM_KeepAliveRequests)->ThreadRange(1, 8)->UseRealTime();

// The baseline: one thread per connection answering every request with the fixed reply.
class BareLoop {
 public:
  BareLoop() {
    auto listener = os::ListenTCP("127.0.0.1", 0, 64);
    if (!listener) std::abort();
    listener_ = std::move(*listener);
    port_ = os::LocalAddress(listener_.get())->port;
    std::thread([this] {
      for (;;) {
        auto accepted = os::Accept(listener_.get());
        if (!accepted) return;
        (void)os::SetNoDelay(accepted->get());
        std::thread([c = std::move(*accepted)] {
          const os::BrokenPipeGuard broken_pipes;
          std::string buf;
          char tmp[4096];
          for (;;) {
            auto n = os::ReadSome(c.get(), tmp, sizeof tmp);
            if (!n || *n == 0) break;
            buf.append(tmp, *n);
            size_t end;
            while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
              buf.erase(0, end + 4);
              (void)os::WriteAll(c.get(), kReply);
            }
          }
        }).detach();
      }
    }).detach();
  }
  int port() const { return port_; }

 private:
  os::UniqueFd listener_;
  int port_ = 0;
};

void BM_BareSocketBaseline(benchmark::State& state) {
  static BareLoop loop;
  RunRoundTrips(state, loop.port());
}
BENCHMARK(BM_BareSocketBaseline)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
}  // namespace palvero::httpd

BENCHMARK_MAIN();
