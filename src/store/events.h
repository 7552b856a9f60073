#pragma once

// One recorded change of a workspace, the filter of the history views, and the queue a live
// reader receives events on.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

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
  void signalReady();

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

}  // namespace palvero::store
