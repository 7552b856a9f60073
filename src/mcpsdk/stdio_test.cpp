#include "mcpsdk/stdio.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "os/file.h"
#include "testing/system.h"

namespace palvero::mcpsdk {
namespace {

using namespace std::chrono_literals;

// A tool that answers only when its call is stopped. The state outlives the server's run.
struct Parking {
  std::mutex mu;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> waits;
  std::promise<void> parked;

  void Install(Server& server) {
    server.AddTool(Tool{.name = "park"}, [this](const ToolCall& call, ToolDone done) {
      std::lock_guard lock(mu);
      waits.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
          call.stop(), std::function<void()>([done] { done(ToolResult::Text("stopped")); })));
      parked.set_value();
    });
  }
  bool WaitParked() { return parked.get_future().wait_for(10s) == std::future_status::ready; }
};

// A server on two pipes, run on its own thread, with a line reader on its output.
class StdioFixture : public ::testing::Test {
 protected:
  void Start(StdioOptions options = {}) {
    auto in = os::Pipe();
    auto out = os::Pipe();
    ASSERT_TRUE(in && out);
    in_ = std::move(*in);
    out_ = std::move(*out);
    served_ = std::async(std::launch::async, [this, options] {
      return ServeStdio(server_, in_.read.get(), out_.write.get(), stop_.get_token(), options);
    });
  }

  void TearDown() override {
    CloseInput();
    if (served_.valid()) {
      ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
      (void)served_.get();
    }
  }

  void Write(std::string_view text) { ASSERT_TRUE(os::WriteAll(in_.write.get(), text)); }
  void CloseInput() { in_.write.Reset(); }

  // The next output line, or empty after 10 seconds without one.
  std::string ReadLine() {
    while (true) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!testing::WaitReadable(out_.read.get(), 10s)) return {};
      char tmp[4096];
      auto n = os::ReadSome(out_.read.get(), tmp, sizeof tmp);
      if (!n || *n == 0) return {};
      buf_.append(tmp, *n);
    }
  }

  // Lines until the one answering `id` (as JSON text); the others are kept in `others`.
  Json ReadReply(std::string_view id, std::vector<std::string>* others = nullptr) {
    for (int i = 0; i < 50; ++i) {
      std::string line = ReadLine();
      if (line.empty()) return nullptr;
      Json j = Json::parse(line);
      if (j.contains("id") && WriteJson(j["id"]) == id) return j;
      if (others) others->push_back(line);
    }
    return nullptr;
  }

  Server server_{Implementation{"palvero", "v0.1.0"}};
  std::stop_source stop_;
  os::PipeEnds in_;
  os::PipeEnds out_;
  std::string buf_;
  std::future<base::Result<>> served_;
  Parking parking_;  // destroyed after TearDown has seen the server end
};

void AddEcho(Server& server) {
  server.AddTool(Tool{.name = "echo"}, [](const ToolCall& call, ToolDone done) {
    done(ToolResult::Text(WriteJson(call.arguments())));
  });
}

TEST_F(StdioFixture, AnswersEachLineAndEndsAtEndOfInput) {
  AddEcho(server_);
  Start();
  Write(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"app","version":"1"}}})"
      "\n");
  Json init = ReadReply("1");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "palvero");
  Write("\n   \r\n");  // blank lines are nothing
  Write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n");
  Write("{broken\n");
  Json broken = ReadReply("null");
  EXPECT_EQ(broken["error"]["code"], kParseError);
  Write(R"([{"jsonrpc":"2.0","id":9,"method":"ping"}])"
        "\n");
  EXPECT_EQ(ReadReply("null")["error"]["code"], kInvalidRequest);
  // A CRLF line and a last line without its line feed both count.
  Write(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"n":12345678901234567890}}})"
      "\r\n");
  EXPECT_EQ(ReadReply("2")["result"]["content"][0]["text"], R"({"n":12345678901234567890})");
  Write(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  CloseInput();
  EXPECT_EQ(ReadReply("3")["result"], Json::object());
  ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(served_.get());
  out_.write.Reset();
  EXPECT_EQ(ReadLine(), "");  // nothing more was written
}

