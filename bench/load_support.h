#pragma once

// What the load driver stands on: server processes it starts and always stops (also on
// Ctrl-C), a bare HTTP/1.1 client on a socket, latency samples, and the rows of figures.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/file.h"
#include "os/spawn.h"
#include "testing/raw_http.h"

namespace palvero::bench {

using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start);

// Set by Ctrl-C (or SIGTERM); every loop of the driver checks it.
bool Interrupted();
// Installs the handlers: the first signal stops every started child at once and sets
// Interrupted(); the loops then end and the driver cleans up. A second signal ends the driver
// at once, and its children with it.
void InstallInterruptHandlers();

// A child program in its own process group, with its output going to a log file. It dies
// with the driver (parent-death signal, and its standard input is a pipe that closes when the
// driver goes, for programs that stop on end of input).
class Child {
 public:
  Child() = default;
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts argv[0] with the arguments in the working folder `cwd`; false when it could not be
  // started.
  bool Start(const std::vector<std::string>& argv, const std::string& cwd,
             const std::string& log_path);
  // SIGTERM, a bounded wait, then SIGKILL; reaps the child. Idempotent.
  void Stop();
  bool running() const { return child_.running(); }
  int pid() const { return child_.pid(); }
  // VmRSS of the child in kilobytes, or -1.
  int64_t RssKiB() const;
  // User plus system CPU time of the child so far, in clock ticks, or -1.
  int64_t CpuTicks() const;

 private:
  os::Child child_;
  os::UniqueFd stdin_;  // the write end of the child's standard input
};

// Polls GET /health (any 200 reply) until it answers or `limit` passes; true when it did.
bool WaitHealthy(int port, std::chrono::milliseconds limit);
// Starts `palvero server` on `data`, listening on a free loopback port, from `dir` with its
// output in `log`, and waits for /health; the port, or 0 when the server did not come up.
int StartServer(Child& server, const std::string& palvero, const std::string& data,
                const std::string& dir, const std::string& log);
// Waits until the child's CPU time stops growing for `quiet` (at most `limit`).
void WaitQuiet(const Child& child, std::chrono::milliseconds quiet,
               std::chrono::milliseconds limit);

// One keep-alive HTTP/1.1 connection; replies must carry a Content-Length (ours do).
class Conn {
 public:
  explicit Conn(int port);
  bool ok() const { return conn_.connected(); }
  int fd() const { return conn_.fd(); }
  // Sends a request; `agent` goes out as X-Palvero-Agent when not empty.
  bool Send(std::string_view method, std::string_view target, std::string_view agent,
            std::string_view body);
  // Reads one reply: its status (0 on failure). The body is kept in `body` when given, else
  // only counted into `counted`.
  int Read(std::string* body, uint64_t* counted = nullptr);

 private:
  testing::RawConn conn_;
};

// Latency samples in milliseconds.
class Samples {
 public:
  void Add(double ms) { ms_.push_back(ms); }
  void Append(const Samples& other) { ms_.insert(ms_.end(), other.ms_.begin(), other.ms_.end()); }
  size_t size() const { return ms_.size(); }
  // The q-quantile (0.5 for the median) by the nearest rank; 0 when empty.
  double Quantile(double q) const;

 private:
  std::vector<double> ms_;
};

double Median(std::vector<double> values);

// Runs the program once with `input` on its standard input, reading its output to the end
// (kept in `out` when given): the time from start to exit in milliseconds, or -1 when it did
// not run or exited with another code than 0.
double TimeRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& dir, const std::string& input, std::string* out);

// One figure of the final table.
struct Row {
  std::string figure;
  double value = 0;
  std::string unit;
  // The baseline measured in the same run, and what it is; no baseline when empty.
  std::string baseline_name;
  double baseline = 0;
  // "min:<ratio>" or "max:<ratio>" for a target on value/baseline, "below:<value>" for one on
  // the value itself; empty for none.
  std::string target;
  std::string note;  // a skip reason or a remark
};

// Rows go to a tab-separated file, one per line, so that several programs can add theirs
// before the table is printed.
void AppendRows(const std::string& path, const std::vector<Row>& rows);
std::vector<Row> ReadRows(const std::string& path);
// Rows of a Google Benchmark JSON report, each result beside its baseline of the same run.
std::vector<Row> RowsFromBenchmarkJson(const std::string& path);
// The table: figure, value, baseline, ratio, target.
std::string FormatTable(const std::vector<Row>& rows);

// A progress line on standard error, prefixed with the driver's name (DriverMain's `name`).
void Say(const std::string& text);

// The end of a driver's run: the run's folder is kept, and named, when `keep` (a figure failed
// or the run was interrupted), else removed. Returns the driver's exit code: 130 when
// interrupted, else 0.
int EndRun(const std::string& root, bool keep);

// The command line of a driver that adds its rows to a file, `<name> run --bin DIR --rows FILE`:
// calls `run` with the program folder made absolute, or prints the usage and returns 2.
int DriverMain(int argc, char** argv, std::string_view name,
               const std::function<int(const std::string& bin, const std::string& rows)>& run);

}  // namespace palvero::bench
