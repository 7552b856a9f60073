// The wake path's figures for `make bench`, each beside its baseline from the same run:
//
// - the wake of 1,000 parked events polls by one note, p99 from the note's call to each reply
//   (from the call's start in the poster to the reply's arrival as the kernel stamps it), in a
//   workspace of 100 notes and of 10,000, beside the same 1,000 connections answered with
//   replies made beforehand and written by 8 threads; and the same p99 counted from the end of
//   the note's call, without the note's own durable write;
// - the poster's own call while the 1,000 polls wake, beside the same call with none parked,
//   made and timed by a process of its own (an agent is not the process that holds the
//   others' polls);
// - an events poll's reply right after a change, at 10,000 notes beside 100 notes;
// - `/health` requests per second of server CPU time, beside a minimal one-thread server on
//   the same HTTP parser (health_baseline_server).
//
//   wakeload run --bin DIR --rows FILE     adds its rows to FILE
//   wakeload post --port PORT              the poster: a note for each line of its input, the
//                                          call's milliseconds for each on its output
//
// Every server it starts is stopped, also on Ctrl-C.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "base/ulid.h"
#include "bench/load_support.h"
#include "mcpsdk/client.h"
#include "os/file.h"
#include "os/spawn.h"
#include "os/wake.h"
#include "snapshot/snapshot.h"
#include "testing/raw_http.h"
#include "testing/system.h"
#include "testing/temp_dir.h"
#include "workspace/skeleton.h"

namespace palvero::bench {
namespace {

namespace fs = std::filesystem;
using mcpsdk::Json;
using namespace std::chrono_literals;

constexpr int kPolls = 1000;
constexpr int kRounds = 5;
constexpr int kReplyCalls = 20;
constexpr int kHealthClients = 4;
constexpr auto kHealthTime = 3s;
constexpr auto kStartLimit = 20s;
constexpr auto kReplyBound = 30s;
constexpr char kWorkspace[] = "w000";

std::string AgentName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "p%03d", i);
  return name;
}

// Starts the program with "--listen 127.0.0.1:PORT" added on a free port; the port, or 0.
int Start(Child& child, std::vector<std::string> argv, const std::string& cwd,
          const std::string& log) {
  for (int attempt = 0; attempt < 3 && !Interrupted(); ++attempt) {
    const int port = testing::FreePort();
    std::vector<std::string> args = argv;
    args.push_back("--listen");
    args.push_back("127.0.0.1:" + std::to_string(port));
    if (!child.Start(args, cwd, log)) return 0;
    if (WaitHealthy(port, kStartLimit)) return port;
    child.Stop();
  }
  return 0;
}

// A short note file as the store writes it.
std::string NoteFile(const std::string& id, int i) {
  return "---\nid: " + id +
         "\nkind: note\nauthor: bench\ncreated: \"2026-03-01T09:30:00Z\"\n---\nnote number " +
         std::to_string(i) + ": a line of text the size of a short note, about a finding.\n";
}

// Notes named as the store names them: identifiers that grow with time, so the notes that
// the figures add later sort after these, as they do in a workspace in use.
bool AddNotes(const std::string& root, int from, int to) {
  static base::UlidGenerator ids;
  std::string last;
  for (int i = from; i < to; ++i) {
    const std::string id = ids.New(base::Time::Now()).String();
    last = root + "/notes/" + id + ".md";
    testing::TempDir::WritePath(last, NoteFile(id, i));
  }
  return last.empty() || os::Stat(last).has_value();
}

struct Session {
  std::unique_ptr<mcpsdk::Client> client;
  Json meta;
};

std::optional<Session> Connect(int port, const std::string& agent) {
  auto c =
      mcpsdk::Client::Connect({.client_info = {"wakeload", "1"},
                               .endpoint = "http://127.0.0.1:" + std::to_string(port) + "/mcp"});
  if (!c) return std::nullopt;
  return Session{std::move(*c),
                 Json{{"com.palvero/workspace", kWorkspace}, {"com.palvero/agent", agent}}};
}

