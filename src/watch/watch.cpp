/*
 * Runs the watcher of one conversation and lets other code ask whether one is running. Run takes
 * the conversation's lock, then Watcher::Loop polls the bound server for the assigned agent's
 * inbox, delivers urgent messages one by one and the rest as a settled batch, and saves the
 * delivered IDs so that a later watcher does not repeat them. Meanwhile a heartbeat file is kept
 * young, and Running and ReminderDue judge by its age without trying the lock. PathsFor names
 * these files for both sides, so they agree only if given the same home, project and conversation.
 */
#include "watch/watch.h"

#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/timers.h"
#include "logging/logging.h"
#include "logging/names.h"
#include "os/file.h"
#include "os/file_lock.h"
#include "os/file_times.h"
#include "os/process.h"
#include "os/signals.h"
#include "tailnet/transport.h"
#include "watch/lines.h"
#include "workspace/atomic_file.h"
#include "workspace/binding.h"
#include "workspace/conversations.h"
#include "workspace/home.h"
#include "workspace/names.h"

namespace palvero::watch {
namespace {

constexpr std::string_view kWatchDir = "watch";
constexpr std::string_view kStateDir = "state";
constexpr std::string_view kPrintedKey = "printed";
constexpr std::string_view kWakeMonitor = "monitor";
constexpr std::string_view kPriorityUrgent = "urgent";
constexpr std::string_view kPriorityControl = "control";

constexpr std::string_view kLogStart = "watch start project=%s session=%s";
constexpr std::string_view kLogHeartbeatFailed = "watch heartbeat failed path=%s error=%v";
constexpr std::string_view kLogPollFailed = "watch poll failed agent=%s error=%v";
constexpr std::string_view kLogPrintedBatch = "watch printed batch agent=%s messages=%d";
constexpr std::string_view kLogStateNotSaved = "watch state not saved path=%s error=%v";
constexpr std::string_view kLogEndOnce = "watch end: line printed (once) session=%s";
constexpr std::string_view kLogSessionGone = "watch end: session gone session=%s";
constexpr std::string_view kLogDeferred = "watch delivery deferred session=%s";
constexpr std::string_view kLogDeliveryFailed = "watch delivery failed session=%s error=%v";

// The lock wait ended because the watch was stopped, not because the lock is held.
constexpr base::Sentinel kErrStopped{"watch stopped"};

// Characters a POSIX shell takes literally outside quotes.
bool ShellSafe(std::string_view text) {
  // An empty word must be quoted, or it would vanish from the command line.
  if (text.empty()) return false;
  for (char c : text) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.' || c == '/' || c == ':' || c == '@' ||
                      c == '%' || c == '+' || c == ',' || c == '=';
    if (!safe) return false;
  }
  return true;
}

// Single quotes keep every character as it is; a single quote itself is closed, escaped and
// reopened.
std::string ShellWord(std::string_view text) {
  if (ShellSafe(text)) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    // For example, it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string TimeLine() {
  return base::FormatRFC3339(base::Time::Now().UTC()) + "\n";
}

// The heartbeats of every watcher of this process share one timer thread.
base::TimerQueue& HeartbeatTimers() {
  static base::TimerQueue timers;
  return timers;
}

// Touches the heartbeat file at once and every heartbeatInterval until it is destroyed; then
// removes the file, so that nobody counts a watcher that has ended as running.
class Heartbeat {
 public:
  // The first beat happens in the constructor, so the file is there before the first poll.
  explicit Heartbeat(std::string path) : state_(std::make_shared<State>()) {
    state_->path = std::move(path);
    Beat(state_);
  }
  ~Heartbeat() {
    std::lock_guard lock(state_->mu);
    // A timer callback may already be waiting for the lock. It then sees this flag and returns
    // without creating the file again.
    state_->stopped = true;
    HeartbeatTimers().Cancel(state_->timer);
    // Under the lock: a beat already running has finished, and none runs after this.
    (void)os::Remove(state_->path);
  }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  // Shared with the timer's callbacks, so a callback that comes late still finds a live mutex
  // after the Heartbeat is gone.
  struct State {
    std::mutex mu;
    std::string path;
    bool stopped = false;                 // guarded by mu
    base::TimerQueue::TimerID timer = 0;  // guarded by mu
  };

