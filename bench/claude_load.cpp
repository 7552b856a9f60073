// The Claude Code session's figure for `make bench`: the real Claude Code (from npm) runs the
// same scripted headless session twice over, with our hooks in its settings and without, in
// turns, against a scripted model on loopback. The session's agent runs the shell tool a fixed
// number of times, so each session with our hooks fires a known number of hook events
// (session start, the prompt, one after each tool call, the end of the turn); the difference
// of the two medians divided by that number is what our hooks add to each event.
//
// The project is bound to a real server and each session's conversation joined, the mirror
// is warm, and each conversation's inbox watcher counts as running (its heartbeat is fresh),
// as for an agent that keeps its watcher: so no reminder changes the session's course.
//
//   claudeload run --bin DIR --rows FILE     adds its rows to FILE

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "bench/load_support.h"
#include "drivers/claude/codec.h"
#include "drivers/claude/install.h"
#include "os/file.h"
#include "os/process.h"
#include "os/spawn.h"
#include "testing/raw_http.h"
#include "watch/watch.h"
#include "workspace/atomic_file.h"
#include "workspace/binding.h"
#include "workspace/conversations.h"
#include "workspace/skeleton.h"

namespace palvero::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kToolCalls = 8;
// Session start, the prompt, one after each tool call and the end of the turn.
constexpr int kHookEvents = 3 + kToolCalls;
constexpr int kWarmRuns = 2;
constexpr int kRuns = 8;
constexpr char kWorkspace[] = "main";
constexpr char kAgent[] = "bench";

void Say(const std::string& text) {
  std::fprintf(stderr, "claudeload: %s\n", text.c_str());
  std::fflush(stderr);
}

