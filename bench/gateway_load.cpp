// The gateway's figures for `make bench`: time from starting `palvero-client mcp` to its
// initialize reply and to a complete tool list, with the project's server reachable and not,
// and the round trip of a forwarded read call; each beside the same exchange made directly
// with the server's /mcp in the same run.
//
//   gatewayload run --bin DIR --rows FILE     adds its rows to FILE
//
// Every gateway and server it starts is stopped, also on Ctrl-C.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/load_support.h"
#include "mcpsdk/client.h"
#include "mcpsdk/jsonrpc.h"
#include "os/file.h"
#include "os/spawn.h"
#include "os/wake.h"
#include "workspace/binding.h"
#include "workspace/conversations.h"
#include "workspace/skeleton.h"

namespace palvero::bench {
namespace {

namespace fs = std::filesystem;
using mcpsdk::Json;
using namespace std::chrono_literals;

// Samples kept for each start figure. The loops count from 0 through kStarts, so they make 21
// starts and drop the first.
constexpr int kStarts = 20;
constexpr int kCallRounds = 5;
// With 5 rounds this gives 2000 samples a side, so about 20 of them lie beyond the p99.
constexpr int kCallsPerRound = 400;
constexpr int kWarmCalls = 50;
// Bounds a whole Gateway::Call, however many other lines arrive in the meantime.
constexpr auto kReplyBound = 30s;
constexpr char kWorkspace[] = "main";
// MakeProject assigns this id to kAgent and MeasureCalls sends it with each forwarded call, so
// both must use the same value.
constexpr char kConversation[] = "bench-conversation";
constexpr char kAgent[] = "bench";
constexpr char kReadTool[] = "convoq_read_overview";

// One `palvero-client mcp` on pipes, spoken to as an agent application does: a request
// written, its reply read on the same thread, as the direct client does with the server.
class Gateway {
 public:
  // Any failure here returns early with child_ not set, so callers must check started() before
  // they send a request.
  Gateway(const std::string& program, const std::string& home, const std::string& project,
          const std::string& log) {
    auto in = os::Pipe();
    auto out = os::Pipe();
    auto err = os::OpenAppend(log, 0644);
    if (!in || !out || !err) return;
    // The object keeps the write end of the gateway's stdin and the read end of its stdout. The
    // other two ends stay local and go when the constructor returns, so that the gateway's exit
    // can show up here as end of file.
    to_ = std::move(in->write);
    from_ = std::move(out->read);
    auto child = os::Spawn(os::SpawnOptions{
        .argv = {program, "mcp"},
        .env = std::vector<std::string>{"PALVERO_HOME=" + home, "PALVERO_PROJECT_DIR=" + project,
                                        "HOME=" + home},
        .dir = project,
        .stdin_fd = in->read.get(),
        .stdout_fd = out->write.get(),
        .stderr_fd = err->get(),
        .die_with_parent = true,
    });
    if (!child) {
      Say(child.error().message());
      return;
    }
    child_ = std::move(*child);
  }
  ~Gateway() {
    // End of input is the gateway's signal to finish, so stdin has to close before the wait.
    // WaitFor's error and its timeout both become nullopt through value_or, and either one leads
    // to Kill. In MeasureStarts this runs at the end of each pass, after both times are taken, so
    // shutdown is not part of a figure.
    to_.Reset();
    if (child_.running() && !child_.WaitFor(10s).value_or(std::nullopt)) child_.Kill();
  }
  bool started() const { return child_.running(); }