  static void Beat(const std::shared_ptr<State>& state) {
    std::lock_guard lock(state->mu);
    if (state->stopped) return;
    // A failed touch is only logged and the next beat is still scheduled, so a passing disk error
    // does not silence the heartbeat for good.
    if (auto touched = Touch(state->path); !touched) {
      logging::L_warn(kLogHeartbeatFailed, state->path, touched.error());
    }
    state->timer = HeartbeatTimers().After(heartbeatInterval, [state] { Beat(state); });
  }

  std::shared_ptr<State> state_;
};

// The HTTP client for the binding's server, made anew when the binding names another server:
// the transport belongs to the server (a tailnet server is reached another way than an http
// one), so a client kept from before would go on polling the old server's way.
class ServerClient {
 public:
  ServerClient(std::optional<mirror::HTTPClient> fixed, std::string home)
      : fixed_(std::move(fixed)), home_(std::move(home)) {}

  // The reference points into this object, and a later call for another server replaces the client
  // behind it. Use it for one poll and ask again for the next.
  const mirror::HTTPClient& For(const std::string& server) {
    if (fixed_) return *fixed_;
    auto key = workspace::ServerKey(server);
    // A server for which no key can be made is compared by its text as written.
    const std::string id = key ? *key : server;
    if (!client_ || id != server_id_) {
      auto transport = tailnet::NewSwitching(home_, server);
      client_ = mirror::NewHTTPClientWithClient(std::move(transport), pollTimeout);
      server_id_ = id;
    }
    return *client_;
  }

 private:
  const std::optional<mirror::HTTPClient> fixed_;
  const std::string home_;  // the tailnet enrolment's, for a tailnet server
  std::optional<mirror::HTTPClient> client_;
  std::string server_id_;
};

// Opens the lock file and tries to lock it every lockRetry until `wait` has passed.
base::Result<os::UniqueFd> tryLock(const std::string& path) {
  os::UniqueFd fd = TRY(os::OpenAppend(path, 0600));
  // On success the descriptor goes to the caller, who must keep it open for as long as the lock is
  // needed.
  if (TRY(os::TryLockFile(fd.get()))) return fd;
  return base::Error(ErrAlreadyRunning);
}

base::Result<os::UniqueFd> acquire(std::stop_token stop, const std::string& path,
                                   base::Duration wait) {
  TRY(os::MkdirAll(base::DirName(path), 0700));
  // The steady clock keeps the wait at its length when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto locked = tryLock(path);
    // Only a lock held by another is worth waiting for; any other error is returned at once. The
    // deadline is checked after the attempt, so even the shortest wait tries once.
    if (locked || !base::Is(locked.error(), ErrAlreadyRunning)) return locked;
    if (std::chrono::steady_clock::now() >= deadline) return locked;
    if (!base::SleepFor(stop, lockRetry)) return base::Error(kErrStopped);
  }
}

// A missing, unreadable or malformed file gives an empty set. Messages still in the inbox are then
// announced again, which costs a repeated line but loses none.
std::set<std::string> LoadPrinted(const std::string& path) {
  std::set<std::string> printed;
  auto text = os::ReadFile(path);
  if (!text) return printed;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return printed;
  auto it = doc->find(kPrintedKey);
  if (it == doc->end() || !it->is_object()) return printed;
  for (const auto& [id, value] : it->items()) printed.insert(id);
  return printed;
}

// The IDs are stored as the keys of an object, such as {"printed":{"01J":true}}. LoadPrinted reads
// just the keys and ignores the values.
base::Result<> SavePrinted(const std::string& path, const std::set<std::string>& printed) {
  nlohmann::json doc = nlohmann::json::object();
  doc[std::string(kPrintedKey)] = nlohmann::json::object();
  for (const std::string& id : printed) doc[std::string(kPrintedKey)][id] = true;
  return workspace::AtomicWriteFile(path, base::json::Write(doc, {.trailing_newline = true}), 0600);
}

// Messages of these two priorities get a line of their own without the settling pause; any other
// priority goes into the batch.
bool Urgent(const mirror::InboxMessage& m) {
  return m.Priority == kPriorityUrgent || m.Priority == kPriorityControl;
}

