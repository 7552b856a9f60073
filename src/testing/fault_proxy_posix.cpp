#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "os/net.h"
#include "testing/fault_proxy.h"

namespace palvero::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 20ms;
constexpr int kClientReceiveBuffer = 128 << 10;

// One side of a proxied connection, read through a buffer.
struct Side {
  os::UniqueFd fd;
  std::string buf;
};

std::string Lower(std::string_view s) {
  return base::ToLowerASCII(s);
}

// The value of the first header field of that name in a head, or empty.
std::string FieldOf(std::string_view head, std::string_view name) {
  const std::string want = Lower(name);
  size_t start = head.find("\r\n");
  while (start != std::string_view::npos && start + 2 < head.size()) {
    start += 2;
    const size_t end = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && Lower(base::TrimASCII(line.substr(0, colon))) == want) {
      return std::string(base::TrimASCII(line.substr(colon + 1)));
    }
    start = end;
  }
  return "";
}

}  // namespace

std::string ProxiedRequest::Header(std::string_view name) const {
  return FieldOf(head, name);
}

struct FaultProxy::Impl {
  int server_port = 0;
  os::UniqueFd listener;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mu;
  FaultRule rule;                        // guarded by mu
  std::vector<ProxiedRequest> seen;      // guarded by mu
  std::vector<std::thread> connections;  // guarded by mu
  std::atomic<int> faults{0};

