#include "bench/load_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace palvero::bench {
namespace {

// Children the signal handler must stop: plain pids, read by the handler only.
constexpr int kMaxChildren = 64;
volatile sig_atomic_t g_children[kMaxChildren];
volatile sig_atomic_t g_interrupted = 0;

void Track(int pid) {
  for (auto& slot : g_children) {
    if (slot == 0) {
      slot = pid;
      return;
    }
  }
}

void Untrack(int pid) {
  for (auto& slot : g_children) {
    if (slot == pid) slot = 0;
  }
}

void OnInterrupt(int) {
  g_interrupted = 1;
  for (auto& slot : g_children) {
    const int pid = slot;
    if (pid > 0) ::kill(-pid, SIGTERM);
  }
}

std::string ReadProcFile(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
  if (r.target.empty() || !r.note.empty()) return "";
  const size_t colon = r.target.find(':');
  if (colon == std::string::npos) return r.target;
  const std::string kind = r.target.substr(0, colon);
  const double limit = std::strtod(r.target.c_str() + colon + 1, nullptr);
  const double ratio = r.baseline != 0 ? r.value / r.baseline : 0;
  bool met = false;
  std::string text;
  if (kind == "min") {
    met = r.baseline != 0 && ratio >= limit;
    text = "ratio >= " + Number(limit);
  } else if (kind == "max") {
    met = r.baseline != 0 && ratio <= limit;
    text = "ratio <= " + Number(limit);
  } else if (kind == "below") {
    met = r.value < limit;
    text = "< " + Number(limit) + " " + r.unit;
  } else if (kind == "over") {
    met = r.value - r.baseline <= limit;
    text = "<= baseline + " + Number(limit) + " " + r.unit;
  } else {
    return r.target;
  }
  return text + (met ? "  met" : "  MISSED");
}

// Benchmarks measured against another benchmark of the same program, by name prefix; the
// rest of the name (arguments, thread counts) must match.
struct BaselinePair {
  std::string_view name;
  std::string_view baseline;
};
constexpr BaselinePair kBaselines[] = {
    {"BM_KeepAliveRequests", "BM_BareSocketBaseline"},
    {"BM_UploadOneGiB", "BM_DiskCopyOneGiB"},
    {"BM_DownloadOneGiB", "BM_DiskCopyOneGiB"},
    {"BM_ToolCallThroughNodeDial", "BM_ToolCallOnPlainListener"},
    {"BM_ToolCallThroughProxy", "BM_ToolCallOnPlainListener"},
    {"BM_MirrorRefreshFull", "BM_MirrorReadFilesOnce"},
    {"BM_MirrorRefreshUnchanged", "BM_MirrorReadFilesOnce"},
    {"BM_MirrorCurrentWarm", "BM_MirrorReadFilesOnce"},
    {"BM_MirrorColdRefreshUnchanged", "BM_MirrorReadFilesOnce"},
    {"BM_MirrorColdCurrent", "BM_MirrorReadFilesOnce"},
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

bool IsStandardKey(const std::string& key) {
  return std::find(std::begin(kStandardKeys), std::end(kStandardKeys), key) !=
         std::end(kStandardKeys);
}

// The main figure of one result: items or bytes per second when reported, else its time.
std::pair<double, std::string> MainFigure(const nlohmann::json& b) {
  if (b.contains("items_per_second")) return {b["items_per_second"].get<double>(), "items/s"};
  if (b.contains("bytes_per_second")) return {b["bytes_per_second"].get<double>() / 1e6, "MB/s"};
  return {b.value("real_time", 0.0), b.value("time_unit", std::string("ns"))};
}

}  // namespace

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool Interrupted() {
  return g_interrupted != 0;
}

void InstallInterruptHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// ---- Child ----

bool Child::Start(const std::vector<std::string>& argv, const std::string& cwd,
                  const std::string& log_path) {
  if (Interrupted()) return false;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return false;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  // The parent-death signal follows the thread that forks: children are started from the
  // driver's main thread only.
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return false;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(pipe_fds[0], 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(log);
  ::close(pipe_fds[0]);
  stdin_fd_ = pipe_fds[1];
  pid_ = pid;
  Track(pid);
  return true;
}

void Child::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  bool reaped = false;
  while (Clock::now() < deadline) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!reaped) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  // Anything the child itself started goes with it.
  ::kill(-pid_, SIGKILL);
  Untrack(pid_);
  pid_ = -1;
}

