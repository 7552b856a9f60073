// The server program as a supervisor runs it: a real process with a temporary working
// folder and data directory on a loopback port.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/process.h"
#include "server/test_http.h"
#include "workspace/test_dir.h"

namespace palvero::server {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using std::chrono::seconds;

constexpr auto kWait = seconds(30);

std::string BinDir() {
  if (auto dir = os::Getenv("PALVERO_TEST_BIN_DIR"); dir && !dir->empty()) return *dir;
  // Run by hand from the build tree: <build>/src/server/server_test.
  return (fs::path(*os::ExecutablePath()).parent_path() / "../../bin").lexically_normal();
}

enum class Input { kPipe, kNull };

// One run of bin/palvero with its output collected as it comes.
class Program {
 public:
  Program(const std::string& cwd, const Args& args, Input input = Input::kPipe) {
    std::string path = BinDir() + "/palvero";
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + cwd,
                                    "PALVERO_HOME=" + cwd + "/palvero-home"};
    if (auto asan = os::Getenv("ASAN_OPTIONS")) env.push_back("ASAN_OPTIONS=" + *asan);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    std::vector<std::string> argv_store = {path};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      if (input == Input::kNull) {
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
      } else {
        ::dup2(in[0], 0);
      }
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    readers_.emplace_back([this, fd = out[0]] { Collect(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { Collect(fd, err_); });
  }

  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    CloseStdin();
    for (auto& t : readers_) t.join();
  }

  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }

