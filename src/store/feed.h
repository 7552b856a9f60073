#pragma once

// Internal state of the store's event feed and database cache. Only the store uses these.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/timers.h"
#include "store/events.h"
#include "wsdb/wsdb.h"

namespace palvero::store {

inline constexpr size_t kRecentEvents = 1000;   // the ring of one workspace
inline constexpr size_t kSubscriberQueue = 64;  // a live reader's queue
inline constexpr size_t kWriterQueue = 1024;    // events waiting for the writer
inline constexpr size_t kWriterBatch = 200;     // events per transaction
inline constexpr size_t kSummaryLimit = 160;    // characters of a summary

// The feed state of one workspace.
struct workspaceEvents {
  std::shared_ptr<wsdb::DB> db;  // none: memory only
  int64_t nextID = 1;
  std::deque<Event> recent;  // oldest first, at most kRecentEvents
  std::set<std::shared_ptr<EventQueue>> subs;
  std::shared_ptr<EventQueue> writes;  // none: not persisted
};

// A pending "stopped listening" event of one agent.
struct stopTimer {
  base::TimerQueue::TimerID timer = 0;
  uint64_t generation = 0;  // tells a fired timer whether its entry is still the current one
};

struct eventFeed {
  std::mutex mu;
  bool persist = false;
  bool closed = false;
  std::map<std::string, std::unique_ptr<workspaceEvents>, std::less<>> spaces;
  std::map<std::string, stopTimer, std::less<>> stopped;
  uint64_t stopGeneration = 0;
  // The running writer tasks, so that Close can wait for them.
  std::vector<std::thread> writers;
};

struct workspaceDBs {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<wsdb::DB>, std::less<>> open;
  bool closed = false;
};

}  // namespace palvero::store