// The error of a failed call, empty on success.
std::string AddNote(Session& s, const std::string& content) {
  auto r = s.client->CallTool("convoq_add_note", Json{{"content", content}}, s.meta);
  if (!r) return r.error().message();
  return r->is_error ? "tool error" : "";
}

// The poster's side: one note call for each line of standard input, each answered on standard
// output with the call's milliseconds and the moment it began (microseconds of the monotonic
// clock, which every process of the machine shares), or "error: " and why.
int PosterMain(int port) {
  auto session = Connect(port, "poster");
  if (!session) return 1;
  std::string line;
  char c = 0;
  while (::read(0, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    const auto t = Clock::now();
    const std::string error = AddNote(*session, line);
    const auto began = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
    const std::string out = error.empty() ? base::Sprintf("%.6f %d\n", MillisSince(t),
                                                          static_cast<long long>(began.count()))
                                          : "error: " + error + "\n";
    if (!os::WriteAll(1, out)) break;
    line.clear();
  }
  (void)session->client->Close();
  return 0;
}

// The poster process, from the driver's side.
class Poster {
 public:
  ~Poster() {
    to_.Reset();  // the end of its input ends it
    if (child_ && !child_->WaitFor(5s).value_or(std::nullopt)) child_->Kill();
  }
  bool Start(const std::string& bin, int port) {
    auto in = os::Pipe();
    auto out = os::Pipe();
    if (!in || !out) return false;
    auto child = os::Spawn(
        os::SpawnOptions{.argv = {bin + "/wakeload", "post", "--port", std::to_string(port)},
                         .stdin_fd = in->read.get(),
                         .stdout_fd = out->write.get()});
    if (!child) return false;
    child_ = std::move(*child);
    to_ = std::move(in->write);
    from_ = std::move(out->read);
    return true;
  }
  // One note: the call's milliseconds as the poster timed it, and when it began there, in
  // `began`; `error` says why it failed.
  double Call(const std::string& content, std::string& error, Clock::time_point* began = nullptr) {
    if (!os::WriteAll(to_.get(), content + "\n")) {
      error = "poster gone";
      return 0;
    }
    std::string line;
    char c = 0;
    while (true) {
      auto n = os::ReadSome(from_.get(), &c, 1);
      if (!n || *n == 0) {
        error = "poster gone";
        return 0;
      }
      if (c == '\n') break;
      line += c;
    }
    if (line.starts_with("error: ")) {
      error = line.substr(7);
      return 0;
    }
    char* rest = nullptr;
    const double ms = std::strtod(line.c_str(), &rest);
    if (began != nullptr) {
      *began = Clock::time_point(std::chrono::microseconds(std::strtoll(rest, nullptr, 10)));
    }
    return ms;
  }

 private:
  std::optional<os::Child> child_;
  os::UniqueFd to_, from_;
};

// Every agent's current view, from one snapshot.
bool Views(int port, std::vector<std::string>& since) {
  Conn c(port);
  std::string body;
  if (!c.Send("GET", std::string("/api/v1/workspaces/") + kWorkspace + "/snapshot", "", "") ||
      c.Read(&body) != 200) {
    return false;
  }
  auto pkg = snapshot::ParsePackage(body);
  if (!pkg) return false;
  for (int i = 0; i < kPolls; ++i) since[i] = snapshot::ComputeViewID(pkg->Files, AgentName(i));
  return true;
}

// Asks the kernel to stamp what arrives on the connection with its time of arrival.
void StampArrivals(const Conn& c) {
  int one = 1;
  (void)::setsockopt(c.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
}

// When the bytes waiting on a stamped connection arrived, in ms after `start_real` (wall
// clock nanoseconds); nullopt when the kernel gave no stamp.
std::optional<double> ArrivedAt(int fd, int64_t start_real) {
  char byte = 0;
  iovec iov{.iov_base = &byte, .iov_len = 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(fd, &msg, MSG_PEEK | MSG_DONTWAIT) <= 0) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts{};
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    const int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    return static_cast<double>(ns - start_real) / 1e6;
  }
  return std::nullopt;
}

// The replies' arrivals on the connections, in ms after `start`; the bodies are kept in
// `bodies` when given, else thrown away. Empty when not all came within the bound. A
// connection stamped by the kernel (StampArrivals) counts the moment its reply reached it, not
// the moment this one thread got round to it: with 1,000 replies landing within a few
// milliseconds, the reading would otherwise be a good part of what is measured.
Samples Arrivals(std::vector<std::unique_ptr<Conn>>& conns, Clock::time_point start,
                 std::vector<std::string>* bodies) {
  const int64_t start_real =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch() - (Clock::now() - start))
          .count();
  Samples out;
  std::vector<int> fds;
  for (auto& c : conns) fds.push_back(c->fd());
  size_t left = fds.size();
  const auto deadline = Clock::now() + kReplyBound;
  std::string body;
  while (left > 0 && Clock::now() < deadline && !Interrupted()) {
    auto ready = os::ReadableAmong(fds, 1s);
    if (!ready) break;
    const double at = MillisSince(start);
    for (size_t k : *ready) {
      out.Add(ArrivedAt(fds[k], start_real).value_or(at));
      if (conns[k]->Read(&body) != 200) return {};
      if (bodies) (*bodies)[k] = std::move(body);
      fds[k] = -1;
      --left;
    }
  }
  return left == 0 ? out : Samples();
}

