#pragma once

// Running a program as a test does: a real process with a chosen environment, working
// folder and standard input, its output collected as it comes, bounded waits, and the process
// (with what it started) killed when the test is done with it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/file.h"
#include "os/spawn.h"
#include "testing/eventually.h"

namespace palvero::testing {

enum class Input {
  kPipe,      // a pipe: Write to it, CloseStdin to end it
  kNull,      // /dev/null
  kTerminal,  // a pseudo-terminal, as a person at a console has
};

struct ProgramOptions {
  std::string path;               // the program's file
  std::vector<std::string> args;  // after the program's name
  // The program's whole environment. The sanitizers' settings of the test process are added
  // unless given here.
  std::map<std::string, std::string> env;
  std::string dir;  // working folder; empty: the test's
  Input input = Input::kPipe;
};

using OutputCheck = std::function<bool(const std::string& out, const std::string& err)>;

class Program {
 public:
  explicit Program(ProgramOptions options);
  // Kills the program's process group when it still runs. The program is also killed when
  // the thread that started it ends, so start it from the thread that waits for it.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Why the program did not start; empty when it did.
  const std::string& start_error() const { return start_error_; }
  bool started() const { return start_error_.empty(); }
  int pid() const { return child_.pid(); }

  // Writes to standard input (Input::kPipe) or types at the terminal (Input::kTerminal).
  bool Write(std::string_view data);
  void CloseStdin();
  void Signal(int sig);
  void Kill();

  // Waits until the check holds for the output so far; false at the bound, or when both
  // outputs ended without it holding.
  bool WaitForOutput(const OutputCheck& check, std::chrono::milliseconds bound = kDefaultBound);
  // Both outputs are closed (the program and everything it started are done with them).
  bool WaitOutputsEnded(std::chrono::milliseconds bound = kDefaultBound);
  // Standard error, or standard output, holds the text.
  bool WaitForErr(std::string_view text, std::chrono::milliseconds bound = kDefaultBound);
  bool WaitForOut(std::string_view text, std::chrono::milliseconds bound = kDefaultBound);

  // Waits for the program's end and returns what a shell reports (the exit code, or 128 plus
  // the signal); -1 when it did not end within the bound, and it is then killed.
  int Wait(std::chrono::milliseconds bound = kDefaultBound);
  // How it ended, once Wait returned something other than -1.
  const os::ExitStatus& status() const { return status_; }

  std::string out();
  std::string err();

 private:
  void Collect(os::UniqueFd fd, std::string& into, bool& ended);

  std::string start_error_;
  os::Child child_;
  os::UniqueFd stdin_;  // the pipe's write end, or the terminal's controller
  os::ExitStatus status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool out_ended_ = true, err_ended_ = true;
  std::vector<std::thread> readers_;
};

// What a program run to its end did.
struct Outcome {
  int code = -1;  // as Program::Wait
  std::string out, err;
  int pid = 0;
};
// Runs the program with an empty standard input (a pipe closed at once; /dev/null or a
// terminal as the options say) and collects both outputs until they close; killed at the
// bound.
Outcome RunProgram(ProgramOptions options, std::chrono::milliseconds bound = kDefaultBound);

// The folder of the built programs: "PALVERO_TEST_BIN_DIR", else the build tree's bin/ two
// folders above the running test.
std::string BinDir();

}  // namespace palvero::testing
