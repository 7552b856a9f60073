#pragma once

// A loopback HTTP/1.1 server for the clients' tests that answers with raw bytes.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/net.h"
#include "testing/raw_http.h"

namespace palvero::httpc {

// What the test server saw of one request.
struct Seen {
  std::string head;  // request line and header lines
  std::string body;
  std::string line() const { return head.substr(0, head.find("\r\n")); }
  bool HasHeader(std::string_view h) const {
    return head.find(std::string(h) + "\r\n") != std::string::npos;
  }
};

// A loopback HTTP/1.1 server that answers each request with the raw bytes its reply function
// returns, or with nothing (an empty reply stalls until the server stops). Keeps connections
// open between requests so reuse can be observed.
class RawServer {
 public:
  using Reply = std::function<std::string(const Seen&)>;

  explicit RawServer(Reply reply) : reply_(std::move(reply)) {
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~RawServer() {
    stopping_ = true;
    // Wakes the accept; the listener closes once its thread is gone.
    shutdown(listener_.fd(), SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }

  int port() const { return listener_.port(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  int accepted() const { return accepted_.load(); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Blocks until n requests have arrived (bounded).
  bool WaitRequests(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      auto c = os::Accept(listener_.fd());
      if (!c) {
        if (stopping_) return;
        continue;
      }
      accepted_++;
      conns_.emplace_back([this, c = std::move(*c)] { Serve(c.get()); });
    }
  }

  // Reads with a short poll so a stopping server never hangs on a stalled client.
  bool ReadSome(int c, std::string& buf) {
    while (!stopping_) {
      pollfd p{c, POLLIN, 0};
      int r = poll(&p, 1, 50);
      if (r == 0) continue;
      char tmp[65536];
      ssize_t n = read(c, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, n);
      return true;
    }
    return false;
  }

  void Serve(int c) {
    std::string buf;
    while (!stopping_) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadSome(c, buf)) return;
      }
      Seen s;
      s.head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      size_t length = 0;
      std::string lower;
      for (char ch : s.head)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (size_t p = lower.find("content-length:"); p != std::string::npos) {
        length = std::stoul(s.head.substr(p + 15));
      }
      while (buf.size() < length) {
        if (!ReadSome(c, buf)) return;
      }
      s.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      cv_.notify_all();
      std::string out = reply_(s);
      if (out.empty()) {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        break;
      }
      size_t off = 0;
      while (off < out.size()) {
        ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += n;
      }
    }
  }

  Reply reply_;
  testing::Listener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

inline std::string Ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

}  // namespace palvero::httpc
