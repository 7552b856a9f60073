#include "shim/supervisor.h"

#include <signal.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "os/file.h"
#include "os/process.h"
#include "os/signals.h"
#include "os/spawn.h"
#include "os/stdin_watch.h"
#include "os/stream.h"
#include "shim/footprint.h"
#include "shim/message.h"
#include "shim/shadow.h"

namespace palvero::shim {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;

constexpr size_t kReadBuffer = 65536;
// Where the kernel gives no process descriptor, how often a child whose output closed is
// looked at.
constexpr Duration kReapPoll{20};

constexpr std::string_view kMethodInitialize = "initialize";
constexpr std::string_view kNotifyInitialized = "notifications/initialized";
constexpr std::string_view kNotifyCancelled = "notifications/cancelled";

std::string DurationText(Duration d) {
  return base::FormatDuration(std::chrono::duration_cast<base::Duration>(d));
}

// A timer that is armed or not. Its callback runs only if the timer is still armed when it
// fires, so clearing or re-arming it (or destroying it) wins over a firing already queued.
class OneShot {
 public:
  explicit OneShot(asio::io_context& io) : timer_(io), state_(std::make_shared<State>()) {}
  ~OneShot() { Clear(); }
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  bool armed() const { return state_->armed; }
  void Arm(Duration after, std::function<void()> fn) {
    Clear();
    state_->armed = true;
    const uint64_t generation = ++state_->generation;
    timer_.expires_after(after);
    timer_.async_wait(
        [state = state_, generation, fn = std::move(fn)](const boost::system::error_code& ec) {
          if (ec || !state->armed || state->generation != generation) return;
          state->armed = false;
          fn();
        });
  }
  void Clear() {
    if (!state_->armed) return;
    state_->armed = false;
    ++state_->generation;
    timer_.cancel();
  }

 private:
  struct State {
    bool armed = false;
    uint64_t generation = 0;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// One client process and what the loop holds of it.
struct Child {
  explicit Child(asio::io_context& io) : kill_timer(io) {}
  ~Child() {
    // The process descriptor belongs to `process`; the loop only waited on it.
    if (exit_wait) exit_wait->release();
  }

  int64_t id = 0;
  os::Child process;
  os::UniqueFd input;  // to its standard input; absent in watch mode and once stopped
  std::unique_ptr<Descriptor> output;
  std::unique_ptr<Descriptor> exit_wait;
  bool poll_exit = false;  // no process descriptor to wait on
  // A child has ended for the loop once both are in: its output closed and its process
  // reaped. The two come in either order, since what it started may hold the output open.
  bool output_closed = false;
  std::optional<os::ExitStatus> reaped;
  Footprint footprint;
  Clock::time_point started;
  os::UniqueFd copy_hold;  // keeps its private copy marked in use
  std::vector<char> buf = std::vector<char>(kReadBuffer);
  std::string partial;  // output after the last line break
  OneShot kill_timer;
};
using ChildPtr = std::shared_ptr<Child>;

class Supervisor {
 public:
  Supervisor(Config cfg, std::string target)
      : cfg_(std::move(cfg)),
        target_(std::move(target)),
        init_timer_(io_),
        grace_timer_(io_),
        restart_(io_),
        tick_(io_),
        shutdown_timer_(io_) {
    env_ = cfg_.Env ? *cfg_.Env : os::Environment();
    // Ours win over inherited ones of the same name.
    std::erase_if(env_, [](const std::string& e) {
      return e.starts_with("PALVERO_CLIENT_EXE=") || e.starts_with("PALVERO_DISABLE_EXEC_WATCH=");
    });
    env_.push_back("PALVERO_CLIENT_EXE=" + target_);
    env_.push_back("PALVERO_DISABLE_EXEC_WATCH=1");
  }

  ~Supervisor() {
    // The input thread posts to the loop: it goes first. The children are killed with their
    // groups and reaped as they go.
    reader_.reset();
    cur_.reset();
    pending_.reset();
    old_.reset();
    inflight_.clear();
    children_.clear();
  }

