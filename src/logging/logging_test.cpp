#include "logging/logging.h"

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/quote.h"
#include "gtest/gtest.h"
#include "os/process.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace palvero::logging {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  return testing::TempDir::ReadPath(path);
}

constexpr const char* kColourSettings[] = {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"};

// Lines without the time and the pid field, which change from run to run.
std::vector<std::string> Records(const std::string& text) {
  static const std::regex kLine(R"(^\d\d:\d\d:\d\d (.*?) pid=\d+(.*)$)");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) {
      out.push_back(m[1].str() + m[2].str());
    } else {
      out.push_back("UNPARSED " + line);
    }
  }
  return out;
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    for (const char* v : kColourSettings) os::Unsetenv(v);
    console_.Restart();
  }
  void TearDown() override {
    for (const char* v : kColourSettings) os::Unsetenv(v);
  }
  // Component "c", no caller part, file logging into dir_/logs.
  LogConfig FileConfig(Level level = LevelDebug, const std::string& file = "main.log") {
    LogConfig cfg;
    cfg.Level = level;
    cfg.ShowCaller = false;
    cfg.Component = "c";
    cfg.FileEnabled = true;
    cfg.FileDir = dir_ + "/logs";
    cfg.FilePath = file.empty() ? "" : dir_ + "/logs/" + file;
    return cfg;
  }
  std::vector<std::string> Console() { return Records(console_.Text()); }
  std::vector<std::string> File(const std::string& name) {
    return Records(Slurp(dir_ + "/logs/" + name));
  }
  bool Exists(const std::string& name) { return fs::exists(dir_ + "/logs/" + name); }

  testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  testing::LogCapture console_;
};

using Lines = std::vector<std::string>;

TEST(ParseLevelTest, NamesAndNumbers) {
  struct Case {
    const char* text;
    int level;
  } ok[] = {{"fatal", 0}, {"error", 1}, {"warn", 2},  {"warning", 2},  {"info", 3},
            {"", 3},      {"debug", 4}, {"trace", 5}, {" DeBuG\t", 4}, {"  ", 3}};
  for (const auto& c : ok) {
    auto got = ParseLevel(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.level) << c.text;
  }
  for (const char* bad : {"verbose", "warnings", "5", " loud "}) {
    auto got = ParseLevel(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "unknown log level " + base::Quote(bad));
  }
  const char* names[] = {"fatal", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(LevelName(static_cast<Level>(i)), names[i]);
  EXPECT_EQ(LevelName(static_cast<Level>(6)), "unknown");
  EXPECT_EQ(LevelName(kConsoleAsLevel), "unknown");
}

TEST_F(LoggingTest, RecordBeforeSetUpUsesTheDefaults) {
  L_debug("hidden");
  L_info("shown");
  LogConfig other = FileConfig();
  EXPECT_TRUE(Init(&other)) << "a later set-up reports the first one's result";
  L_debug("still hidden");
  std::string console = console_.Text();
  EXPECT_TRUE(std::regex_match(
      console,
      std::regex(R"(\d\d:\d\d:\d\d INFO <logging/logging_test\.cpp:\d+> palvero: shown pid=)" +
                 std::to_string(os::ProcessID()) + "\n")))
      << console;
  EXPECT_FALSE(Exists("main.log"));
  EXPECT_EQ(GetLevel(), LevelInfo);
}

TEST_F(LoggingTest, FileLoggingWithoutAPathIsReportedAndOff) {
  LogConfig cfg = FileConfig(LevelInfo, "");
  cfg.FileDir = "  ";
  auto err = Init(&cfg);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "file logging is enabled but no log path was provided");
  auto again = Init(nullptr);
  ASSERT_FALSE(again) << "every later call returns the first error";
  L_info("console only");
  EXPECT_EQ(Console(), (Lines{"INFO c: console only"}));
  EXPECT_FALSE(fs::exists(dir_ + "/logs"));
}

TEST_F(LoggingTest, MessagesFormattingAndFields) {
  LogConfig cfg = FileConfig(LevelTrace);
  ASSERT_TRUE(Init(&cfg));
  L_info("joined", "conv", "c1");
  L_info("count=%d name=%q", 3, "a b");
  L_info("100%% sure", "k", "v");
  L_info("no args %d");
  L_warn("odd", "lonely");
  L_trace("step %d", 2);
  EXPECT_EQ(File("main.log"), (Lines{
                                  "INFO c: joined conv=c1",
                                  "INFO c: count=3 name=\"a b\"",
                                  "INFO c: 100%% sure k=v",
                                  "INFO c: no args %d",
                                  "WARN c: odd lonely=\"\"",
                                  "DEBU c: TRAC step 2",
                              }));
}

TEST_F(LoggingTest, TraceOnlyAtTraceLevel) {
  LogConfig cfg = FileConfig(LevelDebug);
  ASSERT_TRUE(Init(&cfg));
  L_trace("invisible");
  L_debug("visible");
  EXPECT_EQ(File("main.log"), (Lines{"DEBU c: visible"}));
}

