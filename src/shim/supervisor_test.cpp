#include "shim/supervisor.h"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "gtest/gtest.h"
#include "os/file.h"
#include "os/move.h"
#include "os/process.h"
#include "os/stdin_watch.h"
#include "os/stream.h"
#include "shim/message.h"
#include "testing/eventually.h"
#include "testing/system.h"
#include "testing/temp_dir.h"

namespace palvero::shim {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"app","version":"1"}}})";
constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::string Call(std::string_view id, std::string_view tool, std::string_view args = "{}") {
  return base::Sprintf(
      R"({"jsonrpc":"2.0","id":%s,"method":"tools/call","params":{"name":"%s","arguments":%s}})",
      id, tool, args);
}

// One supervisor run against the test client, with short periods, seen from the
// application's side: its input, every output line, and the log.
class ShimRun {
 public:
  explicit ShimRun(Config overrides = {}, bool mcp = true) {
    cfg_ = std::move(overrides);
    if (cfg_.Target.empty()) cfg_.Target = dir_ / "bin/palvero-client";
    cfg_.RunDir = dir_ / "home/run";
    cfg_.MCP = mcp;
    if (cfg_.Args.empty())
      cfg_.Args = mcp ? std::vector<std::string>{"mcp"}
                      : std::vector<std::string>{"watch", "--session", "c1"};
    auto set = [](Duration& d, int ms) {
      if (d <= Duration(0)) d = milliseconds(ms);
    };
    set(cfg_.Interval, 50);
    set(cfg_.InitTimeout, 10000);
    set(cfg_.Grace, 3000);
    set(cfg_.MinBackoff, 20);
    set(cfg_.MaxBackoff, 160);
    set(cfg_.StopKillDelay, 300);
    set(cfg_.ShutdownWait, 1000);
    cfg_.Logf = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      log_.push_back(line);
    };
    std::vector<std::string> env = os::Environment();
    env.push_back("PALVERO_TEST_CLIENT_RECORD=" + record());
    cfg_.Env = env;
  }

  ~ShimRun() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  const testing::TempDir& dir() const { return dir_; }
  std::string record() const { return dir_ / "record"; }
  std::string target() const { return cfg_.Target; }
  Config& cfg() { return cfg_; }

  // Puts a build of the test client in place the way an update does: written beside the
  // installed file and moved over it. Each build is longer than the one before, so that
  // its footprint differs.
  void Install(std::string_view words, std::string path = {}) {
    if (path.empty()) path = cfg_.Target;
    std::string bytes = testing::TempDir::ReadPath(PALVERO_SHIM_TEST_CLIENT);
    ASSERT_FALSE(bytes.empty());
    bytes += "\n#palvero-test-build " + std::string(words) + std::string(++installs_, ' ') + "\n";
    InstallBytes(bytes, path);
  }
  void InstallScript(std::string_view script) {
    InstallBytes("#!/bin/sh\n" + std::string(script) + std::string(++installs_, '\n'), cfg_.Target);
  }

  // The application's input is a pipe, or a file of the given content.
  void Start(std::optional<std::string> input_file = {}) {
    os::PipeEnds in = *os::Pipe();
    os::PipeEnds out = *os::Pipe();
    if (input_file) {
      dir_.Write("input", *input_file);
      in.read = *os::OpenRead(dir_ / "input");
    }
    if (cfg_.MCP) cfg_.Stdin = in.read.get();
    cfg_.Stdout = out.write.get();
    app_in_ = std::move(in.write);
    shim_in_ = std::move(in.read);
    shim_out_ = std::move(out.write);
    app_out_ = std::move(out.read);
    reader_ = std::make_unique<os::InputReader>(
        app_out_.get(),
        [this](std::string_view data) {
          std::lock_guard lock(mu_);
          partial_.append(data);
          for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, nl + 1));
            partial_.erase(0, nl + 1);
          }
          cv_.notify_all();
        },
        nullptr);
    ASSERT_TRUE(reader_->Start());
    thread_ = std::thread([this] {
      auto r = shim::Run(stop_.get_token(), cfg_);
      std::lock_guard lock(mu_);
      result_ = std::move(r);
      cv_.notify_all();
    });
  }

  bool InputNonBlocking() { return *os::NonBlocking(shim_in_.get()); }
  void Send(std::string_view line) {
    ASSERT_TRUE(os::WriteAll(app_in_.get(), std::string(line) + "\n"));
  }
  void CloseInput() { app_in_.Reset(); }
  void Stop() { stop_.request_stop(); }

  // The first output line that the test accepts, waiting for it.
  std::string WaitLine(const std::function<bool(const std::string&)>& match,
                       milliseconds bound = testing::kDefaultBound) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, bound, [&] {
      for (const std::string& l : lines_) {
        if (match(l)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The answer to the request with this raw id.
  Json Answer(std::string_view id) {
    const Json want = Json::parse(id);
    const std::string line = WaitLine([&](const std::string& l) {
      Json j = Json::parse(l, nullptr, false);
      return j.is_object() && j.contains("id") && j["id"] == want &&
             (j.contains("result") || j.contains("error"));
    });
    return line.empty() ? Json{{"missing", std::string(id)}} : Json::parse(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return {lines_.begin(), lines_.end()};
  }
  size_t Count(std::string_view line) {
    std::lock_guard lock(mu_);
    return std::count(lines_.begin(), lines_.end(), line);
  }

  bool Logged(std::string_view text, milliseconds bound = testing::kDefaultBound) {
    return testing::Eventually([&] { return LogCount(text) > 0; }, bound);
  }
  size_t LogCount(std::string_view text) {
    std::lock_guard lock(mu_);
    return std::count_if(log_.begin(), log_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::string LogText() {
    std::string all;
    for (const std::string& l : Log()) all += l + "\n";
    return all;
  }

  // Run's result once it returned.
  std::optional<base::Result<>> Ended(milliseconds bound = testing::kDefaultBound) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] { return result_.has_value(); });
    return result_;
  }

 private:
  void InstallBytes(const std::string& bytes, const std::string& path) {
    const std::string tmp = path + ".new";
    testing::TempDir::WritePath(tmp, bytes);
    ASSERT_TRUE(os::Chmod(tmp, 0755));
    ASSERT_TRUE(os::Rename(tmp, path));
  }

  testing::TempDir dir_;
  Config cfg_;
  int installs_ = 0;
  std::stop_source stop_;
  os::UniqueFd app_in_, shim_in_, shim_out_, app_out_;
  std::unique_ptr<os::InputReader> reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string partial_;
  std::deque<std::string> lines_;
  std::vector<std::string> log_;
  std::optional<base::Result<>> result_;
  std::thread thread_;
};

std::string ResultText(const Json& answer) {
  if (!answer.contains("result")) return "no result: " + answer.dump();
  return answer["result"]["content"][0]["text"];
}

Json WhoAmI(ShimRun& shim, std::string_view id) {
  Json answer = shim.Answer(id);
  Json who = Json::parse(ResultText(answer), nullptr, false);
  return who.is_discarded() ? Json{{"answer", answer}} : who;
}

// What the test client recorded: one line per message, "<pid> <method> <id> <detail>".
std::vector<std::string> Received(const ShimRun& shim, int pid) {
  std::vector<std::string> out;
  const std::string all = testing::TempDir::ReadPath(shim.record());
  const std::string prefix = std::to_string(pid) + " ";
  size_t at = 0;
  while (at < all.size()) {
    size_t nl = all.find('\n', at);
    if (nl == std::string::npos) nl = all.size();
    const std::string line = all.substr(at, nl - at);
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    at = nl + 1;
  }
  return out;
}

bool IsListChanged(const std::string& l) {
  return l == kToolsListChanged;
}

// The application holds one session while the client file is replaced with requests open:
// the new build gets the first initialize (under an id of the shim's) and the saved
// initialized notice, the application sees neither its answer nor anything but one notice
// that the tools changed; the old process finishes what it can within the grace time and
// the rest is answered with the retryable error.
TEST(SupervisorTest, SessionGoesOnAcrossANewBuild) {
  ShimRun shim;
  shim.Install("name=a");
  shim.Start();
  shim.Send(kInitialize);
  EXPECT_EQ(shim.Answer("1")["result"]["serverInfo"]["version"], "a");
  shim.Send(kInitialized);
  shim.Send(Call("2", "whoami"));
  const Json a = WhoAmI(shim, "2");
  ASSERT_EQ(a["build"], "a") << a;

  shim.Send(Call("3", "sleep", R"({"ms":1500})"));
  shim.Send(Call(R"("long")", "sleep", R"({"ms":60000})"));
  ASSERT_TRUE(testing::Eventually([&] { return Received(shim, a["pid"]).size() >= 5; }));
  shim.Install("name=b");
  ASSERT_FALSE(shim.WaitLine(IsListChanged).empty()) << shim.LogText();

  // Within the grace time: the old process's answer comes through, new calls go to the new.
  shim.Send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"long"}})");
  shim.Send(Call("4", "whoami"));
  const Json b = WhoAmI(shim, "4");
  EXPECT_EQ(b["build"], "b") << b;
  EXPECT_NE(b["pid"], a["pid"]);
  EXPECT_EQ(ResultText(shim.Answer("3")), "slept 1500");
  // After it, what is still open is answered for the application to retry.
  const Json left = shim.Answer(R"("long")");
  EXPECT_EQ(left["error"]["code"], -32603) << left;
  EXPECT_EQ(left["error"]["message"], kRestartedText) << left;
  ASSERT_TRUE(shim.Logged("child 1 retired"));

  shim.Send(Call("5", "whoami"));
  EXPECT_EQ(WhoAmI(shim, "5")["build"], "b");
  EXPECT_EQ(shim.Count(kToolsListChanged), 1u);
  for (const std::string& l : shim.Lines()) {
    EXPECT_EQ(l.find("palvero-shim-replay"), std::string::npos) << l;
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
  }
  const std::vector<std::string> got_b = Received(shim, b["pid"]);
  ASSERT_GE(got_b.size(), 2u);
  EXPECT_EQ(got_b[0], R"(initialize "palvero-shim-replay-3" app)");
  EXPECT_EQ(got_b[1], "notifications/initialized - -");
  EXPECT_EQ(std::count(got_b.begin(), got_b.end(), "notifications/initialized - -"), 1);
  // The cancellation reached the process that had the request, and the current one.
  const std::vector<std::string> got_a = Received(shim, a["pid"]);
  EXPECT_EQ(std::count(got_a.begin(), got_a.end(), R"(notifications/cancelled - "long")"), 1);
  EXPECT_EQ(std::count(got_b.begin(), got_b.end(), R"(notifications/cancelled - "long")"), 1);

  const std::string log = shim.LogText();
  for (const char* want :
       {"shim start target=", "child 1 started pid=", "client executable changed size=",
        "child 2 started pid=", "child 2 is current"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  shim.CloseInput();
  auto ended = shim.Ended();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(shim.Logged("shim exit reason=stdin closed"));
}

// Requests open at a client that crashes, and requests while none runs, are answered at once
// with the retryable error under their own ids: 7 and "7" are two requests. A request whose
// id is null is a notification and is never answered.
TEST(SupervisorTest, CrashAnswersOpenRequestsUnderTheirOwnIDs) {
  ShimRun shim;
  shim.Install("name=a");
  shim.Start();
  shim.Send(kInitialize);
  ASSERT_TRUE(shim.Answer("1").contains("result"));
  shim.Send(Call("7", "sleep", R"({"ms":60000})"));
  shim.Send(Call(R"("7")", "sleep", R"({"ms":60000})"));
  shim.Send(
      R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":60000}}})");
  shim.Send(Call("8", "crash"));
  for (const char* id : {"7", R"("7")", "8"}) {
    const Json answer = shim.Answer(id);
    EXPECT_EQ(answer["error"]["message"], kUnavailableText) << id << ": " << answer;
  }
  ASSERT_TRUE(shim.Logged("child 1 exited unexpectedly error=exit status 70"));
  ASSERT_TRUE(shim.Logged("child 2 is current"));
  shim.Send(Call("9", "whoami"));
  EXPECT_EQ(WhoAmI(shim, "9")["build"], "a");
  for (const std::string& l : shim.Lines())
    EXPECT_EQ(l.find("\"id\":null"), std::string::npos) << l;
}

// A client that keeps dying is started again after 20, 40, 80, 160, 160 ms (here); requests
// meanwhile get the error at once. A build that answers the replay brings the delay back to
// the start.
TEST(SupervisorTest, RestartsWithGrowingDelays) {
  ShimRun shim;
  shim.Install("exit=1");
  shim.Start();
  ASSERT_TRUE(shim.Logged("child restart in 160ms"));
  shim.Send(kInitialize);
  EXPECT_EQ(shim.Answer("1")["error"]["message"], kUnavailableText);
  ASSERT_TRUE(testing::Eventually([&] { return shim.LogCount("child restart in 160ms") >= 4; }));
  std::vector<std::string> delays;
  for (const std::string& l : shim.Log()) {
    if (l.starts_with("child restart in ")) delays.push_back(l.substr(17));
  }
  ASSERT_GE(delays.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 7),
            (std::vector<std::string>{"20ms", "40ms", "80ms", "160ms", "160ms", "160ms", "160ms"}));
  EXPECT_TRUE(shim.Logged("exited before initializing error=exit status 1")) << shim.LogText();

  shim.Install("name=good");
  ASSERT_FALSE(shim.WaitLine(IsListChanged).empty()) << shim.LogText();
  shim.Send(Call("2", "crash"));
  EXPECT_EQ(shim.Answer("2")["error"]["message"], kUnavailableText);
  ASSERT_TRUE(testing::Eventually([&] { return shim.Count(kToolsListChanged) == 2; }));
  std::vector<std::string> after;
  for (const std::string& l : shim.Log()) {
    if (l.starts_with("child restart in ")) after.push_back(l.substr(17));
  }
  EXPECT_EQ(after.back(), "20ms") << "reset by the build that answered";
}