  base::Result<> Loop(std::stop_token stop) {
    if (!cfg_.Self.empty()) {
      if (auto fp = ReadFootprint(cfg_.Self)) self_ = *fp;
    }
    if (cfg_.MCP && cfg_.Stdin >= 0) TRY(ReadApplication());
    std::stop_callback on_stop(stop,
                               [this] { asio::post(io_, [this] { Shutdown("interrupt"); }); });
    Log("shim start target=%s mcp=%t args=%q", target_, cfg_.MCP, cfg_.Args);
    Handle(Launch());
    ArmTick();
    io_.run();
    if (input_) {
      input_.reset();
      if (input_was_nonblocking_) (void)os::SetNonBlocking(cfg_.Stdin, *input_was_nonblocking_);
    }
    return result_;
  }

 private:
  template <class... A>
  void Log(std::string_view format, const A&... args) {
    if (cfg_.Logf) cfg_.Logf(base::Sprintf(format, args...));
  }

  // A handler's failure ends the run: another watcher is an orderly end, anything else is
  // the application's output failing.
  void Handle(base::Result<> r) {
    if (r) return;
    if (base::Is(r.error(), ErrAlreadyRunning)) {
      result_ = r.error();
      Shutdown("watcher already running");
      return;
    }
    Shutdown(base::Sprintf("output failed: %v", r.error()));
  }

  // ---- writing ----

  base::Result<> ToApp(std::string_view line) {
    if (cfg_.Stdout < 0) return base::Ok();
    // The output may share its open file with the input, which the loop reads without
    // blocking.
    if (line.ends_with('\n')) return os::WriteAllWaiting(cfg_.Stdout, line);
    std::string whole(line);
    whole.push_back('\n');
    return os::WriteAllWaiting(cfg_.Stdout, whole);
  }

  // A failure is not acted on here: the child's end, seen by its reader, follows.
  static void ToChild(const ChildPtr& c, std::string_view line) {
    if (!c->input.valid()) return;
    if (line.ends_with('\n')) {
      (void)os::WriteAll(c->input.get(), line);
      return;
    }
    std::string whole(line);
    whole.push_back('\n');
    (void)os::WriteAll(c->input.get(), whole);
  }

  // ---- children ----

  base::Result<ChildPtr> Start() {
    Shadow copy = TRY(ShadowCopy(cfg_.Target, cfg_.RunDir));
    os::PipeEnds out = TRY(os::Pipe());
    os::PipeEnds in;
    if (cfg_.MCP) in = TRY(os::Pipe());
    os::SpawnOptions options;
    options.argv.push_back(copy.path);
    options.argv.insert(options.argv.end(), cfg_.Args.begin(), cfg_.Args.end());
    options.env = env_;
    options.stdin_fd = cfg_.MCP ? in.read.get() : -1;
    options.stdout_fd = out.write.get();
    options.stderr_fd = cfg_.Stderr;
    // With its own process group, this is the job that ends every child with the shim.
    options.die_with_parent = true;
    os::Child process = TRY(os::Spawn(options));

    auto output = std::make_unique<Descriptor>(io_);
    boost::system::error_code failed;
    output->assign(out.read.get(), failed);
    // Not started after all: the process goes with `process`.
    if (failed) return base::Errorf("watch the output of %s: %s", copy.path, failed.message());
    (void)out.read.Release();

    auto c = std::make_shared<Child>(io_);
    c->id = ++next_id_;
    c->process = std::move(process);
    c->input = std::move(in.write);
    c->output = std::move(output);
    c->footprint = copy.footprint;
    c->started = Clock::now();
    c->copy_hold = std::move(copy.hold);
    children_[c->id] = c;
    Log("child %d started pid=%d %s", c->id, c->process.pid(), c->footprint);
    WatchExit(c);
    Read(c);
    return c;
  }

  void Read(const ChildPtr& c) {
    c->output->async_read_some(
        asio::buffer(c->buf),
        [this, weak = std::weak_ptr<Child>(c)](const boost::system::error_code& ec, size_t n) {
          ChildPtr c = weak.lock();
          if (!c || finished_) return;
          if (ec) {
            if (!c->partial.empty()) {
              std::string last = std::move(c->partial);
              c->partial.clear();
              OnChildLine(c, last);
            }
            c->output_closed = true;
            if (c->reaped) {
              OnChildExit(c, *c->reaped);
            } else if (!c->exit_wait) {
              PollExit(c);
            }
            return;
          }
          c->partial.append(c->buf.data(), n);
          size_t from = 0;
          for (size_t nl = c->partial.find('\n', c->partial.size() - n);
               nl != std::string::npos && !finished_; nl = c->partial.find('\n', from)) {
            OnChildLine(c, std::string_view(c->partial).substr(from, nl + 1 - from));
            from = nl + 1;
          }
          c->partial.erase(0, from);
          if (!finished_) Read(c);
        });
  }