TEST_F(LoggingTest, ConsoleAndFileThresholds) {
  LogConfig cfg = FileConfig(LevelDebug);
  cfg.ConsoleLevel = LevelWarn;
  ASSERT_TRUE(Init(&cfg));
  EXPECT_EQ(GetLevel(), LevelDebug);
  L_debug("d");
  L_info("i");
  L_warn("w");
  L_error("e");
  EXPECT_EQ(Console(), (Lines{"WARN c: w", "ERRO c: e"}));
  EXPECT_EQ(File("main.log"), (Lines{"DEBU c: d", "INFO c: i", "WARN c: w", "ERRO c: e"}));
}

// Records below every logger's threshold are not made at all; each one that some logger
// passes still reaches that logger, whichever of the two is the wider.
TEST_F(LoggingTest, EachLoggerGetsWhatItsThresholdPasses) {
  struct Case {
    const char* name;
    Level level;
    Level console_level;
    bool file;
    Lines console;
    Lines file_lines;
  } const cases[] = {
      {"console wider than the file",
       LevelWarn,
       LevelDebug,
       true,
       {"DEBU c: d", "INFO c: i", "WARN c: w", "ERRO c: e"},
       {"WARN c: w", "ERRO c: e"}},
      {"file wider than the console",
       LevelInfo,
       LevelFatal,
       true,
       {"ERRO c: e"},
       {"INFO c: i", "WARN c: w", "ERRO c: e"}},
      {"console alone at the process level",
       LevelInfo,
       kConsoleAsLevel,
       false,
       {"INFO c: i", "WARN c: w", "ERRO c: e"},
       {}},
  };
  for (const Case& c : cases) {
    console_.Restart();
    const std::string file = std::string(c.name) + ".log";
    LogConfig cfg = FileConfig(c.level, file);
    cfg.ConsoleLevel = c.console_level;
    cfg.FileEnabled = c.file;
    ASSERT_TRUE(Init(&cfg)) << c.name;
    L_trace("t");
    L_debug("d");
    L_info("i");
    L_warn("w");
    L_error("e");
    EXPECT_EQ(Console(), c.console) << c.name;
    if (c.file) {
      EXPECT_EQ(File(file), c.file_lines) << c.name;
    }
  }
}

TEST_F(LoggingTest, FatalAndErrorLevelsPassOnlyErrors) {
  for (Level level : {LevelFatal, LevelError}) {
    console_.Restart();
    LogConfig cfg = FileConfig(level, "");
    cfg.FileEnabled = false;
    ASSERT_TRUE(Init(&cfg));
    L_warn("w");
    L_error("e");
    EXPECT_EQ(Console(), (Lines{"ERRO c: e"})) << level;
  }
}

