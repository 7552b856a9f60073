/*
 * Drives the waits of a real store through change signals, listener registrations, blocking waits
 * and parked waits, and checks the events and results that come out. Most tests first set two
 * intervals: how often a wait checks again without a signal, and how long an agent must stay away
 * before its stop is recorded. Setting one to an hour rules it out, so a pass proves that the path
 * under test ended the wait and a lost wake-up shows as a hang. Tests that act on a waiting thread
 * or a parked wait first poll until it is registered. The last test adds concurrent writers and
 * compares the events in memory with those on disk.
 */
#include "store/waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "store/store_test_util.h"
#include "testing/eventually.h"
#include "wsdb/wsdb.h"

namespace palvero::store {
namespace {

using namespace std::chrono_literals;

// Long enough never to fire within a test: only the event under test can end a wait.
constexpr base::Duration kNever = std::chrono::hours(1);

using testing::Eventually;

// Shared by the tests of signals, listeners and blocking waits, and the base of the fixture for
// parked waits.
class NotifyTest : public StoreFixture {
 protected:
  // Reads the events of "ws" from the start and keeps the listening ones, starts and stops alike,
  // in the order returned. A failed read fails the test but returns an empty list, so it is safe
  // to poll from Eventually.
  std::vector<Event> Listening() {
    std::vector<Event> out;
    auto events = store_->events().EventsAfter("ws", 0);
    EXPECT_TRUE(events) << events.error().message();
    if (!events) return out;
    for (const Event& e : *events) {
      if (e.Kind == "listening") out.push_back(e);
    }
    return out;
  }
};

TEST_F(NotifyTest, ChangeSignalIsMadeOnDemandAndReplacedWhenRaised) {
  store_->waits().notify("ws");  // nobody watches: nothing happens
  // A raise with no signal made leaves nothing behind: the signal made afterwards starts out
  // unraised, as the check after the raise of "other" shows.
  auto first = store_->waits().changes("ws");
  EXPECT_EQ(store_->waits().changes("ws"), first);
  EXPECT_NE(store_->waits().changes("other"), first);
  store_->waits().notify("other");
  EXPECT_FALSE(first->raised());
  store_->waits().notify("ws");
  EXPECT_TRUE(first->raised());
  // A raised signal stays raised, so the workspace needs a fresh one for the next change. Whoever
  // still holds the first can see that it missed something.
  auto second = store_->waits().changes("ws");
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->raised());
}

TEST_F(NotifyTest, ListeningReportsTheStrongestWakeMode) {
  EXPECT_FALSE(store_->waits().listening("ws", "builder").listening);
  // The weaker mode registers first, so the "monitor" reported below comes from its rank and not
  // from being the earliest.
  auto remove_wait = store_->waits().listen("ws", "builder", "wait");
  auto remove_monitor = store_->waits().listen("ws", "builder", "monitor");
  struct Want {
    bool listening;
    std::string wake;
  };
  auto check = [&](Want w) {
    ListenState s = store_->waits().listening("ws", "builder");
    EXPECT_EQ(s.listening, w.listening);
    EXPECT_EQ(s.wake, w.wake);
  };
  check({true, "monitor"});
  EXPECT_FALSE(store_->waits().listening("ws", "reviewer").listening);
  EXPECT_FALSE(store_->waits().listening("other", "builder").listening);
  remove_monitor();
  check({true, "wait"});
  remove_monitor();  // a second call does nothing
  check({true, "wait"});
  remove_wait();
  check({false, ""});
  // The agent's key must go with its last waiter, or the map would grow with each agent ever seen.
  EXPECT_EQ(StoreTestAccess::ListenerKeys(*store_), 0u);
}

TEST_F(NotifyTest, ListeningEventsSkipAQuickReturn) {
  // With a stop delay of an hour the stop stays pending for the whole test, so the second listen
  // always comes back in time.
  StoreTestAccess::SetIntervals(*store_, kNever, kNever);
  auto remove = store_->waits().listen("ws", "builder", "monitor");
  remove();
  auto again =
      store_->waits().listen("ws", "builder", "wait");  // back before the stop was recorded
  // Only the first start is recorded. The return adds no event even though its wake mode differs,
  // since to readers the agent never stopped.
  std::vector<Event> events = Listening();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Summary, "builder is listening (monitor)");
  EXPECT_EQ(events[0].Agent, "builder");
  EXPECT_EQ(events[0].Link, "view:roster");
  EXPECT_EQ(events[0].Body, "");
  again();
}