  // The process is reaped as soon as it ends, whether or not its output is still open (a
  // process it left in its group may hold it): a reaped child is never signalled, so its end
  // keeps the stop's kill from reaching the group. Where the kernel gives no process
  // descriptor, the child is looked at only once its output has closed.
  void WatchExit(const ChildPtr& c) {
    if (c->process.pidfd() < 0) {
      c->poll_exit = true;
      return;
    }
    auto wait = std::make_unique<Descriptor>(io_);
    boost::system::error_code failed;
    wait->assign(c->process.pidfd(), failed);
    if (failed) {
      c->poll_exit = true;
      return;
    }
    c->exit_wait = std::move(wait);
    AwaitExit(c);
  }

  void AwaitExit(const ChildPtr& c) {
    c->exit_wait->async_wait(Descriptor::wait_read, [this, weak = std::weak_ptr<Child>(c)](
                                                        const boost::system::error_code& ec) {
      ChildPtr c = weak.lock();
      if (!c || finished_ || ec == asio::error::operation_aborted) return;
      if (!Reap(c)) {
        AwaitExit(c);
        return;
      }
      if (c->output_closed) OnChildExit(c, *c->reaped);
    });
  }

  // False while the process still runs. A failed wait counts as an end of unknown kind.
  bool Reap(const ChildPtr& c) {
    auto status = c->process.WaitFor(Duration(0));
    if (status && !status->has_value()) return false;
    c->reaped = status ? **status : os::ExitStatus{.code = -1};
    return true;
  }