std::string Uuid(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

int Run(const std::string& bin, const std::string& rows_path) {
  InstallInterruptHandlers();
  const std::string source = PALVERO_SOURCE_DIR;
  const std::string claude = source + "/node_modules/.bin/claude";
  const std::string palvero = bin + "/palvero";
  const std::string client = bin + "/palvero-client";
  std::vector<Row> rows;
  auto root = os::MakeTempDir(os::TempDir() + "/palvero-claude-load-");
  if (!root) {
    Say(root.error().message());
    return 1;
  }
  auto fail = [&](const std::string& why) {
    rows.push_back(Row{.figure = "Claude Code session", .note = why});
    AppendRows(rows_path, rows);
    Say(why + "; files kept in " + *root);
    return 1;
  };
  if (!fs::exists(claude)) return fail("no Claude Code at " + claude + " (npm ci)");
  std::string node;
  for (const std::string& dir : base::Split(os::GetenvOr("PATH"), ":")) {
    if (!dir.empty() && fs::exists(dir + "/node")) {
      node = dir + "/node";
      break;
    }
  }
  if (node.empty()) return fail("no node on PATH");

  const std::string data = *root + "/data";
  const std::string home = *root + "/home";
  const std::string project = *root + "/project";
  if (auto ws = workspace::CreateWorkspaceSkeleton(data, kWorkspace); !ws) {
    return fail("workspace create: " + ws.error().message());
  }
  Child server;
  const int port = testing::FreePort();
  if (!server.Start({palvero, "server", "--data-dir", data, "--stop-on-stdin-eof", "--listen",
                     "127.0.0.1:" + std::to_string(port)},
                    *root, *root + "/server.log") ||
      !WaitHealthy(port, 20s)) {
    return fail("server did not start; see " + *root + "/server.log");
  }
  fs::create_directories(project);
  fs::create_directories(home);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  if (!workspace::WriteBinding(project, {url, kWorkspace})) return fail("binding");
  auto store_path = workspace::ConversationStatePath(home + "/palvero-home", project);
  if (!store_path) return fail("conversation store");

  // The scripted model: its first output line is its address.
  auto model_out = os::Pipe();
  auto model_in = os::Pipe();
  if (!model_out || !model_in) return fail("pipes");
  auto model = os::Spawn(os::SpawnOptions{
      .argv = {node, source + "/bench/scripted_model.mjs", std::to_string(kToolCalls)},
      .dir = source,
      .stdin_fd = model_in->read.get(),
      .stdout_fd = model_out->write.get(),
      .die_with_parent = true});
  model_in->read.Reset();
  model_out->write.Reset();
  if (!model) return fail("the scripted model did not start: " + model.error().message());
  std::string base;
  char c;
  while (true) {
    auto n = os::ReadSome(model_out->read.get(), &c, 1);
    if (!n || *n == 0 || c == '\n') break;
    base += c;
  }
  if (!base.starts_with("http://")) return fail("the scripted model gave no address");

  // Two configuration folders: one with the hook groups an install writes, one without.
  const std::string with_hooks = *root + "/claude-with";
  const std::string without = *root + "/claude-without";
  nlohmann::json hooks = nlohmann::json::object();
  const drivers::claude::Prepared prepared{.client = client};
  for (const auto& e : drivers::claude::kManagedEvents) {
    hooks[std::string(e.name)] =
        nlohmann::json::array({drivers::claude::HookGroup(prepared, e.matcher)});
  }
  const std::string state = "{\"hasCompletedOnboarding\": true}\n";
  if (!workspace::AtomicWriteFile(with_hooks + "/settings.json",
                                  nlohmann::json{{"hooks", hooks}}.dump(2), 0600) ||
      !workspace::AtomicWriteFile(with_hooks + "/.claude.json", state, 0600) ||
      !workspace::AtomicWriteFile(without + "/settings.json", "{}\n", 0600) ||
      !workspace::AtomicWriteFile(without + "/.claude.json", state, 0600)) {
    return fail("configuration folders");
  }

  auto env_for = [&](const std::string& config) {
    return std::vector<std::string>{"HOME=" + home,
                                    "PALVERO_HOME=" + home + "/palvero-home",
                                    "CLAUDE_CONFIG_DIR=" + config,
                                    "ANTHROPIC_BASE_URL=" + base,
                                    "ANTHROPIC_API_KEY=sk-bench-not-a-key",
                                    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
                                    "DISABLE_AUTOUPDATER=1",
                                    "PATH=/usr/bin:/bin"};
  };
  int sessions = 0;
  // One session of a fresh conversation, joined, with its watcher counted as running.
  auto session = [&](const std::string& config) -> double {
    const std::string conversation = Uuid(++sessions);
    if (auto assigned = workspace::ConversationStore(*store_path)
                            .Assign(conversation, kAgent, /*takeover=*/true);
        !assigned) {
      Say("assign: " + assigned.error().message());
      return -1;
    }
    auto paths = watch::PathsFor(home + "/palvero-home", project, conversation);
    if (!paths || !watch::Touch(paths->Heartbeat)) {
      Say("the watcher's heartbeat could not be written");
      return -1;
    }
    std::string out;
    const double ms = TimeRun({claude, "-p", "Run true " + std::to_string(kToolCalls) + " times.",
                               "--session-id", conversation, "--allowedTools", "Bash(true)"},
                              env_for(config), project, "", &out);
    if (ms < 0 || out.find("done") == std::string::npos) {
      Say("session " + conversation + " with " + config + " failed: " + out);
      return -1;
    }
    return ms;
  };

  Say("scripted Claude Code sessions with our hooks and without");
  for (int i = 0; i < kWarmRuns; ++i) {
    if (session(with_hooks) < 0 || session(without) < 0) {
      return fail("a warm-up session failed");
    }
  }
  Samples hooked, bare;
  std::string error;
  for (int i = 0; i < kRuns && !Interrupted(); ++i) {
    const double a = session(with_hooks);
    const double b = session(without);
    if (a < 0 || b < 0) {
      error = "a session failed";
      break;
    }
    hooked.Add(a);
    bare.Add(b);
  }
  model_in->write.Reset();
  (void)model->Wait();
  server.Stop();

  const double per_event = (hooked.Quantile(0.5) - bare.Quantile(0.5)) / kHookEvents;
  rows.push_back(Row{.figure = "Claude Code scripted session, no hooks (median)",
                     .value = bare.Quantile(0.5),
                     .unit = "ms",
                     .note = error});
  rows.push_back(Row{.figure = "Claude Code scripted session, our hooks (median)",
                     .value = hooked.Quantile(0.5),
                     .unit = "ms",
                     .baseline_name = "the same session without hooks (median)",
                     .baseline = bare.Quantile(0.5),
                     .note = error});
  rows.push_back(Row{.figure = "Claude Code, added time per hook event (" +
                               std::to_string(kHookEvents) + " events a session)",
                     .value = per_event,
                     .unit = "ms",
                     .target = "below:5",
                     .note = error});
  AppendRows(rows_path, rows);
  std::error_code ec;
  if (!error.empty() || Interrupted()) {
    Say("files kept in " + *root);
  } else {
    fs::remove_all(*root, ec);
  }
  return Interrupted() ? 130 : 0;
}

}  // namespace
}  // namespace palvero::bench

int main(int argc, char** argv) {
  return palvero::bench::DriverMain(argc, argv, "claudeload", palvero::bench::Run);
}
