// The hook's figures for `make bench`. An agent application starts `palvero-client hook` as a
// new process on every prompt and tool call, so the hook's whole run, from start to exit, is
// on the agent's critical path:
//   - a pre-tool hook, beside starting a no-op C++ program (the floor of any program's start);
//   - a prompt hook when nothing changed for the agent, beside one snapshot-identifier round
//     trip with the server on a new connection, which such a hook cannot do without.
// The mirror is warm and the conversation's state current. The samples of the four are taken
// in turns, so that the machine's slow and fast moments weigh on all of them alike.
//
//   hookload run --bin DIR --rows FILE     adds its rows to FILE
//
// The hooks run the client build with the test application's driver (palvero-client-testapp),
// which is palvero-client with one more driver; the server is stopped also on Ctrl-C.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/load_support.h"
#include "os/file.h"
#include "os/spawn.h"
#include "testing/raw_http.h"
#include "workspace/binding.h"
#include "workspace/conversations.h"
#include "workspace/skeleton.h"

namespace palvero::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWarmRuns = 10;
constexpr int kRuns = 200;
constexpr char kWorkspace[] = "main";
constexpr char kConversation[] = "bench-conversation";
constexpr char kAgent[] = "bench";

// One snapshot-identifier request as a hook makes it: a new connection, the agent, its model
// and what it does, which the server records.
double TimeSnapshotID(int port) {
  const auto begin = Clock::now();
  testing::RawConn conn(port);
  if (!conn.connected()) return -1;
  conn.NoDelay();
  const std::string request = std::string("GET /api/v1/workspaces/") + kWorkspace +
                              "/snapshot-id HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Accept: application/json\r\nX-Palvero-Agent: " +
                              kAgent +
                              "\r\nX-Palvero-Model: bench-model\r\n"
                              "X-Palvero-Activity: prompt\r\nConnection: close\r\n\r\n";
  if (!conn.Send(request)) return -1;
  if (testing::RawReply reply = conn.Read(); !reply.ok || reply.status != 200) return -1;
  return MillisSince(begin);
}

std::string Payload(const std::string& kind, const std::string& extra) {
  return "{\"kind\":\"" + kind + "\",\"conversation_id\":\"" + kConversation +
         "\",\"can_inject\":true,\"model\":\"bench-model\"" + extra + "}";
}

