#include "server/events_wake.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/change_signal.h"
#include "base/json.h"
#include "logging/logging.h"
#include "server/client_routes.h"
#include "server/rest.h"
#include "server/routes.h"
#include "store/messages.h"
#include "store/snapshot_cache.h"
#include "store/store.h"

namespace palvero::server {
namespace {

constexpr std::string_view kErrBuild = "failed to build snapshot";
constexpr std::string_view kLogBuildFailed = "http snapshot build failed workspace=%s error=%v";
constexpr std::string_view kLogCheckFailed = "wait check failed workspace=%s agent=%s error=%s";

// Far enough for any wait, near enough that the clock arithmetic cannot overflow.
constexpr base::Duration kLongestWait = std::chrono::hours(24 * 365);

using Clock = std::chrono::steady_clock;

// The wheel step a time falls in, rounded up: a deadline is never taken early.
Clock::time_point StepAfter(Clock::time_point t) {
  const auto step = std::chrono::duration_cast<Clock::duration>(EventsWake::kWheelStep);
  const auto since = t.time_since_epoch();
  const auto steps = (since + step - Clock::duration(1)) / step;
  return Clock::time_point(steps * step);
}

// The events reply up to the value of "changed", as writeJSON writes the record: the messages
// are encoded one at a time and each given up once it is in, so a fat inbox is never in memory
// once more as a JSON tree. The same bytes serve every poll of the agent that answers in one
// round.
std::string ReplyHead(std::string_view workspace, std::string_view agent,
                      std::string_view snapshot_id, std::string_view view_id,
                      std::string_view activity, std::vector<store::InboxMessage> messages) {
  size_t size = 256;
  for (const store::InboxMessage& m : messages) size += m.Content.size() + 256;
  std::string out;
  out.reserve(size + size / 16);
  auto field = [&out](std::string_view key, std::string_view value) {
    base::json::AppendQuoted(out, key);
    out += ':';
    base::json::AppendQuoted(out, value);
    out += ',';
  };
  out += '{';
  field("workspace", workspace);
  field("agent", agent);
  field("snapshot_id", snapshot_id);
  field("view_id", view_id);
  if (!activity.empty()) field("activity", activity);
  out += "\"messages\":[";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    base::json::Append(out, store::InboxMessageJSON(messages[i]));
    messages[i] = store::InboxMessage();
  }
  out += "],\"changed\":";
  return out;
}

// Polls checked by one task of a round, at least: a round of more is cut into one slice per
// thread of the check pool.
constexpr size_t kRoundSlice = 64;
// Stopped polls that may wait for a round in a group's list beyond twice its parked ones.
constexpr size_t kWaitingSlack = 64;

// Above this many replying agents in a round, the inbox folder is listed once first.
constexpr size_t kListInboxesFrom = 8;

constexpr std::string_view kChangedTrue = "true}\n";
constexpr std::string_view kChangedFalse = "false}\n";

}  // namespace