TEST_F(NotifyTest, ListeningEventsRecordOneStopAfterTheDelay) {
  StoreTestAccess::SetIntervals(*store_, kNever, 20ms);
  auto remove = store_->waits().listen("ws", "builder", "wait");
  remove();
  // A second stop within the delay starts it again; still one event.
  auto brief = store_->waits().listen("ws", "builder", "wait");
  brief();
  // Two events are the start and one stop. The sleep that follows outlasts the 20ms delay, so a
  // stop recorded for each of the two leaves would show up as a third event.
  ASSERT_TRUE(Eventually([&] { return Listening().size() == 2; }));
  std::this_thread::sleep_for(50ms);
  std::vector<Event> events = Listening();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Summary, "builder is listening (wait)");
  EXPECT_EQ(events[1].Summary, "builder stopped listening");
  EXPECT_EQ(events[1].Link, "view:roster");
}

// Stops of many agents share one sweep: each agent that stays away gets its one event after
// its own delay, whatever the others do; one that comes back gets none, and one that leaves
// again waits the delay from its second stop.
TEST_F(NotifyTest, ListeningStopsOfManyAgentsEachKeepTheirDelay) {
  // The delay is long enough to fit the steps below inside it: all six leave at about 0ms, a1
  // leaves again at about 200ms, so a3 and a5 are due at about 400ms and a1 at about 600ms.
  StoreTestAccess::SetIntervals(*store_, kNever, 400ms);
  std::vector<std::function<void()>> back;
  // The trailing call runs the returned remove at once, so each agent listens and leaves in one
  // statement.
  for (int i = 0; i < 6; ++i) store_->waits().listen("ws", "a" + std::to_string(i), "wait")();
  // Even agents come back at once; a1 leaves again a little later.
  for (int i = 0; i < 6; i += 2)
    back.push_back(store_->waits().listen("ws", "a" + std::to_string(i), "wait"));
  std::this_thread::sleep_for(200ms);
  // This return cancels a1's first pending stop, and the leave after it starts a full new delay.
  auto a1 = store_->waits().listen("ws", "a1", "wait");
  a1();
  auto stopped = [&] {
    std::set<std::string> out;
    for (const Event& e : Listening()) {
      if (e.Summary.ends_with(" stopped listening")) out.insert(e.Agent);
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return stopped().count("a3") && stopped().count("a5"); }));
  // a1's second stop is younger than the delay: not yet recorded.
  EXPECT_EQ(stopped().count("a1"), 0u);
  ASSERT_TRUE(Eventually([&] { return stopped().count("a1") == 1; }));
  // Waits longer than one more delay, so that a stop still pending for a0, a2 or a4 would have
  // been recorded by now.
  std::this_thread::sleep_for(450ms);
  EXPECT_EQ(stopped(), (std::set<std::string>{"a1", "a3", "a5"}));
  for (auto& b : back) b();
}

