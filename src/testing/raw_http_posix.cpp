/*
 * Speaks HTTP/1.1 over plain TCP sockets, so that a test decides each byte it sends and sees how
 * the reply arrives. Received bytes gather in buf_: ReadMore appends, ReadUntil and Take consume
 * from the front, and Stream empties it before reading the socket directly. What follows one read
 * is therefore there for the next. Each time limit becomes one deadline that is passed down, so
 * many small reads share it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/strings.h"
#include "testing/raw_http.h"

namespace palvero::testing {

namespace {

// Rounds down to whole milliseconds and stops at 0: 1.9 ms left gives 1, a passed deadline gives
// 0.
int MillisLeft(RawConn::Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - RawConn::Clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// Waits until the socket has something to read (or was closed); false at the deadline.
bool Readable(int fd, RawConn::Clock::time_point deadline) {
  for (;;) {
    const int ms = MillisLeft(deadline);
    if (ms <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    // Hang-ups and socket errors count as ready too, since poll reports them unasked; the recv
    // that follows tells which it was.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

// Binds port 0 on loopback, so the kernel picks a free port, and getsockname reads back which. Any
// failure returns before port_ is set.
Listener::Listener(bool listen) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const int fd = fd_.get();
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listen && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
}

int FreePort() {
  return Listener().port();
}

std::string RawReply::Header(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool RawReply::HasHeader(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
}

RawConn::RawConn(const std::string& address) {
  // The last colon splits off the port, as an IPv6 host has its own: [::1]:8080 gives ::1 once the
  // brackets are gone, and its colons choose the IPv6 branch. inet_pton takes numeric addresses
  // only, so a host name makes no connection.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return;
  std::string host = address.substr(0, colon);
  const int port = std::atoi(address.c_str() + colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.find(':') != std::string::npos) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1) return;
    fd_.Reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    connected_ =
        fd_.valid() && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return;
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    connected_ =
        fd_.valid() && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
}

RawConn::RawConn(int port) : RawConn("127.0.0.1:" + std::to_string(port)) {}

void RawConn::Close() {
  fd_.Reset();
}

void RawConn::Reset() {
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of an orderly
  // end.
  linger l{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

void RawConn::ShutdownWrite() {
  ::shutdown(fd_.get(), SHUT_WR);
}

void RawConn::NoDelay() {
  const int one = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool RawConn::Send(std::string_view data) {
  while (!data.empty()) {
    // One send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer into an
    // error return instead of SIGPIPE, which would end the test process.
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConn::ReadMore(Clock::time_point deadline) {
  if (!fd_.valid() || !Readable(fd_.get(), deadline)) return false;
  char tmp[16384];
  const ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool RawConn::Fill(size_t n, Clock::time_point deadline) {
  while (buf_.size() < n) {
    if (!ReadMore(deadline)) return false;
  }
  return true;
}

// The delimiter is part of `out`. On failure `out` is untouched and the partial bytes stay in
// buf_.
bool RawConn::ReadUntil(std::string_view delim, std::string& out, Clock::time_point deadline) {
  for (;;) {
    const size_t at = buf_.find(delim);
    if (at != std::string::npos) {
      out = buf_.substr(0, at + delim.size());
      buf_.erase(0, at + delim.size());
      return true;
    }
    if (!ReadMore(deadline)) return false;
  }
}

std::string RawConn::Take(size_t n) {
  std::string out = buf_.substr(0, n);
  buf_.erase(0, std::min(n, buf_.size()));
  return out;
}

RawReply RawConn::ReadHead(std::chrono::milliseconds bound) {
  return ReadHeadUntil(Clock::now() + bound);
}

RawReply RawConn::ReadHeadUntil(Clock::time_point deadline) {
  RawReply r;
  if (!ReadUntil("\r\n\r\n", r.head, deadline)) return r;
  // Twelve bytes reach the end of the status code: "HTTP/1.1 " is nine, then three digits, which
  // is why atoi starts at 9.
  if (r.head.size() < 12 || !r.head.starts_with("HTTP/")) return r;
  r.status = std::atoi(r.head.c_str() + 9);
  size_t pos = r.head.find("\r\n") + 2;
  // The head ends with an empty line, where the walk stops. A 19-byte head of "HTTP/1.1 200 OK"
  // and two line ends starts pos at 17, so no field is read.
  while (pos + 2 < r.head.size()) {
    const size_t end = r.head.find("\r\n", pos);
    const std::string_view line = std::string_view(r.head).substr(pos, end - pos);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      r.fields.emplace_back(std::string(line.substr(0, colon)),
                            std::string(base::TrimASCII(line.substr(colon + 1))));
    }
    pos = end + 2;
  }
  r.ok = true;
  return r;
}

RawReply RawConn::Read(bool head_request, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  RawReply r = ReadHeadUntil(deadline);
  if (!r.ok) return r;
  // Taken back until the body is complete: a reply cut short keeps its status and fields but is
  // not ok.
  r.ok = false;
  if (head_request || r.status == 204 || r.status == 304 || r.status / 100 == 1) {
    r.ok = true;
    return r;
  }
  if (base::EqualFoldASCII(r.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::string line;
      if (!ReadUntil("\r\n", line, deadline)) return r;
      const size_t size = std::strtoul(line.c_str(), nullptr, 16);
      // The data is followed by its own line end, so a chunk of size 3 waits for five bytes, keeps
      // three and drops two. The closing chunk of size 0 goes the same way, which takes the last
      // line end.
      if (!Fill(size + 2, deadline)) return r;
      r.body += Take(size);
      Take(2);
      if (size == 0) break;
    }
  } else if (r.HasHeader("Content-Length")) {
    const size_t n = std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10);
    if (!Fill(n, deadline)) return r;
    r.body = Take(n);
  } else {
    while (ReadMore(deadline)) {
    }
    r.body = Take(buf_.size());
  }
  r.ok = true;
  return r;
}

bool RawConn::WaitClosed(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  buf_.clear();
  for (;;) {
    if (!fd_.valid() || !Readable(fd_.get(), deadline)) return false;
    char tmp[65536];
    if (::recv(fd_.get(), tmp, sizeof tmp, 0) <= 0) return true;
  }
}

// Hands over what buf_ holds, then reads the socket directly, so a long body is not gathered in
// memory. `each` gets a piece, valid only during the call, and its offset from the start. A result
// below n means the deadline, a close or an error came first.
uint64_t RawConn::Stream(uint64_t n, const std::function<void(std::string_view, uint64_t)>& each,
                         std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  uint64_t got = std::min<uint64_t>(n, buf_.size());
  if (got > 0) each(std::string_view(buf_).substr(0, got), 0);
  buf_.erase(0, got);
  std::vector<char> tmp(1 << 16);
  while (got < n) {
    if (!Readable(fd_.get(), deadline)) break;
    const ssize_t r = ::recv(fd_.get(), tmp.data(), std::min<uint64_t>(tmp.size(), n - got), 0);
    if (r <= 0) break;
    each(std::string_view(tmp.data(), static_cast<size_t>(r)), got);
    got += static_cast<uint64_t>(r);
  }
  return got;
}

RawReply Get(int port, const std::string& path, std::string host, const std::string& origin) {
  if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
  RawConn c(port);
  if (!c.connected()) return {};
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  if (!origin.empty()) req += "Origin: " + origin + "\r\n";
  req += "\r\n";
  if (!c.Send(req)) return {};
  return c.Read();
}

}  // namespace palvero::testing
