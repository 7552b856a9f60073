// The load driver of `make bench`: starts `palvero server` on temporary data folders and free
// loopback ports, drives it with our MCP client and bare HTTP connections, and measures each
// figure beside a baseline taken in the same run (the same atomic writes without a server,
// the same requests answered by a no-op tool, a disk copy of the same gigabyte).
//
//   loadgen run --bin DIR --rows FILE [--only SECTIONS]   adds its rows to FILE
//   loadgen table FILE [REPORT.json...]                   prints the one table
//
// Sections: calls (with the atomic writes beside them), reads, wake (start, memory and long
// polls), files. Every loop is
// bounded in count and in time, every server it starts is stopped, also on Ctrl-C.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "bench/load_support.h"
#include "mcpsdk/client.h"
#include "os/file.h"
#include "os/wake.h"
#include "snapshot/snapshot.h"
#include "store/record_rules.h"
#include "store/store.h"
#include "testing/raw_http.h"
#include "testing/system.h"
#include "workspace/atomic_file.h"
#include "workspace/skeleton.h"
#include "wsdb/wsdb.h"

namespace palvero::bench {
namespace {

namespace fs = std::filesystem;
using mcpsdk::Json;

// Time limit of one measured loop. The interleaved loops reach the same total in another way, as 6
// slices of 500 ms, so their figures and the uninterrupted ones rest on about equal measuring
// time.
constexpr auto kLoopTime = std::chrono::seconds(3);
// Cap on the calls of a single RunLoad or AtomicLoop run, shared by all its threads. An
// interleaved loop gets this budget anew in each slice, because the counter lives inside the run.
constexpr int kMaxCalls = 20000;
constexpr int kSessions = 64;
// Also the number of agents p000 to p999. AgentName pads to three digits, so a larger value would
// give names of uneven width, and the open-file limit raised in Run has to cover one more socket
// per poll.
constexpr int kPolls = 1000;
constexpr int kWakeRounds = 3;
constexpr int kStarts = 5;
constexpr int kWorkspaces = 100;
constexpr int kNotes = 10000;
constexpr int kMemories = 1000;
constexpr int kEvents = 100000;
constexpr auto kStartLimit = std::chrono::seconds(20);
// Size of one upload request and of one read in the disk copy. 8 << 20 is 8,388,608 bytes, and 128
// such chunks give the 1,073,741,824 bytes of kFileSize. Change the chunk or the count and the "1
// GiB" in the figure names no longer holds.
constexpr size_t kChunk = size_t{8} << 20;
constexpr size_t kChunks = 128;  // 1 GiB
constexpr uint64_t kFileSize = uint64_t{kChunk} * kChunks;
// Free space asked for before the files section writes anything. The disk copy alone holds two
// files of 1 GiB at the same time, and the uploaded file comes on top after these are removed.
constexpr uint64_t kFilesFreeSpace = uint64_t{4} << 30;

// Keys of the metadata that Connect fills in and Call sends along with each tool call. They tell
// the server which workspace and which agent a call belongs to, so one server can be driven as
// many agents.
constexpr std::string_view kMetaWorkspace = "com.palvero/workspace";
constexpr std::string_view kMetaAgent = "com.palvero/agent";

// A message of the size agents send, the same bytes for the server and for the plain writes.
const std::string kMessageText =
    "Handing over the parser work: the tokenizer is done and tested, the grammar for "
    "expressions is half way. Next steps are in the tasks list; ping me before you change the "
    "public header.";

// Settings of one run. main fills in the paths and the sections, Run adds `root`, and the sections
// then read it as const. `palvero` and `noop` must be absolute, because the servers are started
// with `root` as their working folder. An empty `only` selects all sections.
struct Env {
  std::string bin_dir;
  std::string palvero;
  std::string noop;
  std::string rows_path;
  std::string root;  // temporary folder of this run
  std::set<std::string> only;
  bool Wants(const std::string& section) const { return only.empty() || only.count(section); }
};

void Say(const std::string& text) {
  std::fprintf(stderr, "loadgen: %s\n", text.c_str());
  std::fflush(stderr);
}

// A new folder `name` plus a few characters below `parent`, kept until the driver removes
// it; empty when it could not be made.
std::string MakeTempDir(const std::string& parent, const std::string& name) {
  auto made = os::MakeTempDir(parent + "/" + name + "-");
  return made ? *made : "";
}

// Rate from a count and a time in milliseconds, for example 3000 calls in 1500 ms give 2000 per
// second. A time of zero, as in a result that was not filled, gives 0 and not a division by zero.
double PerSecond(size_t count, double ms) {
  return ms > 0 ? count * 1000.0 / ms : 0;
}

// ---- servers ----

struct Server {
  Child child;
  int port = 0;
  std::string log;
};

// Starts the program with "--listen 127.0.0.1:PORT" added, on a fresh port; false when it
// never answered /health.
bool StartServer(Server& s, std::vector<std::string> argv, const std::string& cwd,
                 const std::string& log, double* start_ms = nullptr) {
  // A free port is known only at the moment it is looked up, and another process can take it
  // before the server binds it. Hence up to three attempts, each with a new port. With kStartLimit
  // at 20 seconds a server that does not come up costs about a minute at worst.
  for (int attempt = 0; attempt < 3 && !Interrupted(); ++attempt) {
    s.port = testing::FreePort();
    s.log = log;
    // A fresh copy for each attempt, so that the --listen pair of an earlier attempt does not stay
    // in the arguments.
    std::vector<std::string> args = argv;
    args.push_back("--listen");
    args.push_back("127.0.0.1:" + std::to_string(s.port));
    const auto begin = Clock::now();
    // A program that cannot be started at all is not a matter of the port, so there is no second
    // attempt.
    if (!s.child.Start(args, cwd, log)) return false;
    if (WaitHealthy(s.port, kStartLimit)) {
      // The time covers the successful attempt alone, from just before the process is started to
      // its first good /health reply. `begin` is set anew in each attempt, and on failure the
      // caller's variable keeps its value.
      if (start_ms) *start_ms = MillisSince(begin);
      return true;
    }
    s.child.Stop();  // the port may have been taken meanwhile: try another
  }
  Say("server did not answer /health; see " + log);
  return false;
}

// --stop-on-stdin-eof goes with the pipe that Child holds as the server's standard input: when the
// driver ends in whatever way, the pipe closes and the server sees the end of its input.
std::vector<std::string> PalveroArgs(const Env& env, const std::string& data_dir) {
  return {env.palvero, "server", "--data-dir", data_dir, "--stop-on-stdin-eof"};
}

// ---- MCP sessions ----

struct Session {
  std::unique_ptr<mcpsdk::Client> client;
  Json meta;
};

std::optional<Session> Connect(int port, const std::string& workspace, const std::string& agent) {
  mcpsdk::ClientOptions o;
  o.client_info = {"palvero-loadgen", "0.1.0"};
  o.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  auto c = mcpsdk::Client::Connect(std::move(o));
  if (!c) {
    Say("connect: " + c.error().message());
    return std::nullopt;
  }
  // The client is moved into the Session, which owns it from here on. `meta` starts as an empty
  // object so that the two keys can be set by name.
  Session s{std::move(*c), Json::object()};
  s.meta[std::string(kMetaWorkspace)] = workspace;
  s.meta[std::string(kMetaAgent)] = agent;
  return s;
}

// Opens the sessions one after the other as agent-00, agent-01 and so on. A failed connection
// gives an empty list and an interrupt a short one, so the caller has to compare the size with `n`
// before it measures.
std::vector<Session> ConnectMany(int port, const std::string& workspace, int n) {
  std::vector<Session> out;
  for (int i = 0; i < n && !Interrupted(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "agent-%02d", i);
    auto s = Connect(port, workspace, name);
    if (!s) return {};
    out.push_back(std::move(*s));
  }
  return out;
}

// Error text of a failed call, empty on success.
std::string Call(Session& s, const std::string& tool, const Json& args) {
  // Two kinds of failure are folded into one text: the call that did not get through (no result)
  // and the tool that answered with an error. RunLoad takes a non-empty text as the signal to
  // stop, which is why an error reply without texts still needs a text of its own.
  auto r = s.client->CallTool(tool, args, s.meta);
  if (!r) return r.error().message();
  if (r->is_error) {
    auto texts = r->Texts();
    return texts.empty() ? "tool error" : texts.front();
  }
  return "";
}

// Outcome of one load loop, or of several slices added up by Merge. `calls` equals the number of
// latency samples, so a call that failed counts neither in the rate nor in the quantiles.
struct LoadResult {
  Samples latency;
  size_t calls = 0;
  double elapsed_ms = 0;
  std::string error;  // the first failure; the run stops there
  double rate() const { return PerSecond(calls, elapsed_ms); }
};

// Runs `call` on every session at once, each in its own thread, until the time or the count
// runs out.
LoadResult RunLoad(std::vector<Session*> sessions,
                   const std::function<std::string(Session&, int)>& call,
                   std::chrono::milliseconds time, int max_calls) {
  LoadResult out;
  std::atomic<int> started{0};
  std::atomic<bool> failed{false};
  // One slot per worker for samples and errors. Each thread writes to its own index, so the hot
  // path needs no lock, and the slots are merged after the threads have been joined.
  std::vector<Samples> samples(sessions.size());
  std::vector<std::string> errors(sessions.size());
  const auto begin = Clock::now();
  const auto deadline = begin + time;
  auto worker = [&](size_t k) {
    // The deadline is looked at between calls and a running call is not cut off, so the elapsed
    // time can exceed `time` by one call. That is why the rate uses the measured time and not the
    // limit.
    while (Clock::now() < deadline && !failed && !Interrupted()) {
      // The ticket is the call's number, unique within this run and handed to `call` for its
      // arguments. Workers can draw tickets beyond the limit, at most one each, and leave without
      // calling: with max_calls 30, ticket 29 is the last one used.
      const int n = started.fetch_add(1);
      if (n >= max_calls) break;
      const auto t = Clock::now();
      std::string err = call(*sessions[k], n);
      if (!err.empty()) {
        // The text goes into the worker's own slot before the shared flag is set. The flag makes
        // the other workers leave their loops after the call they are in.
        errors[k] = std::move(err);
        failed = true;
        break;
      }
      samples[k].Add(MillisSince(t));
    }
  };
  // A single session runs on the calling thread, so the one-session figures contain no thread
  // start.
  if (sessions.size() == 1) {
    worker(0);
  } else {
    std::vector<std::thread> threads;
    for (size_t k = 0; k < sessions.size(); ++k) threads.emplace_back(worker, k);
    for (auto& t : threads) t.join();
  }
  // Taken after the join, so it includes the slowest worker's last call. All calls counted below
  // lie within this time.
  out.elapsed_ms = MillisSince(begin);
  for (size_t k = 0; k < sessions.size(); ++k) {
    out.latency.Append(samples[k]);
    // With several failures the lowest session index wins, which need not be the one that came
    // first in time.
    if (out.error.empty() && !errors[k].empty()) out.error = errors[k];
  }
  out.calls = out.latency.size();
  // An interrupt is recorded as an error, because a loop cut short would otherwise look like a
  // complete figure. LoadNote turns it into a "failed: interrupted" note.
  if (Interrupted() && out.error.empty()) out.error = "interrupted";
  return out;
}

// The first `n` sessions, or all of them when there are fewer. The pointers lead into the vector,
// so it must not grow or be cleared while they are in use.
std::vector<Session*> Pointers(std::vector<Session>& sessions, size_t n) {
  std::vector<Session*> out;
  for (size_t i = 0; i < n && i < sessions.size(); ++i) out.push_back(&sessions[i]);
  return out;
}

// The number at the end makes the messages of one run differ from each other. It starts again at 0
// in the next run or slice.
Json PostArgs(int n) {
  return Json{{"recipient", "reader"}, {"content", kMessageText + " #" + std::to_string(n)}};
}

// ---- atomic writes without a server ----

// Adds a slice's figures to the ones of earlier slices.
void Merge(LoadResult& into, const LoadResult& slice) {
  into.latency.Append(slice.latency);
  into.calls += slice.calls;
  // Sums the time of this loop's own slices, not the time that passed while the other loops had
  // their turn. Six slices of 500 ms give about 3000 ms here, however many loops were interleaved,
  // and so the rate stays right.
  into.elapsed_ms += slice.elapsed_ms;
  if (into.error.empty()) into.error = slice.error;
}

// The same writes the store does for a message, in `threads` threads for `time`.
LoadResult AtomicLoop(const std::string& dir, int threads, std::chrono::milliseconds time) {
  // Static because the serial and the parallel loops write to the same folder, slice after slice.
  // A counter that began again at 0 would make later slices replace existing files, which is other
  // work for the file system than creating new ones.
  static std::atomic<int> files{0};  // names stay unique across slices
  LoadResult out;
  std::atomic<int> started{0};
  std::vector<Samples> samples(static_cast<size_t>(threads));
  std::vector<std::string> errors(static_cast<size_t>(threads));
  const auto begin = Clock::now();
  const auto deadline = begin + time;
  auto worker = [&](int k) {
    while (Clock::now() < deadline && !Interrupted()) {
      // This counter limits the writes of one slice. The file number below comes from a separate
      // counter, since it has to go on growing when the slice is over.
      if (started.fetch_add(1) >= kMaxCalls) break;
      const int n = files.fetch_add(1);
      char name[48];
      std::snprintf(name, sizeof name, "/%08d.md", n);
      // Name and content are built before the clock starts, so the sample holds the write alone.
      // The short header before the text stands in for the front matter of a stored message.
      const std::string bytes = "---\nid: " + std::to_string(n) + "\n---\n" + kMessageText;
      const auto t = Clock::now();
      if (auto r = workspace::AtomicWriteFile(dir + name, bytes, 0644, 0755); !r) {
        errors[static_cast<size_t>(k)] = r.error().message();
        break;
      }
      samples[static_cast<size_t>(k)].Add(MillisSince(t));
    }
  };
  std::vector<std::thread> pool;
  for (int k = 0; k < threads; ++k) pool.emplace_back(worker, k);
  for (auto& t : pool) t.join();
  out.elapsed_ms = MillisSince(begin);
  for (size_t k = 0; k < samples.size(); ++k) {
    out.latency.Append(samples[k]);
    if (out.error.empty() && !errors[k].empty()) out.error = errors[k];
  }
  out.calls = out.latency.size();
  return out;
}

// Runs the loops one after the other in short slices, round after round, so that a disk
// that is fast one second and slow the next weighs on each of them alike.
using Loop = std::function<LoadResult(std::chrono::milliseconds)>;
// Runs 6 rounds, and in each round every loop once for 500 ms, always in the given order. The
// results come back in the order of `loops`. An interrupt is noticed between rounds here, and
// within a slice by the loop itself.
std::vector<LoadResult> Interleave(const std::vector<Loop>& loops) {
  constexpr int kSlices = 6;
  constexpr auto kSlice = std::chrono::milliseconds(500);
  std::vector<LoadResult> out(loops.size());
  for (int i = 0; i < kSlices && !Interrupted(); ++i) {
    for (size_t k = 0; k < loops.size(); ++k) Merge(out[k], loops[k](kSlice));
  }
  return out;
}

// The plain writes measured by DriveCalls next to the posts. There are two serial loops because
// each has to share its rounds with the posts it is compared with: a serial figure from another
// stretch of time would bring the disk's mood of that moment with it.
struct AtomicFigures {
  LoadResult serial;    // beside one session's posts
  LoadResult serial64;  // beside 64 sessions' posts
  LoadResult parallel;  // 64 threads, beside 64 sessions' posts
};

// ---- tool calls ----

struct CallFigures {
  LoadResult post1, post64, list1, list64;
};

// One session's calls, then all sessions' calls, of each tool; with `atomic`, the posts run
// interleaved with the plain writes in `dir`.
CallFigures DriveCalls(std::vector<Session>& sessions, AtomicFigures* atomic,
                       const std::string& dir) {
  CallFigures f;
  auto post = [](Session& s, int n) { return Call(s, "convoq_post_message", PostArgs(n)); };
  auto list = [](Session& s, int) { return Call(s, "convoq_list_agents", Json::object()); };
  const auto time = std::chrono::duration_cast<std::chrono::milliseconds>(kLoopTime);
  // Warm-up: every session once, so connections and first-use work are out of the figures.
  (void)RunLoad(Pointers(sessions, sessions.size()), list, time, static_cast<int>(sessions.size()));
  (void)RunLoad(Pointers(sessions, 1), post, time, 20);
  // Builds a Loop for later use. `n` is copied because the parameter is gone when Interleave calls
  // the result, while `sessions` and `post` live in DriveCalls until the loops have finished and
  // may be held by reference.
  auto posts = [&](size_t n) -> Loop {
    return [&, n](std::chrono::milliseconds t) {
      return RunLoad(Pointers(sessions, n), post, t, kMaxCalls);
    };
  };
  auto writes = [&](int threads) -> Loop {
    return [&, threads](std::chrono::milliseconds t) { return AtomicLoop(dir, threads, t); };
  };
  if (atomic) {
    // Order matters: the results are picked by position, so one[0] belongs to the writes and
    // one[1] to the posts. The same goes for the three loops below.
    auto one = Interleave({writes(1), posts(1)});
    atomic->serial = std::move(one[0]);
    f.post1 = std::move(one[1]);
    auto many = Interleave({writes(1), posts(kSessions), writes(kSessions)});
    atomic->serial64 = std::move(many[0]);
    f.post64 = std::move(many[1]);
    atomic->parallel = std::move(many[2]);
  } else {
    // Without plain writes there is nothing to interleave with, so the posts run in one stretch of
    // kLoopTime.
    f.post1 = RunLoad(Pointers(sessions, 1), post, time, kMaxCalls);
    f.post64 = RunLoad(Pointers(sessions, kSessions), post, time, kMaxCalls);
  }
  f.list1 = RunLoad(Pointers(sessions, 1), list, time, kMaxCalls);
  f.list64 = RunLoad(Pointers(sessions, kSessions), list, time, kMaxCalls);
  return f;
}

// Sets up one server, the real one or the no-op one, and runs the same calls against it. Returns
// nothing when the set-up fails; a failure during the calls is kept in the LoadResults instead.
// The no-op server needs no data folder, so `data` stays empty in that case.
std::optional<CallFigures> MeasureCalls(const Env& env, bool noop, AtomicFigures* atomic) {
  Server server;
  std::string data;
  std::vector<std::string> argv;
  if (noop) {
    argv = {env.noop};
  } else {
    data = MakeTempDir(env.root, "calls");
    if (auto ws = workspace::CreateWorkspaceSkeleton(data, "ws"); !ws) {
      Say("workspace create: " + ws.error().message());
      return std::nullopt;
    }
    argv = PalveroArgs(env, data);
  }
  Say(noop ? "tool calls on the no-op server"
           : "tool calls on palvero server, beside the same atomic writes without a server");
  if (!StartServer(server, argv, env.root, env.root + (noop ? "/noop.log" : "/calls.log"))) {
    return std::nullopt;
  }
  std::vector<Session> sessions = ConnectMany(server.port, "ws", kSessions);
  // Fewer sessions than planned would be reported under a "64 sessions" label, so the measurement
  // is dropped. Leaving here stops the server through its Child.
  if (sessions.size() != static_cast<size_t>(kSessions)) return std::nullopt;
  // The plain writes go to a folder beside the recipient's inbox: creating a file costs what
  // the file system's allocator makes it cost in that part of the disk, and a folder made
  // elsewhere may sit where it costs much less. The files of both stay until the end of the
  // run: on this file system a burst of deletions slows down the file creations that follow.
  const std::string dir =
      data.empty() ? env.root + "/atomic" : data + "/workspaces/ws/inbox/zz-plain";
  fs::create_directories(dir);
  CallFigures f = DriveCalls(sessions, atomic, dir);
  // The clients say goodbye while the server still runs, and they are gone before it is stopped.
  for (Session& s : sessions) (void)s.client->Close();
  sessions.clear();
  server.child.Stop();
  return f;
}

// The note of a row, empty for a good result. Run looks at these notes to decide whether the logs
// are kept, so a failed load must not end up with an empty one.
std::string LoadNote(const LoadResult& r) {
  if (!r.error.empty()) return "failed: " + r.error;
  if (r.calls == 0) return "no calls";
  return "";
}

// Turns the results into table rows. Null pointers stand for parts that were not measured and
// leave out their rows, so the call does nothing when the calls section was not selected. Rows
// with a comparison are made only where both sides exist.
void CallRows(std::vector<Row>& rows, const AtomicFigures* atomic, const CallFigures* real,
              const CallFigures* noop) {
  auto rate_row = [](std::string figure, const LoadResult& r) {
    return Row{
        .figure = std::move(figure), .value = r.rate(), .unit = "calls/s", .note = LoadNote(r)};
  };
  auto ms_row = [](std::string figure, const LoadResult& r, double q) {
    return Row{.figure = std::move(figure),
               .value = r.latency.Quantile(q),
               .unit = "ms",
               .note = LoadNote(r)};
  };
  // Takes a finished row by value and returns it with baseline and target added, so the figure,
  // the value and the note stay as the inner helper made them.
  auto with = [](Row row, std::string name, double baseline, std::string target = "") {
    row.baseline_name = std::move(name);
    row.baseline = baseline;
    row.target = std::move(target);
    return row;
  };
  if (atomic) {
    rows.push_back(rate_row("atomic write, serial loop", atomic->serial));
    // rate_row labels its values calls/s. These rows count files, so the unit is replaced after
    // the row is in the list.
    rows.back().unit = "writes/s";
    rows.push_back(ms_row("atomic write, serial loop p50", atomic->serial, 0.5));
    rows.push_back(with(rate_row("atomic write, 64 threads", atomic->parallel),
                        "serial loop writes/s", atomic->serial64.rate()));
    rows.back().unit = "writes/s";
  }
  if (real) {
    // A missing plain-write result becomes 0, which leaves the rows without a usable baseline but
    // keeps the posts' own values.
    const double serial = atomic ? atomic->serial.rate() : 0;
    const double serial64 = atomic ? atomic->serial64.rate() : 0;
    const double serial_p50 = atomic ? atomic->serial.latency.Quantile(0.5) : 0;
    const double serial_p99 = atomic ? atomic->serial.latency.Quantile(0.99) : 0;
    rows.push_back(
        with(rate_row("post_message, 1 session", real->post1), "serial atomic writes/s", serial));
    rows.push_back(with(ms_row("post_message, 1 session p50", real->post1, 0.5),
                        "one atomic write p50", serial_p50, "over:0.3"));
    rows.push_back(with(ms_row("post_message, 1 session p99", real->post1, 0.99),
                        "one atomic write p99", serial_p99));
    // Measured against the serial loop that shared its rounds with the 64 sessions. With 1000
    // serial writes per second the target asks for at least 800 posts per second.
    rows.push_back(with(rate_row("post_message, 64 sessions", real->post64),
                        "serial atomic writes/s", serial64, "min:0.8"));
    if (atomic) {
      rows.push_back(with(rate_row("post_message, 64 sessions (disk ceiling)", real->post64),
                          "64-thread atomic writes/s", atomic->parallel.rate()));
    }
    rows.push_back(ms_row("post_message, 64 sessions p50", real->post64, 0.5));
    rows.push_back(ms_row("post_message, 64 sessions p99", real->post64, 0.99));
  }
  if (real && noop) {
    rows.push_back(with(rate_row("post_message vs no-op tool, 1 session", real->post1),
                        "no-op calls/s", noop->post1.rate()));
    rows.push_back(with(ms_row("post_message vs no-op tool, 1 session p50", real->post1, 0.5),
                        "no-op p50", noop->post1.latency.Quantile(0.5)));
    rows.push_back(with(rate_row("post_message vs no-op tool, 64 sessions", real->post64),
                        "no-op calls/s", noop->post64.rate()));
    rows.push_back(
        with(rate_row("list_agents, 1 session", real->list1), "no-op calls/s", noop->list1.rate()));
    rows.push_back(with(ms_row("list_agents, 1 session p50", real->list1, 0.5), "no-op p50",
                        noop->list1.latency.Quantile(0.5)));
    rows.push_back(with(rate_row("list_agents, 64 sessions", real->list64), "no-op calls/s",
                        noop->list64.rate()));
  } else if (real) {
    rows.push_back(rate_row("list_agents, 1 session", real->list1));
    rows.push_back(ms_row("list_agents, 1 session p50", real->list1, 0.5));
    rows.push_back(rate_row("list_agents, 64 sessions", real->list64));
  }
  if (noop) {
    rows.push_back(rate_row("no-op tool, 1 session", noop->post1));
    rows.push_back(ms_row("no-op tool, 1 session p50", noop->post1, 0.5));
    rows.push_back(rate_row("no-op tool, 64 sessions", noop->post64));
  }
}

// ---- reads ----

// Notes and memories written as the store writes them (front matter and body), without the
// store's flushes, so that set-up stays quick.
bool SeedRecords(store::Store& store, const std::string& root) {
  fs::create_directories(root + "/notes");
  fs::create_directories(root + "/memories");
  auto write = [&](const std::string& folder, int i, bool note) {
    const std::string id = store.newID();
    const std::string created = store::RecordTime(store.now());
    // The running number makes each body different and gives the search something to find:
    // MeasureReads later asks for "number 4000" and the ones after it.
    const std::string body = std::string(note ? "Note" : "Memory") + " number " +
                             std::to_string(i) +
                             ": the build of the parser needs the generated tables first; run "
                             "the generator before the tests, or they fail on a missing header.\n";
    base::Result<std::string> bytes =
        note ? store::marshalFrontmatter({{"id", id},
                                          {"kind", "note"},
                                          {"author", "seeder"},
                                          {"created_at", created},
                                          {"title", "Finding " + std::to_string(i)}},
                                         body)
             : store::marshalFrontmatter(
                   {{"id", id}, {"kind", "memory"}, {"author", "seeder"}, {"created_at", created}},
                   body);
    if (!bytes) return false;
    std::ofstream(root + "/" + folder + "/" + id + ".md", std::ios::binary) << *bytes;
    return true;
  };
  for (int i = 0; i < kNotes; ++i) {
    if (!write("notes", i, true)) return false;
  }
  for (int i = 0; i < kMemories; ++i) {
    if (!write("memories", i, false)) return false;
  }
  return true;
}

// The event history of a busy workspace, written in one transaction into the workspace's
// database as the event writer writes it (the feed numbers events after the stored maximum).
bool SeedEvents(store::Store& store, const std::string& workspace) {
  auto db = store.workspaceDB(workspace);
  if (!db) return false;
  const std::string time = store::RecordTime(store.now());
  auto seeded = (*db)->Tx([&](wsdb::Conn& c) -> base::Result<> {
    // Prepared once and executed 100,000 times, so the statement is parsed a single time. A failed
    // insert leaves the function through TRY and the transaction with an error.
    wsdb::Stmt insert =
        TRY(c.Prepare("INSERT INTO events(id, time, agent, kind, summary, body, link) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?)"));
    for (int64_t i = 1; i <= kEvents; ++i) {
      const std::string summary =
          "seeder added note " + std::to_string(i) + " about the parser build";
      TRY(insert.Exec({i, time, "seeder", "note", summary, "the generated tables come first", ""}));
    }
    return base::Ok();
  });
  if (!seeded) Say("seeding events: " + seeded.error().message());
  // The store is closed before MeasureReads starts the server, so that the driver no longer has
  // the database open when the server process works on it.
  return seeded && store.Close();
}

// Reads every file below the folder once: what a snapshot cannot go below.
double ReadAllFilesMs(const std::string& root) {
  const auto begin = Clock::now();
  // One 64 KiB buffer for all files; the content is thrown away. A file that cannot be opened is
  // passed over, and a failed read ends its file in the same way as the end of the data.
  std::string buf(1 << 16, '\0');
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    auto fd = os::OpenRead(e.path());
    if (!fd) continue;
    while (os::ReadSome(fd->get(), buf.data(), buf.size()).value_or(0) > 0) {
    }
  }
  return MillisSince(begin);
}

// Seeds one workspace with records and another with events, starts one server on both and times
// reads with a single session each. A failed set-up step adds a "reads" row with the reason and
// returns. `noop_calls` may be null, and then the rows have no baseline name.
void MeasureReads(const Env& env, std::vector<Row>& rows, const LoadResult* noop_calls) {
  Say("reads: seeding 10,000 notes, 1,000 memories and 100,000 events");
  const std::string data = MakeTempDir(env.root, "reads");
  for (const char* ws : {"notes", "events"}) {
    if (auto r = workspace::CreateWorkspaceSkeleton(data, ws); !r) {
      return rows.push_back(
          Row{.figure = "reads", .note = "workspace create: " + r.error().message()});
    }
  }
  {
    // The block ends the store's life before the server starts. The order in the condition counts:
    // records first, then events, whose function closes the store.
    auto store = store::NewStore(data);
    if (!store || !SeedRecords(**store, data + "/workspaces/notes") ||
        !SeedEvents(**store, "events")) {
      return rows.push_back(Row{.figure = "reads", .note = "seeding failed"});
    }
  }
  // Taken before the server is started, so that nothing else is working on these files during the
  // baseline.
  const double read_all = ReadAllFilesMs(data + "/workspaces/notes");

  Server server;
  if (!StartServer(server, PalveroArgs(env, data), env.root, env.root + "/reads.log")) {
    return rows.push_back(Row{.figure = "reads", .note = "server did not start"});
  }
  auto notes = Connect(server.port, "notes", "reader");
  auto events = Connect(server.port, "events", "reader");
  if (!notes || !events) return rows.push_back(Row{.figure = "reads", .note = "no session"});
  const double noop_p50 = noop_calls ? noop_calls->latency.Quantile(0.5) : 0;
  const std::string noop_name = noop_calls ? "no-op tool p50" : "";

  Say("reads: search_notes, search, list_agents, snapshot");
  auto search_notes = [](Session& s, int n) {
    // A different query for each call, so that a result kept from the previous one does not answer
    // it. With at most 30 calls the numbers run from 4000 to 4029, well within the 10,000 seeded
    // notes.
    return Call(s, "convoq_search_notes",
                Json{{"query", "number " + std::to_string(4000 + n)}, {"limit", 10}});
  };
  auto search_all = [](Session& s, int n) {
    return Call(s, "convoq_search", Json{{"query", "parser build " + std::to_string(n)}});
  };
  auto list = [](Session& s, int) { return Call(s, "convoq_list_agents", Json::object()); };
  (void)RunLoad({&*notes}, search_notes, std::chrono::seconds(5), 2);
  // The discarded run before this one makes two calls, so first-use work is not in the samples. Up
  // to 30 calls or 10 seconds follow, whichever ends first.
  LoadResult sn = RunLoad({&*notes}, search_notes, std::chrono::seconds(10), 30);
  (void)RunLoad({&*events}, search_all, std::chrono::seconds(5), 2);
  LoadResult sa = RunLoad({&*events}, search_all, kLoopTime, 300);
  LoadResult la = RunLoad({&*notes}, list, kLoopTime, 300);

  Samples snap;
  std::string snap_error;
  {
    // One connection for all the requests, so the samples contain no connection set-up.
    Conn c(server.port);
    std::string body;
    for (int i = 0; i < 30 && !Interrupted(); ++i) {
      const auto t = Clock::now();
      if (!c.Send("GET", "/api/v1/workspaces/notes/snapshot-id", "", "") || c.Read(&body) != 200) {
        snap_error = "snapshot-id failed";
        break;
      }
      if (i >= 2) snap.Add(MillisSince(t));  // the first reads warm the page cache
      // Keeps a slow server from taking all 30 rounds: once there are 5 samples, it stops when the
      // last time multiplied by their number passes 10 seconds. At 500 ms a read, 20 samples make
      // 10,000 and go on, and the 21st stops the loop. At 100 ms all 30 rounds run.
      if (snap.size() >= 5 && MillisSince(t) * snap.size() > 10000) break;
    }
  }
  server.child.Stop();

  rows.push_back(Row{.figure = "search_notes over 10,000 notes p50",
                     .value = sn.latency.Quantile(0.5),
                     .unit = "ms",
                     .baseline_name = noop_name,
                     .baseline = noop_p50,
                     .note = LoadNote(sn)});
  rows.push_back(Row{.figure = "search, workspace with 100,000 events p50",
                     .value = sa.latency.Quantile(0.5),
                     .unit = "ms",
                     .baseline_name = noop_name,
                     .baseline = noop_p50,
                     .target = "below:10",
                     .note = LoadNote(sa)});
  rows.push_back(Row{.figure = "list_agents p50 (reads server)",
                     .value = la.latency.Quantile(0.5),
                     .unit = "ms",
                     .baseline_name = noop_name,
                     .baseline = noop_p50,
                     .note = LoadNote(la)});
  rows.push_back(Row{.figure = "snapshot-id, 10,000 notes + 1,000 memories p50",
                     .value = snap.Quantile(0.5),
                     .unit = "ms",
                     .baseline_name = "reading every file once",
                     .baseline = read_all,
                     .target = "below:50",
                     .note = snap_error});
}

// ---- start, memory and wake ----

std::string AgentName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "p%03d", i);
  return name;
}

