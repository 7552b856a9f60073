// The Claude Code session's figure for `make bench`: the real Claude Code (from npm) runs the
// same scripted headless session four ways, in turns, against a scripted model on loopback:
// with our hooks in its settings, with a no-op hook command in the same six groups with the
// same matchers (`/bin/echo {}`, and the C++ no-op program, whose start is of the same kind as
// ours), and without hooks. The session's agent runs the shell tool a
// fixed number of times, so each session fires a known number of hook events; one untimed
// session with a recording hook in the same groups counts the events that actually fire. The
// no-op sessions give the cost any hook pays in Claude Code (its spawn and reply handling);
// ours minus the no-op, divided by the events, is what our hook program adds to each event.
//
// The project is bound to a real server and each session's conversation joined, the mirror
// is warm, and each conversation's inbox watcher counts as running (its heartbeat is fresh),
// as for an agent that keeps its watcher: so no reminder changes the session's course.
//
//   claudeload run --bin DIR --rows FILE     adds its rows to FILE

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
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
constexpr int kRuns = 20;
constexpr char kWorkspace[] = "main";
constexpr char kAgent[] = "bench";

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
  const int port = StartServer(server, palvero, data, *root, *root + "/server.log");
  if (port == 0) {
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

  // Four configuration folders: the hook groups an install writes; a no-op command in the same
  // groups; a recorder in the same groups (to count what fires); no hooks.
  const std::string with_hooks = *root + "/claude-with";
  const std::string with_noop = *root + "/claude-noop";
  const std::string with_cxx_noop = *root + "/claude-cxx-noop";
  const std::string noop_program = bin + "/noop_program";
  if (!fs::exists(noop_program)) return fail("no " + noop_program + " (build the bench targets)");
  const std::string recording = *root + "/claude-recording";
  const std::string without = *root + "/claude-without";
  const std::string record_file = *root + "/fired.jsonl";
  auto groups_of = [&](auto&& handler_for) {
    nlohmann::json hooks = nlohmann::json::object();
    for (const auto& e : drivers::claude::kManagedEvents) {
      nlohmann::json group = handler_for(e.matcher);
      hooks[std::string(e.name)] = nlohmann::json::array({std::move(group)});
    }
    return nlohmann::json{{"hooks", hooks}}.dump(2);
  };
  auto other_group = [](std::string_view matcher, const std::string& command,
                        const std::vector<std::string>& args) {
    nlohmann::json group{
        {"hooks",
         nlohmann::json::array({{{"type", "command"}, {"command", command}, {"args", args}}})}};
    if (!matcher.empty()) group["matcher"] = std::string(matcher);
    return group;
  };
  const drivers::claude::Prepared prepared{.client = client};
  const std::string ours_settings =
      groups_of([&](std::string_view m) { return drivers::claude::HookGroup(prepared, m); });
  const std::string noop_settings =
      groups_of([&](std::string_view m) { return other_group(m, "/bin/echo", {"{}"}); });
  const std::string cxx_noop_settings =
      groups_of([&](std::string_view m) { return other_group(m, noop_program, {}); });
  // Each payload on a line of its own: the count of each event name is what fired.
  const std::string recording_settings = groups_of([&](std::string_view m) {
    return other_group(
        m, "/bin/sh",
        {"-c", "cat >> '" + record_file + "'; echo >> '" + record_file + "'; echo '{}'"});
  });
  const std::string state = "{\"hasCompletedOnboarding\": true}\n";
  for (const auto& [dir, settings] :
       std::vector<std::pair<std::string, std::string>>{{with_hooks, ours_settings},
                                                        {with_noop, noop_settings},
                                                        {with_cxx_noop, cxx_noop_settings},
                                                        {recording, recording_settings},
                                                        {without, "{}\n"}}) {
    if (!workspace::AtomicWriteFile(dir + "/settings.json", settings, 0600) ||
        !workspace::AtomicWriteFile(dir + "/.claude.json", state, 0600)) {
      return fail("configuration folders");
    }
  }

  // A profile of our hook's steps: the log settings of the bench's own environment reach
  // the sessions' hooks (their summary lines carry each event's path and duration).
  std::vector<std::string> log_env;
  for (const char* name : {"PALVERO_LOG_LEVEL", "PALVERO_LOG_FILE"}) {
    if (std::string v = os::GetenvOr(name); !v.empty()) log_env.push_back(name + ("=" + v));
  }
  auto env_for = [&](const std::string& config) {
    std::vector<std::string> env{"HOME=" + home,
                                 "PALVERO_HOME=" + home + "/palvero-home",
                                 "CLAUDE_CONFIG_DIR=" + config,
                                 "ANTHROPIC_BASE_URL=" + base,
                                 "ANTHROPIC_API_KEY=sk-bench-not-a-key",
                                 "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
                                 "DISABLE_AUTOUPDATER=1",
                                 "PATH=/usr/bin:/bin"};
    env.insert(env.end(), log_env.begin(), log_env.end());
    return env;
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

  // The events that fire in one session, counted by name.
  if (session(recording) < 0) return fail("the recording session failed");
  std::map<std::string, int> fired;
  int events = 0;
  {
    auto text = os::ReadFile(record_file);
    if (!text) return fail("no hook fired in the recording session");
    for (const std::string& line : base::Split(*text, "\n")) {
      if (line.empty()) continue;
      auto payload = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!payload.is_object()) continue;
      ++fired[payload.value("hook_event_name", std::string("?"))];
      ++events;
    }
  }
  std::string fired_note;
  for (const auto& [name, n] : fired) {
    fired_note += (fired_note.empty() ? "" : ", ") + name + " " + std::to_string(n);
  }
  Say("events fired in a session: " + fired_note);
  if (events != kHookEvents) {
    Say("expected " + std::to_string(kHookEvents) + " events; the figures use the " +
        std::to_string(events) + " counted");
  }
  if (events == 0) return fail("no hook fired in the recording session");

  Say("scripted Claude Code sessions with our hooks, with no-op hooks and without");
  for (int i = 0; i < kWarmRuns; ++i) {
    if (session(with_hooks) < 0 || session(with_noop) < 0 || session(with_cxx_noop) < 0 ||
        session(without) < 0) {
      return fail("a warm-up session failed");
    }
  }
  Samples hooked, noop, cxx_noop, bare;
  // The four kinds run back to back in each round, so one round's differences share its
  // machine load: their medians are steadier than differences of the four medians.
  Samples ours_over_bare, ours_over_noop, noop_over_bare;
  std::string error;
  for (int i = 0; i < kRuns && !Interrupted(); ++i) {
    const double a = session(with_hooks);
    const double b = session(with_noop);
    const double x = session(with_cxx_noop);
    const double c = session(without);
    if (a < 0 || b < 0 || x < 0 || c < 0) {
      error = "a session failed";
      break;
    }
    hooked.Add(a);
    noop.Add(b);
    cxx_noop.Add(x);
    bare.Add(c);
    ours_over_bare.Add(a - c);
    ours_over_noop.Add(a - b);
    noop_over_bare.Add(b - c);
    Say("run " + std::to_string(i + 1) + ": ours " + std::to_string(a) + " ms, no-op " +
        std::to_string(b) + " ms, C++ no-op " + std::to_string(x) + " ms, none " +
        std::to_string(c) + " ms");
  }
  model_in->write.Reset();
  (void)model->Wait();
  server.Stop();

  const double ours_ms = hooked.Quantile(0.5);
  const double noop_ms = noop.Quantile(0.5);
  const double cxx_noop_ms = cxx_noop.Quantile(0.5);
  const double bare_ms = bare.Quantile(0.5);
  const std::string per = " (" + std::to_string(events) + " events a session: " + fired_note + ")";
  rows.push_back(Row{.figure = "Claude Code scripted session, no hooks (median)",
                     .value = bare_ms,
                     .unit = "ms",
                     .note = error});
  rows.push_back(Row{.figure = "Claude Code scripted session, no-op hooks (median)",
                     .value = noop_ms,
                     .unit = "ms",
                     .baseline_name = "the same session without hooks (median)",
                     .baseline = bare_ms,
                     .note = error});
  rows.push_back(Row{.figure = "Claude Code scripted session, C++ no-op program hooks (median)",
                     .value = cxx_noop_ms,
                     .unit = "ms",
                     .baseline_name = "the same session without hooks (median)",
                     .baseline = bare_ms,
                     .note = error});
  rows.push_back(Row{.figure = "Claude Code scripted session, our hooks (median)",
                     .value = ours_ms,
                     .unit = "ms",
                     .baseline_name = "the same session with no-op hooks (median)",
                     .baseline = noop_ms,
                     .note = error});
  rows.push_back(Row{.figure = "Claude Code, any hook's time per event over no hooks" + per,
                     .value = (noop_ms - bare_ms) / events,
                     .unit = "ms",
                     .note = error});
  rows.push_back(Row{.figure = "Claude Code, added time per hook event over no hooks" + per,
                     .value = (ours_ms - bare_ms) / events,
                     .unit = "ms",
                     .target = "below:5",
                     .note = error});
  rows.push_back(Row{.figure = "Claude Code, our added time per hook event over no-op hooks" + per,
                     .value = (ours_ms - noop_ms) / events,
                     .unit = "ms",
                     .target = "below:5",
                     .note = error});
  rows.push_back(
      Row{.figure = "Claude Code, our added time per hook event over C++ no-op hooks" + per,
          .value = (ours_ms - cxx_noop_ms) / events,
          .unit = "ms",
          .note = error});
  const std::string paired = " per event, median of the rounds' own differences" + per;
  rows.push_back(Row{.figure = "Claude Code, any hook over no hooks" + paired,
                     .value = noop_over_bare.Quantile(0.5) / events,
                     .unit = "ms",
                     .note = error});
  rows.push_back(Row{.figure = "Claude Code, our hooks over no hooks" + paired,
                     .value = ours_over_bare.Quantile(0.5) / events,
                     .unit = "ms",
                     .target = "below:5",
                     .note = error});
  rows.push_back(Row{.figure = "Claude Code, our hooks over no-op hooks" + paired,
                     .value = ours_over_noop.Quantile(0.5) / events,
                     .unit = "ms",
                     .target = "below:5",
                     .note = error});
  AppendRows(rows_path, rows);
  return EndRun(*root, !error.empty());
}

}  // namespace
}  // namespace palvero::bench

int main(int argc, char** argv) {
  return palvero::bench::DriverMain(argc, argv, "claudeload", palvero::bench::Run);
}
