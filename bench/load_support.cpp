/*
 * Runs the benchmark drivers' child processes, talks HTTP to the server over raw loopback
 * connections, and turns measurements into rows and a printed table. DriverMain parses the command
 * line and calls the driver's run function, which starts a server through StartServer, times its
 * work into Samples, and hands its rows to AppendRows; ReadRows reads them back and FormatTable
 * judges them against their targets. One process-wide list of children, with an interrupted flag,
 * links Child to the Ctrl-C callback. InstallInterruptHandlers has to run before the first child
 * or thread is started, since the callback and the broken-pipe guard come from it.
 */
#include "bench/load_support.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stop_token>
#include <thread>

#include "os/process.h"
#include "os/signals.h"
#include "os/spawn.h"
#include "testing/raw_http.h"

namespace palvero::bench {
namespace {

// The children a Ctrl-C must stop at once, by the IDs of their process groups. A child leaves
// the list before it is reaped, so its ID is never signalled once it could name another.
struct Children {
  // Guards pids, which the interrupt callback reads while other code adds and removes children.
  std::mutex mu;
  std::vector<int> pids;
  // Atomic, so that the measuring loops can poll it through Interrupted() without taking the
  // mutex.
  std::atomic<bool> interrupted{false};
};
// The list is allocated once and never freed, so a callback that runs while the program is exiting
// still finds a live mutex and vector.
Children& Tracked() {
  static Children* children = new Children;
  return *children;
}

void Track(int pid) {
  Children& c = Tracked();
  std::lock_guard lock(c.mu);
  c.pids.push_back(pid);
}

void Untrack(int pid) {
  Children& c = Tracked();
  std::lock_guard lock(c.mu);
  std::erase(c.pids, pid);
}

// Runs as a stop callback: on the thread that requests the stop, or at once inside the callback's
// construction when the stop was already requested. It holds the lock while it signals, so Untrack
// cannot return, and the child cannot be reaped by Stop, between reading an ID and signalling it.
// It does not wait for the children; the loops see the flag and let the driver finish its own
// cleanup.
void OnInterrupt() {
  Children& c = Tracked();
  std::lock_guard lock(c.mu);
  c.interrupted = true;
  for (int pid : c.pids) os::SignalProcessGroup(pid, SIGTERM);
}

// Files under /proc report no useful size, so the text is streamed to its end. A process that is
// gone gives an empty string, which the callers turn into -1 when they find no field in it.
std::string ReadProcFile(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tab and newline are the separators of the rows file, so a figure, unit or note that holds one
// would split its row or shift its columns. An error message of two lines becomes one line here.
std::string OneField(std::string text) {
  std::replace(text.begin(), text.end(), '\t', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::string Number(double v) {
  char buf[64];
  const double a = std::fabs(v);
  if (a >= 1000 || a == 0) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else if (a >= 100) {
    std::snprintf(buf, sizeof buf, "%.1f", v);
  } else if (a >= 1) {
    std::snprintf(buf, sizeof buf, "%.2f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.3f", v);
  }
  return buf;
}

// The target's text and whether the row meets it.
std::string TargetText(const Row& r) {
  // A row with a note gets no verdict: its target cell stays empty.
  if (r.target.empty() || !r.note.empty()) return "";
  const size_t colon = r.target.find(':');
  if (colon == std::string::npos) return r.target;
  const std::string kind = r.target.substr(0, colon);
  // The text after the colon is the limit: "min:0.8" with a value of 900 and a baseline of 1000
  // has a ratio of 0.9 and is met. "over:2" compares a difference instead, so 5.5 beside a
  // baseline of 4 is met, being 1.5 above it.
  const double limit = std::strtod(r.target.c_str() + colon + 1, nullptr);
  const double ratio = r.baseline != 0 ? r.value / r.baseline : 0;
  bool met = false;
  std::string text;
  if (kind == "min") {
    met = r.baseline != 0 && ratio >= limit;
    text = "ratio >= " + Number(limit);
  } else if (kind == "max") {
    // Without the baseline check, a missing baseline would leave the ratio at 0 and every "max"
    // target would count as met.
    met = r.baseline != 0 && ratio <= limit;
    text = "ratio <= " + Number(limit);
  } else if (kind == "below") {
    met = r.value < limit;
    text = "< " + Number(limit) + " " + r.unit;
  } else if (kind == "over") {
    met = r.value - r.baseline <= limit;
    text = "<= baseline + " + Number(limit) + " " + r.unit;
  } else {
    // An unknown kind is shown as written, with no verdict.
    return r.target;
  }
  return text + (met ? "  met" : "  MISSED");
}

// Benchmarks measured against another benchmark of the same program, by name prefix; the
// rest of the name (arguments, thread counts) must match. A target, when given, is the row's.
struct BaselinePair {
  std::string_view name;
  std::string_view baseline;
  std::string_view target = {};
};
// Names are matched by prefix and the search does not stop at the first match, so no name here may
// be the beginning of another: the later entry would win. The baseline must be in the same report,
// or the row is left without baseline and target.
constexpr BaselinePair kBaselines[] = {
    {"BM_KeepAliveRequests", "BM_BareSocketBaseline"},
    {"BM_UploadOneGiB", "BM_DiskCopyOneGiB"},
    {"BM_DownloadOneGiB", "BM_DiskCopyOneGiB"},
    // The file client's transfers move at least 80% as fast as the disk copies.
    {"BM_ClientUploadOneGiB", "BM_DiskCopyOneGiB", "min:0.8"},
    {"BM_RouteUploadOneGiB", "BM_DiskCopyOneGiB"},
    {"BM_ClientDownloadOneGiB", "BM_DiskCopyOneGiB", "min:0.8"},
    {"BM_ToolCallThroughNodeDial", "BM_ToolCallOnPlainListener"},
    {"BM_ToolCallThroughProxy", "BM_ToolCallOnPlainListener"},
    {"BM_MirrorRefreshFull", "BM_MirrorReadFilesOnce"},
    {"BM_MirrorRefreshUnchanged", "BM_MirrorReadFilesOnce"},
    {"BM_MirrorCurrentWarm", "BM_MirrorReadFilesOnce"},
    {"BM_MirrorColdRefreshUnchanged", "BM_MirrorReadFilesOnce"},
    {"BM_MirrorColdCurrent", "BM_MirrorReadFilesOnce"},
    {"BM_ContextLoadAndFormatFull", "BM_ContextReadFilesOnce"},
    // The shim adds at most a tenth of a millisecond to a tool call.
    {"BM_ToolCallThroughShim", "BM_ToolCallDirect", "over:0.1"},
    // The admin pages of a workspace with 10,000 notes answer within 50 ms, and the console
    // delivers every event of 1,000 a second as they are recorded.
    {"BM_AdminWorkspacePage", "BM_AdminStaticFileBaseline", "below:50"},
    {"BM_AdminDocumentTree", "BM_AdminStaticFileBaseline", "below:50"},
    {"BM_AdminConsoleDelivery", "BM_AdminConsoleRecordBaseline", "min:0.99"},
};

// Members of a benchmark result that are not user counters.
constexpr std::string_view kStandardKeys[] = {"name",
                                              "family_index",
                                              "per_family_instance_index",
                                              "run_name",
                                              "run_type",
                                              "repetitions",
                                              "repetition_index",
                                              "threads",
                                              "iterations",
                                              "real_time",
                                              "cpu_time",
                                              "time_unit",
                                              "items_per_second",
                                              "bytes_per_second",
                                              "label",
                                              "error_occurred",
                                              "error_message",
                                              "aggregate_name",
                                              "aggregate_unit",
                                              "skipped",
                                              "skip_message"};

// Keeps the library's own numbers, such as iterations or cpu_time, from being listed as if the
// benchmark had counted them itself. A standard key missing from the list would show up as an
// extra row.
bool IsStandardKey(const std::string& key) {
  return std::find(std::begin(kStandardKeys), std::end(kStandardKeys), key) !=
         std::end(kStandardKeys);
}

// The main figure of one result: items or bytes per second when reported, else its time.
std::pair<double, std::string> MainFigure(const nlohmann::json& b) {
  // Items win when both rates are reported. Bytes are divided by 1e6, so MB here is the decimal
  // unit: 2,500,000,000 bytes per second become 2500 MB/s.
  if (b.contains("items_per_second")) return {b["items_per_second"].get<double>(), "items/s"};
  if (b.contains("bytes_per_second")) return {b["bytes_per_second"].get<double>() / 1e6, "MB/s"};
  return {b.value("real_time", 0.0), b.value("time_unit", std::string("ns"))};
}

}  // namespace

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool Interrupted() {
  return Tracked().interrupted.load();
}

void InstallInterruptHandlers() {
  // Before any thread starts, so that every thread keeps it: a server that goes away fails a
  // write instead of ending the driver. It lives as long as the driver.
  static os::BrokenPipeGuard broken_pipes;
  // When the handlers cannot be installed the driver says so and goes on; Interrupted() then stays
  // false for the whole run.
  auto signals = os::ShutdownSignals::Install();
  if (!signals) {
    std::fprintf(stderr, "loadgen: %s\n", signals.error().message().c_str());
    return;
  }
  // Static, and declared before the callback: statics are destroyed in reverse order, so the
  // callback is unregistered before the object whose token it watches goes away.
  static std::unique_ptr<os::ShutdownSignals> installed = std::move(*signals);
  static std::stop_callback on_stop(installed->token(), OnInterrupt);
}

// ---- Child ----

bool Child::Start(const std::vector<std::string>& argv, const std::string& cwd,
                  const std::string& log_path) {
  // After a Ctrl-C no further child is started, so a driver that is winding down does not leave a
  // new one behind its cleanup.
  if (Interrupted()) return false;
  auto in = os::Pipe();
  auto log = os::OpenAppend(log_path, 0644);
  if (!in || !log) return false;
  os::SpawnOptions options;
  options.argv = argv;
  options.dir = cwd;
  options.stdin_fd = in->read.get();
  options.stdout_fd = log->get();
  options.stderr_fd = log->get();
  // The parent-death signal follows the thread that starts the child: children are started
  // from the driver's main thread only.
  options.die_with_parent = true;
  auto child = os::Spawn(options);
  if (!child) return false;
  child_ = std::move(*child);
  // The write end is kept for the child's life. Closing it, in Stop or by the driver's death, is
  // what gives the child the end of its input, and a server started with --stop-on-stdin-eof
  // relies on that.
  stdin_ = std::move(in->write);
  Track(child_.pid());
  return true;
}

void Child::Stop() {
  // Makes a second Stop, or one on a child that never started, do nothing.
  if (!child_.running()) return;
  // Out of the list before it is reaped: a Ctrl-C must not signal an ID that is free again.
  Untrack(child_.pid());
  // SIGTERM to the child and what it started, and the end of its input; SIGKILL after the
  // bound.
  child_.Signal(SIGTERM);
  // Closed before the wait, since a child that ends on the end of its input would otherwise be
  // waited for in vain.
  stdin_.Reset();
  auto ended = child_.WaitFor(std::chrono::seconds(15));
  // Both an error in waiting and a wait that ran out of time without an exit status lead to the
  // kill.
  if (!ended || !ended->has_value()) child_.Kill();
}

// Reads the resident size from a line such as "VmRSS:   20480 kB": the offset of 6 skips the label
// and strtoll skips the blanks, giving 20480. Returns -1 when the child is not running or the line
// is absent, so callers must not take the result for a size unchecked.
int64_t Child::RssKiB() const {
  if (!running()) return -1;
  const std::string status = ReadProcFile(pid(), "status");
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtoll(status.c_str() + at + 6, nullptr, 10);
}

// Sums the user and system time of the process in clock ticks, leaving out the time of children it
// has reaped, which stands in later fields. The value is meant for comparing two readings, as
// WaitQuiet does; -1 means there was nothing to read.
int64_t Child::CpuTicks() const {
  if (!running()) return -1;
  const std::string stat = ReadProcFile(pid(), "stat");
  // The program's name stands in parentheses and may itself hold blanks or a closing one, so
  // fields are counted from the last parenthesis. In "42 (a b) S 1" the text from two characters
  // after it starts with S, which is field 3.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  // After the name: state (3) ... utime is field 14, stime field 15 of the whole line.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::strtoll(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoll(field.c_str(), nullptr, 10);
  }
  return utime + stime;
}

// Each try opens a new connection, because one that was refused before the server listened cannot
// be used again. The short pause keeps the time at which health is noticed close to the time at
// which it began. An interrupt ends the wait with false, as running out of time does.
bool WaitHealthy(int port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && !Interrupted()) {
    Conn c(port);
    if (c.ok() && c.Send("GET", "/health", "", "")) {
      std::string body;
      if (c.Read(&body) == 200) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
  return false;
}

// Returns the port, or 0 when the server did not start or did not answer /health within 20
// seconds; 0 is never a port a client could connect to, so it can stand for failure. The reason is
// then in the log, which takes both the server's output streams.
int StartServer(Child& server, const std::string& palvero, const std::string& data,
                const std::string& dir, const std::string& log) {
  const int port = testing::FreePort();
  if (!server.Start({palvero, "server", "--data-dir", data, "--stop-on-stdin-eof", "--listen",
                     "127.0.0.1:" + std::to_string(port)},
                    dir, log) ||
      !WaitHealthy(port, std::chrono::seconds(20))) {
    return 0;
  }
  return port;
}

// Waits until the child has used no measurable CPU time for the quiet period, so that leftover
// work does not weigh on the next measurement. With a quiet period of 100 ms and the last tick
// seen at 40 ms, it returns at the first sample from 140 ms on. It returns at the limit too,
// without telling the two apart. A child that has ended reads as -1 each time and so counts as
// quiet.
void WaitQuiet(const Child& child, std::chrono::milliseconds quiet,
               std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int64_t last = child.CpuTicks();
  auto since = Clock::now();
  while (Clock::now() < deadline && !Interrupted()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t now = child.CpuTicks();
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= quiet) {
      return;
    }
  }
}

// ---- Conn ----

namespace {

// A reply that takes longer is a broken run (the longest wait the driver asks for is 300 s).
constexpr std::chrono::minutes kReplyBound{10};

}  // namespace

// Without Nagle's algorithm a small request leaves at once, instead of waiting for an
// acknowledgement and adding that delay to the measured time.
Conn::Conn(int port) : conn_(port) {
  if (conn_.connected()) conn_.NoDelay();
}

// Writes one request on the kept connection and does not wait for the reply; Read must follow
// before the reply's time or status is known. The method, target and agent go in unescaped, so the
// caller passes them ready for the wire. An empty agent leaves its header out.
bool Conn::Send(std::string_view method, std::string_view target, std::string_view agent,
                std::string_view body) {
  if (!ok()) return false;
  std::string msg;
  msg.reserve(256 + body.size());
  msg.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  if (!agent.empty()) msg.append("X-Palvero-Agent: ").append(agent).append("\r\n");
  // The length is taken before a small body is moved into the message and the view emptied;
  // afterwards it would read 0.
  msg.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  // Small bodies go in the same write; large ones straight from the caller's buffer.
  if (body.size() <= 4096) {
    msg.append(body);
    body = {};
  }
  return conn_.Send(msg) && (body.empty() || conn_.Send(body));
}

// Reads one reply and returns its status, or 0 when the connection, head or body failed. With a
// body given, the bytes are stored there; without one they are counted and dropped, so a large
// download is measured without holding it in memory. The whole body is consumed either way,
// leaving the connection at the start of the next reply.
int Conn::Read(std::string* body, uint64_t* counted) {
  // Cleared first, so that a failed read does not leave the previous reply to be taken for this
  // one.
  if (body) body->clear();
  if (!ok()) return 0;
  testing::RawReply head = conn_.ReadHead(kReplyBound);
  if (!head.ok) return 0;
  // The body's end is known by this header alone: a reply without it parses as 0 and is taken to
  // have no body.
  const uint64_t length = std::strtoull(head.Header("Content-Length").c_str(), nullptr, 10);
  uint64_t got = 0;
  if (body) {
    if (!conn_.Fill(length, testing::RawConn::Clock::now() + kReplyBound)) return 0;
    *body = conn_.Take(length);
    got = length;
  } else {
    got = conn_.Stream(
        length, [](std::string_view, uint64_t) {}, kReplyBound);
    // Fewer bytes than announced mean that the reply was cut off, which must not pass for a fast
    // transfer.
    if (got < length) return 0;
  }
  if (counted) *counted = got;
  return head.status;
}

// ---- figures ----

double Samples::Quantile(double q) const {
  // No samples, as after an early interrupt, give 0 rather than an error.
  if (ms_.empty()) return 0;
  std::vector<double> sorted = ms_;
  std::sort(sorted.begin(), sorted.end());
  // Nearest rank, so the result is a value that was measured: with 200 samples, 0.5 gives rank 100
  // and index 99. The clamp matters at the ends, since a quantile of 0 gives rank 0, which would
  // become index -1.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

// Averages the two middle values of an even count, unlike Quantile(0.5), which takes the lower
// one: for 1, 2, 3 and 10 this gives 2.5 and Quantile gives 2.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Adds one line of seven tab-separated fields per row to whatever the file holds, so several
// drivers can share a file. ReadRows takes the fields by position, so the order must be changed in
// both.
void AppendRows(const std::string& path, const std::vector<Row>& rows) {
  std::ofstream out(path, std::ios::app);
  for (const Row& r : rows) {
    char value[64], baseline[64];
    // Nine significant digits keep more than the table shows, so ratios are worked out before
    // rounding.
    std::snprintf(value, sizeof value, "%.9g", r.value);
    std::snprintf(baseline, sizeof baseline, "%.9g", r.baseline);
    out << OneField(r.figure) << '\t' << value << '\t' << OneField(r.unit) << '\t'
        << OneField(r.baseline_name) << '\t' << baseline << '\t' << OneField(r.target) << '\t'
        << OneField(r.note) << '\n';
  }
}

std::vector<Row> ReadRows(const std::string& path) {
  std::vector<Row> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
      const size_t tab = line.find('\t', start);
      // The piece after the last tab is kept even when empty; a row without a note ends in a tab
      // and still has its seven fields.
      f.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // A shorter line, such as one cut off while being written, is skipped rather than read into
    // the wrong fields.
    if (f.size() < 7) continue;
    rows.push_back(Row{f[0], std::strtod(f[1].c_str(), nullptr), f[2], f[3],
                       std::strtod(f[4].c_str(), nullptr), f[5], f[6]});
  }
  return rows;
}

// Turns a Google Benchmark JSON report into rows in two passes: the first indexes the results by
// name, the second writes a row for each and looks up its baseline, which may come later in the
// report. A report that is missing or does not parse gives a single row with a note, so the gap
// shows in the table.
std::vector<Row> RowsFromBenchmarkJson(const std::string& path) {
  std::ifstream in(path);
  nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
  std::vector<Row> rows;
  if (report.is_discarded() || !report.contains("benchmarks")) {
    rows.push_back(Row{.figure = path, .note = "no benchmark report"});
    return rows;
  }
  // The pointers lead into the report, which must stay unchanged and alive until the second pass
  // is done.
  std::map<std::string, const nlohmann::json*> by_name;
  for (const auto& b : report["benchmarks"]) {
    // Aggregates such as means are left out here and below. When repetitions share a name, the
    // last one is the baseline.
    if (b.value("run_type", "iteration") == "iteration") by_name[b.value("name", "")] = &b;
  }
  for (const auto& b : report["benchmarks"]) {
    if (b.value("run_type", "iteration") != "iteration") continue;
    const std::string name = b.value("name", "");
    Row row{.figure = name};
    if (b.value("error_occurred", false)) {
      // A failed benchmark still gets a row, with its message as the note and no figures.
      row.note = b.value("error_message", std::string("failed"));
      rows.push_back(row);
      continue;
    }
    std::tie(row.value, row.unit) = MainFigure(b);
    for (const BaselinePair& p : kBaselines) {
      if (!name.starts_with(p.name)) continue;
      // What follows the prefix is carried over: "BM_UploadOneGiB/4" looks for
      // "BM_DiskCopyOneGiB/4", so only runs with equal arguments are compared.
      const std::string other = std::string(p.baseline) + name.substr(p.name.size());
      if (auto it = by_name.find(other); it != by_name.end()) {
        row.baseline_name = other;
        row.baseline = MainFigure(*it->second).first;
        row.target = std::string(p.target);
      }
    }
    rows.push_back(row);
    for (const auto& [key, v] : b.items()) {
      // Whatever number is left is a counter of the benchmark's own and gets a row below it, named
      // after both.
      if (IsStandardKey(key) || !v.is_number()) continue;
      rows.push_back(Row{.figure = name + " " + key,
                         .value = v.get<double>(),
                         .unit = key.ends_with("_ms") ? "ms" : ""});
    }
  }
  return rows;
}

// Builds all cells as text first, because a column's width is known only once its longest cell is.
// Widths are counted in bytes, so text outside ASCII would shift the columns after it.
std::string FormatTable(const std::vector<Row>& rows) {
  struct Line {
    std::string cells[6];
  };
  std::vector<Line> lines;
  lines.push_back({{"figure", "value", "baseline", "ratio", "target", "note"}});
  for (const Row& r : rows) {
    Line l;
    l.cells[0] = r.figure;
    // A value of 0 beside a note means that nothing was measured, so the cell stays blank; without
    // a note, 0 is shown as a result.
    if (r.note.empty() || r.value != 0) l.cells[1] = Number(r.value) + " " + r.unit;
    if (!r.baseline_name.empty()) {
      l.cells[2] = Number(r.baseline) + " (" + r.baseline_name + ")";
      if (r.baseline != 0) l.cells[3] = Number(r.value / r.baseline);
    }
    l.cells[4] = TargetText(r);
    l.cells[5] = r.note;
    lines.push_back(std::move(l));
  }
  size_t width[6] = {};
  for (const Line& l : lines) {
    for (int i = 0; i < 6; ++i) width[i] = std::max(width[i], l.cells[i].size());
  }
  std::string out;
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string text;
    for (int i = 0; i < 6; ++i) {
      std::string cell = lines[n].cells[i];
      // The last column is not padded, as nothing follows it.
      if (i < 5) cell.resize(width[i], ' ');
      text += cell;
      if (i < 5) text += "  ";
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
    if (n == 0) {
      size_t total = 0;
      // Two more for each column match the gaps between them.
      for (int i = 0; i < 6; ++i) total += width[i] + 2;
      out += std::string(total, '-') + "\n";
    }
  }
  return out;
}

namespace {
// Set by DriverMain before the driver's code runs; the messages of Say start with it.
std::string driver_name = "bench";
}  // namespace

void Say(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", driver_name.c_str(), text.c_str());
  std::fflush(stderr);
}

// Keeps the run's folder after a failure or a Ctrl-C, so that the logs can be read, and deletes it
// otherwise. The result follows the shell's convention for a program ended by Ctrl-C, 128 plus
// signal 2; a failure asked to be kept still gives 0, as it is told in the rows.
int EndRun(const std::string& root, bool keep) {
  if (keep || Interrupted()) {
    Say("files kept in " + root);
  } else {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return Interrupted() ? 130 : 0;
}

int DriverMain(int argc, char** argv, std::string_view name,
               const std::function<int(const std::string& bin, const std::string& rows)>& run) {
  driver_name = std::string(name);
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string bin, rows;
  if (!args.empty() && args[0] == "run") {
    // Options are read in pairs; an unknown one is passed over with its value, and a last word
    // without a value is ignored.
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
      if (args[i] == "--bin") {
        bin = args[i + 1];
      } else if (args[i] == "--rows") {
        rows = args[i + 1];
      }
    }
  }
  if (bin.empty() || rows.empty()) {
    std::fprintf(stderr, "usage: %.*s run --bin DIR --rows FILE\n", static_cast<int>(name.size()),
                 name.data());
    return 2;
  }
  // The folder is made absolute because children are started in other working directories, where a
  // relative program path would no longer lead to it. The rows file is opened by this process, so
  // its path can stay as given.
  return run(std::filesystem::absolute(bin).string(), rows);
}

// Runs the program once with `input` on its standard input, reading its output to the end:
// the time from start to exit, or -1 when it did not run or exited with another code.
double TimeRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& dir, const std::string& input, std::string* out) {
  const auto begin = Clock::now();
  auto in = os::Pipe();
  auto from = os::Pipe();
  if (!in || !from) return -1;
  auto child = os::Spawn(os::SpawnOptions{.argv = argv,
                                          .env = env,
                                          .dir = dir,
                                          .stdin_fd = in->read.get(),
                                          .stdout_fd = from->write.get()});
  // The parent must drop its copies of the child's ends. While it held the write end of the output
  // pipe, the loop below would never see the end of the output.
  in->read.Reset();
  from->write.Reset();
  if (!child) return -1;
  if (!input.empty() && !os::WriteAll(in->write.get(), input)) return -1;
  // Gives the child the end of its input; a program that reads to the end would otherwise not go
  // on.
  in->write.Reset();
  std::string reply;
  char buf[65536];
  while (true) {
    auto n = os::ReadSome(from->read.get(), buf, sizeof buf);
    if (!n || *n == 0) break;
    reply.append(buf, *n);
  }
  // Waited for only after the output has been drained, since a child blocked on a full pipe could
  // not exit.
  auto status = child->Wait();
  const double ms = MillisSince(begin);
  // Handed over before the exit code is judged, so that a caller can show what a failing program
  // printed.
  if (out) *out = std::move(reply);
  return status && status->ShellCode() == 0 ? ms : -1;
}

}  // namespace palvero::bench