// Result of one wake round. `error` is empty when the wanted replies all came and the change
// itself went through.
struct WakeRound {
  Samples arrivals;  // ms from the change to each reply
  double post_ms = 0;
  std::string error;
};

// Sends every poll with its `since`; then, once the server is quiet, runs `change` on another
// thread and times each reply that `wanted` selects. The replies' view identifiers become
// the next round's `since`.
WakeRound RunWakeRound(Server& server, std::vector<std::unique_ptr<Conn>>& conns,
                       std::vector<std::string>& since, const std::function<std::string()>& change,
                       const std::function<bool(int)>& wanted, int64_t* rss_parked) {
  WakeRound out;
  for (int i = 0; i < kPolls; ++i) {
    const std::string target = "/api/v1/workspaces/w000/agents/" + AgentName(i) +
                               "/events?wait=300&since=" + since[static_cast<size_t>(i)];
    if (!conns[static_cast<size_t>(i)]->Send("GET", target, "", "")) {
      out.error = "poll send failed";
      return out;
    }
  }
  // Parked once every first check has run: the server's CPU time stops moving.
  WaitQuiet(server.child, std::chrono::milliseconds(300), std::chrono::seconds(30));
  // Memory is read at this point because all polls are parked and the change has not yet been
  // made.
  if (rss_parked) *rss_parked = server.child.RssKiB();

  std::string change_error;
  // The clock starts before the thread is created, so its start is part of the arrival times.
  // `post_ms` is taken inside the thread and covers the change alone.
  const auto changed = Clock::now();
  // The change blocks until the server has answered it, and replies to the polls can arrive before
  // that. On a thread of its own it leaves this one free to wait for them.
  std::thread poster([&] {
    const auto t = Clock::now();
    change_error = change();
    out.post_ms = MillisSince(t);
  });
  // `fds` holds the sockets to watch and `index` the poll each one belongs to. The two run in
  // parallel and keep their length: with a `wanted` that selects poll 7 alone, position 0 leads to
  // poll 7.
  std::vector<int> fds;
  std::vector<int> index;
  for (int i = 0; i < kPolls; ++i) {
    if (!wanted(i)) continue;
    fds.push_back(conns[static_cast<size_t>(i)]->fd());
    index.push_back(i);
  }
  size_t left = fds.size();
  // Arrival is taken when poll reports the reply; bodies are read at once but decoded only
  // after the last one, so the driver's own work does not delay the later arrivals.
  std::vector<std::pair<int, std::string>> bodies;
  bodies.reserve(fds.size());
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (left > 0 && Clock::now() < deadline && !Interrupted()) {
    // Waits of at most one second, so that the deadline and an interrupt are noticed while nothing
    // arrives.
    auto ready = os::ReadableAmong(fds, std::chrono::seconds(1));
    if (!ready) break;
    // One time for the whole batch. If it were taken per reply, the reading of the first bodies
    // would be charged to the later ones.
    const double at = MillisSince(changed);
    for (size_t k : *ready) {
      out.arrivals.Add(at);
      const int i = index[k];
      bodies.emplace_back(i, std::string());
      if (conns[static_cast<size_t>(i)]->Read(&bodies.back().second) != 200) {
        out.error = "poll reply failed";
      }
      // The slot is blanked and not erased, since erasing would shift the positions that `index`
      // relies on. An answered socket is thus out of the next wait and is not counted twice.
      fds[k] = -1;
      --left;
    }
  }
  // Decoding is outside the timed part. A reply without a readable view_id leaves the old `since`
  // in place for that agent.
  for (const auto& [i, body] : bodies) {
    if (auto j = base::json::Parse(body); j && j->contains("view_id")) {
      since[static_cast<size_t>(i)] = (*j)["view_id"].get<std::string>();
    }
  }
  // The thread writes `change_error` and `out.post_ms` through references to locals, so it has to
  // end before either is read and before the function returns.
  poster.join();
  if (!change_error.empty()) out.error = change_error;
  // Reported only when nothing more specific is known. With 1,000 wanted replies and 997 received
  // the text is "3 polls never answered".
  if (out.error.empty() && left > 0) out.error = std::to_string(left) + " polls never answered";
  return out;
}

