/*
 * Finds a listening socket in a process by its port and shuts it down from outside. It opens a
 * handle on the process, walks the descriptor numbers under /proc, duplicates each into this
 * process, and stops at the first duplicate that listens on the port. Duplicates that don't match
 * close as the loop moves on.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/format.h"
#include "os/file.h"
#include "testing/listener_fault.h"

namespace palvero::testing {
namespace {

int PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  // No port is -1, so a socket of another family never matches a real one.
  return -1;
}

// The socket is listening on `port`.
bool ListensOn(int fd, int port) {
  int listening = 0;
  socklen_t len = sizeof listening;
  // The call fails on descriptors that aren't sockets, so files and pipes drop out here, as do
  // connected sockets that share the listener's port.
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
    return false;
  }
  sockaddr_storage addr{};
  socklen_t addr_len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) return false;
  return PortOf(addr) == port;
}

}  // namespace

base::Result<> BreakListener(int pid, int port) {
  if (pid == 0) pid = getpid();
  // A copy of the other process's descriptor shares its socket: shutting the copy down stops
  // the original's accept as well.
  os::UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!process.valid()) return base::Error::FromErrno(base::Sprintf("pidfd_open %d", pid), errno);
  std::error_code ec;
  const std::string fds = base::Sprintf("/proc/%d/fd", pid);
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    int target = 0;
    try {
      target = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    // A descriptor closed since the folder was listed makes this fail, and the walk goes on.
    os::UniqueFd copy(static_cast<int>(syscall(SYS_pidfd_getfd, process.get(), target, 0)));
    if (!copy.valid() || !ListensOn(copy.get(), port)) continue;
    if (shutdown(copy.get(), SHUT_RDWR) != 0) return base::Error::FromErrno("shutdown", errno);
    return base::Ok();
  }
  // When the folder can't be opened the iterator starts at its end, so the loop is skipped and the
  // reason is reported here.
  if (ec) return base::Errorf("read %s: %s", fds, ec.message());
  return base::Errorf("no socket of process %d listens on port %d", pid, port);
}

}  // namespace palvero::testing