struct WakeFigures {
  double p99 = 0;
  double p99_after_call = 0;  // the same from the moment the note's call returned
  double post_parked = 0;  // the poster's call while the polls wake, median
  double post_alone = 0;   // the same call with none parked, median
  std::string error;
};

// 1,000 polls parked on their agents' views, woken by one note of `poster`.
WakeFigures MeasureWake(int port, const Child& server, Poster& poster) {
  WakeFigures f;
  std::vector<double> alone, parked, p99s, after_call;
  for (int i = 0; i < kRounds && !Interrupted(); ++i) {
    // After the same quiet as each call with the polls parked: a call that comes straight
    // after another finds the machine warm, and the difference would be counted as the wake's.
    WaitQuiet(server, 300ms, 30s);
    const double ms = poster.Call("alone " + std::to_string(i), f.error);
    if (!f.error.empty()) return f;
    alone.push_back(ms);
  }
  std::vector<std::string> since(kPolls), bodies(kPolls);
  if (!Views(port, since)) {
    f.error = "snapshot failed";
    return f;
  }
  // Connected after the views: a connection without a request is closed after the server's
  // header time-out, and a large snapshot can take longer than that under load.
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kPolls; ++i) {
    conns.push_back(std::make_unique<Conn>(port));
    StampArrivals(*conns.back());
    if (!conns.back()->ok()) {
      f.error = "connect failed";
      return f;
    }
  }
  for (int round = 0; round < kRounds && !Interrupted(); ++round) {
    for (int i = 0; i < kPolls; ++i) {
      const std::string target = std::string("/api/v1/workspaces/") + kWorkspace + "/agents/" +
                                 AgentName(i) + "/events?wait=300&since=" + since[i];
      if (!conns[i]->Send("GET", target, "", "")) {
        f.error = "poll send failed";
        return f;
      }
    }
    WaitQuiet(server, 300ms, 30s);
    const auto start = Clock::now();
    double post_ms = 0;
    std::string post_error;
    Clock::time_point began = start;
    std::thread post(
        [&] { post_ms = poster.Call("wake " + std::to_string(round), post_error, &began); });
    Samples arrivals = Arrivals(conns, start, &bodies);
    post.join();
    if (!post_error.empty() || arrivals.size() != static_cast<size_t>(kPolls)) {
      f.error = post_error.empty() ? "not every poll answered" : post_error;
      return f;
    }
    // From the note's call in the poster, not from the line that asked the poster for it.
    const double call_began = std::chrono::duration<double, std::milli>(began - start).count();
    p99s.push_back(arrivals.Quantile(0.99) - call_began);
    after_call.push_back(arrivals.Quantile(0.99) - call_began - post_ms);
    parked.push_back(post_ms);
    for (int i = 0; i < kPolls; ++i) {
      auto j = base::json::Parse(bodies[i]);
      if (j && j->contains("view_id")) since[i] = (*j)["view_id"].get<std::string>();
    }
  }
  f.p99 = Median(p99s);
  f.p99_after_call = Median(after_call);
  f.post_parked = Median(parked);
  f.post_alone = Median(alone);
  return f;
}