  void PollExit(const ChildPtr& c) {
    if (Reap(c)) {
      OnChildExit(c, *c->reaped);
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(io_, kReapPoll);
    timer->async_wait(
        [this, timer, weak = std::weak_ptr<Child>(c)](const boost::system::error_code& ec) {
          ChildPtr c = weak.lock();
          if (c && !ec && !finished_) PollExit(c);
        });
  }

  // Stopping: a child with an input gets it closed, and is killed later if it has not ended
  // by then; one without is killed at once. Only a child that is not reaped yet is signalled:
  // reaping happens on this loop as soon as the process ends.
  void Stop(const ChildPtr& c) {
    if (c->input.valid()) {
      c->input.Reset();
      c->kill_timer.Arm(cfg_.StopKillDelay, [weak = std::weak_ptr<Child>(c)] {
        if (ChildPtr c = weak.lock()) c->process.Signal(SIGKILL);
      });
      return;
    }
    c->process.Signal(SIGKILL);
  }

  bool HasInflight(const ChildPtr& c) const {
    for (const auto& [key, holder] : inflight_) {
      if (holder == c) return true;
    }
    return false;
  }

  // Answers every request open at the child with the error text; every reply is attempted,
  // the first failure is returned.
  base::Result<> FailInflight(const ChildPtr& c, std::string_view text) {
    base::Result<> first = base::Ok();
    for (auto it = inflight_.begin(); it != inflight_.end();) {
      if (it->second != c) {
        ++it;
        continue;
      }
      auto wrote = ToApp(ErrorResponse(it->first, text));
      if (!wrote && first) first = wrote.error();
      it = inflight_.erase(it);
    }
    return first;
  }

  // By value: callers pass the role members that this clears.
  base::Result<> Retire(ChildPtr c) {
    if (c == old_) {
      old_.reset();
      grace_timer_.Clear();
    }
    auto failed = FailInflight(c, kRestartedText);
    Stop(c);
    Log("child %d retired", c->id);
    return failed;
  }

  void ScheduleRestart() {
    backoff_ = std::min(std::max(backoff_ * 2, cfg_.MinBackoff), cfg_.MaxBackoff);
    Log("child restart in %s", DurationText(backoff_));
    restart_.Arm(backoff_, [this] { Handle(Launch()); });
  }

  void AbandonPending() {
    ChildPtr c = std::move(pending_);
    pending_.reset();
    init_timer_.Clear();
    failed_ = c->footprint;
    if (cur_) running_ = cur_->footprint;
    Stop(c);
    if (!cur_) ScheduleRestart();
  }

  base::Result<> Launch() {
    auto started = Start();
    if (!started) {
      Log("child start failed error=%v", started.error());
      if (!cur_) ScheduleRestart();
      return base::Ok();
    }
    ChildPtr c = *started;
    // A child is on its way; a restart still due would start another.
    restart_.Clear();
    running_ = c->footprint;
    if (cfg_.MCP && init_request_) {
      pending_ = c;
      replay_key_ =
          base::json::QuoteString(base::Sprintf("palvero-shim-replay-%d", ++next_id_), false);
      base::Result<std::string> replay = WithID(*init_request_, replay_key_);
      base::Result<> wrote =
          replay ? os::WriteAll(c->input.get(), *replay) : base::Result<>(replay.error());
      if (!wrote) {
        Log("initialize replay failed child=%d error=%v", c->id, wrote.error());
        AbandonPending();
        return base::Ok();
      }
      init_timer_.Arm(cfg_.InitTimeout, [this] {
        if (!pending_) return;
        Log("child %d did not initialize within %s", pending_->id, DurationText(cfg_.InitTimeout));
        AbandonPending();
      });
      return base::Ok();
    }
    ChildPtr previous = std::move(cur_);
    cur_ = c;
    if (previous) return Retire(previous);
    return base::Ok();
  }

  base::Result<> Promote() {
    ChildPtr c = std::move(pending_);
    pending_.reset();
    init_timer_.Clear();
    if (init_notice_) ToChild(c, *init_notice_);
    if (old_) TRY(Retire(old_));
    ChildPtr previous = std::move(cur_);
    cur_ = c;
    Log("child %d is current", c->id);
    if (previous) {
      if (HasInflight(previous)) {
        old_ = previous;
        grace_timer_.Arm(cfg_.Grace, [this] {
          if (old_) Handle(Retire(old_));
        });
      } else {
        TRY(Retire(previous));
      }
    }
    return ToApp(kToolsListChanged);
  }

  base::Result<> CheckTarget() {
    if (pending_) return base::Ok();
    auto fp = ReadFootprint(cfg_.Target);
    if (!fp || (running_ && *fp == *running_) || (failed_ && *fp == *failed_)) {
      return base::Ok();
    }
    Log("client executable changed %s", *fp);
    return Launch();
  }

  // ---- events ----

  void ArmTick() {
    tick_.Arm(cfg_.Interval, [this] {
      if (cfg_.ParentGone && cfg_.ParentGone()) {
        Shutdown("parent exited");
        return;
      }
      if (self_) {
        auto fp = ReadFootprint(cfg_.Self);
        if (!fp || *fp != *self_) {
          Shutdown("shim executable changed");
          return;
        }
      }
      Handle(CheckTarget());
      if (!shutting_down_) ArmTick();
    });
  }

  // The application's input: a pipe or a socket is read on the loop itself (through a copy of
  // the descriptor, whose blocking mode is put back at the end), which saves a hand-over
  // between threads on every request; anything else (or a stream the loop cannot watch) on
  // a thread of its own, which leaves its mode alone.
  base::Result<> ReadApplication() {
    if (os::IsStream(cfg_.Stdin)) {
      os::UniqueFd copy = TRY(os::Dup(cfg_.Stdin));
      auto input = std::make_unique<Descriptor>(io_);
      boost::system::error_code failed;
      input->assign(copy.get(), failed);
      if (!failed) {
        (void)copy.Release();
        if (auto nb = os::NonBlocking(cfg_.Stdin)) input_was_nonblocking_ = *nb;
        input_ = std::move(input);
        ReadInput();
        return base::Ok();
      }
    }
    reader_ = std::make_unique<os::InputReader>(
        cfg_.Stdin,
        [this](std::string_view data) {
          asio::post(io_, [this, data = std::string(data)] { OnInput(data); });
        },
        [this] { asio::post(io_, [this] { OnInputEnd(); }); }, kReadBuffer);
    return reader_->Start();
  }

  void ReadInput() {
    input_->async_read_some(asio::buffer(input_buf_),
                            [this](const boost::system::error_code& ec, size_t n) {
                              if (finished_ || ec == asio::error::operation_aborted) return;
                              if (ec) {
                                OnInputEnd();
                                return;
                              }
                              OnInput(std::string_view(input_buf_.data(), n));
                              if (!shutting_down_) ReadInput();
                            });
  }

  void OnInput(std::string_view data) {
    if (shutting_down_) return;
    partial_input_.append(data);
    size_t from = 0;
    for (size_t nl = partial_input_.find('\n', partial_input_.size() - data.size());
         nl != std::string::npos && !shutting_down_; nl = partial_input_.find('\n', from)) {
      OnAppLine(std::string_view(partial_input_).substr(from, nl + 1 - from));
      from = nl + 1;
    }
    partial_input_.erase(0, from);
  }

  void OnInputEnd() {
    if (shutting_down_) return;
    if (!partial_input_.empty()) {
      std::string last = std::move(partial_input_);
      partial_input_.clear();
      OnAppLine(last);
    }
    Shutdown("stdin closed");
  }

  void OnAppLine(std::string_view line) {
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return;
    Handle(FromClient(line));
  }

  base::Result<> FromClient(std::string_view line) {
    std::optional<Message> m = ParseMessage(line);
    if (m && m->IsRequest()) {
      if (m->Method == kMethodInitialize && !init_request_) init_request_ = std::string(line);
      if (!cur_) return ToApp(ErrorResponse(m->ID, kUnavailableText));
      inflight_[m->ID] = cur_;
      ToChild(cur_, line);
      return base::Ok();
    }
    if (m && m->IsNotification()) {
      if (m->Method == kNotifyInitialized && !init_notice_) init_notice_ = std::string(line);
      if (cur_) ToChild(cur_, line);
      if (m->Method == kNotifyCancelled && old_ && !m->RequestID.empty()) {
        auto it = inflight_.find(m->RequestID);
        if (it != inflight_.end() && it->second == old_) ToChild(old_, line);
      }
      return base::Ok();
    }
    if (cur_) ToChild(cur_, line);
    return base::Ok();
  }

  void OnChildLine(const ChildPtr& c, std::string_view line) {
    if (shutting_down_) {
      if (c == cur_) (void)ToApp(line);
      return;
    }
    Handle(FromChild(c, line));
  }

  base::Result<> FromChild(const ChildPtr& c, std::string_view line) {
    if (!cfg_.MCP) return c == cur_ ? ToApp(line) : base::Ok();
    if (c == pending_) {
      // Only the answer to the replay counts; the application never sees it.
      std::optional<Message> m = ParseMessage(line);
      if (!m || !m->IsResponse() || m->ID != replay_key_) return base::Ok();
      if (m->HasError()) {
        Log("child %d rejected initialize error=%s", c->id, m->Error);
        AbandonPending();
        return base::Ok();
      }
      backoff_ = Duration(0);
      return Promote();
    }
    if (c == cur_) {
      std::optional<Message> m = ParseMessage(line);
      if (m && m->IsResponse()) inflight_.erase(m->ID);
      return ToApp(line);
    }
    if (c == old_) {
      std::optional<Message> m = ParseMessage(line);
      if (!m || !m->IsResponse()) return base::Ok();
      auto it = inflight_.find(m->ID);
      if (it == inflight_.end() || it->second != c) return base::Ok();
      inflight_.erase(it);
      TRY(ToApp(line));
      if (!HasInflight(c)) return Retire(c);
    }
    return base::Ok();
  }

  void OnChildExit(const ChildPtr& c, const os::ExitStatus& status) {
    children_.erase(c->id);
    c->kill_timer.Clear();
    if (shutting_down_) {
      waiting_.erase(c->id);
      if (waiting_.empty()) Finish();
      return;
    }
    Handle(ChildExited(c, status));
  }

  base::Result<> ChildExited(const ChildPtr& c, const os::ExitStatus& status) {
    if (c == pending_) {
      Log("child %d exited before initializing error=%v", c->id, status.Text());
      AbandonPending();
      return base::Ok();
    }
    if (c == old_) {
      Log("child %d exited while retiring", c->id);
      old_.reset();
      grace_timer_.Clear();
      return FailInflight(c, kRestartedText);
    }
    if (c != cur_) return base::Ok();
    if (!cfg_.MCP && status.signal == 0 && status.code == kAlreadyRunningExitCode) {
      cur_.reset();
      return ErrAlreadyRunning;
    }
    Log("child %d exited unexpectedly error=%v", c->id, status.Text());
    cur_.reset();
    if (Clock::now() - c->started >= kStableRun) backoff_ = Duration(0);
    auto failed = FailInflight(c, kUnavailableText);
    ScheduleRestart();
    return failed;
  }

  // ---- the end ----

  void Shutdown(const std::string& reason) {
    if (shutting_down_) return;
    shutting_down_ = true;
    Log("shim exit reason=%s", reason);
    reader_.reset();
    if (input_) input_->cancel();
    tick_.Clear();
    restart_.Clear();
    grace_timer_.Clear();
    init_timer_.Clear();
    for (const ChildPtr& c : {pending_, old_, cur_}) {
      if (!c) continue;
      if (c->input.valid()) {
        c->input.Reset();
        waiting_.insert(c->id);
      } else {
        c->process.Signal(SIGKILL);
      }
    }
    if (waiting_.empty()) {
      Finish();
      return;
    }
    shutdown_timer_.Arm(cfg_.ShutdownWait, [this] {
      for (int64_t id : waiting_) {
        auto it = children_.find(id);
        // One that ended while what it left holds its output open is not signalled.
        if (it == children_.end() || !it->second->process.running()) continue;
        Log("child %d still running after %s, killed", id, DurationText(cfg_.ShutdownWait));
        it->second->process.Signal(SIGKILL);
      }
      Finish();
    });
  }

  void Finish() {
    finished_ = true;
    io_.stop();
  }

  // One thread runs the loop; others only post to it.
  asio::io_context io_{1};
  Config cfg_;
  std::string target_;
  std::vector<std::string> env_;
  std::unique_ptr<Descriptor> input_;
  std::vector<char> input_buf_ = std::vector<char>(kReadBuffer);
  std::optional<bool> input_was_nonblocking_;
  std::unique_ptr<os::InputReader> reader_;
  std::string partial_input_;  // the application's input after its last line break

  int64_t next_id_ = 0;
  std::map<int64_t, ChildPtr> children_;  // every child not reaped yet
  ChildPtr cur_, pending_, old_;
  std::optional<Footprint> running_, failed_, self_;
  std::optional<std::string> init_request_, init_notice_;
  std::string replay_key_;
  std::map<std::string, ChildPtr> inflight_;  // request id key -> the child that has it
  Duration backoff_{0};
  OneShot init_timer_, grace_timer_, restart_, tick_, shutdown_timer_;

  bool shutting_down_ = false;
  bool finished_ = false;
  std::set<int64_t> waiting_;  // children the shutdown waits for
  base::Result<> result_ = base::Ok();
};

void FillDefaults(Config& cfg) {
  auto fill = [](Duration& d, Duration def) {
    if (d <= Duration(0)) d = def;
  };
  fill(cfg.Interval, kDefaultInterval);
  fill(cfg.InitTimeout, kDefaultInitTimeout);
  fill(cfg.Grace, kDefaultGrace);
  fill(cfg.MinBackoff, kDefaultMinBackoff);
  fill(cfg.MaxBackoff, kDefaultMaxBackoff);
  fill(cfg.StopKillDelay, kStopKillDelay);
  fill(cfg.ShutdownWait, kShutdownWait);
}

}  // namespace

base::Result<> Run(std::stop_token stop, Config cfg) {
  FillDefaults(cfg);
  if (cfg.Target.empty()) return base::Error("shim target is empty");
  std::string target = TRY(os::AbsPath(cfg.Target));
  // Children and the application may go away at any time; their pipes must not end us.
  os::BrokenPipeGuard guard;
  Supervisor s(std::move(cfg), std::move(target));
  return s.Loop(std::move(stop));
}

}  // namespace palvero::shim