  // True once the standard error holds the text.
  bool WaitForLog(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return err_.find(text) != std::string::npos; });
  }

  // The exit code, or -1 when the process did not end in time (it is then killed).
  int Wait() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        for (auto& t : readers_) t.join();
        readers_.clear();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void Collect(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

class ServerProcessTest : public ::testing::Test {
 protected:
  Args ServerArgs(int port, std::vector<std::string> more = {}) {
    Args args = {"--no-file-log", "server", "--listen", "127.0.0.1:" + std::to_string(port),
                 "--data-dir",    "data"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  size_t Pos(Program& p, const std::string& text) { return p.err().find(text); }

  workspace::TestDir dir_;
};

TEST_F(ServerProcessTest, ServesAndStopsInOrderOnTerminate) {
  const int port = testhttp::FreePort();
  Program p(dir_.path(), ServerArgs(port));
  const std::string listening =
      "listening: plain HTTP on 127.0.0.1:" + std::to_string(port) + " (host only)";
  ASSERT_TRUE(p.WaitForLog(listening)) << p.err();
  // The relative data directory is used and logged as an absolute path.
  EXPECT_NE(Pos(p, "palvero server starting data_dir=" + dir_.path() + "/data"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir_ / "data/workspaces"));

  auto health = testhttp::Get(port, "/health");
  EXPECT_EQ(health.status, 200) << health.head;
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  size_t stopping = Pos(p, "server stopping");
  size_t stopped = Pos(p, "server stopped");
  ASSERT_NE(stopping, std::string::npos) << p.err();
  ASSERT_NE(stopped, std::string::npos) << p.err();
  EXPECT_LT(stopping, stopped);
  EXPECT_EQ(Pos(p, "not closed cleanly"), std::string::npos) << p.err();
  EXPECT_EQ(p.out(), "");
}

TEST_F(ServerProcessTest, StopsWhenStandardInputEnds) {
  struct Case {
    std::string name;
    Input input;
  } cases[] = {{"closed while serving", Input::kPipe}, {"at its end from the start", Input::kNull}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = testhttp::FreePort();
    Program p(dir_.path(), ServerArgs(port, {"--stop-on-stdin-eof"}), c.input);
    ASSERT_TRUE(p.WaitForLog("listening: plain HTTP on")) << p.err();
    p.CloseStdin();
    EXPECT_EQ(p.Wait(), 0) << p.err();
    size_t closed = Pos(p, "standard input closed, stopping");
    ASSERT_NE(closed, std::string::npos) << p.err();
    EXPECT_LT(closed, Pos(p, "server stopping"));
    EXPECT_NE(Pos(p, "server stopped"), std::string::npos) << p.err();
  }
}

TEST_F(ServerProcessTest, APortInUseFailsTheCommand) {
  testhttp::Listener taken;
  ASSERT_GT(taken.port(), 0);
  Program p(dir_.path(), ServerArgs(taken.port()));
  EXPECT_EQ(p.Wait(), 1) << p.err();
  EXPECT_NE(Pos(p, "command failed error=listen tcp 127.0.0.1:" + std::to_string(taken.port())),
            std::string::npos)
      << p.err();
  EXPECT_NE(Pos(p, "address already in use"), std::string::npos) << p.err();
  EXPECT_EQ(Pos(p, "server stopped"), std::string::npos);
}

TEST_F(ServerProcessTest, RefusedCommandLines) {
  dir_.Write("key-two-lines", "tskey-a\ntskey-b\n");
  struct Case {
    Args args;
    std::vector<std::string> err;  // every text must be on standard error
  } cases[] = {
      {{"server", "stray"}, {"command failed error=flag: help requested"}},
      {{"server", "--bogus"},
       {"flag provided but not defined: -bogus", "Usage: palvero server", "-stop-on-stdin-eof",
        "stop when standard input closes, for supervisors that hold a pipe to the server"}},
      {{"server", "--tailnet-hostname="}, {"--tailnet-* options require --tailnet"}},
      {{"server", "-tailnet-control-url", "https://hs.example"},
       {"--tailnet-* options require --tailnet"}},
      {{"server", "--tailnet", "--tailnet-authkey-file", "missing-file"}, {"read auth key: "}},
      {{"server", "--tailnet", "--tailnet-authkey-file", "key-two-lines"},
       {"auth key file must hold exactly one line"}},
      {{"server", "--tailnet", "--listen", "none", "--data-dir", "t"},
       {"tailnet: not available in this build"}},
      {{"server", "--listen", "none", "--data-dir", "nl"},
       {"no listener: pass --listen or --tailnet"}},
      {{"server", "--tailnet=maybe"}, {"invalid boolean value \"maybe\" for -tailnet"}},
  };
  for (const auto& c : cases) {
    Args args = {"--no-file-log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Program p(dir_.path(), args);
    EXPECT_EQ(p.Wait(), 1) << c.args[1] << ": " << p.err();
    for (const auto& text : c.err) {
      EXPECT_NE(Pos(p, text), std::string::npos) << c.args[1] << " wants " << text << "\n"
                                                 << p.err();
    }
    EXPECT_EQ(p.out(), "") << c.args[1];
  }
  // The tailnet refusal comes before anything is made; the missing listener only after the
  // data folders and the store.
  EXPECT_FALSE(fs::exists(dir_ / "t"));
  EXPECT_TRUE(fs::is_directory(dir_ / "nl/workspaces"));
}

TEST_F(ServerProcessTest, WorkspaceCreatePrintsOnlyThePath) {
  {
    Program p(dir_.path(), {"--no-file-log", "workspace", "create", "--data-dir", "d", "main"});
    EXPECT_EQ(p.Wait(), 0) << p.err();
    EXPECT_EQ(p.out(), "d/workspaces/main\n");
    EXPECT_TRUE(fs::is_directory(dir_ / "d/workspaces/main"));
  }
  {
    // Without --data-dir: "data" in the working folder.
    Program p(dir_.path(), {"--no-file-log", "workspace", "create", "other"});
    EXPECT_EQ(p.Wait(), 0) << p.err();
    EXPECT_EQ(p.out(), dir_.path() + "/data/workspaces/other\n");
  }
  struct Case {
    Args args;
    std::string err;
  } refused[] = {
      {{"--data-dir", "d"}, "usage: palvero workspace create [--data-dir PATH] <name>"},
      {{"--data-dir", "d", "one", "two"},
       "usage: palvero workspace create [--data-dir PATH] <name>"},
      {{"one", "--data-dir", "d"}, "usage: palvero workspace create [--data-dir PATH] <name>"},
      {{"--data-dir", "d", "main"}, "workspace \"main\" already exists"},
      {{"--data-dir", "d", "Bad"}, "invalid workspace name"},
  };
  for (const auto& c : refused) {
    Args args = {"--no-file-log", "workspace", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Program p(dir_.path(), args);
    EXPECT_EQ(p.Wait(), 1) << p.err();
    EXPECT_NE(Pos(p, c.err), std::string::npos) << p.err();
    EXPECT_EQ(p.out(), "");
  }
  // Nothing was made by the refused calls.
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(dir_ / "d/workspaces")) {
    made.push_back(e.path().filename());
  }
  EXPECT_EQ(made, std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace palvero::server