// One watch: the loop and what it keeps between passes.
class Watcher {
 public:
  Watcher(std::stop_token stop, const Options& options, Paths paths, std::string store_path,
          int out_fd)
      : stop_(std::move(stop)),
        o_(options),
        paths_(std::move(paths)),
        store_(std::move(store_path)),
        out_(out_fd),
        client_(options.Client, options.Home),
        session_(logging::ShortConversationID(options.SessionID)) {}

  // The binding and the assignment are read anew on every pass, so a changed server, workspace or
  // agent takes effect with the next poll. A stop request is a normal end; errors come only from a
  // delivery.
  base::Result<> Loop() {
    const base::Duration settle = o_.Settle > base::Duration::zero() ? o_.Settle : defaultSettle;
    printed_ = LoadPrinted(paths_.State);
    logging::L_info(kLogStart, o_.ProjectRoot, session_);
    // Local to the loop, so the file is removed on every way out, including an error returned by
    // TRY.
    Heartbeat heartbeat(paths_.Heartbeat);

    // The view the last poll returned. Sent back, it lets the server hold the poll until the inbox
    // changes; empty, it gets the current inbox at once.
    std::string since;
    // True just for the pass after the settling pause, which may then deliver the batch.
    bool settled = false;
    while (!stop_.stop_requested()) {
      auto binding = workspace::ReadBinding(o_.ProjectRoot);
      std::optional<std::string> agent;
      if (binding) {
        if (auto found = store_.Peek(o_.SessionID)) agent = *found;
      }
      // A failed lookup and a missing assignment are treated alike: wait and look again, with the
      // heartbeat still running.
      if (!binding || !agent) {
        if (!base::SleepFor(stop_, o_.Pauses.Unassigned)) break;
        continue;
      }
      auto events = client_.For(binding->Server)
                        .GetEvents(stop_, binding->Server, binding->Workspace, *agent, since, "",
                                   pollWait, kWakeMonitor);
      if (!events) {
        // A poll cut short by the stop is no failure, so it is not logged as one.
        if (stop_.stop_requested()) break;
        logging::L_debug(kLogPollFailed, *agent, events.error());
        if (!base::SleepFor(stop_, o_.Pauses.Retry)) break;
        continue;
      }

      // The IDs of the whole inbox, delivered or not; below they decide what may be forgotten.
      std::set<std::string> ids;
      for (const mirror::InboxMessage& m : events->Messages) ids.insert(m.ID);
      changed_ = false;
      bool failed = false, delivered = false;
      std::vector<mirror::InboxMessage> batch;
      for (const mirror::InboxMessage& m : events->Messages) {
        if (printed_.contains(m.ID)) continue;
        if (!Urgent(m)) {
          batch.push_back(m);
          continue;
        }
        // After one urgent line fails, the later ones wait for the next try, so they are not
        // announced ahead of it. Normal messages are still gathered, but a failure holds the batch
        // back too.
        if (failed) continue;
        if (TRY(Deliver(Line(m), true))) {
          printed_.insert(m.ID);
          changed_ = true;
          delivered = true;
        } else {
          failed = true;
        }
      }
      // Acknowledged messages have left the inbox: they need no remembering.
      for (auto it = printed_.begin(); it != printed_.end();) {
        if (ids.contains(*it)) {
          ++it;
        } else {
          it = printed_.erase(it);
          changed_ = true;
        }
      }
      // Checked before the batch, so an urgent line ends a "--once" watch without the settling
      // pause.
      if (o_.Once && delivered) return EndOnce(ids);

      // Suppose n1 arrives alone: the first pass only pauses. If n2 arrives during the pause, the
      // second pass finds both and delivers one line for two messages.
      if (!failed && !batch.empty()) {
        if (!settled) {
          // Messages that come in quick succession make one line: wait, then ask again at
          // once for the whole inbox.
          Save();
          if (!base::SleepFor(stop_, settle)) break;
          settled = true;
          since.clear();
          continue;
        }
        if (TRY(Deliver(BatchLine(batch), false))) {
          logging::L_debug(kLogPrintedBatch, *agent, batch.size());
          // Marked only after the delivery, so a failed batch is gathered again on a later pass,
          // together with what has arrived since.
          for (const mirror::InboxMessage& m : batch) printed_.insert(m.ID);
          changed_ = true;
          delivered = true;
        } else {
          failed = true;
        }
      }
      Save();
      if (o_.Once && delivered) return EndOnce(ids);
      // The next batch has to settle anew, also when this one failed.
      settled = false;
      if (failed) {
        // The next poll answers at once, so the delivery is tried again.
        if (!base::SleepFor(stop_, o_.Pauses.Retry)) break;
        since.clear();
      } else {
        // The view moves on only when nothing is left undelivered. Otherwise the server would hold
        // the next poll and the waiting message would get no new try until the inbox changed.
        since = events->ViewID;
      }
    }
    return base::Ok();
  }