// A new build whose process fails the replayed initialize is dropped; the old process goes on
// serving, and that build is not tried again until the file changes once more.
TEST(SupervisorTest, ReplacementThatFailsTheReplayIsNotRetried) {
  struct Case {
    const char* words;
    const char* log;
  } cases[] = {
      {"name=b reject-initialize",
       R"(child 2 rejected initialize error={"code":-32600,"message":"build b refuses to initialize"})"},
      {"name=b silent-initialize", "child 2 did not initialize within 500ms"},
      {"exit=9", "child 2 exited before initializing error=exit status 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    ShimRun shim(Config{.InitTimeout = milliseconds(500)});
    shim.Install("name=a");
    shim.Start();
    shim.Send(kInitialize);
    ASSERT_TRUE(shim.Answer("1").contains("result"));
    shim.Install(c.words);
    ASSERT_TRUE(shim.Logged(c.log)) << shim.LogText();
    // Many checks later, still the one attempt.
    const size_t checks = 20;
    std::this_thread::sleep_for(shim.cfg().Interval * checks);
    EXPECT_EQ(shim.LogCount("client executable changed"), 1u) << shim.LogText();
    shim.Send(Call("2", "whoami"));
    EXPECT_EQ(WhoAmI(shim, "2")["build"], "a");
    EXPECT_EQ(shim.Count(kToolsListChanged), 0u);

    shim.Install("name=c");
    ASSERT_FALSE(shim.WaitLine(IsListChanged).empty()) << shim.LogText();
    shim.Send(Call("3", "whoami"));
    EXPECT_EQ(WhoAmI(shim, "3")["build"], "c");
  }
}

// The application's second initialize goes to the client, but the first is what a new
// build gets.
TEST(SupervisorTest, TheFirstInitializeIsReplayed) {
  ShimRun shim;
  shim.Install("name=a");
  shim.Start();
  shim.Send(kInitialize);
  ASSERT_TRUE(shim.Answer("1").contains("result"));
  shim.Send(
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"clientInfo":{"name":"again"}}})");
  ASSERT_TRUE(shim.Answer("2").contains("result"));
  shim.Install("name=b");
  ASSERT_FALSE(shim.WaitLine(IsListChanged).empty());
  shim.Send(Call("3", "whoami"));
  const Json b = WhoAmI(shim, "3");
  const std::vector<std::string> got = Received(shim, b["pid"]);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], R"(initialize "palvero-shim-replay-3" app)");
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& l) { return l.starts_with("initialize"); }),
            1);
}