  // Sends a request and reads lines until its reply; null on failure or after the bound.
  Json Call(const std::string& method, const Json& params) {
    // Each request gets a new id, so a late reply to an earlier call that timed out cannot be
    // taken for this one's.
    const int id = next_id_++;
    if (!os::WriteAll(to_.get(), mcpsdk::EncodeRequest(id, method, params) + "\n")) return nullptr;
    const auto deadline = Clock::now() + kReplyBound;
    while (true) {
      // Whole lines already in buf_ are used up before waiting on the pipe: a reply that came in
      // the same chunk as an earlier line would otherwise sit here while the wait ran to its
      // bound. Lines that don't parse, notifications and replies with another id are dropped.
      for (size_t nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        auto msg = base::json::Parse(std::string_view(buf_).substr(0, nl));
        buf_.erase(0, nl + 1);
        // Returns the whole message, so an error reply also comes back from here; Ok tells the two
        // apart.
        if (msg && msg->contains("id") && (*msg)["id"] == id) return std::move(*msg);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The cast cuts fractions off, so with 0.4 ms left the count is 0 and the call gives up
      // rather than poll with a zero wait.
      if (left.count() <= 0) return nullptr;
      const int fds[] = {from_.get()};
      auto ready = os::ReadableAmong(fds, left);
      // An empty set means that the time ran out with nothing to read.
      if (!ready || ready->empty()) return nullptr;
      char chunk[65536];
      auto n = os::ReadSome(from_.get(), chunk, sizeof chunk);
      // Zero bytes is end of file: the gateway closed its output, so no reply can follow.
      if (!n || *n == 0) return nullptr;
      // A chunk may end in the middle of a line. The tail stays in buf_ until a later read brings
      // its newline, so a reply larger than 64 KiB is put together over several passes.
      buf_.append(chunk, *n);
    }
  }
  // A notification has no id and gets no reply, so there is nothing to read back; the result tells
  // just whether the write succeeded.
  bool Notify(const std::string& method) {
    return static_cast<bool>(
        os::WriteAll(to_.get(), mcpsdk::EncodeNotification(method, nullptr) + "\n"));
  }

 private:
  os::Child child_;
  os::UniqueFd to_, from_;
  int next_id_ = 1;
  // Bytes read but not yet consumed, kept from one Call to the next.
  std::string buf_;
};

const Json kInitialize = {{"protocolVersion", "2025-06-18"},
                          {"capabilities", Json::object()},
                          {"clientInfo", {{"name", "gatewayload"}, {"version", "1"}}}};

// Takes in the null that Call returns on failure as well as a JSON-RPC error, which has no
// "result". A tool that reports its own failure still passes, which is why via_gateway also looks
// at isError.
bool Ok(const Json& reply) {
  return reply.is_object() && reply.contains("result");
}

// Lists every page; the number of tools, or -1.
int ListAll(Gateway& g) {
  int n = 0;
  std::string cursor;
  do {
    Json params = Json::object();
    // The first request goes without a cursor; each later one passes back the nextCursor of the
    // page before. A missing or empty nextCursor ends the loop.
    if (!cursor.empty()) params["cursor"] = cursor;
    Json r = g.Call("tools/list", params);
    if (!Ok(r)) return -1;
    n += static_cast<int>(r["result"]["tools"].size());
    cursor = r["result"].value("nextCursor", "");
  } while (!cursor.empty());
  return n;
}

// Times in milliseconds, both measured from the same begin, so `list` includes the time in
// `initialize`. When error is not empty, the samples taken before the failure are still there.
struct StartFigures {
  Samples initialize, list;
  std::string error;
};

// Starts the gateway `kStarts` times (after one start that warms the disk cache).
StartFigures MeasureStarts(const std::string& program, const std::string& home,
                           const std::string& project, const std::string& log) {
  StartFigures f;
  for (int i = 0; i <= kStarts && !Interrupted(); ++i) {
    // The clock starts before the constructor, so making the pipes and spawning the process count
    // towards the start.
    const auto begin = Clock::now();
    Gateway g(program, home, project, log);
    if (!g.started()) {
      f.error = "the gateway did not start; see " + log;
      return f;
    }
    if (!Ok(g.Call("initialize", kInitialize))) {
      f.error = "no initialize reply; see " + log;
      return f;
    }
    const double init_ms = MillisSince(begin);
    g.Notify("notifications/initialized");
    // Also catches the -1 that ListAll returns for a failed page.
    if (ListAll(g) < 25) {
      f.error = "incomplete tool list; see " + log;
      return f;
    }
    const double list_ms = MillisSince(begin);
    // The warming start is dropped after its checks, so a gateway that cannot answer is reported
    // on the first pass.
    if (i == 0) continue;
    f.initialize.Add(init_ms);
    f.list.Add(list_ms);
  }
  return f;
}

// The same exchanges straight with the server: a new session, then the whole tool list.
StartFigures MeasureDirectStarts(int port) {
  StartFigures f;
  for (int i = 0; i <= kStarts && !Interrupted(); ++i) {
    const auto begin = Clock::now();
    // Connect stands beside the gateway's spawn and initialize together, as what it takes to get a
    // session ready for use.
    auto c =
        mcpsdk::Client::Connect({.client_info = {"gatewayload", "1"},
                                 .endpoint = "http://127.0.0.1:" + std::to_string(port) + "/mcp"});
    if (!c) {
      f.error = c.error().message();
      return f;
    }
    const double init_ms = MillisSince(begin);
    std::string cursor;
    do {
      auto page = (*c)->ListTools(cursor);
      if (!page) {
        f.error = page.error().message();
        return f;
      }
      cursor = page->next_cursor;
    } while (!cursor.empty());
    // Read before Close, so that ending the session stays out of the figure, as the gateway's
    // shutdown does.
    const double list_ms = MillisSince(begin);
    (void)(*c)->Close();
    if (i == 0) continue;
    f.initialize.Add(init_ms);
    f.list.Add(list_ms);
  }
  return f;
}

// What starting the program costs by itself on this machine: `version`, from start to exit.
Samples MeasureProgramStart(const std::string& program) {
  Samples out;
  for (int i = 0; i <= kStarts && !Interrupted(); ++i) {
    const auto begin = Clock::now();
    auto child = os::Spawn(os::SpawnOptions{.argv = {program, "--no-file-log", "version"}});
    // A failed start or wait ends the loop without an error text; Run notes "did not run" if no
    // sample was taken at all.
    if (!child || !child->Wait()) break;
    if (i > 0) out.Add(MillisSince(begin));
  }
  return out;
}

struct CallFigures {
  Samples forwarded, direct;
  std::string error;
};

// The read call through one gateway and straight to the server, in alternating rounds so
// that the machine's slow and fast moments weigh on both alike.
CallFigures MeasureCalls(const std::string& program, const std::string& home,
                         const std::string& project, const std::string& log, int port) {
  CallFigures f;
  Gateway g(program, home, project, log);
  if (!g.started() || !Ok(g.Call("initialize", kInitialize))) {
    f.error = "the gateway did not start; see " + log;
    return f;
  }
  g.Notify("notifications/initialized");
  // One session serves all the direct calls, as one gateway serves all the forwarded ones, so
  // neither side's call times include setting up.
  auto direct =
      mcpsdk::Client::Connect({.client_info = {"gatewayload", "1"},
                               .endpoint = "http://127.0.0.1:" + std::to_string(port) + "/mcp"});
  if (!direct) {
    f.error = direct.error().message();
    return f;
  }
  // The forwarded call names a conversation, while the direct call states workspace and agent
  // outright in its meta. MakeProject's binding and assignment tie the conversation to those same
  // two values.
  const Json forwarded_params = {{"name", kReadTool},
                                 {"arguments", {{"_convoq_conversation_id", kConversation}}}};
  const Json meta = {{"com.palvero/workspace", kWorkspace}, {"com.palvero/agent", kAgent}};
  // This and `straight` return an empty string on success and the reason otherwise, so that the
  // loops below treat both paths alike.
  auto via_gateway = [&]() -> std::string {
    Json r = g.Call("tools/call", forwarded_params);
    if (!Ok(r)) return "no reply from the gateway";
    if (r["result"].value("isError", false)) return r["result"]["content"][0].value("text", "");
    return "";
  };
  auto straight = [&]() -> std::string {
    auto r = (*direct)->CallTool(kReadTool, Json::object(), meta);
    if (!r) return r.error().message();
    if (r->is_error) return r->Texts().empty() ? "tool error" : r->Texts().front();
    return "";
  };
  // Untimed calls, one each way in turn. They warm both paths and show that each one works before
  // any sample is kept.
  for (int i = 0; i < kWarmCalls; ++i) {
    if (auto e = via_gateway(); !e.empty()) {
      f.error = "forwarded call: " + e;
      return f;
    }
    if (auto e = straight(); !e.empty()) {
      f.error = "direct call: " + e;
      return f;
    }
  }
  // An interrupt is looked at between rounds, so a round that has begun finishes its 800 calls
  // unless one fails.
  for (int round = 0; round < kCallRounds && !Interrupted(); ++round) {
    for (int i = 0; i < kCallsPerRound; ++i) {
      const auto t = Clock::now();
      if (auto e = via_gateway(); !e.empty()) {
        f.error = "forwarded call: " + e;
        return f;
      }
      f.forwarded.Add(MillisSince(t));
    }
    for (int i = 0; i < kCallsPerRound; ++i) {
      const auto t = Clock::now();
      if (auto e = straight(); !e.empty()) {
        f.error = "direct call: " + e;
        return f;
      }
      f.direct.Add(MillisSince(t));
    }
  }
  (void)(*direct)->Close();
  return f;
}

// A project bound to the server URL whose conversation holds the benchmark's agent.
bool MakeProject(const std::string& dir, const std::string& home, const std::string& url) {
  fs::create_directories(dir);
  if (auto r = workspace::WriteBinding(dir, {url, kWorkspace}); !r) {
    Say("binding: " + r.error().message());
    return false;
  }
  auto path = workspace::ConversationStatePath(home, dir);
  if (!path) return false;
  // The last argument declines a takeover; the conversation store is new in this run's folder, so
  // no other agent holds the conversation.
  if (auto r = workspace::ConversationStore(*path).Assign(kConversation, kAgent, false); !r) {
    Say("conversation: " + r.error().message());
    return false;
  }
  return true;
}

// Sets up in an order the steps depend on: the workspace exists before the server starts on it,
// and the server's port is known before a project is bound to it. Measuring errors don't stop the
// run; they travel as notes on their rows, so the other figures are still written.
int Run(const std::string& bin, const std::string& rows_path) {
  InstallInterruptHandlers();
  const std::string palvero = bin + "/palvero";
  const std::string client = bin + "/palvero-client";
  auto root = os::MakeTempDir(os::TempDir() + "/palvero-gateway-load-");
  if (!root) {
    Say(root.error().message());
    return 1;
  }
  const std::string data = *root + "/data";
  const std::string home = *root + "/home";
  const std::string log = *root + "/gateway.log";
  std::vector<Row> rows;
  // For failures during setup: leaves a row that carries the reason, so the rows file shows that
  // the gateway was not measured. Returns the exit code for the caller to pass on.
  auto fail = [&](const std::string& why) {
    rows.push_back(Row{.figure = "gateway", .note = why});
    AppendRows(rows_path, rows);
    Say("logs kept in " + *root);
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
  const std::string reachable = *root + "/reachable";
  const std::string unreachable = *root + "/unreachable";
  // Nothing listens on the second project's port: its connection is refused at once.
  if (!MakeProject(reachable, home, "http://127.0.0.1:" + std::to_string(port)) ||
      !MakeProject(unreachable, home, "http://127.0.0.1:" + std::to_string(testing::FreePort()))) {
    return fail("projects could not be made");
  }

  Say("starts of palvero-client mcp, beside new sessions straight with the server");
  StartFigures direct = MeasureDirectStarts(port);
  // Gives the part of a gateway start that is plain process start, as a row of its own.
  Samples program_start = MeasureProgramStart(client);
  StartFigures up = MeasureStarts(client, home, reachable, log);
  StartFigures down = MeasureStarts(client, home, unreachable, log);
  Say("forwarded read calls, beside the same call straight to the server");
  CallFigures calls = MeasureCalls(client, home, reachable, log, port);
  // The server has to outlive the last forwarded and direct calls, and nothing below needs it.
  server.Stop();

  auto ms = [](std::string figure, const Samples& s, double q, const std::string& error) {
    return Row{.figure = std::move(figure), .value = s.Quantile(q), .unit = "ms", .note = error};
  };
  // Adds a baseline to a finished row; an empty target leaves the row as a plain comparison.
  auto with = [](Row row, std::string name, double baseline, std::string target = "") {
    row.baseline_name = std::move(name);
    row.baseline = baseline;
    row.target = std::move(target);
    return row;
  };
  // A gateway row shows its own error first and this one otherwise, since a failed direct run
  // spoils the row's baseline too. The prefix tells which side failed.
  const std::string direct_error = direct.error.empty() ? "" : "direct: " + direct.error;
  const double direct_init = direct.initialize.Quantile(0.5);
  const double direct_list = direct.list.Quantile(0.5);
  const std::string init_base = "new session straight with /mcp";
  const std::string list_base = "new session + tools/list straight with /mcp";
  rows.push_back(ms("palvero-client version, start to exit (median)", program_start, 0.5,
                    program_start.size() == 0 ? "did not run" : ""));
  rows.push_back(with(ms("gateway start to initialize, server reachable (median)", up.initialize,
                         0.5, up.error.empty() ? direct_error : up.error),
                      init_base, direct_init, "below:20"));
  rows.push_back(with(ms("gateway start to whole tools/list, server reachable (median)", up.list,
                         0.5, up.error.empty() ? direct_error : up.error),
                      list_base, direct_list));
  rows.push_back(with(ms("gateway start to initialize, server unreachable (median)",
                         down.initialize, 0.5, down.error.empty() ? direct_error : down.error),
                      init_base, direct_init, "below:20"));
  rows.push_back(with(ms("gateway start to whole tools/list, server unreachable (median)",
                         down.list, 0.5, down.error.empty() ? direct_error : down.error),
                      list_base, direct_list));
  rows.push_back(with(ms("forwarded read call p50", calls.forwarded, 0.5, calls.error),
                      "the same call straight to /mcp p50", calls.direct.Quantile(0.5),
                      "over:0.3"));
  rows.push_back(with(ms("forwarded read call p99", calls.forwarded, 0.99, calls.error),
                      "the same call straight to /mcp p99", calls.direct.Quantile(0.99)));
  AppendRows(rows_path, rows);

  // The version timing has no error text and does not count here; its row's note is where its
  // absence shows.
  bool failed =
      !up.error.empty() || !down.error.empty() || !calls.error.empty() || !direct.error.empty();
  return EndRun(*root, failed);
}

}  // namespace
}  // namespace palvero::bench

int main(int argc, char** argv) {
  return palvero::bench::DriverMain(argc, argv, "gatewayload", palvero::bench::Run);
}