// The file side's modes, driven by sequences of target operations.
TEST_F(LoggingTest, FileTargetStateMachine) {
  enum Op { kRecord, kDefer, kSet, kDiscard, kOverride, kClose, kScoped };
  struct Step {
    Op op;
    std::string arg;
  };
  struct Case {
    const char* name;
    bool file_enabled;
    std::vector<Step> steps;
    std::map<std::string, Lines> files;  // every file expected in the log folder
  } cases[] = {
      {"active writes to the process file",
       true,
       {{kRecord, "a"}, {kClose, ""}, {kRecord, "after close"}},
       {{"main.log", {"INFO c: a"}}}},
      {"held records go to the fallback at close",
       true,
       {{kRecord, "a"}, {kDefer, "fallback.log"}, {kRecord, "b"}, {kRecord, "c"}, {kClose, ""}},
       {{"main.log", {"INFO c: a"}}, {"fallback.log", {"INFO c: b", "INFO c: c"}}}},
      {"naming a target writes the held records first",
       true,
       {{kDefer, "fallback.log"},
        {kRecord, "b"},
        {kSet, "agent.log"},
        {kRecord, "c"},
        {kClose, ""}},
       {{"agent.log", {"INFO c: b", "INFO c: c"}}}},
      {"discard drops held and later records",
       true,
       {{kDefer, "fallback.log"},
        {kRecord, "b"},
        {kDiscard, ""},
        {kRecord, "c"},
        {kSet, "agent.log"},
        {kRecord, "d"},
        {kClose, ""}},
       {}},
      {"discard then defer holds again",
       true,
       {{kDiscard, ""}, {kRecord, "b"}, {kDefer, "fallback.log"}, {kRecord, "c"}, {kClose, ""}},
       {{"fallback.log", {"INFO c: c"}}}},
      {"an override takes held records and ignores later targets",
       true,
       {{kDefer, "fallback.log"},
        {kRecord, "b"},
        {kOverride, "explicit.log"},
        {kRecord, "c"},
        {kSet, "agent.log"},
        {kDefer, "other.log"},
        {kDiscard, ""},
        {kRecord, "d"},
        {kScoped, "conv.log"},
        {kClose, ""}},
       {{"explicit.log", {"INFO c: b", "INFO c: c", "INFO c: d", "INFO c: scoped"}}}},
      {"override after discard is active again",
       true,
       {{kDiscard, ""}, {kRecord, "b"}, {kOverride, "explicit.log"}, {kRecord, "c"}},
       {{"explicit.log", {"INFO c: c"}}}},
      {"scoped files while active and deferred",
       true,
       {{kScoped, "one.log"},
        {kDefer, "fallback.log"},
        {kScoped, "two.log"},
        {kClose, ""},
        {kScoped, "three.log"}},
       {{"one.log", {"INFO c: scoped"}}, {"two.log", {"INFO c: scoped"}}}},
      {"scoped is inactive in discard", true, {{kDiscard, ""}, {kScoped, "one.log"}}, {}},
      {"file logging off",
       false,
       {{kRecord, "a"},
        {kDefer, "fallback.log"},
        {kSet, "agent.log"},
        {kOverride, "explicit.log"},
        {kRecord, "b"},
        {kScoped, "conv.log"},
        {kClose, ""}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/logs");
    console_.Restart();
    LogConfig cfg = FileConfig(LevelInfo);
    cfg.FileEnabled = c.file_enabled;
    ASSERT_TRUE(Init(&cfg));
    for (const auto& s : c.steps) {
      switch (s.op) {
        case kRecord:
          L_info(s.arg);
          break;
        case kDefer:
          DeferFileTarget(s.arg);
          break;
        case kSet:
          SetFileTarget(s.arg);
          break;
        case kDiscard:
          DiscardFileTarget();
          break;
        case kOverride:
          FileOverride(dir_ + "/logs/" + s.arg);
          break;
        case kClose:
          Close();
          break;
        case kScoped: {
          Scoped scoped = ConversationLogger(s.arg);
          scoped.Info("scoped");
          break;
        }
      }
    }
    std::map<std::string, Lines> got;
    if (fs::exists(dir_ + "/logs")) {
      for (const auto& e : fs::directory_iterator(dir_ + "/logs")) {
        got[e.path().filename().string()] = File(e.path().filename().string());
      }
    }
    EXPECT_EQ(got, c.files);
  }
}

TEST_F(LoggingTest, ScopedWritesOnlyItsFileAtItsLevel) {
  LogConfig cfg = FileConfig(LevelInfo);
  ASSERT_TRUE(Init(&cfg));
  Scoped scoped = ConversationLogger("agent.log");
  ASSERT_TRUE(scoped.active());
  scoped.Debug("below the level");
  scoped.Info("hello %s", "agent");
  scoped.Warn("careful", "k", "v");
  EXPECT_EQ(File("agent.log"), (Lines{"INFO c: hello agent", "WARN c: careful k=v"}));
  EXPECT_FALSE(Exists("main.log"));
  EXPECT_TRUE(Console().empty());
  EXPECT_FALSE(ConversationLogger("").active());
  Scoped inactive;
  inactive.Info("nothing");
}

TEST_F(LoggingTest, FilesAreCreatedPrivateInNewFolders) {
  LogConfig cfg = FileConfig(LevelInfo, "deep/er/main.log");
  ASSERT_TRUE(Init(&cfg));
  L_info("x");
  auto perms = fs::status(dir_ + "/logs/deep/er/main.log").permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ + "/logs/deep").permissions() & fs::perms::all, fs::perms::owner_all);
  // Nothing stays open: the file can be removed between records and comes back.
  fs::remove(dir_ + "/logs/deep/er/main.log");
  L_info("y");
  EXPECT_EQ(File("deep/er/main.log"), (Lines{"INFO c: y"}));
}

TEST_F(LoggingTest, ForcedColourReachesTheFile) {
  os::Setenv("CLICOLOR_FORCE", "1");
  LogConfig cfg = FileConfig(LevelInfo);
  ASSERT_TRUE(Init(&cfg));
  L_info("m");
  std::string text = Slurp(dir_ + "/logs/main.log");
  EXPECT_NE(text.find("\x1b[1;36mINFO\x1b[0m \x1b[1;2mc:\x1b[0m m \x1b[2mpid=\x1b[0m"),
            std::string::npos)
      << text;
}

TEST_F(LoggingTest, LibraryLogLinesBecomeRecords) {
  LogConfig cfg = FileConfig(LevelInfo);
  ASSERT_TRUE(Init(&cfg));
  RedirectStdlibLog();
  RedirectStdlibLog();
  WriteStdlibLog("first line\n  second line  \n");
  WriteStdlibLog("partial");
  EXPECT_EQ(File("main.log").size(), 2u);
  WriteStdlibLog(" rest\n\n   \nlast\n");
  EXPECT_EQ(File("main.log"), (Lines{
                                  "INFO c: stdlib log message=first line",
                                  "INFO c: stdlib log message=second line",
                                  "INFO c: stdlib log message=partial rest",
                                  "INFO c: stdlib log message=last",
                              }));
}

}  // namespace
}  // namespace palvero::logging