int Run(const std::string& bin, const std::string& rows_path) {
  InstallInterruptHandlers();
  const std::string palvero = bin + "/palvero";
  const std::string client = bin + "/palvero-client-testapp";
  const std::string noop = bin + "/noop_program";
  auto root = os::MakeTempDir(os::TempDir() + "/palvero-hook-load-");
  if (!root) {
    Say(root.error().message());
    return 1;
  }
  const std::string data = *root + "/data";
  const std::string home = *root + "/home";
  const std::string project = *root + "/project";
  std::vector<Row> rows;
  auto fail = [&](const std::string& why) {
    rows.push_back(Row{.figure = "hook", .note = why});
    AppendRows(rows_path, rows);
    Say("files kept in " + *root);
    return 1;
  };
  if (auto ws = workspace::CreateWorkspaceSkeleton(data, kWorkspace); !ws) {
    return fail("workspace create: " + ws.error().message());
  }
  Child server;
  const int port = StartServer(server, palvero, data, *root, *root + "/server.log");
  if (port == 0) {
    return fail("server did not start; see " + *root + "/server.log");
  }
  fs::create_directories(project);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto store = workspace::ConversationStatePath(home, project);
  if (!workspace::WriteBinding(project, {url, kWorkspace}) || !store ||
      !workspace::ConversationStore(*store).Assign(kConversation, kAgent, false)) {
    return fail("the project could not be bound and joined");
  }

  // As an application starts its hooks: a home of its own, file logging as it comes.
  const std::vector<std::string> env = {"PALVERO_HOME=" + home, "HOME=" + home,
                                        "PATH=/usr/bin:/bin"};
  const std::vector<std::string> hook = {client, "hook", "testapp"};
  const std::string pre_tool =
      Payload("pre-tool", ",\"tool_name\":\"convoq_read_overview\",\"tool_input\":{\"a\":1}");
  const std::string prompt = Payload("prompt-submit", ",\"prompt\":\"carry on\"");

  // Warm: the first prompt fills the mirror and delivers the context; later ones find nothing
  // changed, and every file the hooks read is in the page cache.
  std::string reply;
  for (int i = 0; i < kWarmRuns; ++i) {
    if (TimeRun(hook, env, project, prompt, &reply) < 0) return fail("the prompt hook failed");
    if (i == 0 && reply.find("[palvero overview begin]") == std::string::npos) {
      return fail("the first prompt hook injected no context: " + reply);
    }
    if (TimeRun(hook, env, project, pre_tool, &reply) < 0 ||
        reply.find("\"permission\":\"allow\"") == std::string::npos) {
      return fail("the pre-tool hook did not allow the call: " + reply);
    }
    if (TimeRun({noop}, env, project, "", nullptr) < 0) return fail("the no-op program failed");
    if (TimeSnapshotID(port) < 0) return fail("no snapshot-id reply");
  }
  if (reply = ""; TimeRun(hook, env, project, prompt, &reply) < 0 || reply != "{}\n") {
    return fail("a prompt hook with nothing changed answered " + reply);
  }

  Say("hook processes, beside a no-op program and a snapshot-id round trip");
  Samples floor, pre, unchanged, round_trip, unchanged_over_floor;
  std::string error;
  for (int i = 0; i < kRuns && !Interrupted() && error.empty(); ++i) {
    // Each of the two that reach the server follows one that does not, so neither meets the
    // server still busy with what the other's request left it (it records the activity).
    const double rtt_ms = TimeSnapshotID(port);
    const double noop_ms = TimeRun({noop}, env, project, "", nullptr);
    const double prompt_ms = TimeRun(hook, env, project, prompt, &reply);
    const double pre_ms = TimeRun(hook, env, project, pre_tool, nullptr);
    if (noop_ms < 0 || pre_ms < 0 || rtt_ms < 0 || prompt_ms < 0 || reply != "{}\n") {
      error = "a run failed (" + reply + ")";
      break;
    }
    floor.Add(noop_ms);
    pre.Add(pre_ms);
    round_trip.Add(rtt_ms);
    unchanged.Add(prompt_ms);
    unchanged_over_floor.Add(prompt_ms - noop_ms);
  }
  server.Stop();

  auto row = [&](std::string figure, const Samples& s, std::string baseline_name,
                 const Samples& baseline, std::string target) {
    return Row{.figure = std::move(figure),
               .value = s.Quantile(0.5),
               .unit = "ms",
               .baseline_name = std::move(baseline_name),
               .baseline = baseline.Quantile(0.5),
               .target = std::move(target),
               .note = error};
  };
  rows.push_back(Row{.figure = "no-op C++ program, start to exit (median)",
                     .value = floor.Quantile(0.5),
                     .unit = "ms",
                     .note = error});
  rows.push_back(row("hook pre-tool, start to exit (median)", pre, "no-op C++ program (median)",
                     floor, "max:2.5"));
  rows.push_back(row("hook pre-tool, start to exit (median), absolute", pre,
                     "no-op C++ program (median)", floor, "below:3"));
  rows.push_back(Row{.figure = "hook pre-tool, start to exit (p90)",
                     .value = pre.Quantile(0.9),
                     .unit = "ms",
                     .note = error});
  rows.push_back(row("hook prompt, nothing changed, start to exit (median)", unchanged,
                     "snapshot-id round trip, new connection (median)", round_trip, "over:2"));
  // Where starting any program costs more than the hook's whole budget, the part that is the
  // hook's own: each run less the no-op program's run beside it.
  rows.push_back(row("hook prompt, nothing changed, less the no-op program's start (median)",
                     unchanged_over_floor, "snapshot-id round trip, new connection (median)",
                     round_trip, "over:2"));
  AppendRows(rows_path, rows);

  return EndRun(*root, !error.empty());
}

}  // namespace
}  // namespace palvero::bench

int main(int argc, char** argv) {
  return palvero::bench::DriverMain(argc, argv, "hookload", palvero::bench::Run);
}