int64_t Child::RssKiB() const {
  if (pid_ <= 0) return -1;
  const std::string status = ReadProcFile(pid_, "status");
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtoll(status.c_str() + at + 6, nullptr, 10);
}

int64_t Child::CpuTicks() const {
  if (pid_ <= 0) return -1;
  const std::string stat = ReadProcFile(pid_, "stat");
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

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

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

Conn::Conn(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

bool Conn::Send(std::string_view method, std::string_view target, std::string_view agent,
                std::string_view body) {
  if (fd_ < 0) return false;
  std::string msg;
  msg.reserve(256 + body.size());
  msg.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  if (!agent.empty()) msg.append("X-Palvero-Agent: ").append(agent).append("\r\n");
  msg.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  // Small bodies go in the same write; large ones straight from the caller's buffer.
  if (body.size() <= 4096) {
    msg.append(body);
    body = {};
  }
  for (std::string_view data : {std::string_view(msg), body}) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  return true;
}

bool Conn::Fill() {
  char tmp[1 << 16];
  for (;;) {
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR && !Interrupted()) continue;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

int Conn::Read(std::string* body, uint64_t* counted) {
  if (fd_ < 0) return 0;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return 0;
  }
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  uint64_t length = 0;
  if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
  }
  uint64_t got = 0;
  if (body) body->clear();
  while (got < length) {
    if (buf_.empty() && !Fill()) return 0;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(buf_.size(), length - got));
    if (body) body->append(buf_, 0, take);
    buf_.erase(0, take);
    got += take;
  }
  if (counted) *counted = got;
  return status;
}

// ---- figures ----

double Samples::Quantile(double q) const {
  if (ms_.empty()) return 0;
  std::vector<double> sorted = ms_;
  std::sort(sorted.begin(), sorted.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void AppendRows(const std::string& path, const std::vector<Row>& rows) {
  std::ofstream out(path, std::ios::app);
  for (const Row& r : rows) {
    char value[64], baseline[64];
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
      f.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (f.size() < 7) continue;
    rows.push_back(Row{f[0], std::strtod(f[1].c_str(), nullptr), f[2], f[3],
                       std::strtod(f[4].c_str(), nullptr), f[5], f[6]});
  }
  return rows;
}

std::vector<Row> RowsFromBenchmarkJson(const std::string& path) {
  std::ifstream in(path);
  nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
  std::vector<Row> rows;
  if (report.is_discarded() || !report.contains("benchmarks")) {
    rows.push_back(Row{.figure = path, .note = "no benchmark report"});
    return rows;
  }
  std::map<std::string, const nlohmann::json*> by_name;
  for (const auto& b : report["benchmarks"]) {
    if (b.value("run_type", "iteration") == "iteration") by_name[b.value("name", "")] = &b;
  }
  for (const auto& b : report["benchmarks"]) {
    if (b.value("run_type", "iteration") != "iteration") continue;
    const std::string name = b.value("name", "");
    Row row{.figure = name};
    if (b.value("error_occurred", false)) {
      row.note = b.value("error_message", std::string("failed"));
      rows.push_back(row);
      continue;
    }
    std::tie(row.value, row.unit) = MainFigure(b);
    for (const BaselinePair& p : kBaselines) {
      if (!name.starts_with(p.name)) continue;
      const std::string other = std::string(p.baseline) + name.substr(p.name.size());
      if (auto it = by_name.find(other); it != by_name.end()) {
        row.baseline_name = other;
        row.baseline = MainFigure(*it->second).first;
      }
    }
    rows.push_back(row);
    for (const auto& [key, v] : b.items()) {
      if (IsStandardKey(key) || !v.is_number()) continue;
      rows.push_back(Row{.figure = name + " " + key,
                         .value = v.get<double>(),
                         .unit = key.ends_with("_ms") ? "ms" : ""});
    }
  }
  return rows;
}

std::string FormatTable(const std::vector<Row>& rows) {
  struct Line {
    std::string cells[6];
  };
  std::vector<Line> lines;
  lines.push_back({{"figure", "value", "baseline", "ratio", "target", "note"}});
  for (const Row& r : rows) {
    Line l;
    l.cells[0] = r.figure;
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
      if (i < 5) cell.resize(width[i], ' ');
      text += cell;
      if (i < 5) text += "  ";
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
    if (n == 0) {
      size_t total = 0;
      for (int i = 0; i < 6; ++i) total += width[i] + 2;
      out += std::string(total, '-') + "\n";
    }
  }
  return out;
}

}  // namespace palvero::bench
