#include "httpd/exchange.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "httpd/test_exchange.h"
#include "testing/system.h"

namespace palvero::httpd {
namespace {

// Records what the exchange asks of its connection.
class FakeHost : public ExchangeHost {
 public:
  void PostPump() override { ++pumps; }
  void PumpNow() override { ++pumped_now; }
  void PostPark(std::shared_ptr<ServerExchange>) override { ++parks; }
  void PostAbort(std::shared_ptr<ServerExchange>) override { ++aborts; }
  void PostTimer(std::shared_ptr<ServerExchange>, std::chrono::steady_clock::duration,
                 std::function<void()> fn) override {
    timers.push_back(std::move(fn));
  }
  int pumps = 0;
  int pumped_now = 0;
  int parks = 0;
  int aborts = 0;
  std::vector<std::function<void()>> timers;
};

// Runs pool work at once.
class FakeOwner : public ExchangeOwner {
 public:
  void Unregister(ServerExchange*) override { ++unregistered; }
  void PostToPool(std::function<void()> fn) override {
    ++pool_posts;
    fn();
  }
  int unregistered = 0;
  int pool_posts = 0;
};

class ExchangeTest : public ::testing::Test {
 protected:
  std::shared_ptr<ServerExchange> Make(bool head = false, int lane = 0) {
    Request req;
    req.method = head ? "HEAD" : "GET";
    req.path = "/x";
    return std::make_shared<ServerExchange>(owner_, gate_, std::move(req), host_, head, lane);
  }
  // Takes what a connection would send; the pieces' bytes joined.
  bool Take(ServerExchange& ex, bool head_sent, Outgoing& out, std::string& bytes) {
    std::deque<Segment> pieces;
    bool ready = ex.TakeOutgoing(head_sent, out, pieces);
    bytes.clear();
    for (const auto& p : pieces) bytes += p.is_file() ? "<file>" : p.data;
    return ready;
  }

  FakeOwner owner_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
};

TEST_F(ExchangeTest, NothingGoesOutBeforeAFlushOrTheEnd) {
  auto ex = Make();
  ex->header().Set("X-A", "1");
  ex->Write("ab");
  ex->header().Set("X-A", "changed after the header was written");
  Outgoing out;
  std::string bytes;
  EXPECT_FALSE(Take(*ex, false, out, bytes));
  ex->Write("cd");
  ex->Flush();
  EXPECT_EQ(host_->pumps, 1);
  ASSERT_TRUE(Take(*ex, false, out, bytes));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.header.Get("X-A"), "1");  // as it was at the first write
  EXPECT_EQ(bytes, "abcd");               // small writes merged into one piece
  EXPECT_FALSE(out.finished);
  ex->Write("e");
  ex->Finish();
  ex->Finish();                // once only
  EXPECT_EQ(host_->pumps, 2);  // the first turn was taken: the end asks for another
  ASSERT_TRUE(Take(*ex, true, out, bytes));
  EXPECT_EQ(bytes, "e");
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.body_bytes, 5u);
  ex->Write("late");
  ASSERT_TRUE(Take(*ex, true, out, bytes));
  EXPECT_EQ(bytes, "");  // nothing after the end
}

TEST_F(ExchangeTest, HeadCountsTheBodyButKeepsNone) {
  auto ex = Make(true);
  ex->Write("hello");
  ex->Finish();
  Outgoing out;
  std::string bytes;
  ASSERT_TRUE(Take(*ex, false, out, bytes));
  EXPECT_EQ(bytes, "");
  EXPECT_EQ(out.body_bytes, 5u);
}

