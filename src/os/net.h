#pragma once

// Sockets: TCP listeners and connections on numeric addresses, name resolution, and stream
// sockets on a path (Unix domain). Every socket is closed on exec. Addresses are text: an
// IPv4 address as written ("127.0.0.1"), an IPv6 one without brackets ("::1"); "host:port"
// texts put an IPv6 host in brackets ("[::1]:7070").

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "os/file.h"

namespace palvero::os {

// The host and the port of a socket's address.
struct SocketAddress {
  std::string ip;
  int port = 0;
};

// "ip:port", with brackets around an IPv6 address.
std::string JoinHostPort(const std::string& host, int port);

// A listening TCP socket bound to the numeric address at the port (0: one the system picks).
// An empty ip binds every address. Errors: "listen tcp 127.0.0.1:80: permission denied".
base::Result<UniqueFd> ListenTCP(const std::string& ip, int port, int backlog = 128);

// A TCP connection to the numeric address. With a local_ip the connection leaves from that
// address (the peer sees it as ours); otherwise the system picks. Waits at most `timeout`
// and wakes at once when `stop` is stopped ("dial tcp ip:port: operation canceled").
base::Result<UniqueFd> DialTCP(const std::string& ip, int port, const std::string& local_ip,
                               std::stop_token stop, std::chrono::milliseconds timeout);

// The numeric addresses a host name resolves to, IPv4 first; a numeric host is itself.
// Errors: "lookup name: no such host".
base::Result<std::vector<std::string>> ResolveHost(const std::string& host);

// The next connection of a listening socket; waits for one.
base::Result<UniqueFd> Accept(int listen_fd);

// The socket's own address, and the address of its peer.
base::Result<SocketAddress> LocalAddress(int fd);
base::Result<SocketAddress> PeerAddress(int fd);

// The IPv4 addresses of this machine's network interfaces, in the order the system lists them.
base::Result<std::vector<std::string>> InterfaceIPv4Addresses();
// The local IPv4 address the system would send from towards ip:port: a datagram socket is
// connected there and asked for its own address; nothing is sent.
base::Result<std::string> RoutedIPv4Address(const std::string& ip, int port);

// Ends the sending side of a connection: the peer reads the end of input.
base::Result<> ShutdownWrite(int fd);

// Sends each small write of a TCP connection at once instead of gathering them (TCP_NODELAY).
base::Result<> SetNoDelay(int fd);

// Whether the socket listens for connections ("getsockopt: ..." when fd is no socket).
base::Result<bool> IsListening(int fd);

// Sends up to `count` bytes of the open file `file`, from `offset`, to the connected socket
// without copying them through the program; 0 at the end of the file. Fails with EAGAIN while
// a non-blocking socket can take no more, with EINVAL, ENOSYS or EOPNOTSUPP for a file the
// kernel cannot send from, with EIO for a file that cannot be read ("sendfile: ...").
// Interruptions are retried.
base::Result<size_t> SendFile(int socket, int file, int64_t offset, size_t count);

// A listening stream socket at the path, which must not exist yet; mode 0600.
base::Result<UniqueFd> ListenUnix(const std::string& path);
// A connection to the stream socket at the path.
base::Result<UniqueFd> DialUnix(const std::string& path);

}  // namespace palvero::os