// One parked poll.
struct EventsWake::Parked {
  uint64_t id = 0;
  httpd::ExchangePtr ex;
  std::string workspace;
  std::string agent;
  PollQuery query;
  Clock::time_point deadline{};
  std::function<void()> remove;  // leaves the listeners; called once, before the reply
  // The last check's identifiers, for the reply of a stopped poll (guarded by mu_).
  bool built = false;
  std::string snapshot_id, view_id, activity;
  // Answered or stopped: whoever sets it first answers (a round's slice or the stop), and
  // `remove` is then that one's. The stop of an answered poll, which every reply's end
  // raises, reads it first.
  std::atomic<bool> done{false};
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

// The parked polls of one workspace.
struct EventsWake::Group {
  std::string root;
  std::unordered_map<uint64_t, std::shared_ptr<Parked>> polls;
  // The parked polls that no round holds, in the order they came: a round takes them all in
  // one move, and its slices give back those that stay parked. A poll stopped meanwhile stays
  // here, marked done, until a round or a clean-up passes it over.
  std::vector<std::shared_ptr<Parked>> waiting;
  // One callback on the workspace's current change signal for all its polls.
  std::shared_ptr<base::ChangeSignal> signal;
  base::ChangeSignal::CallbackID callback = 0;
  bool running = false;  // a round is queued or running
  bool again = false;    // something asked for a round while one ran
  bool recheck_pending = false;
  Clock::time_point last_round{};
};

// What one check found for a poll, and its reply when it answers.
struct EventsWake::Answer {
  std::shared_ptr<Parked> poll;
  bool answer = false;
  bool changed = false;
  bool built = false;
  std::string snapshot_id, view_id, activity;
  std::shared_ptr<const std::string> head;  // the reply up to "changed"
  std::optional<base::Error> error;         // the inbox could not be read
};

// Which agents have an inbox folder, as listed once after a round's package was built, for
// every slice of the round (which all check against that one package).
struct EventsWake::InboxListing {
  // One slice lists; the others wait for it and are woken together, not one after another.
  std::once_flag once;
  std::shared_ptr<const std::set<std::string, std::less<>>> agents;  // null: the listing failed
};

// The part every reply of one agent shares in a round.
struct EventsWake::AgentPart {
  std::string view_id, activity;
  bool needs_inbox = false;
  std::shared_ptr<const std::string> head;
  std::optional<base::Error> error;
};

EventsWake::EventsWake(store::Store& store, std::shared_ptr<store::SnapshotCache> cache)
    : store_(store), cache_(std::move(cache)) {}

EventsWake::~EventsWake() {
  std::vector<std::function<void()>> removes;
  {
    std::lock_guard lock(mu_);
    if (wheel_timer_ != 0) store_.waits().timers().Cancel(wheel_timer_);
    for (auto& [name, g] : groups_) {
      if (g->signal) g->signal->Remove(g->callback);
      for (auto& [id, p] : g->polls) {
        if (p->remove) removes.push_back(std::move(p->remove));
        store_.waits().CountParked(-1);
      }
    }
  }
  // Nobody answers these any more: their agents stop listening.
  for (auto& r : removes) r();
}

size_t EventsWake::parked() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [name, g] : groups_) n += g->polls.size();
  return n;
}

void EventsWake::SetAfterBuildForTest(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  has_after_build_.store(fn != nullptr, std::memory_order_release);
  after_build_ = std::move(fn);
}

EventsWake::PackageResult EventsWake::CurrentPackage(const std::string& workspace,
                                                     const std::string& root) {
  return cache_->Get(store_, workspace, [&] { return buildSnapshot(store_, root, workspace); });
}