// The baseline of the wake: 1,000 connections of the same client, each answered with a reply
// of the same size made beforehand, written by 8 threads once the start is given.
double PrecomputedWake(size_t reply_bytes) {
  constexpr int kThreads = 8;
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 4096) != 0 || ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len)) {
    if (lfd >= 0) ::close(lfd);
    return 0;
  }
  const int port = ntohs(addr.sin_port);
  std::string body(reply_bytes > 100 ? reply_bytes - 100 : 1, 'x');
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<double> p99s;
  for (int round = 0; round < kRounds && !Interrupted(); ++round) {
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<int> served;
    for (int i = 0; i < kPolls; ++i) {
      conns.push_back(std::make_unique<Conn>(port));
      StampArrivals(*conns.back());
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      served.push_back(fd);
    }
    if (served.size() != static_cast<size_t>(kPolls)) break;
    const auto start = Clock::now();
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (size_t i = t; i < served.size(); i += kThreads) {
          (void)!::write(served[i], reply.data(), reply.size());
        }
      });
    }
    Samples arrivals = Arrivals(conns, start, nullptr);
    for (auto& w : writers) w.join();
    for (int fd : served) ::close(fd);
    if (arrivals.size() == static_cast<size_t>(kPolls)) p99s.push_back(arrivals.Quantile(0.99));
  }
  ::close(lfd);
  return Median(p99s);
}

// An events poll's reply right after a change (the check builds afresh), median ms.
double ReplyAfterChange(int port, Session& poster, std::string& error) {
  std::vector<double> ms;
  Conn c(port);
  std::string body;
  for (int i = 0; i < kReplyCalls && !Interrupted(); ++i) {
    if (!(error = AddNote(poster, "reply " + std::to_string(i))).empty()) return 0;
    const auto t = Clock::now();
    if (!c.Send("GET",
                std::string("/api/v1/workspaces/") + kWorkspace + "/agents/reader/events?wait=0",
                "", "") ||
        c.Read(&body) != 200) {
      error = "events poll failed";
      return 0;
    }
    ms.push_back(MillisSince(t));
  }
  return Median(ms);
}

// `/health` requests answered per second of the server's CPU time, from a few keep-alive
// clients asking one request after another.
double HealthPerCore(int port, const Child& server) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  const int64_t ticks0 = server.CpuTicks();
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kHealthClients; ++i) {
    clients.emplace_back([&] {
      Conn c(port);
      std::string body;
      while (!stop && c.Send("GET", "/health", "", "") && c.Read(&body) == 200) ++done;
    });
  }
  std::this_thread::sleep_for(kHealthTime);
  stop = true;
  for (auto& t : clients) t.join();
  const double seconds = MillisSince(start) / 1000;
  const double cpu =
      static_cast<double>(server.CpuTicks() - ticks0) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  (void)seconds;
  return cpu > 0 ? static_cast<double>(done) / cpu : 0;
}

