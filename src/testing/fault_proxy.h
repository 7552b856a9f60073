#pragma once

// An HTTP/1.1 proxy on loopback that passes requests to one server and breaks chosen
// exchanges on the way: a connection cut in the middle of a request body or of a reply body,
// a reply held back for a while, a reply that stops sending, and a hook that runs just before
// a reply goes on (to change what the server holds between two attempts of a client). For
// tests of clients that must survive a bad network. Requests and replies are framed by
// Content-Length or chunked encoding; connections are kept alive as the client keeps them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace palvero::testing {

// One request as the proxy saw it, in arrival order (`index` counts from 0).
struct ProxiedRequest {
  int index = 0;
  std::string method;
  std::string target;
  std::string head;  // the request line and header lines as sent
  int64_t body_length = 0;
  // The first field of that name in the head, any case; empty when there is none.
  std::string Header(std::string_view name) const;
};

// What to do to one exchange; the default passes it on untouched.
struct Fault {
  // Cut the client's and the server's connection after this many bytes of the request body
  // have reached the server (-1: never). 0 cuts once the head went on.
  int64_t cut_request_after = -1;
  // Cut both connections after this many bytes of the reply body reached the client.
  int64_t cut_reply_after = -1;
  // Stop passing on the reply after this many bytes of its body, and keep the connections
  // open and silent until the client gives up or the proxy stops.
  int64_t stall_reply_after = -1;
  // Hold the reply's head back this long.
  std::chrono::milliseconds delay_reply{0};
  // Runs once the server answered and before the reply goes on.
  std::function<void()> before_reply;
};

using FaultRule = std::function<Fault(const ProxiedRequest&)>;

class FaultProxy {
 public:
  // Listens on 127.0.0.1 at a free port and passes every connection to 127.0.0.1:`port`.
  explicit FaultProxy(int server_port);
  // Stops accepting, closes every connection and waits for its threads.
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const;  // 0 when it could not listen
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // The rule for requests from now on; none passes everything on.
  void SetRule(FaultRule rule);
  // Every request seen so far.
  std::vector<ProxiedRequest> requests() const;
  // Connections cut or stalled by a fault so far.
  int faults() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace palvero::testing
