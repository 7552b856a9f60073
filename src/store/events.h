#pragma once

// The event feed: every recorded change of a workspace, numbered, kept in a ring of the
// newest, written to the workspace's database in the background, handed to live readers and
// read back by the history views.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/timers.h"
#include "wsdb/wsdb.h"

namespace palvero::store {

struct Event {
  // Number within the workspace: 1 for the first, one more for each further one.
  int64_t ID = 0;
  // The store's clock at recording (local offset); events read back from a database carry UTC.
  base::Time Time;
  std::string Workspace;  // not stored: each database is one workspace's
  std::string Agent;
  std::string Kind;
  std::string Summary;  // one line of at most 160 characters
  std::string Body;
  std::string Link;
};

// An empty field sets no condition.
struct EventFilter {
  std::string Kind;
  std::string Agent;
  std::string Query;

  // The in-memory form of the filter: exact kind and agent, and every lower-cased word of the
  // query somewhere in the lower-cased summary, a space and the body.
  bool matches(const Event& e) const;
};

// The first line of text that is not blank, trimmed of white space; "" when there is none.
std::string firstLine(std::string_view text);

// The full-text query of a search text: each word as a quoted prefix term (inner quotes
// doubled), joined by blanks; "" for a blank text.
std::string ftsQuery(std::string_view text);

// A bounded queue of events. Offers never wait: a full queue refuses the event. The live
// stream reads it from a callback (SetOnReady) or blocks on Pop; the event writer drains it
// in batches.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // False when the queue is full or closed.
  bool TryPush(const Event& e);
  std::optional<Event> TryPop();
  // Waits for an event until the stop token or the time-out; nothing when neither came.
  std::optional<Event> Pop(std::stop_token stop, base::Duration timeout);
  // Waits for the first event, then takes what else is waiting, up to max in all. False when
  // the queue is closed and empty.
  bool PopBatch(std::vector<Event>& out, size_t max);
  // No more offers are taken; readers drain what is left.
  void Close();
  size_t size() const;

  // fn runs after each accepted offer, on the recording thread, while the recorder may still
  // hold the store lock: it must only hand work off (post it to an executor), never block or
  // call into the store. Replaces an earlier callback; an empty fn removes it.
  void SetOnReady(std::function<void()> fn);

  // Runs the ready callback, if any. Called by the recorder once no feed lock is held.
  void SignalReady();

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Event> items_;
  bool closed_ = false;
  std::shared_ptr<std::function<void()>> on_ready_;
};

// A live subscription: the queue to read, and the function that ends it (safe to call more
// than once). The queue itself is never closed.
struct EventSubscription {
  std::shared_ptr<EventQueue> queue;
  std::function<void()> unsubscribe;
};

inline constexpr size_t kRecentEvents = 1000;   // the ring of one workspace
inline constexpr size_t kSubscriberQueue = 64;  // a live reader's queue
inline constexpr size_t kWriterQueue = 1024;    // events waiting for the writer
inline constexpr size_t kWriterBatch = 200;     // events per transaction
inline constexpr size_t kSummaryLimit = 160;    // characters of a summary
// How long an agent's last waiter must stay gone before its "stopped listening" is recorded.
inline constexpr base::Duration kListenStopDelay = std::chrono::seconds(3);

class Core;

class EventFeed {
 public:
  explicit EventFeed(Core& core) : core_(core) {}
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // Feed states made from now on write their events to the databases.
  void EnablePersistence();
  // Records an event with its kind's default link. Never fails towards the caller.
  void emit(std::string_view workspace, std::string_view agent, std::string_view kind,
            std::string_view summary, std::string_view body);
  void emitLinked(std::string_view workspace, std::string_view agent, std::string_view kind,
                  std::string_view summary, std::string_view body, std::string_view link);
  // A live reader's queue (64 events; events that find it full are dropped for it).
  EventSubscription SubscribeEvents(std::string_view workspace);
  // Events below before_id (0: no bound) that match the filter, newest first, at most limit.
  base::Result<std::vector<Event>> EventsBefore(std::string_view workspace, int64_t before_id,
                                                const EventFilter& filter, int limit);
  // Events above after_id, oldest first: at most the newest 1000 of them, as the ring holds.
  base::Result<std::vector<Event>> EventsAfter(std::string_view workspace, int64_t after_id);

 private:
  friend class Core;   // Stop
  friend class Waits;  // listenStarted, listenStopped
  friend struct StoreTestAccess;

  // The feed state of one workspace.
  struct WorkspaceEvents {
    bool persisted = false;  // its events go to the workspace's database
    int64_t next_id = 1;
    std::deque<Event> recent;  // oldest first, at most kRecentEvents
    std::set<std::shared_ptr<EventQueue>> subs;
    std::shared_ptr<EventQueue> writes;  // none: not persisted
    bool pending = false;                // entered in the writer's list
    // When the writer last wrote the database's log back; only the writer uses it.
    std::chrono::steady_clock::time_point checkpointed;
  };
  // A pending "stopped listening" event of one agent.
  struct PendingStop {
    uint64_t generation = 0;  // tells the sweep whether its entry is still the current one
  };
  // The same in the order the stops fall due, with what the sweep needs to record it.
  struct DueStop {
    std::string workspace;
    std::string agent;
    uint64_t generation = 0;
  };
  // Where a read is answered: the database, or a copy of the ring.
  struct EventSourceResult {
    bool from_db = false;
    std::deque<Event> ring;
  };

  // Closes the feed for Core::Close: drains and joins the writers, then lets go of the
  // databases. Events are still numbered, kept in memory and sent to live readers. False when
  // the feed was closed before.
  bool Stop();
  // The feed lock is held where the name says Locked.
  WorkspaceEvents& spaceLocked(std::string_view workspace);
  void StartWriterLocked(WorkspaceEvents& space);
  // The one writer of every workspace: takes the workspaces with waiting events in turn and
  // writes up to a batch of each, until the feed closes and every queue is drained.
  void writeEvents();
  EventSourceResult eventSource(std::string_view workspace);
  // The "listening" events: one when an agent's first waiter comes, unless it comes back
  // within the stop delay of its last one leaving; one when it stays gone that long.
  void listenStarted(std::string_view workspace, std::string_view agent, std::string_view wake);
  void listenStopped(std::vector<std::pair<std::string, std::string>> agents);
  // Records the stops that fell due; runs on the timer thread.
  void SweepListenStops();
  void ArmStopSweepLocked();

  Core& core_;
  std::mutex mu_;  // the feed lock: everything below
  bool persist_ = false;
  bool closed_ = false;
  std::map<std::string, std::unique_ptr<WorkspaceEvents>, std::less<>> spaces_;
  std::map<std::string, PendingStop, std::less<>> stopped_;
  // Every pending stop by when it falls due, with one timer for the earliest: an agent whose
  // poll is answered and who polls again at once costs a map entry, not a timer.
  std::multimap<base::TimerQueue::Clock::time_point, DueStop> due_stops_;
  base::TimerQueue::TimerID stop_sweep_ = 0;
  base::TimerQueue::Clock::time_point stop_sweep_at_{};
  uint64_t stop_generation_ = 0;
  // The shared writer, started with the first persisted workspace, and the workspaces whose
  // queues hold events, in the order they got them.
  std::thread writer_;
  std::condition_variable writer_cv_;
  std::deque<std::string> pending_;
  // The delay of "stopped listening" (tests shorten it).
  base::Duration listen_stop_delay_ = kListenStopDelay;
};

}  // namespace palvero::store