int Run(const std::string& bin, const std::string& rows_path) {
  InstallInterruptHandlers();
  testing::RaiseOpenFileLimit();
  auto made = os::MakeTempDir(os::TempDir() + "/palvero-wake-");
  if (!made) {
    Say("no temporary folder");
    return 1;
  }
  const std::string root = *made;
  std::vector<Row> rows;
  bool failed = false;
  auto fail = [&](std::string figure, std::string note) {
    failed = true;
    rows.push_back(Row{.figure = std::move(figure), .note = std::move(note)});
  };

  // /health, the server beside the baseline.
  {
    Say("/health per server core");
    Child base;
    const int base_port = Start(base, {bin + "/health_baseline_server"}, root, root + "/base.log");
    const double base_rate = base_port ? HealthPerCore(base_port, base) : 0;
    base.Stop();
    const std::string data = root + "/health";
    Child server;
    int port = 0;
    if (workspace::CreateWorkspaceSkeleton(data, kWorkspace)) {
      port = Start(server, {bin + "/palvero", "server", "--data-dir", data, "--stop-on-stdin-eof"},
                   root, root + "/health.log");
    }
    const double rate = port ? HealthPerCore(port, server) : 0;
    server.Stop();
    if (!port || !base_port) {
      fail("/health requests per server core", "a server did not start");
    } else {
      rows.push_back(Row{.figure = "/health requests per server core",
                         .value = rate,
                         .unit = "req/s",
                         .baseline_name = "minimal one-thread server",
                         .baseline = base_rate,
                         .target = "min:0.5"});
    }
  }

  // The wake and the reply, at 100 and at 10,000 notes.
  const std::string data = root + "/wake";
  if (!workspace::CreateWorkspaceSkeleton(data, kWorkspace)) {
    fail("wake", "workspace create failed");
  } else {
    const std::string ws = data + "/workspaces/" + kWorkspace;
    double reply_small = 0;
    const double precomputed = PrecomputedWake(400);
    for (int notes : {100, 10000}) {
      if (Interrupted() || failed) break;
      const std::string label = notes == 100 ? "100 notes" : "10,000 notes";
      Say("wake of 1,000 parked polls, " + label);
      if (!AddNotes(ws, notes == 100 ? 0 : 100, notes)) {
        fail("wake, " + label, "notes not written");
        break;
      }
      Child server;
      const int port =
          Start(server, {bin + "/palvero", "server", "--data-dir", data, "--stop-on-stdin-eof"},
                root, root + "/wake-" + std::to_string(notes) + ".log");
      auto poster = port ? Connect(port, "poster") : std::nullopt;
      Poster posting;
      if (!poster || !posting.Start(bin, port)) {
        fail("wake, " + label, "server did not start");
        break;
      }
      std::string error;
      WakeFigures w = MeasureWake(port, server, posting);
      if (!w.error.empty()) error = w.error;
      // After the wake, so that both note counts are measured with the same 1,000 agents
      // registered (their records make the roster of every package).
      const double reply = error.empty() ? ReplyAfterChange(port, *poster, error) : 0;
      if (notes == 100) reply_small = reply;
      (void)poster->client->Close();
      server.Stop();
      if (!error.empty()) failed = true;
      rows.push_back(Row{.figure = "wake of 1,000 parked polls p99, " + label,
                         .value = w.p99,
                         .unit = "ms",
                         .baseline_name = "precomputed replies sent by 8 threads",
                         .baseline = precomputed,
                         .target = "below:5",
                         .note = error});
      // The note's call is a durable write, so the figure above holds the disk's flush
      // latency of the moment; this one starts once the note is in place and its call
      // returned.
      rows.push_back(Row{.figure = "wake of 1,000 parked polls p99 after the note's call, " + label,
                         .value = w.p99_after_call,
                         .unit = "ms",
                         .baseline_name = "precomputed replies sent by 8 threads",
                         .baseline = precomputed,
                         .note = error});
      rows.push_back(Row{.figure = "the poster's call while 1,000 polls wake, " + label,
                         .value = w.post_parked,
                         .unit = "ms",
                         .baseline_name = "with none parked",
                         .baseline = w.post_alone,
                         .note = error});
      rows.push_back(Row{.figure = "events poll reply after a change, " + label,
                         .value = reply,
                         .unit = "ms",
                         .baseline_name = "the same at 100 notes",
                         .baseline = reply_small,
                         .target = notes == 100 ? "" : "max:1.5",
                         .note = error});
    }
  }
  AppendRows(rows_path, rows);
  return EndRun(root, failed);
}

}  // namespace
}  // namespace palvero::bench

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "post" && std::string_view(argv[2]) == "--port") {
    return palvero::bench::PosterMain(std::atoi(argv[3]));
  }
  return palvero::bench::DriverMain(argc, argv, "wakeload", palvero::bench::Run);
}
