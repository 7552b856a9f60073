/*
 * Turns numeric address text into kernel socket addresses and back, and wraps the socket calls so
 * that a failure comes back as a base::Error. ParseIP and FromSockAddr are the two directions of
 * that conversion; TCP listening, dialing and name lookup build on them, while the Unix sockets
 * use FillUnixAddr. No state is kept between calls: new sockets go to the caller as a UniqueFd,
 * and existing ones come in as plain descriptors. DialTCP has the most involved control flow,
 * waiting for a connection, a deadline and a stop at once.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/net.h"

namespace palvero::os {

namespace {

// A socket address of either family, filled from a numeric text.
struct SockAddr {
  // Large enough and aligned for either family; `len` is the size of the one actually filled in,
  // which bind and connect must be given.
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family() const { return storage.ss_family; }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// Tries the text as IPv4, then as IPv6, and returns false when it is neither; host names are not
// looked up. The reset first clears what an earlier use of `out` left behind, such as an IPv6
// scope or flow field. The port is stored in network byte order.
bool ParseIP(const std::string& ip, int port, SockAddr& out) {
  out = SockAddr{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// The reverse of ParseIP. A Unix socket's address has neither family, so LocalAddress and
// PeerAddress return the error for such a socket.
base::Result<SocketAddress> FromSockAddr(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return SocketAddress{text, ntohs(v4->sin_port)};
  }
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return SocketAddress{text, ntohs(v6->sin6_port)};
  }
  return base::Error("socket address of an unknown family");
}

base::Result<> SetNonBlocking(int fd, bool on, const std::string& shown) {
  // The flags are read first so that only O_NONBLOCK changes and the other status flags survive.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return base::Error::FromErrno("fcntl", shown, errno);
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) return base::Error::FromErrno("fcntl", shown, errno);
  return base::Ok();
}

// Builds the address for bind or connect; `op` becomes the start of the error text, so both
// callers report under their own name.
base::Result<> FillUnixAddr(const std::string& path, sockaddr_un& addr, const char* op) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // A path as long as the array is refused too, since a byte must stay for the ending zero: with
  // Linux's 108 bytes the longest path is 107. The zero itself comes from clearing `addr` above.
  // An empty path gets the same error.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Error::FromErrno(op, path, ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return base::Ok();
}

}  // namespace

std::string JoinHostPort(const std::string& host, int port) {
  // A colon anywhere marks the host as IPv6, so `host` must come without a port or brackets of its
  // own.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

base::Result<UniqueFd> ListenTCP(const std::string& ip, int port, int backlog) {
  const std::string shown = JoinHostPort(ip, port);
  SockAddr addr;
  if (ip.empty()) {
    // Binds the IPv4 wildcard, so the listener takes IPv4 connections. `shown` was made from the
    // empty text, so errors read like "listen tcp :80: ...".
    ParseIP("0.0.0.0", port, addr);
  } else if (!ParseIP(ip, port, addr)) {
    return base::Error::FromErrno("listen tcp", shown, EINVAL);
  }
  UniqueFd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Error::FromErrno("listen tcp", shown, errno);
  // Must be set before bind: it lets a restarted server take its port again while old connections
  // on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), addr.get(), addr.len) != 0 || ::listen(fd.get(), backlog) != 0) {
    return base::Error::FromErrno("listen tcp", shown, errno);
  }
  return fd;
}

// Starts a non-blocking connect, waits in poll for the socket or a wake-up from `stop`, reads how
// the connect ended, and hands back a blocking socket. A connect that finishes at once skips the
// wait.
base::Result<UniqueFd> DialTCP(const std::string& ip, int port, const std::string& local_ip,
                               std::stop_token stop, std::chrono::milliseconds timeout) {
  const std::string shown = JoinHostPort(ip, port);
  SockAddr addr;
  if (!ParseIP(ip, port, addr)) return base::Error::FromErrno("dial tcp", shown, EINVAL);
  // A stop that came earlier is answered before any socket exists.
  if (stop.stop_requested()) return base::Error::FromErrno("dial tcp", shown, ECANCELED);
  UniqueFd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::Error::FromErrno("dial tcp", shown, errno);
  if (!local_ip.empty()) {
    SockAddr local;
    // Port 0 leaves the source port to the system. A socket has one family, so an IPv4 target with
    // an IPv6 local address is refused here.
    if (!ParseIP(local_ip, 0, local) || local.family() != addr.family()) {
      return base::Error::FromErrno("dial tcp", shown, EAFNOSUPPORT);
    }
    if (::bind(fd.get(), local.get(), local.len) != 0) {
      return base::Error::FromErrno("dial tcp", shown, errno);
    }
  }
  if (::connect(fd.get(), addr.get(), addr.len) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect that needs time; other errors are
    // final.
    if (errno != EINPROGRESS) return base::Error::FromErrno("dial tcp", shown, errno);
    // Wait for the connection or the stop, whichever comes first.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return base::Error::FromErrno("eventfd", errno);
    // Runs on the thread that requests the stop, or right here if the stop came after the check
    // above, so none is missed. The eventfd stays readable once written, even if poll has not
    // started yet. Declared after `wake`, the callback is destroyed first, and its destructor
    // waits for a running call on another thread, so it cannot write to a closed descriptor.
    std::stop_callback on_stop(stop, [fd = wake.get()] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
    pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {wake.get(), POLLIN, 0}};
    // A fixed point on the steady clock: after an interruption the wait goes on with what is left,
    // not with the full timeout. Interrupted 150 ms into 200 ms, the next poll gets at most 50 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Also the way out after poll times out with n == 0: no event is set, the loop comes round,
      // and nothing is left. A remainder under one millisecond rounds to 0 and counts as expired.
      if (left.count() <= 0) return base::Error::FromErrno("dial tcp", shown, ETIMEDOUT);
      int n = ::poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Error::FromErrno("poll", shown, errno);
      }
      // Looked at before the socket, so a stop wins when both are ready.
      if (fds[1].revents != 0) return base::Error::FromErrno("dial tcp", shown, ECANCELED);
      if (fds[0].revents != 0) break;
    }
    // An event on the socket only says that the connect ended. SO_ERROR says how: 0 for connected,
    // otherwise the errno, such as ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return base::Error::FromErrno("dial tcp", shown, err);
  }
  // Non-blocking mode served only the wait; callers get a socket whose reads and writes block.
  TRY(SetNonBlocking(fd.get(), false, shown));
  return fd;
}

base::Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  SockAddr numeric;
  if (ParseIP(host, 0, numeric)) return std::vector<std::string>{host};
  addrinfo hints{};
  // Asks for both families at once. Naming the stream type keeps the resolver from listing an
  // address again for each socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // Both codes mean that the name has no address, so they share one text; other failures keep the
  // resolver's own words.
  if (rc == EAI_NONAME || rc == EAI_NODATA) return base::Errorf("lookup %s: no such host", host);
  if (rc != 0) return base::Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  std::vector<std::string> v4, v6;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    sockaddr_storage storage{};
    std::memcpy(&storage, a->ai_addr, a->ai_addrlen);
    auto ip = FromSockAddr(storage);
    if (!ip) continue;
    auto& list = a->ai_family == AF_INET ? v4 : v6;
    if (std::find(list.begin(), list.end(), ip->ip) == list.end()) list.push_back(ip->ip);
  }
  ::freeaddrinfo(found);
  v4.insert(v4.end(), v6.begin(), v6.end());
  if (v4.empty()) return base::Errorf("lookup %s: no such host", host);
  return v4;
}

base::Result<UniqueFd> Accept(int listen_fd) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    // ECONNABORTED concerns one peer that left before it was accepted; the listener is still good,
    // so the loop goes on to the next connection.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return base::Error::FromErrno("accept", errno);
  }
}

base::Result<SocketAddress> LocalAddress(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    return base::Error::FromErrno("getsockname", errno);
  }
  return FromSockAddr(storage);
}

base::Result<SocketAddress> PeerAddress(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    return base::Error::FromErrno("getpeername", errno);
  }
  return FromSockAddr(storage);
}

base::Result<std::vector<std::string>> InterfaceIPv4Addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Error::FromErrno("getifaddrs", errno);
  std::vector<std::string> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read. An interface with several IPv4 addresses is listed once for each.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

base::Result<std::string> RoutedIPv4Address(const std::string& ip, int port) {
  SockAddr to;
  if (!ParseIP(ip, port, to) || to.family() != AF_INET) {
    return base::Error("route to " + ip + ": not an IPv4 address");
  }
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Error::FromErrno("socket", errno);
  // Connecting a datagram socket only picks the route and the source address.
  if (::connect(fd.get(), to.get(), to.len) != 0) {
    return base::Error::FromErrno("connect udp " + JoinHostPort(ip, port), errno);
  }
  SocketAddress local = TRY(LocalAddress(fd.get()));
  return local.ip;
}

base::Result<> ShutdownWrite(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0) return base::Error::FromErrno("shutdown", errno);
  return base::Ok();
}

base::Result<> SetNoDelay(int fd) {
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return base::Error::FromErrno("setsockopt", errno);
  }
  return base::Ok();
}

base::Result<bool> IsListening(int fd) {
  int listening = 0;
  socklen_t len = sizeof listening;
  // The kernel sets this flag once listen succeeded, so a socket that is merely bound gives false.
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) {
    return base::Error::FromErrno("getsockopt", errno);
  }
  return listening != 0;
}

base::Result<size_t> SendFile(int socket, int file, int64_t offset, size_t count) {
  for (;;) {
    // Set afresh for each try. Given an offset pointer, sendfile leaves the file's own position
    // alone, so callers can share one open file. The count may fall short of `count`; the caller
    // adds it to its offset and calls again.
    off_t at = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(socket, file, &at, count);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Error::FromErrno("sendfile", errno);
  }
}

base::Result<UniqueFd> ListenUnix(const std::string& path) {
  sockaddr_un addr;
  TRY(FillUnixAddr(path, addr, "listen unix"));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Error::FromErrno("listen unix", path, errno);
  // bind creates the path and fails if it exists. Closing the socket does not remove it, so the
  // path must be unlinked before it can be listened on again.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Error::FromErrno("listen unix", path, errno);
  }
  // The mode is narrowed before listen: until then connects are refused, so nobody gets in under
  // the wider mode the umask may have left.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 64) != 0) {
    return base::Error::FromErrno("listen unix", path, errno);
  }
  return fd;
}

base::Result<UniqueFd> DialUnix(const std::string& path) {
  sockaddr_un addr;
  TRY(FillUnixAddr(path, addr, "dial unix"));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Error::FromErrno("dial unix", path, errno);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EINTR) return base::Error::FromErrno("dial unix", path, errno);
  }
}

}  // namespace palvero::os