// In watch mode the current watcher's lines pass through as they are; a new build takes
// over (started first, then the old one is stopped); a watcher that finds another one
// holding its conversation ends the run without a restart.
TEST(SupervisorTest, WatchModePassesTheCurrentWatchersLines) {
  ShimRun shim({}, false);
  shim.Install("name=a every=20");
  shim.Start();
  ASSERT_FALSE(
      shim.WaitLine([](const std::string& l) { return l == "palvero tick 2 from a\n"; }).empty());
  shim.Install("name=b every=20");
  ASSERT_FALSE(
      shim.WaitLine([](const std::string& l) { return l == "palvero tick 2 from b\n"; }).empty());
  ASSERT_TRUE(shim.Logged("child 1 retired"));
  const std::string log = shim.LogText();
  EXPECT_LT(log.find("child 2 started"), log.find("child 1 retired")) << log;
  // Nothing of a's after b took over.
  const std::vector<std::string> lines = shim.Lines();
  auto first_b = std::find_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.ends_with("from b\n"); });
  EXPECT_TRUE(std::none_of(first_b, lines.end(),
                           [](const std::string& l) { return l.ends_with("from a\n"); }));

  shim.Install("exit=1");
  ASSERT_TRUE(shim.Logged("child 3 exited unexpectedly error=exit status 1"));
  ASSERT_TRUE(shim.Logged("child restart in 20ms"));
  shim.Install("exit=3");
  auto ended = shim.Ended();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_TRUE(base::Is(ended->error(), ErrAlreadyRunning));
  EXPECT_TRUE(shim.Logged("shim exit reason=watcher already running"));
  const std::vector<std::string> final_log = shim.Log();
  EXPECT_TRUE(std::none_of(final_log.end() - 2, final_log.end(), [](const std::string& l) {
    return l.starts_with("child restart");
  })) << shim.LogText();
}

