#pragma once

// The parked events long polls of every workspace, woken in batches. A poll whose first check
// does not pass is parked with its workspace. A change of the workspace costs the changing
// call one task handed to the check pool; that task builds what every poll of the workspace
// compares against once (the package, each agent's view, activity and inbox) and decides
// which polls answer. A round of many polls is cut into slices checked side by side, and each
// slice writes its replies to their sockets itself, at once. Deadlines and re-checks sit on
// one coarse wheel with one timer, not a timer per poll.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "base/timers.h"
#include "httpd/httpd.h"

namespace palvero::store {
class Store;
class SnapshotCache;
struct CachedPackage;
}  // namespace palvero::store

namespace palvero::server {

// What the client says it has seen.
struct PollQuery {
  std::string since;  // a view identifier; empty answers at once
  bool activity_given = false;
  std::string activity_seen;
};

class EventsWake : public std::enable_shared_from_this<EventsWake> {
 public:
  using Clock = std::chrono::steady_clock;
  // Deadlines and re-checks are rounded up to this step: a wait ends at most this much late.
  static constexpr std::chrono::milliseconds kWheelStep{50};

  EventsWake(store::Store& store, std::shared_ptr<store::SnapshotCache> cache);
  ~EventsWake();
  EventsWake(const EventsWake&) = delete;
  EventsWake& operator=(const EventsWake&) = delete;

  // Runs the first check at once and answers when it passes; otherwise the exchange stays
  // open (Defer) until a change passes the check, the wait runs out (one last check) or the
  // exchange is stopped (answered with "changed": false). The agent listens meanwhile.
  void Poll(const httpd::ExchangePtr& ex, std::string root, std::string workspace,
            std::string agent, std::string wake, base::Duration wait, PollQuery query);

  // Polls parked now, of every workspace.
  size_t parked() const;
  // For tests: runs on the check pool after a round's package is built, before the inboxes
  // of its replies are read.
  void SetAfterBuildForTest(std::function<void()> fn);

 private:
  struct Parked;
  struct Group;
  struct Answer;
  struct AgentPart;
  struct InboxListing;

  using PackageResult = base::Result<std::shared_ptr<const store::CachedPackage>>;
  // The workspace's current package, from the cache or built.
  PackageResult CurrentPackage(const std::string& workspace, const std::string& root);
  // Checks the polls against one package of the workspace (`package`, or the current one when
  // null): which answer (all of them when final_all, else those whose check passed or whose
  // wait ran out), with their replies. The slices of one round share `listing`, so that the
  // inbox folder is listed once per package.
  std::vector<Answer> Evaluate(const std::string& workspace, const std::string& root,
                               std::span<const std::shared_ptr<Parked>> polls, bool final_all,
                               InboxListing* listing = nullptr,
                               const PackageResult* package = nullptr);
  // Puts the group's one callback on the workspace's current change signal, unless it is
  // there; false when that signal was raised already (a round must check what it stands for).
  bool ArmSignalLocked(const std::string& workspace, Group& g);
  void RequestRoundLocked(const std::string& workspace, Group& g);
  void RunRound(const std::string& workspace);
  // Checks one slice of a round's polls and writes the replies of those that answer.
  void CheckSlice(const std::string& workspace, const std::string& root,
                  std::span<const std::shared_ptr<Parked>> polls, InboxListing* listing,
                  const PackageResult* package);
  // After the last slice of a round: true when another round is due at once.
  bool EndRound(const std::string& workspace);
  void OnChange(const std::string& workspace);
  void OnStop(const std::string& workspace, uint64_t id);
  void AddToWheelLocked(Clock::time_point at, const std::string& workspace);
  void ArmWheelLocked();
  void OnWheel();
  // Writes the answer's reply, with the client builds' announcement when there is one;
  // `now`: from this thread to the socket (FinishNow), for a parked exchange.
  static void Write(std::string_view announcement, const Answer& a, bool now);
  // Write of a parked exchange's reply from this thread, a failure answered with a 500.
  static void WriteGuarded(std::string_view announcement, const Answer& a);

  store::Store& store_;
  std::shared_ptr<store::SnapshotCache> cache_;

  mutable std::mutex mu_;  // guards everything below
  uint64_t seq_ = 0;
  std::map<std::string, std::unique_ptr<Group>, std::less<>> groups_;
  // Wheel step → the workspaces that need a round then (a deadline or a re-check).
  std::map<Clock::time_point, std::set<std::string>> wheel_;
  base::TimerQueue::TimerID wheel_timer_ = 0;
  Clock::time_point wheel_timer_at_{};
  std::function<void()> after_build_;
  std::atomic<bool> has_after_build_{false};  // spares the checks mu_ when no test hook is set
};

}  // namespace palvero::server