 private:
  // Whether the line was delivered; an error ends the watch.
  base::Result<bool> Deliver(const std::string& line, bool urgent) {
    if (!o_.Deliver) {
      // Without a callback and without a descriptor there is nowhere to write, and the line counts
      // as delivered.
      if (out_ < 0) return true;
      os::BrokenPipeGuard guard;
      // A failed write, for instance to a pipe whose reader has gone, ends the watch instead of
      // being retried.
      TRY(os::WriteAll(out_, line + "\n"));
      return true;
    }
    auto done = o_.Deliver(stop_, line, urgent);
    if (done) return true;
    // The one callback error that ends the watch. A deferral and any other failure both lead to a
    // retry and differ only in how loudly they are logged.
    if (base::Is(done.error(), ErrSessionGone)) {
      logging::L_info(kLogSessionGone, session_);
      return done.error();
    }
    if (base::Is(done.error(), ErrDeferred)) {
      logging::L_debug(kLogDeferred, session_);
    } else {
      logging::L_warn(kLogDeliveryFailed, session_, done.error());
    }
    return false;
  }

  void Save() {
    if (!changed_) return;
    // A failed save is not fatal: the set in memory still prevents repeats in this watcher, and
    // only a later one could announce the messages again.
    if (auto saved = SavePrinted(paths_.State, printed_); !saved) {
      logging::L_warn(kLogStateNotSaved, paths_.State, saved.error());
    }
    changed_ = false;
  }

  base::Result<> EndOnce(const std::set<std::string>& ids) {
    // Records the whole inbox, also messages that got no line: with u1 delivered and n1 waiting,
    // both are saved and the next watcher says nothing of n1. `second` is true only for an ID that
    // was not yet in the set.
    for (const std::string& id : ids) changed_ |= printed_.insert(id).second;
    Save();
    logging::L_info(kLogEndOnce, session_);
    return base::Ok();
  }

  const std::stop_token stop_;
  // A reference, so the options must outlive the watcher; in Run they belong to the caller, who
  // waits for Loop to return.
  const Options& o_;
  const Paths paths_;
  const workspace::ConversationStore store_;
  const int out_;
  ServerClient client_;
  // The shortened ID, for log lines only; lookups use the full one in the options.
  const std::string session_;
  std::set<std::string> printed_;
  bool changed_ = false;  // printed_ differs from the state file
};

}  // namespace

base::Result<Paths> PathsFor(std::string_view home, std::string_view project,
                             std::string_view conversation_id) {
  const std::string key = TRY(workspace::ProjectKey(project));
  Paths p;
  p.Dir = base::JoinPath(home, kStateDir, key, kWatchDir);
  // The hash gives a name of 64 hex digits whatever the conversation ID contains, so a slash or a
  // very long ID cannot disturb the path.
  const std::string base = base::JoinPath(p.Dir, base::Sha256Hex(conversation_id));
  p.State = base + ".json";
  p.Heartbeat = base + ".heartbeat";
  p.Reminded = base + ".reminded";
  p.StopBlock = base + ".stopblocks";
  p.Lock = base + ".lock";
  return p;
}

// Gives no paths when the project is unbound, the conversation has no agent or any lookup fails.
// The callers below then report no watcher and no reminder due, never an error.
std::optional<Paths> AssignedPaths(std::string_view project, std::string_view conversation_id) {
  if (conversation_id.empty()) return std::nullopt;
  std::string root(project);
  // An empty project stands for the working directory.
  if (root.empty()) {
    auto wd = os::WorkingDir();
    if (!wd) return std::nullopt;
    root = *wd;
  }
  if (!workspace::ReadBinding(root)) return std::nullopt;
  auto home = workspace::ResolveClientHome();
  if (!home) return std::nullopt;
  auto store_path = workspace::ConversationStatePath(*home, root);
  if (!store_path) return std::nullopt;
  auto agent = workspace::ConversationStore(*store_path).Peek(conversation_id);
  // Two questions: whether the store could be read, and whether it holds an agent for this
  // conversation.
  if (!agent || !agent->has_value()) return std::nullopt;
  auto paths = PathsFor(*home, root, conversation_id);
  if (!paths) return std::nullopt;
  return *paths;
}

