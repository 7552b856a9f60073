// The store's scaling figures for `make bench`: message posts from 64 MCP sessions, spread
// over eight workspaces and all in one, beside the serial atomic-write loop on the same disk;
// and a server over 1,000 workspaces, each written once: its memory, threads, open files and
// the time it takes to stop, beside the same server before the writes.
//
//   scaleload run --bin DIR --rows FILE     adds its rows to FILE
//
// Every loop is bounded in count and time, every server it starts is stopped, also on Ctrl-C.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_support.h"
#include "logging/logging.h"
#include "mcpsdk/client.h"
#include "os/file.h"
#include "workspace/atomic_file.h"
#include "workspace/skeleton.h"

namespace palvero::bench {
namespace {

namespace fs = std::filesystem;
using mcpsdk::Json;
using namespace std::chrono_literals;

// This is also the number of threads in a parallel slice: thread k posts through session k, so no
// two threads of a slice share a client. With 64 sessions over 8 workspaces, each workspace gets 8
// of them.
constexpr int kSessions = 64;
constexpr int kSpread = 8;  // workspaces the sessions are spread over
// The cap holds for one RunThreads call, all its threads together, and not for the whole run: each
// slice counts from 0 again.
constexpr int kMaxCalls = 20000;
// Each of the four loads gets 6 slices of 500 ms, so about 3 s of measuring each and about 12 s in
// all, plus the calls that are still running when a slice ends.
constexpr int kSlices = 6;
constexpr auto kSlice = 500ms;
constexpr int kManyWorkspaces = 1000;
constexpr auto kStartLimit = 60s;

// A message of the size agents send, the same bytes for the server and the plain writes.
const std::string kMessageText =
    "Handing over the parser work: the tokenizer is done and tested, the grammar for "
    "expressions is half way. Next steps are in the tasks list; ping me before you change the "
    "public header.";

struct Server {
  Child child;
  int port = 0;
};

// On success s.port is the port that answered. After a failure it holds the last port tried, so
// use it only when this returned true.
bool StartServer(Server& s, const std::string& bin, const std::string& data, const std::string& cwd,
                 const std::string& log) {
  for (int attempt = 0; attempt < 3 && !Interrupted(); ++attempt) {
    s.port = testing::FreePort();
    if (!s.child.Start({bin + "/palvero", "server", "--data-dir", data, "--stop-on-stdin-eof",
                        "--listen", "127.0.0.1:" + std::to_string(s.port)},
                       cwd, log)) {
      // No second attempt here: another port would not help a program that could not be started at
      // all.
      return false;
    }
    if (WaitHealthy(s.port, kStartLimit)) return true;
    s.child.Stop();  // the port may have been taken meanwhile: try another
  }
  Say("server did not answer /health; see " + log);
  return false;
}

// ---- the process, as /proc shows it ----

int64_t StatusField(int pid, std::string_view field) {
  // The colon must follow the name directly, so "Threads" matches "Threads:" but no longer name
  // that begins the same way. strtoll skips the blanks before the number and stops at whatever
  // follows it, such as a unit. The result is -1 when the process is gone or has no such field.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Each entry of the process's fd directory is one open descriptor. An error at the opening or
// halfway gives -1, not a partial count that would look like a real one.
int64_t OpenFiles(int pid) {
  std::error_code ec;
  int64_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// In threads and files, -1 means that /proc could not be read, while 0 is only the value before a
// look.
struct ProcessFigures {
  double rss_mib = 0;
  int64_t threads = 0;
  int64_t files = 0;
};

// The three figures are read one after another, not in one instant, so the callers wait for the
// server to settle first. The process must still run: its /proc entries go away with it.
ProcessFigures Look(const Child& child) {
  return {static_cast<double>(child.RssKiB()) / 1024, StatusField(child.pid(), "Threads"),
          OpenFiles(child.pid())};
}

// ---- sessions and loads ----

struct Session {
  // The workspace and the agent travel in meta with each call and not in the endpoint, so one
  // session can post to another workspace once its meta is changed. MeasureManyWorkspaces relies
  // on this.
  std::unique_ptr<mcpsdk::Client> client;
  Json meta;
};

std::optional<Session> Connect(int port, const std::string& workspace, const std::string& agent) {
  auto c =
      mcpsdk::Client::Connect({.client_info = {"scaleload", "1"},
                               .endpoint = "http://127.0.0.1:" + std::to_string(port) + "/mcp"});
  if (!c) {
    Say("connect: " + c.error().message());
    return std::nullopt;
  }
  return Session{std::move(*c),
                 Json{{"com.palvero/workspace", workspace}, {"com.palvero/agent", agent}}};
}

// Error text of a failed call, empty on success.
std::string Post(Session& s, int n) {
  // A call can fail in two ways: the call itself gives no result, or a result arrives that the
  // tool marked as an error. Both come back as text. The number makes the messages of one slice
  // differ; it starts again at 0 in the next slice.
  auto r = s.client->CallTool(
      "convoq_post_message",
      Json{{"recipient", "reader"}, {"content", kMessageText + " #" + std::to_string(n)}}, s.meta);
  if (!r) return r.error().message();
  if (r->is_error) {
    auto texts = r->Texts();
    // An error result without any text still needs words here, since an empty string means success
    // to the callers.
    return texts.empty() ? "tool error" : texts.front();
  }
  return "";
}

struct LoadResult {
  size_t calls = 0;
  double elapsed_ms = 0;
  std::string error;
  // For example, 1,500 calls in 3,000 ms give 500 per second; a load that never ran gives 0 and no
  // division by zero.
  double rate() const { return elapsed_ms > 0 ? calls * 1000.0 / elapsed_ms : 0; }
  // Calls and times are summed before the division, so a longer slice weighs more than a short
  // one, and the rate is not a mean of the slices' rates. Only the first error is kept.
  void Add(const LoadResult& slice) {
    calls += slice.calls;
    elapsed_ms += slice.elapsed_ms;
    if (error.empty()) error = slice.error;
  }
};

// Runs `work(k, n)` in `threads` threads at once until the time or the count runs out.
LoadResult RunThreads(int threads, std::chrono::milliseconds time,
                      const std::function<std::string(int, int)>& work) {
  LoadResult out;
  // `started` hands each call its number and enforces the cap, and `done` counts only the calls
  // that succeeded. They differ after a failure, and also at the cap, where each thread draws one
  // more number before it leaves.
  std::atomic<int> started{0};
  std::atomic<size_t> done{0};
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<std::string> errors(static_cast<size_t>(threads));
  const auto begin = Clock::now();
  const auto deadline = begin + time;
  auto worker = [&](int k) {
    // The deadline is checked between calls and never cuts one short, so a slow last call runs
    // past it.
    while (Clock::now() < deadline && !Interrupted()) {
      const int n = started.fetch_add(1);
      if (n >= kMaxCalls) break;
      if (std::string err = work(k, n); !err.empty()) {
        // A failure ends this thread alone; the others go on, and the failed call is not counted.
        errors[static_cast<size_t>(k)] = std::move(err);
        break;
      }
      ++done;
    }
  };
  std::vector<std::thread> pool;
  for (int k = 0; k < threads; ++k) pool.emplace_back(worker, k);
  for (auto& t : pool) t.join();
  // Taken after the joins, so the time includes the calls that ran past the deadline, which are
  // counted too. Dividing by the planned slice instead would make slow calls look faster.
  out.elapsed_ms = MillisSince(begin);
  out.calls = done.load();
  for (const std::string& e : errors) {
    if (out.error.empty() && !e.empty()) out.error = e;
  }
  return out;
}

// The same write the store makes for a message, without a server.
std::function<std::string(int, int)> AtomicWrites(const std::string& dir) {
  // The folder is captured by value, since the returned function may outlive the argument. Both
  // arguments of the call are ignored: the call number restarts at 0 in each slice and would name
  // the same files again.
  return [dir](int, int) -> std::string {
    // Being static, the counter is shared by every function made here, so the serial and the
    // 64-thread writes can use one folder without meeting on a name.
    static std::atomic<int> files{0};  // names stay unique across slices
    const int n = files.fetch_add(1);
    char name[48];
    std::snprintf(name, sizeof name, "/%08d.md", n);
    const std::string bytes = "---\nid: " + std::to_string(n) + "\n---\n" + kMessageText;
    if (auto r = workspace::AtomicWriteFile(dir + name, bytes, 0644, 0755); !r) {
      return r.error().message();
    }
    return "";
  };
}

// ---- posts from 64 sessions ----

void MeasurePosts(const std::string& bin, const std::string& root, std::vector<Row>& rows) {
  Say("post_message from 64 sessions over 8 workspaces and in one, beside the serial writes");
  const std::string data = root + "/posts";
  // A row with a note and no value stands for the whole measurement; Run takes any note as a
  // failure.
  auto fail = [&](const std::string& why) {
    rows.push_back(Row{.figure = "post_message, 64 sessions", .note = why});
  };
  std::vector<std::string> spread;
  for (int i = 0; i < kSpread; ++i) spread.push_back("p" + std::to_string(i));
  for (const std::string& ws : spread) {
    if (auto r = workspace::CreateWorkspaceSkeleton(data, ws); !r) return fail(r.error().message());
  }
  if (auto r = workspace::CreateWorkspaceSkeleton(data, "ws"); !r) {
    return fail(r.error().message());
  }
  Server server;
  if (!StartServer(server, bin, data, root, root + "/posts.log")) return fail("no server");

  std::vector<Session> spread_sessions, one_sessions;
  // Session k goes to workspace k % 8, so sessions 1, 9, 17 and so on share "p1". All 128 sessions
  // are opened before the first slice, which keeps connecting out of the figures.
  for (int k = 0; k < kSessions && !Interrupted(); ++k) {
    char agent[32];
    std::snprintf(agent, sizeof agent, "agent-%02d", k);
    auto a = Connect(server.port, spread[static_cast<size_t>(k % kSpread)], agent);
    auto b = Connect(server.port, "ws", agent);
    if (!a || !b) return fail("no MCP session");
    spread_sessions.push_back(std::move(*a));
    one_sessions.push_back(std::move(*b));
  }
  // The plain writes go beside the recipient's inbox, where the posts' files go.
  const std::string dir = data + "/workspaces/ws/inbox/zz-plain";
  fs::create_directories(dir);

  // Slices in turn, so that a disk that is fast one second and slow the next weighs on each
  // alike.
  LoadResult serial, parallel, over8, in1;
  for (int i = 0; i < kSlices && !Interrupted(); ++i) {
    serial.Add(RunThreads(1, kSlice, AtomicWrites(dir)));
    over8.Add(
        RunThreads(kSessions, kSlice, [&](int k, int n) { return Post(spread_sessions[k], n); }));
    in1.Add(RunThreads(kSessions, kSlice, [&](int k, int n) { return Post(one_sessions[k], n); }));
    parallel.Add(RunThreads(kSessions, kSlice, AtomicWrites(dir)));
  }
  for (Session& s : spread_sessions) (void)s.client->Close();
  for (Session& s : one_sessions) (void)s.client->Close();
  server.child.Stop();

  auto row = [&](std::string figure, const LoadResult& r, std::string target) {
    // A failed baseline spoils each comparison with it, so its error marks a row whose own load
    // went well.
    std::string note = r.error.empty() ? serial.error : r.error;
    return Row{.figure = std::move(figure),
               .value = r.rate(),
               .unit = "calls/s",
               .baseline_name = "serial atomic writes/s",
               .baseline = serial.rate(),
               .target = std::move(target),
               .note = note.empty() ? "" : "failed: " + note};
  };
  rows.push_back(row("post_message, 64 sessions over 8 workspaces", over8, "min:4"));
  rows.push_back(row("post_message, 64 sessions in one workspace", in1, "min:0.8"));
  // The same writes as the baseline but from 64 threads: how far the disk itself gains from
  // parallel writes, with no server between.
  Row ceiling = row("atomic write, 64 threads (disk ceiling)", parallel, "");
  ceiling.unit = "writes/s";
  rows.push_back(ceiling);
}

// ---- 1,000 workspaces ----

void MeasureManyWorkspaces(const std::string& bin, const std::string& root,
                           std::vector<Row>& rows) {
  Say("1,000 workspaces, each written once");
  const std::string data = root + "/many";
  auto fail = [&](const std::string& why) {
    rows.push_back(Row{.figure = "1,000 workspaces", .note = why});
  };
  std::vector<std::string> names;
  for (int i = 0; i < kManyWorkspaces && !Interrupted(); ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "w%04d", i);
    names.push_back(name);
    if (auto r = workspace::CreateWorkspaceSkeleton(data, name); !r) {
      return fail("workspace create: " + r.error().message());
    }
  }

  Say("workspaces made; the server before any write");
  // The baseline: the same server over the same workspaces, none of them written.
  ProcessFigures idle;
  // The inner block ends the idle server before the second one starts over the same data folder.
  double idle_stop_ms = 0;
  {
    Server server;
    if (!StartServer(server, bin, data, root, root + "/many-idle.log")) return fail("no server");
    WaitQuiet(server.child, 300ms, 10s);
    // Look before the stop, and after the quiet, so that start-up work does not count as idle use.
    idle = Look(server.child);
    const auto stop = Clock::now();
    server.child.Stop();
    idle_stop_ms = MillisSince(stop);
  }

  Server server;
  if (!StartServer(server, bin, data, root, root + "/many.log")) return fail("no server");
  Say("one post to each workspace");
  auto session = Connect(server.port, names[0], "writer");
  if (!session) return fail("no MCP session");
  std::string error;
  // The first error ends the loop, so the figures may then cover fewer workspaces; the note says
  // so on each row compared with the idle server.
  for (size_t i = 0; i < names.size() && error.empty() && !Interrupted(); ++i) {
    session->meta["com.palvero/workspace"] = names[i];
    error = Post(*session, static_cast<int>(i));
  }
  (void)session->client->Close();
  // The same wait as for the idle server, so that both are looked at, and stopped, in a like
  // state.
  WaitQuiet(server.child, 300ms, 10s);
  const ProcessFigures written = Look(server.child);
  const auto stop = Clock::now();
  server.child.Stop();
  const double stop_ms = MillisSince(stop);
  Say("stopped in " + std::to_string(stop_ms) + " ms");

  const std::string note = error.empty() ? "" : "failed: " + error;
  auto row = [&](std::string figure, double value, std::string unit, std::string baseline_name,
                 double baseline, std::string target) {
    return Row{.figure = std::move(figure),
               .value = value,
               .unit = std::move(unit),
               .baseline_name = std::move(baseline_name),
               .baseline = baseline,
               .target = std::move(target),
               .note = note};
  };
  rows.push_back(row("RSS, 1,000 workspaces each written once", written.rss_mib, "MiB",
                     "the same server before the writes", idle.rss_mib, "below:60"));
  rows.push_back(row("threads, 1,000 workspaces each written once",
                     static_cast<double>(written.threads), "threads",
                     "the same server before the writes", static_cast<double>(idle.threads),
                     "below:64"));
  rows.push_back(row("open files, 1,000 workspaces each written once",
                     static_cast<double>(written.files), "files",
                     "the same server before the writes", static_cast<double>(idle.files), ""));
  rows.push_back(row("stop, 1,000 workspaces each written once", stop_ms, "ms",
                     "the same server stopped before any write", idle_stop_ms, "below:100"));
  // Built without the shared note, because this figure was taken before the posts and a failed
  // post does not touch it.
  rows.push_back(Row{.figure = "RSS idle, 1,000 workspaces",
                     .value = idle.rss_mib,
                     .unit = "MiB",
                     .target = "below:20"});
}

int Run(const std::string& bin, const std::string& rows_path) {
  InstallInterruptHandlers();
  // The thousand workspace creations would say so each.
  logging::LogConfig quiet = logging::DefaultLogConfig();
  quiet.Level = logging::LevelWarn;
  (void)logging::Init(&quiet);
  auto root = os::MakeTempDir(os::TempDir() + "/palvero-scale-load-");
  if (!root) {
    Say(root.error().message());
    return 1;
  }
  std::vector<Row> rows;
  MeasurePosts(bin, *root, rows);
  if (!Interrupted()) MeasureManyWorkspaces(bin, *root, rows);
  // Rows are written even after a failure or an interrupt, so what was measured until then is
  // kept.
  AppendRows(rows_path, rows);
  bool failed = false;
  for (const Row& r : rows) failed = failed || !r.note.empty();
  return EndRun(*root, failed);
}

}  // namespace
}  // namespace palvero::bench

int main(int argc, char** argv) {
  return palvero::bench::DriverMain(argc, argv, "scaleload", palvero::bench::Run);
}