// Each way the run ends, in MCP mode: the children's inputs are closed, they end, and the
// run returns without an error.
TEST(SupervisorTest, ShutdownReasons) {
  struct Case {
    const char* reason;
    std::function<void(ShimRun&)> cause;
  } cases[] = {
      {"stdin closed", [](ShimRun& s) { s.CloseInput(); }},
      {"interrupt", [](ShimRun& s) { s.Stop(); }},
      {"parent exited", [](ShimRun& s) { s.dir().Write("parent-gone", ""); }},
      {"shim executable changed", [](ShimRun& s) { s.dir().Write("shim", "changed, longer"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ShimRun shim;
    const std::string flag = shim.dir() / "parent-gone";
    shim.cfg().ParentGone = [flag] { return os::Stat(flag).has_value(); };
    shim.dir().Write("shim", "shim");
    shim.cfg().Self = shim.dir() / "shim";
    shim.Install("name=a");
    shim.Start();
    shim.Send(kInitialize);
    ASSERT_TRUE(shim.Answer("1").contains("result"));
    shim.Send(Call("2", "whoami"));
    const int pid = WhoAmI(shim, "2")["pid"];
    c.cause(shim);
    auto ended = shim.Ended();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended) << ended->error().message();
    EXPECT_EQ(shim.LogCount(std::string("shim exit reason=") + c.reason), 1u) << shim.LogText();
    EXPECT_EQ(shim.LogCount("killed"), 0u) << "it ended on its own when its input closed";
    EXPECT_FALSE(os::ProcessAlive(pid));
    EXPECT_FALSE(shim.InputNonBlocking()) << "the input's mode is put back";
  }
}

// Input that is no stream (a plain file here) is read as well; at its end the children's
// inputs close, and what the current child still answers reaches the application.
TEST(SupervisorTest, InputFromAFile) {
  ShimRun shim;
  shim.Install("name=a");
  shim.Start(std::string(kInitialize) + "\n" + Call("2", "echo", R"({"text":"last"})"));
  EXPECT_TRUE(shim.Answer("1").contains("result"));
  EXPECT_EQ(ResultText(shim.Answer("2")), "last");
  auto ended = shim.Ended();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(shim.Logged("shim exit reason=stdin closed"));
}

// A child that stays after its input is closed at the end is killed once the wait is over.
TEST(SupervisorTest, ShutdownKillsAChildThatStays) {
  ShimRun shim;
  shim.Install("name=a linger");
  shim.Start();
  shim.Send(kInitialize);
  ASSERT_TRUE(shim.Answer("1").contains("result"));
  shim.Send(Call("2", "whoami"));
  const int pid = WhoAmI(shim, "2")["pid"];
  shim.CloseInput();
  auto ended = shim.Ended();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(shim.Logged("child 1 still running after 1s, killed")) << shim.LogText();
  EXPECT_FALSE(os::ProcessAlive(pid));
}

// A replaced child is killed a while after its input was closed only when it is still
// there: one that ended and was reaped is never signalled again, so neither a process that
// got its ID since nor what it left in its process group is hit.
TEST(SupervisorTest, StoppedChildIsKilledOnlyBeforeItIsReaped) {
  ShimRun shim;
  const std::string pids = shim.dir() / "pids";
  shim.cfg().Env->push_back("PIDS=" + pids);
  // Ends when its input does, leaving a process of its group behind.
  shim.InstallScript(R"(sleep 5 & echo "left $!" >> "$PIDS"; cat >/dev/null)");
  shim.Start();
  ASSERT_TRUE(shim.Logged("child 1 started"));
  ASSERT_TRUE(testing::Eventually([&] { return !testing::TempDir::ReadPath(pids).empty(); }));
  // Stays when its input closes.
  shim.InstallScript(R"(echo "stays $$" >> "$PIDS"; exec sleep 60 <&-)");
  ASSERT_TRUE(shim.Logged("child 1 retired"));
  ASSERT_TRUE(testing::Eventually(
      [&] { return testing::TempDir::ReadPath(pids).find("stays") != std::string::npos; }));
  const std::string text = testing::TempDir::ReadPath(pids);
  const int left = std::stoi(text.substr(text.find("left ") + 5));
  const int stays = std::stoi(text.substr(text.find("stays ") + 6));

  shim.InstallScript("cat >/dev/null");
  ASSERT_TRUE(shim.Logged("child 2 retired"));
  EXPECT_TRUE(testing::Eventually([&] { return !os::ProcessAlive(stays); }))
      << "killed after the delay";
  // Well past the first child's delay.
  std::this_thread::sleep_for(shim.cfg().StopKillDelay * 3);
  // Not a child of ours: once killed it may wait long for its reaper, so alive is not enough.
  EXPECT_TRUE(testing::ProcessRunning(left)) << "a reaped child's group was signalled";
}

// The children get the arguments unchanged and the environment with the client's absolute
// path and the executable watch switched off, over inherited values of those names.
TEST(SupervisorTest, ChildArgumentsAndEnvironment) {
  ShimRun shim({.Args = {"--log-level", "debug", "watch", "--session", "a b"}}, false);
  const std::string out = shim.dir() / "seen";
  shim.cfg().Env =
      std::vector<std::string>{"PATH=/usr/bin:/bin", "SEEN=" + out, "PALVERO_CLIENT_EXE=/elsewhere",
                               "PALVERO_DISABLE_EXEC_WATCH=0", "KEEP=1"};
  shim.InstallScript(
      R"(printf '%s|' "$@" > "$SEEN.tmp"; echo >> "$SEEN.tmp"; env | sort >> "$SEEN.tmp"; mv "$SEEN.tmp" "$SEEN"; exec sleep 60)");
  shim.Start();
  ASSERT_TRUE(testing::Eventually([&] { return os::Stat(out).has_value(); }));
  const std::string seen = testing::TempDir::ReadPath(out);
  EXPECT_TRUE(seen.starts_with("--log-level|debug|watch|--session|a b|\n")) << seen;
  EXPECT_NE(seen.find("\nPALVERO_CLIENT_EXE=" + shim.target() + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\nPALVERO_DISABLE_EXEC_WATCH=1\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("/elsewhere"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("EXEC_WATCH=0"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\nKEEP=1\n"), std::string::npos) << seen;
  shim.Stop();
  ASSERT_TRUE(shim.Ended());
}

TEST(SupervisorTest, TargetErrors) {
  auto empty = shim::Run({}, Config{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "shim target is empty");
}

}  // namespace
}  // namespace palvero::shim