// Leaves collected on one thread take effect together when the collection goes: until then
// the agents still listen, other threads' leaves go at once, and an agent with a waiter left
// keeps listening; after it, each agent gone gets its one stop event.
TEST_F(NotifyTest, LeavesTakenTogetherTakeEffectAtTheEnd) {
  // A short delay lets the stop events arrive within the test. Whether an agent listens changes as
  // soon as a leave takes effect and doesn't depend on it.
  StoreTestAccess::SetIntervals(*store_, kNever, 20ms);
  auto a = store_->waits().listen("ws", "a", "wait");
  auto b = store_->waits().listen("ws", "b", "wait");
  auto b_too = store_->waits().listen("ws", "b", "monitor");
  auto c = store_->waits().listen("ws", "c", "wait");
  auto elsewhere = store_->waits().listen("other", "a", "wait");
  {
    Waits::LeaveTogether together(store_->waits());
    a();
    a();  // a second call does nothing
    b();
    // The join makes sure that c's leave has run before the check, so the result can't depend on
    // thread timing.
    std::thread([&] { c(); }).join();  // not this thread's: at once
    EXPECT_FALSE(store_->waits().listening("ws", "c").listening);
    {
      // Nested collections are separate: this leave takes effect when the inner one goes, though
      // the outer one still lives and holds back a and b.
      Waits::LeaveTogether inner(store_->waits());
      elsewhere();
    }
    EXPECT_FALSE(store_->waits().listening("other", "a").listening);
    EXPECT_TRUE(store_->waits().listening("ws", "a").listening);
    EXPECT_TRUE(store_->waits().listening("ws", "b").listening);
  }
  EXPECT_FALSE(store_->waits().listening("ws", "a").listening);
  // One of b's two waiters left with the collection; the other remains, and its mode is the one
  // now reported.
  EXPECT_EQ(store_->waits().listening("ws", "b").wake, "monitor");
  auto stopped = [&] {
    // A multiset keeps duplicates, so a second stop event for the same agent would fail the
    // comparison. The stop of a in "other" isn't counted, because only the events of "ws" are
    // read.
    std::multiset<std::string> out;
    for (const Event& e : Listening()) {
      if (e.Summary.ends_with(" stopped listening")) out.insert(e.Agent);
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return stopped().size() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stopped(), (std::multiset<std::string>{"a", "c"}));
  b_too();
  EXPECT_EQ(StoreTestAccess::ListenerKeys(*store_), 0u);
}

// ---- blocking Wait ----

TEST_F(NotifyTest, WaitReturnsAtOnceWhenTheCheckPasses) {
  // The check passes the first time, so one call is enough and the wait returns without needing a
  // signal, leaving no listener behind.
  int calls = 0;
  EXPECT_TRUE(
      store_->waits().Wait({}, "ws", "builder", "wait", kNever, [&] { return ++calls > 0; }));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(store_->waits().listening("ws", "builder").listening);
}

TEST_F(NotifyTest, WaitWakesOnTheChangeSignal) {
  StoreTestAccess::SetIntervals(*store_, kNever, kNever);
  std::atomic<bool> changed{false};
  std::atomic<int> calls{0};
  std::thread changer([&] {
    // Holds the change back until the waiter is registered and its first check has begun, so the
    // signal isn't spent before the wait exists.
    ASSERT_TRUE(Eventually([&] { return store_->waits().listening("ws", "builder").listening; }));
    ASSERT_TRUE(Eventually([&] { return calls.load() >= 1; }));
    // The flag is set before the raise, because the check that the signal wakes must already see
    // it. In the other order that check could fail, with no further signal to come.
    changed.store(true);
    store_->waits().notify("ws");
  });
  EXPECT_TRUE(store_->waits().Wait({}, "ws", "builder", "wait", kNever, [&] {
    ++calls;
    return changed.load();
  }));
  changer.join();
}

// The wait must take the current signal before it runs the check. If it took it afterwards, it
// would get the fresh signal that replaced the one raised here, and sleep for an hour on a change
// that had already happened.
TEST_F(NotifyTest, ChangeDuringTheCheckIsNotMissed) {
  StoreTestAccess::SetIntervals(*store_, kNever, kNever);
  int calls = 0;
  EXPECT_TRUE(store_->waits().Wait({}, "ws", "builder", "wait", kNever, [&] {
    if (++calls == 1) {
      store_->waits().notify("ws");  // a change while the first check runs
      return false;
    }
    return true;
  }));
  EXPECT_EQ(calls, 2);
}

TEST_F(NotifyTest, WaitRechecksWithoutAnySignal) {
  // Nothing raises a signal here, so the second and third checks can only come from the 1ms
  // re-check.
  StoreTestAccess::SetIntervals(*store_, 1ms, kNever);
  int calls = 0;
  EXPECT_TRUE(
      store_->waits().Wait({}, "ws", "builder", "wait", kNever, [&] { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);
}

TEST_F(NotifyTest, WaitTimeoutGivesTheLastCheckAndCancelGivesFalse) {
  StoreTestAccess::SetIntervals(*store_, kNever, kNever);
  store_->waits().notify("ws");  // before the wait: does not end it
  int calls = 0;
  EXPECT_FALSE(store_->waits().Wait({}, "ws", "builder", "wait", 20ms, [&] {
    ++calls;
    return false;
  }));
  // At least the first check and the last one at the time-out. No exact count is asked for.
  EXPECT_GE(calls, 2);

  calls = 0;
  // The first check gives false and the final one true, and the true is what the wait returns.
  EXPECT_TRUE(store_->waits().Wait({}, "ws", "builder", "wait", -1s, [&] { return ++calls == 2; }));
  EXPECT_EQ(calls, 2);  // a time-out of zero or less still checks, and once more at the end

  std::stop_source stop;
  stop.request_stop();
  calls = 0;
  // Even with the stop already requested the check runs once, so a condition that already holds
  // could still be reported; here it fails and the stop gives false.
  EXPECT_FALSE(store_->waits().Wait(stop.get_token(), "ws", "builder", "wait", kNever, [&] {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);

  std::stop_source later;
  std::thread canceller([&] {
    // Stops only once the agent is listening, so this case covers a stop that arrives after the
    // wait has registered.
    ASSERT_TRUE(Eventually([&] { return store_->waits().listening("ws", "builder").listening; }));
    later.request_stop();
  });
  EXPECT_FALSE(store_->waits().Wait(later.get_token(), "ws", "builder", "wait", kNever,
                                    [] { return false; }));
  canceller.join();
  EXPECT_FALSE(store_->waits().listening("ws", "builder").listening);
}

// ---- asynchronous wait ----

class AsyncWaitTest : public NotifyTest {
 protected:
  // Parks a wait for "builder" in "ws" and stores its outcome in result. The callback holds result
  // by reference, so it must outlive the wait. By default neither a time-out nor a stop can end it
  // within a test.
  std::shared_ptr<PendingWait> Start(std::function<bool()> done, testing::Latest<bool>& result,
                                     base::Duration timeout = kNever, std::stop_token stop = {}) {
    return store_->waits().WaitAsync(stop, "ws", "builder", "wait", timeout, std::move(done),
                                     [&result](bool r) { result.Set(r); });
  }
};

// Takes the five endings in turn: a check that passes at once, a signal, the time-out, a stop and
// a cancel. Each wait ends before the next starts, which is why a count of one callback on the
// signal means that the newest wait is parked.
TEST_F(AsyncWaitTest, FinishesThroughEachWayOut) {
  StoreTestAccess::SetIntervals(*store_, kNever, kNever);
  bool r = false;

  testing::Latest<bool> at_once;
  Start([] { return true; }, at_once);
  ASSERT_TRUE(at_once.WaitFor(r));
  EXPECT_TRUE(r);

  std::atomic<bool> flag{false};
  std::atomic<int> calls{0};
  testing::Latest<bool> by_signal;
  auto w = Start(
      [&] {
        ++calls;
        return flag.load();
      },
      by_signal);
  // Being parked takes both: the first check has run, and the wait has hung its callback on the
  // current signal. Raising the signal before that would test the start of a wait and not its
  // wake-up.
  ASSERT_TRUE(Eventually(
      [&] { return calls.load() == 1 && store_->waits().changes("ws")->callbacks() == 1; }));
  EXPECT_FALSE(by_signal.IsSet());
  EXPECT_TRUE(store_->waits().listening("ws", "builder").listening);
  flag.store(true);
  store_->waits().notify("ws");
  ASSERT_TRUE(by_signal.WaitFor(r));
  EXPECT_TRUE(r);
  EXPECT_TRUE(w->finished());

  testing::Latest<bool> by_deadline;
  calls = 0;
  // The check at the start makes the count 1 and fails; the one at the 10ms time-out makes it 2
  // and passes, so the result is true although the time ran out.
  Start([&] { return ++calls == 2; }, by_deadline, 10ms);  // the final check passes
  ASSERT_TRUE(by_deadline.WaitFor(r));
  EXPECT_TRUE(r);

  testing::Latest<bool> by_stop;
  std::stop_source stop;
  Start([] { return false; }, by_stop, kNever, stop.get_token());
  ASSERT_TRUE(Eventually([&] { return store_->waits().changes("ws")->callbacks() == 1; }));
  stop.request_stop();
  ASSERT_TRUE(by_stop.WaitFor(r));
  EXPECT_FALSE(r);

  testing::Latest<bool> by_cancel;
  auto c = Start([] { return false; }, by_cancel);
  ASSERT_TRUE(Eventually([&] { return store_->waits().changes("ws")->callbacks() == 1; }));
  c->Cancel();
  ASSERT_TRUE(by_cancel.WaitFor(r));
  EXPECT_FALSE(r);

  // Polled, since the result may arrive before the wait has been taken out of the registry.
  ASSERT_TRUE(Eventually([&] { return StoreTestAccess::PendingWaits(*store_) == 0; }));
  EXPECT_FALSE(store_->waits().listening("ws", "builder").listening);
  // The stopped and cancelled waits must also take their callbacks off the signal, which nobody
  // has raised since.
  EXPECT_EQ(store_->waits().changes("ws")->callbacks(), 0u);
}

TEST_F(AsyncWaitTest, RechecksAndRunsChecksOnTheGivenExecutor) {
  StoreTestAccess::SetIntervals(*store_, 1ms, kNever);
  std::atomic<int> posted{0};
  std::mutex threads_mu;
  std::vector<std::thread> threads;
  // Gives each task a thread of its own, so every task is run, as an executor must promise. The
  // lock guards the vector, because checks may be posted from different threads.
  Executor run = [&](std::function<void()> task) {
    ++posted;
    std::lock_guard lock(threads_mu);
    threads.emplace_back(std::move(task));
  };
  testing::Latest<bool> result;
  int calls = 0;  // only ever touched by one check at a time
  store_->waits().WaitAsync(
      {}, "ws", "builder", "wait", kNever, [&] { return ++calls == 3; },
      [&](bool r) { result.Set(r); }, run);
  bool r = false;
  ASSERT_TRUE(result.WaitFor(r));
  EXPECT_TRUE(r);
  EXPECT_EQ(calls, 3);
  // As many tasks as checks: each of the three went through the given executor, the first one
  // included.
  EXPECT_EQ(posted.load(), 3);
  // The result is set from within the last task, whose thread may still be finishing. All threads
  // are joined before the locals they use go out of scope.
  std::lock_guard lock(threads_mu);
  for (auto& t : threads) t.join();
}

TEST_F(AsyncWaitTest, CancelDuringACheckFinishesAfterIt) {
  std::latch in_check(1);
  std::atomic<bool> leave{false};
  std::atomic<bool> check_running{false};
  std::atomic<bool> overlapped{false};
  testing::Latest<bool> result;
  // The check signals that it has started and then spins until told to leave, which keeps it in
  // progress for as long as the test needs. The finish callback records whether it ever ran
  // meanwhile.
  auto w = store_->waits().WaitAsync(
      {}, "ws", "builder", "wait", kNever,
      [&] {
        check_running.store(true);
        in_check.count_down();
        while (!leave.load()) std::this_thread::yield();
        check_running.store(false);
        return false;
      },
      [&](bool r) {
        if (check_running.load()) overlapped.store(true);
        result.Set(r);
      });
  in_check.wait();
  w->Cancel();
  // The check can't return yet, so a result here would mean that Cancel had finished the wait over
  // a running check.
  EXPECT_FALSE(result.IsSet());
  leave.store(true);
  bool r = true;
  ASSERT_TRUE(result.WaitFor(r));
  EXPECT_FALSE(r);
  EXPECT_FALSE(overlapped.load());
}

TEST_F(AsyncWaitTest, OneSignalWakesAThousandParkedWaits) {
  StoreTestAccess::SetIntervals(*store_, kNever, kNever);
  constexpr int kWaits = 1000;
  std::atomic<bool> flag{false};
  std::atomic<int> trues{0}, finished{0};
  std::vector<std::shared_ptr<PendingWait>> waits;
  for (int i = 0; i < kWaits; ++i) {
    // The thousand waits share ten agents, a hundred each, so the registry also has to handle many
    // waiters under one key.
    waits.push_back(store_->waits().WaitAsync(
        {}, "ws", "agent" + std::to_string(i % 10), "wait", kNever, [&] { return flag.load(); },
        [&](bool r) {
          if (r) ++trues;
          ++finished;
        }));
  }
  // Every wait must be parked before the one raise; otherwise a late one could pass on its first
  // check without being woken.
  ASSERT_TRUE(Eventually([&] { return store_->waits().changes("ws")->callbacks() == kWaits; }));
  EXPECT_EQ(finished.load(), 0);
  flag.store(true);
  store_->waits().notify("ws");
  ASSERT_TRUE(Eventually([&] { return finished.load() == kWaits; }));
  EXPECT_EQ(trues.load(), kWaits);
  ASSERT_TRUE(Eventually([&] { return StoreTestAccess::PendingWaits(*store_) == 0; }));
  // The ten agents' keys are gone, so all hundred waiters of each were removed.
  EXPECT_EQ(StoreTestAccess::ListenerKeys(*store_), 0u);
}

TEST_F(AsyncWaitTest, StoreEndsParkedWaitsWhenItGoes) {
  testing::Latest<bool> result;
  std::shared_ptr<PendingWait> w = Start([] { return false; }, result);
  // Parks the wait first, so that the store goes with a wait it has to end itself.
  ASSERT_TRUE(Eventually([&] { return store_->waits().changes("ws")->callbacks() == 1; }));
  store_.reset();
  bool r = true;
  ASSERT_TRUE(result.WaitFor(r));
  EXPECT_FALSE(r);
  EXPECT_TRUE(w->finished());
  w->Cancel();  // the handle outlives the store harmlessly
}

// ---- many changes, many waiters ----

TEST_F(NotifyTest, ManyWritersAndWaitersLoseNoWakeUpAndNoEvent) {
  // With no re-check and no recorded stops, a waiter that misses the last signal stays stuck, and
  // the events aren't mixed with stops.
  StoreTestAccess::SetIntervals(*store_, kNever, kNever);
  store_->EnablePersistence();
  constexpr int kWriters = 6, kSaves = 40, kTotal = kWriters * kSaves;
  // Done once every writer's last save is on disk; saves raise the signal after writing.
  auto all_written = [&] {
    for (int t = 0; t < kWriters; ++t) {
      auto doc = store_->documents().ReadDocument("ws", "rules/w" + std::to_string(t) + ".md");
      if (!doc || !doc->Body.ends_with("\n" + std::to_string(kSaves - 1) + "\n")) return false;
    }
    return true;
  };
  // Waiters that need the last change; only the change signal can end their waits.
  constexpr int kBlocking = 4, kAsync = 100;
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kBlocking; ++i) {
    waiters.emplace_back([&, i] {
      if (store_->waits().Wait({}, "ws", "w" + std::to_string(i), "wait", kNever, all_written)) {
        ++passed;
      }
    });
  }
  std::atomic<int> async_passed{0}, async_done{0};
  for (int i = 0; i < kAsync; ++i) {
    store_->waits().WaitAsync({}, "ws", "a" + std::to_string(i), "monitor", kNever, all_written,
                              [&](bool r) {
                                if (r) ++async_passed;
                                ++async_done;
                              });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      const std::string rule = "rules/w" + std::to_string(t) + ".md";
      // Each writer has its own document and passes the hash of what it saved last, empty for the
      // first save, so the writers never depend on each other's content.
      std::string hash;
      for (int i = 0; i < kSaves; ++i) {
        const std::string content =
            "# palvero workspace rule: w" + std::to_string(t) + "\n" + std::to_string(i) + "\n";
        ASSERT_TRUE(store_->documents().SaveDocument("ws", rule, content, hash, "builder"));
        hash = contentHash(content);
      }
    });
  }
  // Writers are joined first, since the blocking waiters can return only after the last save. The
  // parked waits have no thread to join, so their count is polled below.
  for (auto& w : writers) w.join();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(passed.load(), kBlocking);
  ASSERT_TRUE(Eventually([&] { return async_done.load() == kAsync; }));
  EXPECT_EQ(async_passed.load(), kAsync);

  // Every change recorded once, in order: each writer's saves in its own order.
  std::vector<Event> all = StoreTestAccess::Ring(*store_, "ws");
  std::vector<Event> rules;
  for (const Event& e : all) {
    if (e.Kind == "rule") rules.push_back(e);
  }
  // Six writers with 40 saves each give 240 rule events, none lost or merged.
  ASSERT_EQ(rules.size(), static_cast<size_t>(kTotal));
  // Counts the events seen for each document; a new entry starts at 0, the number of the writer's
  // first save. Saves of different writers may interleave freely.
  std::map<std::string, int> next;
  for (const Event& e : rules) {
    const int expected = next[e.Link]++;
    // Skips the heading line and compares the rest: a body of "# palvero workspace rule: w2", then
    // "7", leaves "7" and its newline, which must be that writer's eighth event.
    EXPECT_EQ(e.Body.substr(e.Body.find('\n') + 1), std::to_string(expected) + "\n") << e.Link;
  }
  // The store is closed before the database is opened directly, so the comparison uses what was
  // really stored.
  ASSERT_TRUE(store_->Close());

  auto db = wsdb::Open(Root());
  ASSERT_TRUE(db);
  std::vector<std::pair<int64_t, std::string>> stored;
  ASSERT_TRUE((*db)->Query("SELECT id, body FROM events ORDER BY id", {}, [&](const wsdb::Row& r) {
    stored.emplace_back(r.Int(0), r.Text(1));
    return base::Ok();
  }));
  // Covers listening events as well as rule events, and also requires that closing added none of
  // its own.
  ASSERT_EQ(stored.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // Ids run from 1 without gaps: the row at index 0 has id 1. Order, ids and bodies must match
    // the events held in memory.
    EXPECT_EQ(stored[i].first, static_cast<int64_t>(i + 1));
    EXPECT_EQ(stored[i].first, all[i].ID);
    EXPECT_EQ(stored[i].second, all[i].Body);
  }
}

}  // namespace
}  // namespace palvero::store