// Uses one data folder for three kinds of figures, in this order: start time, idle memory, then
// parked polls and their wake. The order is needed, since the memory with polls is compared with
// the idle memory of the same process, and the last start of the first part supplies that process.
void MeasureWake(const Env& env, std::vector<Row>& rows) {
  Say("start, memory and wake: 100 workspaces, 1,000 parked polls");
  const std::string data = MakeTempDir(env.root, "wake");
  for (int i = 0; i < kWorkspaces; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "w%03d", i);
    if (auto r = workspace::CreateWorkspaceSkeleton(data, name); !r) {
      return rows.push_back(
          Row{.figure = "wake", .note = "workspace create: " + r.error().message()});
    }
  }

  // The baseline process: the same HTTP server and transport, started the same way.
  std::vector<double> noop_starts;
  int64_t noop_rss = -1;
  for (int i = 0; i < kStarts && !Interrupted(); ++i) {
    // Declared inside the loop, so each no-op server is stopped at the end of its round, before
    // the next one starts. The memory value that remains is the one of the last start.
    Server noop;
    double ms = 0;
    if (!StartServer(noop, {env.noop}, env.root, env.root + "/noop-start.log", &ms)) break;
    noop_starts.push_back(ms);
    noop_rss = noop.child.RssKiB();
  }

  std::vector<double> starts;
  Server server;
  for (int i = 0; i < kStarts && !Interrupted(); ++i) {
    // Stops the server of the previous round; in the first round there is none and the call does
    // nothing. After the last round the server stays up and serves the rest of this section.
    server.child.Stop();
    double ms = 0;
    if (!StartServer(server, PalveroArgs(env, data), env.root, env.root + "/wake.log", &ms)) {
      return rows.push_back(Row{.figure = "wake", .note = "server did not start"});
    }
    starts.push_back(ms);
  }
  rows.push_back(Row{.figure = "start to first /health, 100 workspaces",
                     .value = Median(starts),
                     .unit = "ms",
                     .baseline_name = "no-op server start",
                     .baseline = Median(noop_starts),
                     .target = "below:100"});

  // Idle: every workspace used once.
  {
    Conn c(server.port);
    std::string body;
    for (int i = 0; i < kWorkspaces; ++i) {
      char target[64];
      std::snprintf(target, sizeof target, "/api/v1/workspaces/w%03d/snapshot-id", i);
      // The reply is read before the next request goes out, as the connection is shared by all 100
      // requests.
      if (!c.Send("GET", target, "", "") || c.Read(&body) != 200) break;
    }
  }
  // Lets work that goes on after the last reply settle, so that the memory is read from an idle
  // process.
  WaitQuiet(server.child, std::chrono::milliseconds(300), std::chrono::seconds(10));
  const int64_t idle_rss = server.child.RssKiB();
  rows.push_back(Row{.figure = "RSS idle, 100 workspaces each used once",
                     .value = static_cast<double>(idle_rss) / 1024,
                     .unit = "MiB",
                     .baseline_name = "no-op server RSS",
                     .baseline = static_cast<double>(noop_rss) / 1024,
                     .target = "below:20"});

  // The polls: every agent's current view, so that each poll waits.
  std::vector<std::string> since(kPolls);
  {
    // A single snapshot serves all agents: the package holds the files, and the driver computes
    // from them the view identifier of each agent. That spares a thousand requests before the
    // first round.
    Conn c(server.port);
    std::string body;
    if (!c.Send("GET", "/api/v1/workspaces/w000/snapshot", "", "") || c.Read(&body) != 200) {
      return rows.push_back(Row{.figure = "wake", .note = "snapshot failed"});
    }
    auto pkg = snapshot::ParsePackage(body);
    if (!pkg) return rows.push_back(Row{.figure = "wake", .note = "snapshot unreadable"});
    for (int i = 0; i < kPolls; ++i) {
      since[static_cast<size_t>(i)] = snapshot::ComputeViewID(pkg->Files, AgentName(i));
    }
  }
  // Opened once and used again in each round, so the wake figures contain no connection set-up.
  // The polls themselves are sent in RunWakeRound.
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kPolls; ++i) {
    conns.push_back(std::make_unique<Conn>(server.port));
    if (!conns.back()->ok()) return rows.push_back(Row{.figure = "wake", .note = "connect failed"});
  }
  auto poster = Connect(server.port, "w000", "poster");
  if (!poster) return rows.push_back(Row{.figure = "wake", .note = "no session"});
  // The poster's own round trip with nobody waiting: what the wake cannot go below.
  Samples alone;
  // Ten notes one after the other, while no poll is waiting yet. Their median becomes the baseline
  // of all the wake rows.
  for (int i = 0; i < 10; ++i) {
    const auto t = Clock::now();
    if (!Call(*poster, "convoq_add_note", Json{{"content", "warm-up note " + std::to_string(i)}})
             .empty()) {
      break;
    }
    alone.Add(MillisSince(t));
  }
  // The notes changed every view: take the new ones.
  {
    Conn c(server.port);
    std::string body;
    if (c.Send("GET", "/api/v1/workspaces/w000/snapshot", "", "") && c.Read(&body) == 200) {
      // Without this step the identifiers from before the ten notes would be out of date, and the
      // first round's polls would be answered at once instead of being parked.
      if (auto pkg = snapshot::ParsePackage(body)) {
        for (int i = 0; i < kPolls; ++i) {
          since[static_cast<size_t>(i)] = snapshot::ComputeViewID(pkg->Files, AgentName(i));
        }
      }
    }
  }

  // One p50 and one p99 per round. The table shows the median over the rounds, so with three
  // rounds a single slow one does not decide the figure.
  std::vector<double> p50s, p99s;
  int64_t parked_rss = -1;
  std::string error;
  for (int round = 0; round < kWakeRounds && !Interrupted(); ++round) {
    WakeRound r = RunWakeRound(
        server, conns, since,
        [&] {
          return Call(*poster, "convoq_add_note",
                      Json{{"content", "wake round " + std::to_string(round)}});
        },
        [](int) { return true; }, round == 0 ? &parked_rss : nullptr);
    if (!r.error.empty()) {
      error = r.error;
      // A failed round can leave replies unread on the connections, so no further round is run on
      // them. The rounds already completed still count, with the error as the rows' note.
      break;
    }
    p50s.push_back(r.arrivals.Quantile(0.5));
    p99s.push_back(r.arrivals.Quantile(0.99));
  }
  rows.push_back(Row{.figure = "RSS with 1,000 parked long polls",
                     .value = static_cast<double>(parked_rss) / 1024,
                     .unit = "MiB",
                     .baseline_name = "idle RSS",
                     .baseline = static_cast<double>(idle_rss) / 1024,
                     .target = "below:100"});
  const double alone_p50 = alone.Quantile(0.5);
  rows.push_back(Row{.figure = "wake of 1,000 polls by one note, p50",
                     .value = Median(p50s),
                     .unit = "ms",
                     .baseline_name = "the note's own round trip",
                     .baseline = alone_p50,
                     .note = error});
  rows.push_back(Row{.figure = "wake of 1,000 polls by one note, p99",
                     .value = Median(p99s),
                     .unit = "ms",
                     .baseline_name = "the note's own round trip",
                     .baseline = alone_p50,
                     .target = "below:5",
                     .note = error});

  // One message to one of the parked agents: every poll checks, one answers.
  if (error.empty() && !Interrupted()) {
    WakeRound r = RunWakeRound(
        server, conns, since,
        [&] {
          return Call(*poster, "convoq_post_message",
                      Json{{"recipient", AgentName(0)}, {"content", kMessageText}});
        },
        [](int i) { return i == 0; }, nullptr);
    rows.push_back(Row{.figure = "wake of 1 of 1,000 polls by a message",
                       .value = r.arrivals.Quantile(1),
                       .unit = "ms",
                       .baseline_name = "the note's own round trip",
                       .baseline = alone_p50,
                       .note = r.error});
  }
  (void)poster->client->Close();
  // Closes the connections with their waiting polls before the server is told to stop.
  conns.clear();
  server.child.Stop();
}

