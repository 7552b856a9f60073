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

// Set on the threads of CallWorkers, which may wait for the output.
thread_local bool tCallWorker = false;

// Writes whole lines, one at a time, in the order they are ready. Lines queued by the thread
// that reads the input are written by a thread of its own, so reading never waits on a slow
// reader of the output; a tool call's own worker writes its reply itself when nothing waits
// before it, which saves handing the line over.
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
    cv_.notify_all();
  }

  // Writes the line from the calling thread, which may wait for the output, unless lines are
  // queued or being written: then it queues it behind them.
  void WriteNow(std::string line) {
    std::unique_lock lock(mu_);
    if (closing_ || broken_) return;
    line.push_back('\n');
    if (writing_ || !queue_.empty()) {
      queue_.push_back(std::move(line));
      cv_.notify_all();
      return;
    }
    writing_ = true;
    lock.unlock();
    const bool ok = os::WriteAllWaiting(fd_, line).has_value();
    lock.lock();
    writing_ = false;
    if (!ok) Broke();
    cv_.notify_all();
  }

  // Writes what is queued, then ends the thread.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    // A reader that went away must not kill the process: the write fails with EPIPE instead.
    const os::BrokenPipeGuard broken_pipes;
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return broken_ || (!writing_ && (closing_ || !queue_.empty())); });
      if (broken_ || queue_.empty()) return;
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      lock.unlock();
      const bool ok = os::WriteAllWaiting(fd_, line).has_value();
      lock.lock();
      writing_ = false;
      if (!ok) {
        Broke();
        return;
      }
    }
  }

  void Broke() {  // under mu_
    broken_ = true;
    queue_.clear();
    on_broken_->Wake();
  }

  const int fd_;
  std::shared_ptr<os::Waker> on_broken_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool writing_ = false;           // a line is being written; guarded by mu_
  bool closing_ = false;           // guarded by mu_
  bool broken_ = false;            // guarded by mu_
  std::thread thread_;
};

// Threads for tool calls, kept between calls: a call handed to a waiting thread starts at
// once, while a new thread may wait for the scheduler when the machine is busy. Workers hold
// only this shared state, so they may outlive the serving function.
class CallWorkers : public std::enable_shared_from_this<CallWorkers> {
 public:
  // Runs the job on a waiting worker, or on a new one when none waits.
  void Run(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_) {
      std::thread([self = shared_from_this()] { self->Work(); }).detach();
    } else {
      work_cv_.notify_one();
    }
  }
  // Waits until no job is queued or running; false at the deadline.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return idle_cv_.wait_until(lock, deadline, [&] { return jobs_.empty() && running_ == 0; });
  }
  // Ends the waiting workers; a running one ends after its job.
  void Close() {
    std::lock_guard lock(mu_);
    closing_ = true;
    work_cv_.notify_all();
  }

 private:
  void Work() {
    const os::BrokenPipeGuard broken_pipes;
    tCallWorker = true;
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      work_cv_.wait(lock, [&] { return !jobs_.empty() || closing_; });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      lock.unlock();
      job();
      lock.lock();
      --running_;
      if (jobs_.empty() && running_ == 0) idle_cv_.notify_all();
      if (closing_ && jobs_.empty()) return;
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  size_t idle_ = 0;                         // workers waiting for a job; guarded by mu_
  int running_ = 0;                         // guarded by mu_
  bool closing_ = false;                    // guarded by mu_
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

  auto workers = std::make_shared<CallWorkers>();
  auto reply = [writer](std::optional<std::string> text) {
    if (!text) return;
    if (tCallWorker) {
      writer->WriteNow(std::move(*text));
    } else {
      writer->Push(std::move(*text));
    }
  };
  auto handle_line = [&](std::string_view line) {
    auto msg = ParseMessage(line);
    if (!msg) {
      if (!msg.error().notification) writer->Push(EncodeError(msg.error().id, msg.error().error));
      return;
    }
    Incoming in{transport.get_token(), {}};
    if (msg->is_request() && msg->method == kMethodToolsCall) {
      // Tool calls may take long; each runs on a worker of its own so the next line is read
      // at once.
      auto m = std::make_shared<Message>(std::move(*msg));
      auto incoming = std::make_shared<Incoming>(std::move(in));
      workers->Run([session, m, incoming, reply] {
        session->Handle(std::move(*m), std::move(*incoming), reply);
      });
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
  workers->WaitIdle(deadline);
  session->WaitIdle(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
      deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
  session->Close();
  workers->Close();
  writer->Close();
  return result;
}

}  // namespace palvero::mcpsdk