bool Running(std::string_view project, std::string_view conversation_id) {
  auto paths = AssignedPaths(project, conversation_id);
  return paths && Fresh(paths->Heartbeat, HeartbeatMaxAge);
}

// A true answer also records the reminder, so asking again within `interval` gives false. Call it
// only when the reminder will really be shown.
bool ReminderDue(std::string_view project, std::string_view conversation_id,
                 base::Duration interval) {
  auto paths = AssignedPaths(project, conversation_id);
  if (!paths || Fresh(paths->Heartbeat, HeartbeatMaxAge) || Fresh(paths->Reminded, interval)) {
    return false;
  }
  // No watcher may have run here yet, so the directory can be missing. If the mark cannot be
  // written the answer is false, or the reminder would come back on every call.
  if (!os::MkdirAll(paths->Dir, 0700)) return false;
  return Touch(paths->Reminded).has_value();
}

// With the mark gone, the next ReminderDue no longer waits for the interval; a running watcher
// still keeps it false.
void ResetReminder(std::string_view project, std::string_view conversation_id) {
  if (auto paths = AssignedPaths(project, conversation_id)) (void)os::Remove(paths->Reminded);
}

// A missing file is not fresh, and an age of exactly `max_age` is already too old. A modification
// time in the future gives a negative age and counts as fresh.
bool Fresh(const std::string& path, base::Duration max_age) {
  auto info = os::Stat(path);
  if (!info) return false;
  const base::Time modified = base::Time::FromUnixNanos(info->mtime_ns);
  return base::Time::Now().Sub(modified) < max_age;
}

base::Result<> Touch(const std::string& path) {
  // Setting the times fails when the file does not exist yet; it is then created. Fresh looks only
  // at the modification time, so the text inside is never read back here.
  if (os::SetTimesNow(path)) return base::Ok();
  return workspace::AtomicWriteFile(path, TimeLine(), 0600);
}

// For instance, the path /opt/my app/shim and the ID conv-1 give '/opt/my app/shim' watch
// --session conv-1.
std::string Command(std::string_view shim_path, std::string_view conversation_id) {
  return ShellWord(shim_path) + " watch --session " + ShellWord(conversation_id);
}

base::Result<> Run(std::stop_token stop, const Options& options, int out_fd) {
  if (options.SessionID.empty()) return base::Error(std::string(kErrNoSession));
  Paths paths = TRY(PathsFor(options.Home, options.ProjectRoot, options.SessionID));
  // A client given in the options is used for every server, and this early check of the binding is
  // skipped with it.
  if (!options.Client) {
    // An unbound project is fine here: the loop waits for a binding.
    if (auto binding = workspace::ReadBinding(options.ProjectRoot);
        !binding && !base::IsNotExist(binding.error())) {
      return binding.error();
    }
  }
  std::string store_path = TRY(workspace::ConversationStatePath(options.Home, options.ProjectRoot));

  const base::Duration wait =
      options.LockWait > base::Duration::zero() ? options.LockWait : defaultLockWait;
  auto lock = acquire(stop, paths.Lock, wait);
  if (!lock) {
    // Being stopped while waiting for the lock is a normal end, as it is in the loop.
    if (base::Is(lock.error(), kErrStopped)) return base::Ok();
    // The line is written only where the watcher's own lines would go to the descriptor. The error
    // is returned either way, so the caller can tell this case from a normal end.
    if (base::Is(lock.error(), ErrAlreadyRunning) && !options.Deliver && out_fd >= 0) {
      os::BrokenPipeGuard guard;
      (void)os::WriteAll(out_fd, std::string(kAlreadyRunningLine) + "\n");
    }
    return lock.error();
  }
  // The watcher (and with it the heartbeat) ends before the lock is let go.
  return Watcher(stop, options, std::move(paths), std::move(store_path), out_fd).Loop();
}

}  // namespace palvero::watch