std::vector<EventsWake::Answer> EventsWake::Evaluate(const std::string& workspace,
                                                     const std::string& root,
                                                     std::span<const std::shared_ptr<Parked>> polls,
                                                     bool final_all, InboxListing* listing,
                                                     const PackageResult* given) {
  std::vector<Answer> out(polls.size());
  for (size_t i = 0; i < polls.size(); ++i) out[i].poll = polls[i];
  const PackageResult package = given != nullptr ? *given : CurrentPackage(workspace, root);
  if (!package) {
    logging::L_warn(kLogBuildFailed, workspace, package.error());
    for (Answer& a : out) a.answer = true;  // a failed build ends the wait
    return out;
  }
  if (has_after_build_.load(std::memory_order_acquire)) {
    std::function<void()> after_build;
    {
      std::lock_guard lock(mu_);
      after_build = after_build_;
    }
    if (after_build) after_build();
  }

  const store::CachedPackage& pkg = **package;
  const Clock::time_point now = Clock::now();
  std::map<std::string, AgentPart, std::less<>> agents;
  for (const Answer& a : out) agents.try_emplace(a.poll->agent);
  {
    // The live activities of all of them in one look, not one lock turn per agent.
    std::vector<std::string_view> names;
    names.reserve(agents.size());
    for (const auto& [agent, part] : agents) names.push_back(agent);
    std::vector<std::optional<std::string>> live = store_.agents().LiveActivities(workspace, names);
    size_t i = 0;
    for (auto& [agent, part] : agents) {
      part.view_id = pkg.ViewID(agent);
      part.activity =
          live[i] ? std::move(*live[i])
                  : pkg.RecordedActivity(
                        agent, [&] { return store_.agents().RecordedActivities(workspace); },
                        [&] { return store_.agents().RecordedActivity(workspace, agent); });
      ++i;
    }
  }
  for (Answer& a : out) {
    const Parked& p = *a.poll;
    AgentPart& part = agents.find(p.agent)->second;
    a.built = true;
    a.snapshot_id = pkg.package.SnapshotID;
    a.view_id = part.view_id;
    a.activity = part.activity;
    bool passed = p.query.since.empty() || a.view_id != p.query.since;
    if (!passed && p.query.activity_given) passed = a.activity != p.query.activity_seen;
    a.changed = passed;
    a.answer = passed || final_all || p.deadline <= now;
    if (a.answer) part.needs_inbox = true;
  }
  // Read after the package, so a message that arrived since it was built is in the reply:
  // the inbox is never taken from the package. One listing of the inbox folder tells which
  // of many agents have an inbox at all; only theirs are read.
  size_t readers = 0;
  for (const auto& [agent, part] : agents) readers += part.needs_inbox ? 1 : 0;
  // The listing must follow the package: one made for an earlier package could miss an inbox
  // that the package already counts in its view.
  std::shared_ptr<const std::set<std::string, std::less<>>> with_inbox;
  if (readers > kListInboxesFrom) {
    InboxListing own;
    InboxListing& shared = listing != nullptr ? *listing : own;
    std::call_once(shared.once, [&] {
      if (auto names = store_.messages().ListInboxAgents(workspace)) {
        shared.agents = std::make_shared<const std::set<std::string, std::less<>>>(
            std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
      }
    });
    with_inbox = shared.agents;
  }
  for (auto& [agent, part] : agents) {
    if (!part.needs_inbox) continue;
    try {
      base::Result<std::vector<store::InboxMessage>> inbox = std::vector<store::InboxMessage>{};
      if (!with_inbox || with_inbox->count(agent) > 0) {
        inbox = store_.messages().ListInbox(workspace, agent);
      }
      if (!inbox) {
        part.error = inbox.error();
        continue;
      }
      part.head = std::make_shared<const std::string>(
          ReplyHead(workspace, agent, pkg.package.SnapshotID, part.view_id, part.activity,
                    std::move(*inbox)));
    } catch (const std::exception& e) {
      logging::L_error(kLogCheckFailed, workspace, agent, e.what());
      part.error = base::Error(e.what());
    }
  }
  for (Answer& a : out) {
    if (!a.answer) continue;
    const AgentPart& part = agents[a.poll->agent];
    a.head = part.head;
    a.error = part.error;
  }
  return out;
}

void EventsWake::Write(std::string_view announcement, const Answer& a, bool now) {
  const httpd::ExchangePtr& ex = a.poll->ex;
  if (!a.built) {
    writeJSON(ex, 500, errorResponse(kErrBuild));
    return;
  }
  if (a.error) {
    writeStoreError(ex, *a.error);
    return;
  }
  if (!announcement.empty()) ex->header().Set(kClientBuildsHeader, announcement);
  ex->header().Set("Content-Type", kJSONContentType);
  ex->WriteHeader(200);
  ex->WriteShared(a.head);
  ex->Write(a.changed ? kChangedTrue : kChangedFalse);
  if (now) {
    ex->FinishNow();
  } else {
    ex->Finish();
  }
}

void EventsWake::WriteGuarded(std::string_view announcement, const Answer& a) {
  // One reply that cannot be written must not leave the rest of its batch unanswered.
  try {
    Write(announcement, a, true);
  } catch (const std::exception& e) {
    logging::L_error(kLogCheckFailed, a.poll->workspace, a.poll->agent, e.what());
    // As a failed handler ends: a 500 when nothing went out yet.
    if (!a.poll->ex->header_written()) a.poll->ex->WriteHeader(500);
    a.poll->ex->Finish();
  }
}

void EventsWake::Poll(const httpd::ExchangePtr& ex, std::string root, std::string workspace,
                      std::string agent, std::string wake, base::Duration wait, PollQuery query) {
  auto p = std::make_shared<Parked>();
  p->ex = ex;
  p->workspace = workspace;
  p->agent = agent;
  p->query = std::move(query);
  const base::Duration timeout = std::clamp(wait, base::Duration::zero(), kLongestWait);
  p->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  p->remove = store_.waits().listen(workspace, agent, wake);

  // Read before the check: a change while it runs sends the poll to a round at once.
  const uint64_t generation = store_.waits().ChangeGeneration(workspace);
  std::vector<Answer> first;
  try {
    first = Evaluate(workspace, root, {&p, 1}, timeout <= base::Duration::zero());
  } catch (...) {
    p->remove();  // the handler's failure answers; the agent is not left listening
    throw;
  }
  if (first[0].answer) {
    std::function<void()> remove = std::move(p->remove);
    remove();
    Write(clientBuildsAnnouncement(store_), first[0], false);
    return;
  }
  // Parked: no thread is held until the reply.
  ex->Defer();
  {
    std::lock_guard lock(mu_);
    p->id = ++seq_;
    p->built = first[0].built;
    p->snapshot_id = std::move(first[0].snapshot_id);
    p->view_id = std::move(first[0].view_id);
    p->activity = std::move(first[0].activity);
    auto& slot = groups_[workspace];
    if (!slot) slot = std::make_unique<Group>();
    Group& g = *slot;
    g.root = root;
    g.polls.emplace(p->id, p);
    g.waiting.push_back(p);
    store_.waits().CountParked(1);
    if (!ArmSignalLocked(workspace, g)) RequestRoundLocked(workspace, g);
    if (store_.waits().ChangeGeneration(workspace) != generation) RequestRoundLocked(workspace, g);
    AddToWheelLocked(p->deadline, workspace);
    if (!g.recheck_pending) {
      g.recheck_pending = true;
      g.last_round = Clock::now();
      AddToWheelLocked(g.last_round + store_.waits().recheck_interval(), "\n" + workspace);
    }
  }
  // May run at once on this thread when the exchange is stopped already.
  std::weak_ptr<EventsWake> weak = weak_from_this();
  // The callback belongs to the poll, so the poll outlives every run of it.
  p->on_stop.emplace(ex->stop_token(), [weak, workspace, id = p->id, raw = p.get()] {
    if (raw->done.load()) return;  // answered: its reply's own end stops it
    if (auto self = weak.lock()) self->OnStop(workspace, id);
  });
}

bool EventsWake::ArmSignalLocked(const std::string& workspace, Group& g) {
  if (g.signal) return true;
  auto signal = store_.waits().changes(workspace);
  std::weak_ptr<EventsWake> weak = weak_from_this();
  const auto id = signal->OnRaise([weak, workspace] {
    if (auto self = weak.lock()) self->OnChange(workspace);
  });
  if (id == 0) return false;  // raised already: the change it stands for is not checked yet
  g.signal = std::move(signal);
  g.callback = id;
  return true;
}

void EventsWake::RequestRoundLocked(const std::string& workspace, Group& g) {
  g.again = true;
  if (g.running) return;
  g.running = true;
  store_.waits().checkPool().Post(
      [self = shared_from_this(), workspace] { self->RunRound(workspace); });
}

void EventsWake::OnChange(const std::string& workspace) {
  // On the changing call's thread: one map look-up and one task handed over, however many
  // polls wait.
  std::lock_guard lock(mu_);
  auto it = groups_.find(workspace);
  if (it == groups_.end()) return;
  Group& g = *it->second;
  g.signal.reset();
  g.callback = 0;
  RequestRoundLocked(workspace, g);
}

void EventsWake::RunRound(const std::string& workspace) {
  for (;;) {
    std::vector<std::shared_ptr<Parked>> polls;
    std::string root;
    {
      std::lock_guard lock(mu_);
      auto it = groups_.find(workspace);
      if (it == groups_.end()) return;
      Group& g = *it->second;
      g.again = false;
      if (g.polls.empty()) {
        g.running = false;
        if (g.signal) g.signal->Remove(g.callback);
        groups_.erase(it);
        return;
      }
      // Armed before the check, as a lone wait takes its signal: a change while the round
      // runs raises this very signal and asks for the next round.
      if (!ArmSignalLocked(workspace, g)) g.again = true;
      g.last_round = Clock::now();
      root = g.root;
      polls.swap(g.waiting);
    }

    const size_t threads = static_cast<size_t>(std::max(1, store_.waits().checkPool().size()));
    const size_t per_slice = std::max(kRoundSlice, (polls.size() + threads - 1) / threads);
    const size_t slices = (polls.size() + per_slice - 1) / per_slice;
    if (slices <= 1) {
      CheckSlice(workspace, root, polls, nullptr, nullptr);
      if (!EndRound(workspace)) return;
      continue;
    }
    // Many polls: their slices are checked side by side, and the first replies go out while
    // later slices are still being checked. The package is made once before they start:
    // slices that each asked for it would queue for its build and then take its lock one
    // after another.
    auto package = std::make_shared<const PackageResult>([&]() -> PackageResult {
      try {
        return CurrentPackage(workspace, root);
      } catch (const std::exception& e) {
        return base::Error(e.what());  // every slice answers as after a failed build
      }
    }());
    auto all = std::make_shared<const std::vector<std::shared_ptr<Parked>>>(std::move(polls));
    auto left = std::make_shared<std::atomic<size_t>>(slices);
    auto listing = std::make_shared<InboxListing>();
    auto check = [self = shared_from_this(), workspace, root, all, left, listing, package,
                  per_slice](size_t k) {
      const size_t from = k * per_slice;
      const size_t n = std::min(per_slice, all->size() - from);
      self->CheckSlice(workspace, root, std::span(*all).subspan(from, n), listing.get(),
                       package.get());
      if (left->fetch_sub(1) != 1) return;
      // The last slice ends the round; the next one, when due, is a task of its own.
      if (self->EndRound(workspace)) {
        self->store_.waits().checkPool().Post([self, workspace] { self->RunRound(workspace); });
      }
    };
    for (size_t k = 1; k < slices; ++k) {
      store_.waits().checkPool().Post([check, k] { check(k); });
    }
    check(0);
    return;
  }
}

void EventsWake::CheckSlice(const std::string& workspace, const std::string& root,
                            std::span<const std::shared_ptr<Parked>> polls, InboxListing* listing,
                            const PackageResult* package) {
  std::vector<Answer> checked;
  try {
    checked = Evaluate(workspace, root, polls, false, listing, package);
  } catch (const std::exception& e) {
    // A check that cannot run ends the waits rather than leave them parked for good.
    logging::L_error(kLogCheckFailed, workspace, "*", e.what());
    checked.assign(polls.size(), Answer());
    for (size_t i = 0; i < polls.size(); ++i) {
      checked[i].poll = polls[i];
      checked[i].answer = true;
    }
  }

  // Claimed without the group's lock, so that the slices of a round do not queue for it
  // before their writes: whoever sets `done` first, this slice or a stop, answers the poll.
  std::vector<Answer> answers;
  std::vector<std::function<void()>> removes;
  answers.reserve(checked.size());
  removes.reserve(checked.size());
  for (Answer& a : checked) {
    if (!a.answer) continue;
    if (a.poll->done.exchange(true)) continue;  // stopped meanwhile
    removes.push_back(std::move(a.poll->remove));
    answers.push_back(std::move(a));
  }
  // Written from this thread straight to the sockets, so the slices of a round go out side
  // by side; each exchange then completes on its io thread.
  // One look at the client builds for the whole slice, not one per reply.
  const std::string announcement = answers.empty() ? "" : clientBuildsAnnouncement(store_);
  {
    const httpd::HoldIoWork hold;
    for (const Answer& a : answers) WriteGuarded(announcement, a);
  }
  // The answered leave the group, and those that stay go back to its waiting list before the
  // round ends, so the next round checks them.
  {
    std::lock_guard lock(mu_);
    auto it = groups_.find(workspace);
    if (it != groups_.end()) {
      Group& g = *it->second;
      for (const Answer& a : answers) g.polls.erase(a.poll->id);
      for (Answer& a : checked) {
        if (a.answer || a.poll->done) continue;  // answered above, or stopped meanwhile
        Parked& p = *a.poll;
        p.built = a.built;
        p.snapshot_id = std::move(a.snapshot_id);
        p.view_id = std::move(a.view_id);
        p.activity = std::move(a.activity);
        g.waiting.push_back(std::move(a.poll));
      }
    }
  }
  // The agents stop listening once their replies went, all of the slice at once. An agent
  // that polls again meanwhile is listening still, so it neither stops nor starts.
  {
    store::Waits::LeaveTogether together(store_.waits());
    for (auto& r : removes) {
      if (r) r();
    }
  }
  // Counted out once it listens no more: whoever sees the count drop sees the agent gone.
  store_.waits().CountParked(-static_cast<int>(removes.size()));
}

bool EventsWake::EndRound(const std::string& workspace) {
  std::lock_guard lock(mu_);
  auto it = groups_.find(workspace);
  if (it == groups_.end()) return false;
  Group& g = *it->second;
  if (g.again) return true;
  g.running = false;
  if (!g.polls.empty() && !g.recheck_pending) {
    g.recheck_pending = true;
    AddToWheelLocked(Clock::now() + store_.waits().recheck_interval(), "\n" + workspace);
  }
  return false;
}

void EventsWake::OnStop(const std::string& workspace, uint64_t id) {
  std::shared_ptr<Parked> p;
  {
    std::lock_guard lock(mu_);
    auto it = groups_.find(workspace);
    if (it == groups_.end()) return;
    Group& g = *it->second;
    auto found = g.polls.find(id);
    if (found == g.polls.end()) return;
    p = std::move(found->second);
    g.polls.erase(found);
    if (p->done.exchange(true)) return;  // answered by a round
    // Many stops and no round between them: the stopped ones go before they outnumber the
    // parked.
    if (g.waiting.size() > 2 * g.polls.size() + kWaitingSlack) {
      std::erase_if(g.waiting, [](const std::shared_ptr<Parked>& w) { return w->done.load(); });
    }
  }
  // A stopped poll answers "changed": false with what its last check saw; the inbox is disk
  // work, done on the check pool.
  store_.waits().checkPool().Post([self = shared_from_this(), p] {
    if (p->remove) std::exchange(p->remove, nullptr)();
    self->store_.waits().CountParked(-1);
    Answer a;
    a.poll = p;
    a.built = p->built;
    if (a.built) {
      auto inbox = self->store_.messages().ListInbox(p->workspace, p->agent);
      if (!inbox) {
        a.error = inbox.error();
      } else {
        a.head = std::make_shared<const std::string>(ReplyHead(
            p->workspace, p->agent, p->snapshot_id, p->view_id, p->activity, std::move(*inbox)));
      }
    }
    Write(clientBuildsAnnouncement(self->store_), a, true);
  });
}

void EventsWake::AddToWheelLocked(Clock::time_point at, const std::string& entry) {
  wheel_[StepAfter(at)].insert(entry);
  ArmWheelLocked();
}

void EventsWake::ArmWheelLocked() {
  if (wheel_.empty()) return;
  const Clock::time_point first = wheel_.begin()->first;
  if (wheel_timer_ != 0 && wheel_timer_at_ <= first) return;
  base::TimerQueue& timers = store_.waits().timers();
  if (wheel_timer_ != 0) timers.Cancel(wheel_timer_);
  wheel_timer_at_ = first;
  std::weak_ptr<EventsWake> weak = weak_from_this();
  wheel_timer_ = timers.After(first - Clock::now(), [weak] {
    if (auto self = weak.lock()) self->OnWheel();
  });
}

void EventsWake::OnWheel() {
  std::lock_guard lock(mu_);
  wheel_timer_ = 0;
  const Clock::time_point now = Clock::now();
  const auto recheck = store_.waits().recheck_interval();
  std::vector<std::pair<Clock::time_point, std::string>> later;
  while (!wheel_.empty() && wheel_.begin()->first <= now) {
    std::set<std::string> due = std::move(wheel_.begin()->second);
    wheel_.erase(wheel_.begin());
    for (const std::string& entry : due) {
      // Re-check entries are the workspace's name after a line feed, which no name holds.
      const bool is_recheck = entry.starts_with('\n');
      const std::string workspace = is_recheck ? entry.substr(1) : entry;
      auto it = groups_.find(workspace);
      if (it == groups_.end()) continue;
      Group& g = *it->second;
      if (is_recheck) {
        g.recheck_pending = false;
        if (g.polls.empty()) continue;
        // A round since has checked every poll: the next re-check is due from that one.
        if (!g.running && now - g.last_round < recheck - kWheelStep) {
          g.recheck_pending = true;
          later.emplace_back(g.last_round + recheck, entry);
          continue;
        }
      }
      if (!g.polls.empty()) RequestRoundLocked(workspace, g);
    }
  }
  for (auto& [at, entry] : later) wheel_[StepAfter(at)].insert(entry);
  ArmWheelLocked();
}

}  // namespace palvero::server