// ---- files ----

std::string ChunkBytes() {
  std::string out(kChunk, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i + 8 <= out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

// Measures a plain disk copy first, then an upload and a download of the same size through the
// server. An error on either way sets the value of both rows to 0 and gives both the same note.
void MeasureFiles(const Env& env, std::vector<Row>& rows) {
  if (auto free = os::AvailableBytes(env.root); !free || *free < kFilesFreeSpace) {
    Say("files: skipped, less than 4 GiB free");
    rows.push_back(Row{.figure = "upload of 1 GiB", .note = "skipped: less than 4 GiB free"});
    rows.push_back(Row{.figure = "download of 1 GiB", .note = "skipped: less than 4 GiB free"});
    return;
  }
  Say("files: 1 GiB disk copy, upload and download");
  const std::string data = MakeTempDir(env.root, "files");
  if (auto r = workspace::CreateWorkspaceSkeleton(data, "ws"); !r) {
    return rows.push_back(Row{.figure = "files", .note = r.error().message()});
  }
  // The test file is this chunk 128 times over. The driver therefore holds 8 MiB in memory instead
  // of 1 GiB, and the hash is built by feeding the same chunk as often as it will be sent.
  const std::string chunk = ChunkBytes();
  std::string hash;
  {
    base::Sha256Hasher h;
    for (size_t i = 0; i < kChunks; ++i) h.Update(chunk);
    hash = h.FinalHex();
  }
  // The disk's own figure: the same gigabyte copied from file to file and flushed.
  double copy_ms = 0;
  {
    const std::string from = data + "/from.bin", to = data + "/to.bin";
    if (auto fd = os::OpenWrite(from, 0644)) {
      // The source is written and flushed before the clock starts, so that its own writing to the
      // disk is not charged to the copy.
      for (size_t i = 0; i < kChunks; ++i) {
        if (!os::WriteAll(fd->get(), chunk)) break;
      }
      (void)os::Fsync(fd->get());
    }
    std::string buffer(kChunk, '\0');
    const auto begin = Clock::now();
    {
      auto in = os::OpenRead(from);
      auto out = os::OpenWrite(to, 0644);
      while (in && out) {
        // A failed read counts as 0 bytes and ends the loop like the end of the file. The last
        // read may be shorter than the buffer, so just `n` bytes are passed on.
        const size_t n = os::ReadSome(in->get(), buffer.data(), buffer.size()).value_or(0);
        if (n == 0 || !os::WriteAll(out->get(), std::string_view(buffer.data(), n))) break;
      }
      if (out) (void)os::Fsync(out->get());
    }
    // The inner block has closed both files and flushed the target by now, so the baseline
    // includes the flush.
    copy_ms = MillisSince(begin);
    (void)os::Remove(from);
    (void)os::Remove(to);
  }
  // Bytes divided by 1000 and by milliseconds give megabytes (10^6 bytes) per second:
  // 1,073,741,824 bytes in 2000 ms are about 537 MB/s. The upload and download rows use the same
  // formula.
  const double copy_mbs = kFileSize / 1e3 / copy_ms;

  Server server;
  if (!StartServer(server, PalveroArgs(env, data), env.root, env.root + "/files.log")) {
    return rows.push_back(Row{.figure = "files", .note = "server did not start"});
  }
  Conn c(server.port);
  std::string reply, note;
  double up_ms = 0, down_ms = 0;
  {
    // The upload time covers the whole exchange: the opening request with size and hash, 128
    // chunks and the completion.
    const auto begin = Clock::now();
    Json start{{"path", "~bench/big.bin"}, {"size", kFileSize}, {"sha256", hash}};
    if (!c.Send("POST", "/api/v1/workspaces/ws/uploads", "bench", start.dump()) ||
        c.Read(&reply) != 200) {
      note = "upload refused: " + reply;
    } else {
      const std::string id = base::json::Parse(reply).value()["upload_id"].get<std::string>();
      // Chunks go out in order, each after the reply to the one before. The offset is the chunk's
      // first byte: 0, then 8,388,608, up to 1,065,353,216 for the last. A refusal fills `note`,
      // which ends the loop and skips both completion and download.
      for (size_t i = 0; i < kChunks && note.empty() && !Interrupted(); ++i) {
        const std::string target =
            "/api/v1/workspaces/ws/uploads/" + id + "?offset=" + std::to_string(i * kChunk);
        if (!c.Send("PUT", target, "bench", chunk) || c.Read(&reply) != 200) {
          note = "chunk refused: " + reply;
        }
      }
      if (note.empty() &&
          (!c.Send("POST", "/api/v1/workspaces/ws/uploads/" + id + "/complete", "bench", "") ||
           c.Read(&reply) != 200)) {
        note = "completion refused: " + reply;
      }
    }
    up_ms = MillisSince(begin);
  }
  if (note.empty()) {
    const auto begin = Clock::now();
    uint64_t got = 0;
    if (!c.Send("GET", "/api/v1/workspaces/ws/files/content?path=~bench/big.bin", "bench", "") ||
        c.Read(nullptr, &got) != 200 || got != kFileSize) {
      note = "download failed";
    }
    down_ms = MillisSince(begin);
  }
  server.child.Stop();
  rows.push_back(Row{.figure = "upload of 1 GiB",
                     .value = note.empty() ? kFileSize / 1e3 / up_ms : 0,
                     .unit = "MB/s",
                     .baseline_name = "disk copy MB/s",
                     .baseline = copy_mbs,
                     .note = note});
  rows.push_back(Row{.figure = "download of 1 GiB",
                     .value = note.empty() ? kFileSize / 1e3 / down_ms : 0,
                     .unit = "MB/s",
                     .baseline_name = "disk copy MB/s",
                     .baseline = copy_mbs,
                     .note = note});
}

// ---- the program ----

int Run(Env env) {
  InstallInterruptHandlers();
  // A thousand polls need a thousand sockets at both ends; the servers inherit the limit.
  testing::RaiseOpenFileLimit();
  // Both programs are checked before any work is done: a regular file with at least one execute
  // bit set. Otherwise a missing build would show up only after minutes, in the middle of a run.
  for (const std::string* p : {&env.palvero, &env.noop}) {
    auto program = os::Stat(*p);
    if (!program || program->type != os::FileType::kRegular || (program->mode & 0111) == 0) {
      Say("missing program " + *p);
      return 1;
    }
  }
  env.root = MakeTempDir(os::TempDir(), "palvero-load");
  if (env.root.empty()) {
    Say("no temporary folder");
    return 1;
  }
  std::vector<Row> rows;
  std::optional<AtomicFigures> atomic;
  std::optional<CallFigures> real, noop;
  if (env.Wants("calls") && !Interrupted()) {
    // The figures are filled in by MeasureCalls through the pointer. When it fails they are
    // dropped again, so that CallRows does not print rows of empty results.
    atomic.emplace();
    real = MeasureCalls(env, false, &*atomic);
    if (!real) {
      atomic.reset();
      rows.push_back(Row{.figure = "tool calls", .note = "failed; see " + env.root + "/calls.log"});
    }
    noop = MeasureCalls(env, true, nullptr);
    if (!noop) rows.push_back(Row{.figure = "no-op tool calls", .note = "failed"});
  }
  CallRows(rows, atomic ? &*atomic : nullptr, real ? &*real : nullptr, noop ? &*noop : nullptr);
  if (env.Wants("reads") && !Interrupted()) MeasureReads(env, rows, noop ? &noop->post1 : nullptr);
  if (env.Wants("wake") && !Interrupted()) MeasureWake(env, rows);
  if (env.Wants("files") && !Interrupted()) MeasureFiles(env, rows);
  // Written before the folder is removed and also after an interrupt, so the rows collected so far
  // are not lost.
  AppendRows(env.rows_path, rows);

  const bool keep = Interrupted();
  std::error_code ec;
  // Logs stay only when something failed or the run was cut short.
  bool failed = false;
  // A row counts as failed when it has a note that does not begin with "skipped", so the wording
  // of notes matters: a plain remark in a note would keep the folder.
  for (const Row& r : rows) failed |= !r.note.empty() && !r.note.starts_with("skipped");
  if (!failed && !keep) fs::remove_all(env.root, ec);
  if (failed) Say("logs kept in " + env.root);
  // 130 is the shell's usual code for a program ended by Ctrl-C, 128 plus signal number 2. Failed
  // figures do not change the code; they show in the notes of their rows.
  return Interrupted() ? 130 : 0;
}

// The ending of the name decides how a file is read: .json as a Google Benchmark report, anything
// else as a rows file. The table keeps the order of the arguments.
int Table(const std::vector<std::string>& args) {
  std::vector<Row> rows;
  for (const std::string& a : args) {
    std::vector<Row> more = a.ends_with(".json") ? RowsFromBenchmarkJson(a) : ReadRows(a);
    rows.insert(rows.end(), more.begin(), more.end());
  }
  std::fputs(FormatTable(rows).c_str(), stdout);
  return 0;
}

constexpr std::string_view kUsage =
    "usage: loadgen run --bin DIR --rows FILE [--only calls,reads,wake,files]\n"
    "       loadgen table FILE [REPORT.json...]\n";

}  // namespace
}  // namespace palvero::bench