TEST_F(StdioFixture, CallsRunConcurrentlyAndCanBeCancelled) {
  AddEcho(server_);
  parking_.Install(server_);
  Start();
  Write(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n");
  ReadReply("1");
  Write(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"park"}})"
        "\n");
  ASSERT_TRUE(parking_.WaitParked());
  // The parked call holds no one up.
  Write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{}}})"
        "\n");
  EXPECT_EQ(ReadReply("2")["result"]["content"][0]["text"], "{}");
  Write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow"}})"
        "\n");
  // A tool added now is announced; the cancelled call never answers.
  server_.AddTool(Tool{.name = "late"},
                  [](const ToolCall&, ToolDone done) { done(ToolResult::Text("")); });
  EXPECT_EQ(ReadLine(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  Write(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
        "\n");
  std::vector<std::string> others;
  EXPECT_FALSE(ReadReply("3", &others).is_null());
  EXPECT_TRUE(others.empty()) << others.front();
}

TEST_F(StdioFixture, ManyConcurrentRepliesStayWholeLines) {
  // Each reply is larger than a pipe holds, so writers that raced would interleave bytes.
  const std::string big(200 * 1024, 'x');
  server_.AddTool(Tool{.name = "big"}, [&big](const ToolCall& call, ToolDone done) {
    done(ToolResult::Text(WriteJson(call.arguments()) + big));
  });
  Start();
  Write(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n");
  ReadReply("0");
  constexpr int kCalls = 40;
  std::string lines;
  for (int i = 1; i <= kCalls; ++i) {
    lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"big","arguments":{"i":)" +
             std::to_string(i) + "}}}\n";
  }
  Write(lines);
  std::set<int> seen;
  for (int n = 0; n < kCalls; ++n) {
    std::string line = ReadLine();
    ASSERT_FALSE(line.empty());
    Json reply = Json::parse(line);  // a mixed line would not parse
    const int id = reply["id"].get<int>();
    EXPECT_EQ(reply["result"]["content"][0]["text"], R"({"i":)" + std::to_string(id) + "}" + big);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCalls));
}

TEST_F(StdioFixture, EndOfInputStopsCallsThatStillAnswer) {
  parking_.Install(server_);
  Start();
  Write(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"park"}})"
        "\n");
  ASSERT_TRUE(parking_.WaitParked());
  CloseInput();
  EXPECT_EQ(ReadReply("7")["result"]["content"][0]["text"], "stopped");
  ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(served_.get());
}

TEST_F(StdioFixture, OverlongLineIsRefusedAndSkipped) {
  Start({.max_line_bytes = 64});
  Write(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + std::string(200, 'x') +
        "\"}}\n");
  Json refused = ReadReply("null");
  EXPECT_EQ(refused["error"]["code"], kParseError);
  Write(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
        "\n");
  std::vector<std::string> others;
  EXPECT_FALSE(ReadReply("2", &others).is_null());
  EXPECT_TRUE(others.empty());  // the tail of the long line was not read as a message
}

TEST_F(StdioFixture, StopTokenAndBrokenOutputEndServing) {
  Start();
  Write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
        "\n");
  ReadReply("1");
  // The reader of our output goes away: writing must fail quietly, not kill the process.
  out_.read.Reset();
  Write(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
        "\n");
  ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(served_.get());

  // And a stop request ends a server whose input stays open.
  auto in2 = os::Pipe();
  auto out2 = os::Pipe();
  ASSERT_TRUE(in2 && out2);
  std::stop_source stop;
  auto served = std::async(std::launch::async, [&] {
    return ServeStdio(server_, in2->read.get(), out2->write.get(), stop.get_token());
  });
  stop.request_stop();
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace palvero::mcpsdk