TEST_F(ExchangeTest, HandlerFailures) {
  struct Case {
    std::string name;
    bool wrote;  // the handler wrote its header and part of the body
    int status;  // what the client sees
    std::string body;
    int aborts;
  } cases[] = {
      {"before any write: a clean 500", false, 500, "", 0},
      {"after a write: only closing tells", true, 201, "partial", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = std::make_shared<FakeHost>();
    auto ex = Make();
    ex->header().Set("X-Secret", "kept only in a reply the handler made");
    if (c.wrote) {
      ex->WriteHeader(201);
      ex->Write("partial");
    }
    ex->HandlerFailed();
    ex->HandlerReturned();
    EXPECT_EQ(host_->aborts, c.aborts);
    EXPECT_EQ(host_->parks, 0);
    Outgoing out;
    std::string bytes;
    ASSERT_TRUE(Take(*ex, false, out, bytes));
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(bytes, c.body);
    EXPECT_EQ(out.header.Has("X-Secret"), c.wrote);
  }
}

TEST_F(ExchangeTest, InvalidStatusBecomes500) {
  for (int status : {0, 199, 1000}) {
    auto ex = Make();
    ex->WriteHeader(status);
    EXPECT_EQ(ex->status(), 500) << status;
  }
}

TEST_F(ExchangeTest, DeferredExchangesParkAndFinishLater) {
  auto ex = Make();
  ex->Defer();
  ex->HandlerReturned();
  EXPECT_EQ(host_->parks, 1);
  EXPECT_FALSE(ex->finished());
  ex->After(std::chrono::seconds(1), [] {});
  ASSERT_EQ(host_->timers.size(), 1u);
  ex->Finish();
  ex->After(std::chrono::seconds(1), [] {});
  EXPECT_EQ(host_->timers.size(), 1u);  // none after the end
}

TEST_F(ExchangeTest, DoneStopsUnregistersAndReports) {
  auto ex = Make();
  std::vector<int> seen;
  ex->OnFinish([&](int status) { seen.push_back(status); });
  ex->WriteHeader(404);
  ex->Finish();
  EXPECT_FALSE(ex->stop_token().stop_requested());
  ex->Done();
  ex->Done();
  EXPECT_TRUE(ex->stop_token().stop_requested());
  EXPECT_EQ(owner_.unregistered, 1);
  ex->OnFinish([&](int status) { seen.push_back(status + 1); });  // after the end: at once
  EXPECT_EQ(seen, (std::vector<int>{404, 405}));
}

TEST_F(ExchangeTest, FilesAreClosedOnceWhateverHappens) {
  int fd = OpenForReply("/dev/null");
  ASSERT_GE(fd, 0);
  {
    auto ex = Make();
    ex->WriteFile(fd, 0, 3);
    ex->WriteFile(fd, 3, 3);  // a second piece of the same file
    Outgoing out;
    std::string bytes;
    ex->Flush();
    ASSERT_TRUE(Take(*ex, false, out, bytes));
    EXPECT_EQ(bytes, "<file><file>");
    EXPECT_TRUE(testing::IsOpenFd(fd));
    ex->Done();
    EXPECT_FALSE(testing::IsOpenFd(fd));
  }
  // A file handed over after the end is closed at once.
  int late = OpenForReply("/dev/null");
  ASSERT_GE(late, 0);
  auto ex = Make();
  ex->Finish();
  ex->WriteFile(late, 0, 1);
  EXPECT_FALSE(testing::IsOpenFd(late));
}

TEST_F(ExchangeTest, GoneServerLeavesTheExchangeInert) {
  for (bool close_gate : {true, false}) {
    SCOPED_TRACE(close_gate ? "gate closed" : "connection gone");
    gate_ = std::make_shared<Gate>();
    host_ = std::make_shared<FakeHost>();
    auto ex = Make();
    std::weak_ptr<FakeHost> host = host_;
    if (close_gate) {
      gate_->closed = true;
    } else {
      host_.reset();
    }
    ex->Write("x");
    ex->Finish();
    if (auto h = host.lock()) {
      EXPECT_EQ(h->pumps, 0);
    }
    // Nobody is left to send the reply: the exchange stops itself.
    EXPECT_TRUE(ex->stop_token().stop_requested());
  }
}

// Only a task of the exchange's own io thread of its own server sends its reply at once and
// runs its finish callbacks there; from anywhere else the reply is handed to the connection.
TEST_F(ExchangeTest, RepliesFinishedInAnIoTaskOfTheirThreadGoAtOnce) {
  FakeOwner other;
  struct Case {
    std::string name;
    const ExchangeOwner* owner;  // of the running task; null: no task
    int lane;
    bool at_once;
  };
  const std::vector<Case> cases = {
      {"own thread", &owner_, 1, true},
      {"another io thread", &owner_, 0, false},
      {"another server's thread", &other, 1, false},
      {"no io task", nullptr, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *host_ = FakeHost();
    owner_.pool_posts = 0;
    auto ex = Make(false, 1);
    int finished_with = 0;
    ex->OnFinish([&](int status) { finished_with = status; });
    {
      std::optional<IoTaskScope> task;
      if (c.owner) task.emplace(c.owner, c.lane);
      ex->Write("reply");
      ex->Finish();
    }
    EXPECT_EQ(host_->pumped_now, c.at_once ? 1 : 0);
    EXPECT_EQ(host_->pumps, c.at_once ? 0 : 1);
    Outgoing out;
    std::string bytes;
    ASSERT_TRUE(Take(*ex, false, out, bytes));
    EXPECT_EQ(bytes, "reply");
    ex->Done();
    EXPECT_EQ(finished_with, 200);
    EXPECT_EQ(owner_.pool_posts, c.at_once ? 0 : 1);  // the callbacks' hop to the pool
  }
  // A server that is going sends nothing at once either: the exchange is stopped instead.
  gate_->closed = true;
  *host_ = FakeHost();
  auto ex = Make(false, 1);
  {
    IoTaskScope task(&owner_, 1);
    ex->Finish();
  }
  EXPECT_EQ(host_->pumped_now + host_->pumps, 0);
  EXPECT_TRUE(ex->stop_token().stop_requested());
}

}  // namespace
}  // namespace palvero::httpd