  void Accept() {
    while (!stopping) {
      pollfd p{listener.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kPoll.count())) <= 0) continue;
      auto client = os::Accept(listener.get());
      if (!client) continue;
      std::lock_guard lock(mu);
      connections.emplace_back([this, fd = std::move(*client)]() mutable { Serve(std::move(fd)); });
    }
  }

  // Waits for more bytes; false at the end of the stream, on an error or when stopping.
  bool ReadMore(Side& s) {
    while (!stopping) {
      pollfd p{s.fd.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(kPoll.count()));
      if (r == 0) continue;
      if (r < 0) return false;
      char tmp[65536];
      const ssize_t n = ::recv(s.fd.get(), tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      s.buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool ReadHead(Side& s, std::string& head) {
    size_t end;
    while ((end = s.buf.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(s)) return false;
    }
    head = s.buf.substr(0, end + 4);
    s.buf.erase(0, end + 4);
    return true;
  }

  // How a body is framed and what a fault does to it.
  struct Passing {
    int64_t passed = 0;  // body bytes gone on so far
    int64_t cut_after = -1;
    int64_t stall_after = -1;
    bool broken = false;  // cut or stalled: the connection ends
  };

  // Passes on up to n bytes from `from` to `to`, honouring the cut and the stall; false when
  // the exchange cannot go on.
  bool PassBytes(Side& from, Side& to, Side& other, int64_t n, Passing& p) {
    while (n > 0) {
      if (from.buf.empty() && !ReadMore(from)) return false;
      int64_t take = std::min<int64_t>(n, static_cast<int64_t>(from.buf.size()));
      for (int64_t limit : {p.cut_after, p.stall_after}) {
        if (limit >= 0) take = std::min(take, std::max<int64_t>(limit - p.passed, 0));
      }
      if (take > 0) {
        if (!SendAll(to.fd.get(),
                     std::string_view(from.buf).substr(0, static_cast<size_t>(take)))) {
          return false;
        }
        from.buf.erase(0, static_cast<size_t>(take));
        p.passed += take;
        n -= take;
      }
      if (p.cut_after >= 0 && p.passed >= p.cut_after) return Cut(from, to, p);
      if (p.stall_after >= 0 && p.passed >= p.stall_after) return Stall(from, to, other, p);
    }
    return true;
  }

  bool Cut(Side& a, Side& b, Passing& p) {
    ++faults;
    p.broken = true;
    ::shutdown(a.fd.get(), SHUT_RDWR);
    ::shutdown(b.fd.get(), SHUT_RDWR);
    return false;
  }

  // Silent until the client goes away or the proxy stops.
  bool Stall(Side&, Side&, Side& client, Passing& p) {
    ++faults;
    p.broken = true;
    while (!stopping) {
      client.buf.clear();
      if (!ReadMore(client)) break;
    }
    return false;
  }

  // A chunked body, passed on as it is framed.
  bool PassChunked(Side& from, Side& to, Side& other, Passing& p) {
    for (;;) {
      size_t eol;
      while ((eol = from.buf.find("\r\n")) == std::string::npos) {
        if (!ReadMore(from)) return false;
      }
      const std::string line = from.buf.substr(0, eol + 2);
      uint64_t size = 0;
      const std::string hex(base::TrimASCII(line.substr(0, line.find_first_of(";\r"))));
      size = std::strtoull(hex.c_str(), nullptr, 16);
      if (!SendAll(to.fd.get(), line)) return false;
      from.buf.erase(0, eol + 2);
      if (size == 0) break;
      if (!PassBytes(from, to, other, static_cast<int64_t>(size), p)) return false;
      Passing crlf;  // the chunk's line end is framing, not body
      if (!PassBytes(from, to, other, 2, crlf)) return false;
    }
    // Trailers up to the blank line.
    for (;;) {
      size_t eol;
      while ((eol = from.buf.find("\r\n")) == std::string::npos) {
        if (!ReadMore(from)) return false;
      }
      const std::string line = from.buf.substr(0, eol + 2);
      from.buf.erase(0, eol + 2);
      if (!SendAll(to.fd.get(), line)) return false;
      if (line == "\r\n") return true;
    }
  }

  bool PassBody(Side& from, Side& to, Side& other, const std::string& head, bool has_body,
                Passing& p) {
    if (!has_body) return true;
    if (Lower(FieldOf(head, "Transfer-Encoding")).find("chunked") != std::string::npos) {
      return PassChunked(from, to, other, p);
    }
    const std::string length = FieldOf(head, "Content-Length");
    if (!length.empty()) return PassBytes(from, to, other, std::stoll(length), p);
    // Framed by the end of the stream.
    return PassBytes(from, to, other, INT64_MAX, p);
  }

  void Serve(os::UniqueFd client_fd) {
    Side client{std::move(client_fd), {}};
    auto upstream = os::DialTCP("127.0.0.1", server_port, "", {}, 5000ms);
    if (!upstream) return;
    Side server{std::move(*upstream), {}};
    while (!stopping) {
      std::string head;
      if (!ReadHead(client, head)) return;
      ProxiedRequest req;
      const std::string line = head.substr(0, head.find("\r\n"));
      const size_t sp1 = line.find(' ');
      const size_t sp2 = line.find(' ', sp1 + 1);
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      req.head = head;
      const std::string length = FieldOf(head, "Content-Length");
      req.body_length = length.empty() ? 0 : std::stoll(length);
      Fault fault;
      {
        std::lock_guard lock(mu);
        req.index = static_cast<int>(seen.size());
        seen.push_back(req);
        if (rule) fault = rule(req);
      }
      Passing up{.cut_after = fault.cut_request_after};
      if (!SendAll(server.fd.get(), head)) return;
      if (fault.cut_request_after == 0) {
        Cut(client, server, up);
        return;
      }
      if (!PassBytes(client, server, client, req.body_length, up)) return;

      // The reply, after any interim ones.
      std::string reply;
      int status = 0;
      do {
        if (!ReadHead(server, reply)) return;
        status = std::atoi(reply.c_str() + reply.find(' ') + 1);
        if (status >= 200) break;
        if (!SendAll(client.fd.get(), reply)) return;
      } while (true);
      if (fault.before_reply) fault.before_reply();
      for (auto waited = 0ms; waited < fault.delay_reply && !stopping; waited += kPoll) {
        std::this_thread::sleep_for(kPoll);
      }
      if (!SendAll(client.fd.get(), reply)) return;
      Passing down{.cut_after = fault.cut_reply_after, .stall_after = fault.stall_reply_after};
      const bool has_body = req.method != "HEAD" && status != 204 && status != 304;
      if (fault.cut_reply_after == 0) {
        Cut(client, server, down);
        return;
      }
      if (fault.stall_reply_after == 0 && has_body) {
        Stall(server, client, client, down);
        return;
      }
      if (!PassBody(server, client, client, reply, has_body, down)) return;
    }
  }
};

FaultProxy::FaultProxy(int server_port) : impl_(std::make_unique<Impl>()) {
  impl_->server_port = server_port;
  auto listener = os::ListenTCP("127.0.0.1", 0);
  if (!listener) return;
  impl_->listener = std::move(*listener);
  // A small receive buffer, which the accepted connections take over: the client is then
  // still sending when a cut in the middle of its request comes, and sees its send fail. With
  // a buffer that grows to hold the whole body, its transfer library would meet the cut only
  // when reading the reply, and might quietly send the request again on a new connection.
  const int buffer = kClientReceiveBuffer;
  (void)::setsockopt(impl_->listener.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  auto addr = os::LocalAddress(impl_->listener.get());
  if (!addr) return;
  impl_->port = addr->port;
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

FaultProxy::~FaultProxy() {
  impl_->stopping = true;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mu);
    connections = std::move(impl_->connections);
  }
  for (auto& t : connections) t.join();
}

int FaultProxy::port() const {
  return impl_->port;
}

void FaultProxy::SetRule(FaultRule rule) {
  std::lock_guard lock(impl_->mu);
  impl_->rule = std::move(rule);
}

std::vector<ProxiedRequest> FaultProxy::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

int FaultProxy::faults() const {
  return impl_->faults.load();
}

}  // namespace palvero::testing