int main(int argc, char** argv) {
  using namespace palvero::bench;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  if (args[0] == "table") return Table({args.begin() + 1, args.end()});
  if (args[0] != "run") {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  Env env;
  // Options come in pairs of name and value, hence the step of two. A repeated --bin or --rows
  // replaces the earlier value, while a repeated --only adds to the set.
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--bin") {
      env.bin_dir = args[i + 1];
    } else if (args[i] == "--rows") {
      env.rows_path = args[i + 1];
    } else if (args[i] == "--only") {
      std::string list = args[i + 1];
      // Splits at commas and leaves out empty parts. For "calls,wake" the first comma is at 5, so
      // "calls" is taken and the search goes on at 6; no further comma sets the end to 10, "wake"
      // is taken, and start 11 ends the loop. An empty list adds nothing, which selects all
      // sections.
      for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) env.only.insert(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else {
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
  }
  if (env.bin_dir.empty() || env.rows_path.empty()) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  // Made absolute while the driver's own working folder still applies. The servers run in the
  // temporary folder, where a relative path such as "build/bin" would lead nowhere.
  env.bin_dir = std::filesystem::absolute(env.bin_dir).string();
  env.palvero = env.bin_dir + "/palvero";
  env.noop = env.bin_dir + "/noop_mcp_server";
  return Run(std::move(env));
}
