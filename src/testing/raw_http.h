#pragma once

// HTTP on a plain socket for tests that must see the bytes: exact requests, replies read as
// sent, connections cut or reset at a chosen point, and ports held or found free. Every wait
// is bounded.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/file.h"

namespace palvero::testing {

inline constexpr std::chrono::milliseconds kReplyBound{10000};

// A TCP socket on 127.0.0.1 at a port the system chose, listening unless asked not to, and
// held until destroyed.
class Listener {
 public:
  explicit Listener(bool listen = true);

  int port() const { return port_; }  // 0 when it could not be made
  int fd() const { return fd_.get(); }
  // The descriptor is the caller's from now on.
  int Release() { return fd_.Release(); }

 private:
  os::UniqueFd fd_;
  int port_ = 0;
};

// A port that was free a moment ago.
int FreePort();

struct RawReply {
  int status = 0;    // 0: no connection, or no whole head
  std::string head;  // the status line and the fields as sent, through the blank line
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;  // de-chunked when the reply was chunked
  bool ok = false;   // a whole reply was read
  // The first field of that name, any case; empty when there is none.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One client connection.
class RawConn {
 public:
  using Clock = std::chrono::steady_clock;

  // "host:port" with an IPv4 address, or "[address]:port" (or "address:port") with IPv6.
  explicit RawConn(const std::string& address);
  // A port on 127.0.0.1.
  explicit RawConn(int port);

  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  // Sends each write at once instead of gathering small ones (for benchmarks that time small
  // requests, whose head and body go out in two writes).
  void NoDelay();

  bool Send(std::string_view data);
  // Ends our side of the stream; the server may still answer.
  void ShutdownWrite();
  void Close();
  // Closes with a reset instead of an orderly end.
  void Reset();

  // One reply; `head_request` says there is no body whatever the head says (as after HEAD).
  // Replies without a length are read to the end of the stream.
  RawReply Read(bool head_request = false, std::chrono::milliseconds bound = kReplyBound);
  // Only the status line and the fields of one reply (ok once they are whole); its body is
  // left to Fill and Take, or to Stream.
  RawReply ReadHead(std::chrono::milliseconds bound = kReplyBound);
  // Reads up to and including `delim` into out; false on end or at the deadline.
  bool ReadUntil(std::string_view delim, std::string& out, Clock::time_point deadline);
  // Reads until `n` bytes are buffered; false on end or at the deadline.
  bool Fill(size_t n, Clock::time_point deadline);
  // Takes up to `n` buffered bytes.
  std::string Take(size_t n);
  // True when the server ends the connection (end of stream or reset) within the bound; what
  // arrives before is dropped.
  bool WaitClosed(std::chrono::milliseconds bound = kReplyBound);
  // Reads `n` bytes without keeping them, handing each piece and its offset to `each`;
  // returns how many arrived within the bound.
  uint64_t Stream(uint64_t n, const std::function<void(std::string_view, uint64_t)>& each,
                  std::chrono::milliseconds bound = 3 * kReplyBound);

 private:
  bool ReadMore(Clock::time_point deadline);
  RawReply ReadHeadUntil(Clock::time_point deadline);

  os::UniqueFd fd_;
  bool connected_ = false;
  std::string buf_;
};

// One GET on a new connection with "Connection: close", the Host header (default
// "127.0.0.1:port") and, when not empty, an Origin header.
RawReply Get(int port, const std::string& path, std::string host = "",
             const std::string& origin = "");

}  // namespace palvero::testing
