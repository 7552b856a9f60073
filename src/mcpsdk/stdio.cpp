#include "mcpsdk/stdio.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "logging/logging.h"
#include "os/file.h"
#include "os/signals.h"
#include "os/stream.h"
#include "os/wake.h"

namespace palvero::mcpsdk {
namespace {

constexpr std::string_view kLineTooLong = "Parse error: message line too long";

// Writes whole lines from one thread, so lines never interleave and no handler waits on a
// slow reader of the output.
class LineWriter {
 public:
  LineWriter(int fd, std::shared_ptr<os::Waker> on_broken)
      : fd_(fd), on_broken_(std::move(on_broken)), thread_([this] { Run(); }) {}
  ~LineWriter() { Close(); }

  void Push(std::string line) {
    std::lock_guard lock(mu_);
    if (closing_ || broken_) return;
    line.push_back('\n');
    queue_.push_back(std::move(line));
    cv_.notify_one();
  }

  // Writes what is queued, then ends the thread.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    // A reader that went away must not kill the process: the write fails with EPIPE instead.
    const os::BrokenPipeGuard broken_pipes;
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      const bool ok = os::WriteAllWaiting(fd_, line).has_value();
      lock.lock();
      if (!ok) {
        broken_ = true;
        queue_.clear();
        on_broken_->Wake();
        return;
      }
    }
  }

  const int fd_;
  std::shared_ptr<os::Waker> on_broken_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool closing_ = false;           // guarded by mu_
  bool broken_ = false;            // guarded by mu_
  std::thread thread_;
};

// Tool-call threads that have not finished handing their call to the session yet.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void Add() {
    std::lock_guard lock(mu);
    ++count;
  }
  void Done() {
    std::lock_guard lock(mu);
    if (--count == 0) cv.notify_all();
  }
  bool Wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, deadline, [&] { return count == 0; });
  }
};

bool Blank(std::string_view s) {
  return base::Trim(s, " \t\r").empty();
}

}  // namespace

base::Result<> ServeStdio(const Server& server, int in_fd, int out_fd, std::stop_token stop,
                          StdioOptions options) {
  auto waker = std::make_shared<os::Waker>(TRY(os::Waker::Make()));
  auto writer = std::make_shared<LineWriter>(out_fd, waker);
  auto session = server.NewSession("", [writer](std::string m) { writer->Push(std::move(m)); });
  std::stop_source transport;
  std::stop_callback on_stop(stop, [waker] { waker->Wake(); });

  auto pending = std::make_shared<Pending>();
  auto reply = [writer](std::optional<std::string> text) {
    if (text) writer->Push(std::move(*text));
  };
  auto handle_line = [&](std::string_view line) {
    auto msg = ParseMessage(line);
    if (!msg) {
      if (!msg.error().notification) writer->Push(EncodeError(msg.error().id, msg.error().error));
      return;
    }
    Incoming in{transport.get_token(), {}};
    if (msg->is_request() && msg->method == kMethodToolsCall) {
      // Tool calls may take long; each runs on a thread of its own so the next line is read
      // at once. The thread holds shared state only, so it may outlive this function.
      pending->Add();
      std::thread([session, pending, m = std::move(*msg), in = std::move(in), reply]() mutable {
        session->Handle(std::move(m), std::move(in), reply);
        pending->Done();
      }).detach();
      return;
    }
    session->Handle(std::move(*msg), std::move(in), reply);
  };

  auto refuse_long_line = [&] {
    writer->Push(EncodeError(nullptr, RpcError{kParseError, std::string(kLineTooLong), nullptr}));
    logging::L_warn("mcp stdio line longer than %d bytes skipped", options.max_line_bytes);
  };

  base::Result<> result = base::Ok();
  std::string buf;
  bool discarding = false;  // inside a line that was too long
  char chunk[65536];
  while (!stop.stop_requested()) {
    auto ready = os::WaitReadable(in_fd, *waker);
    if (!ready) {
      result = ready.error();
      break;
    }
    if (*ready == os::Readiness::kWoken) break;  // stop requested, or the output broke
    auto got = os::ReadSome(in_fd, chunk, sizeof chunk, "standard input");
    if (!got) {
      if (base::IsErrno(got.error(), EAGAIN)) continue;
      result = got.error();
      break;
    }
    const size_t n = *got;
    if (n == 0) {
      // A last line without its line feed.
      if (!discarding && buf.size() <= options.max_line_bytes && !Blank(buf)) handle_line(buf);
      break;
    }
    size_t start = buf.size();
    buf.append(chunk, n);
    size_t from = 0;
    for (size_t nl = buf.find('\n', start); nl != std::string::npos; nl = buf.find('\n', from)) {
      std::string_view line(buf.data() + from, nl - from);
      if (!discarding && line.size() > options.max_line_bytes) {
        refuse_long_line();
      } else if (!discarding && !Blank(line)) {
        handle_line(line);
      }
      discarding = false;
      from = nl + 1;
    }
    buf.erase(0, from);
    if (buf.size() > options.max_line_bytes) {
      if (!discarding) refuse_long_line();
      discarding = true;
      buf.clear();
    }
  }

  // The peer is gone (or we are stopping): stop what runs, let it answer briefly, then drop
  // whatever is left.
  transport.request_stop();
  auto deadline = std::chrono::steady_clock::now() + options.drain_timeout;
  pending->Wait(deadline);
  session->WaitIdle(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
      deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
  session->Close();
  writer->Close();
  return result;
}

}  // namespace palvero::mcpsdk
