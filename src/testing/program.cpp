/*
 * Runs a child process with its outputs on pipes and lets a test wait on what it prints. The
 * constructor spawns the child and starts one reader thread per output; each appends to its string
 * under a shared mutex and wakes the condition variable that the waiting methods sleep on. A
 * failed start leaves only an error text and no threads. RunProgram drives the whole sequence:
 * start, end the input, wait for the outputs, then collect the exit code.
 */
#include "testing/program.h"

#include <unistd.h>

#include "base/path.h"
#include "os/process.h"
#include "os/terminal.h"

namespace palvero::testing {

namespace {

constexpr const char* kSanitizerSettings[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                              "TSAN_OPTIONS"};

}  // namespace

Program::Program(ProgramOptions options) {
  for (const char* name : kSanitizerSettings) {
    // A setting the test gave wins over the one inherited from the test process.
    if (options.env.contains(name)) continue;
    if (auto value = os::Getenv(name)) options.env[name] = *value;
  }
  std::vector<std::string> env;
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);

  auto out = os::Pipe();
  auto err = os::Pipe();
  if (!out || !err) {
    start_error_ = (!out ? out.error() : err.error()).message();
    return;
  }
  os::SpawnOptions spawn;
  spawn.argv = {options.path};
  spawn.argv.insert(spawn.argv.end(), options.args.begin(), options.args.end());
  spawn.env = std::move(env);
  spawn.dir = options.dir;
  spawn.stdout_fd = out->write.get();
  spawn.stderr_fd = err->write.get();
  // A test process that dies takes its programs with it.
  spawn.die_with_parent = true;
  // The child's end of its input; ours is closed once the child has its copy.
  os::UniqueFd child_stdin;
  switch (options.input) {
    case Input::kPipe: {
      auto in = os::Pipe();
      if (!in) {
        start_error_ = in.error().message();
        return;
      }
      child_stdin = std::move(in->read);
      stdin_ = std::move(in->write);
      break;
    }
    case Input::kNull:
      break;
    case Input::kTerminal: {
      auto pty = os::OpenPseudoTerminal();
      if (!pty) {
        start_error_ = pty.error().message();
        return;
      }
      stdin_ = std::move(pty->controller);
      child_stdin = std::move(pty->terminal);
      break;
    }
  }
  // With Input::kNull no descriptor was made, so the spawn options keep their own default.
  if (child_stdin.valid()) spawn.stdin_fd = child_stdin.get();
  auto child = os::Spawn(spawn);
  if (!child) {
    start_error_ = child.error().message();
    return;
  }
  child_ = std::move(*child);
  // Both flags start out true so that waits on a program that never started return at once. They
  // are cleared before the readers exist, since the readers set them again.
  out_ended_ = err_ended_ = false;
  // Each reader owns its read end. The write ends still held here close when the constructor
  // returns; if they stayed open, the readers would never see the end of the stream.
  readers_.emplace_back(
      [this, fd = std::move(out->read)]() mutable { Collect(std::move(fd), out_, out_ended_); });
  readers_.emplace_back(
      [this, fd = std::move(err->read)]() mutable { Collect(std::move(fd), err_, err_ended_); });
}

Program::~Program() {
  // Killing comes before joining: a reader returns only when its pipe has no writer left, so the
  // join would otherwise last as long as the program.
  child_.Kill();
  stdin_.Reset();
  for (auto& t : readers_) t.join();
}

void Program::Collect(os::UniqueFd fd, std::string& into, bool& ended) {
  char buf[4096];
  for (;;) {
    // The read happens without the lock, so a silent program doesn't block out(), err() or the
    // waits. A read error counts as the end of the output.
    auto n = os::ReadSome(fd.get(), buf, sizeof buf);
    if (!n || *n == 0) break;
    std::lock_guard lock(mu_);
    into.append(buf, *n);
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  ended = true;
  cv_.notify_all();
}

bool Program::Write(std::string_view data) {
  return stdin_.valid() && os::WriteAll(stdin_.get(), data).has_value();
}

void Program::CloseStdin() {
  stdin_.Reset();
}

void Program::Signal(int sig) {
  child_.Signal(sig);
}

void Program::Kill() {
  child_.Kill();
}

bool Program::WaitForOutput(const OutputCheck& check, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  // The check runs with the mutex held, so it must not call out() or err(), which lock it again.
  // It is repeated after the wait because the wait also ends at the bound or when both outputs
  // end.
  cv_.wait_for(lock, bound, [&] { return check(out_, err_) || (out_ended_ && err_ended_); });
  return check(out_, err_);
}

bool Program::WaitOutputsEnded(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return out_ended_ && err_ended_; });
}

bool Program::WaitForErr(std::string_view text, std::chrono::milliseconds bound) {
  return WaitForOutput([&](const std::string&,
                           const std::string& err) { return err.find(text) != std::string::npos; },
                       bound);
}

bool Program::WaitForOut(std::string_view text, std::chrono::milliseconds bound) {
  return WaitForOutput([&](const std::string& out,
                           const std::string&) { return out.find(text) != std::string::npos; },
                       bound);
}

int Program::Wait(std::chrono::milliseconds bound) {
  if (!started()) return -1;
  // One deadline covers both the exit and the outputs: if the exit takes 3 of 10 seconds, the
  // outputs get the remaining 7.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto ended = child_.WaitFor(bound);
  // Either the wait failed or the program still runs at the bound; status_ keeps its earlier
  // value.
  if (!ended || !ended->has_value()) {
    child_.Kill();
    return -1;
  }
  status_ = **ended;
  // The output is whole once both pipes are closed (a process the program started may still
  // hold them; the bound covers that).
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return out_ended_ && err_ended_; });
  return status_.ShellCode();
}

std::string Program::out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Program::err() {
  std::lock_guard lock(mu_);
  return err_;
}

Outcome RunProgram(ProgramOptions options, std::chrono::milliseconds bound) {
  // Copied first, because the options are moved into the program on the next line.
  const Input input = options.input;
  Program p(std::move(options));
  Outcome o;
  if (!p.started()) {
    o.err = p.start_error();
    return o;
  }
  o.pid = p.pid();
  // An empty input; a terminal stays open, as a console does.
  if (input == Input::kPipe) p.CloseStdin();
  // Both outputs to their end first, as a pipe reader sees them; a program that keeps them
  // open past the bound is killed.
  if (!p.WaitOutputsEnded(bound)) p.Kill();
  // The bound starts afresh here, after the wait for the outputs.
  o.code = p.Wait(bound);
  o.out = p.out();
  o.err = p.err();
  return o;
}

std::string BinDir() {
  if (auto dir = os::Getenv("PALVERO_TEST_BIN_DIR"); dir && !dir->empty()) return *dir;
  // Run by hand from the build tree: <build>/src/<folder>/<folder>_test.
  auto exe = os::ExecutablePath();
  if (!exe) return "bin";
  // For example, /b/src/testing/testing_test gives /b/src/testing, and two folders up from there
  // is /b/bin.
  return base::CleanPath(base::JoinPath(base::DirName(*exe), "../../bin"));
}

}  // namespace palvero::testing
