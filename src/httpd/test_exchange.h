#pragma once

// An Exchange without a connection, for tests of code written against the interface: it
// records the status, the header as it was at WriteHeader, the body (file pieces read at
// once) and the flushes.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "httpd/httpd.h"
#include "os/file.h"

namespace palvero::httpd {

// An open descriptor of the file for WriteFile or ServeContent, which take it over; -1 when
// it cannot be opened.
inline int OpenForReply(const std::string& path) {
  auto fd = os::OpenRead(path);
  return fd ? fd->Release() : -1;
}

class TestExchange : public Exchange {
 public:
  static std::shared_ptr<TestExchange> Make(std::string method = "GET") {
    auto ex = std::make_shared<TestExchange>();
    ex->req.method = std::move(method);
    return ex;
  }

  Request& request() override { return req; }
  std::stop_token stop_token() const override { return stop.get_token(); }
  http::Headers& header() override { return live; }
  void WriteHeader(int status) override {
    if (written) return;
    code = status;
    sent = live;
    written = true;
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    body.append(data);
  }
  void WriteFile(int fd, uint64_t offset, uint64_t length) override {
    WriteHeader(200);
    // Owned from here on, as a connection owns it.
    if (std::none_of(fds.begin(), fds.end(),
                     [fd](const os::UniqueFd& o) { return o.get() == fd; })) {
      fds.emplace_back(fd);
    }
    std::string piece(length, '\0');
    auto n = os::ReadAt(fd, piece.data(), length, static_cast<int64_t>(offset));
    piece.resize(n ? *n : 0);
    body += piece;
  }
  void Flush() override {
    WriteHeader(200);
    ++flushes;
  }
  int status() const override { return code; }
  bool header_written() const override { return written; }
  void Defer() override {}
  void Finish() override {
    WriteHeader(code);
    done = true;
  }
  bool finished() const override { return done; }
  void After(std::chrono::steady_clock::duration, std::function<void()>) override {}
  void OnFinish(std::function<void(int)>) override {}

  Request req;
  std::stop_source stop;
  http::Headers live;
  http::Headers sent;
  int code = 200;
  bool written = false;
  bool done = false;
  int flushes = 0;
  std::string body;
  std::vector<os::UniqueFd> fds;  // the files handed over, closed with the exchange
};

}  // namespace palvero::httpd
