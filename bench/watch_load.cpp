// The inbox watcher's figures for `make bench`: the time from posting an urgent message to the
// watcher's line for it, read from the standard output of `palvero-client watch`, beside the
// server's own long-poll wake: an events request of the same agent parked on a keep-alive
// connection of the driver, answered because of the same post. Each post thus gives a pair,
// and their difference is what the watcher adds to the server's wake.
//
//   watchload run --bin DIR --rows FILE     adds its rows to FILE
//
// Each message is acknowledged after its line and the next is posted once both polls are
// parked again, so every sample is a wake from a parked poll. Every process it starts is
// stopped, also on Ctrl-C.

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench/load_support.h"
#include "mcpsdk/client.h"
#include "os/file.h"
#include "os/spawn.h"
#include "workspace/binding.h"
#include "workspace/conversations.h"
#include "workspace/skeleton.h"

namespace palvero::bench {
namespace {

namespace fs = std::filesystem;
using mcpsdk::Json;
using namespace std::chrono_literals;

constexpr int kMessages = 300;
constexpr int kWarm = 10;
// Time for the watcher, or the direct request, to be parked again before the next post.
constexpr auto kSettle = 40ms;
constexpr auto kLineBound = 30s;
constexpr char kWorkspace[] = "main";
constexpr char kConversation[] = "bench-watch";
constexpr char kWatched[] = "watched";  // the watcher's agent, polled directly as well
constexpr char kSender[] = "sender";

Json Meta(const std::string& agent) {
  return {{"com.palvero/workspace", kWorkspace}, {"com.palvero/agent", agent}};
}

// Posts an urgent message; its ID, or empty with `error` set.
std::string Post(mcpsdk::Client& c, const std::string& to, int n, std::string& error) {
  auto r = c.CallTool(
      "convoq_post_message",
      {{"recipient", to}, {"content", "wake " + std::to_string(n)}, {"priority", "urgent"}},
      Meta(kSender));
  if (!r) {
    error = "post: " + r.error().message();
    return "";
  }
  if (r->is_error || !r->structured_content.is_object()) {
    error = "post: " + (r->Texts().empty() ? std::string("tool error") : r->Texts().front());
    return "";
  }
  return r->structured_content.value("message_id", "");
}

bool Ack(mcpsdk::Client& c, const std::string& agent, const std::string& id, std::string& error) {
  auto r = c.CallTool("convoq_acknowledge_message", {{"message_id", id}}, Meta(agent));
  if (r && !r->is_error) return true;
  error = "acknowledge: " +
          (r ? (r->Texts().empty() ? "tool error" : r->Texts().front()) : r.error().message());
  return false;
}

// `palvero-client watch` with its standard output on a pipe; a thread of its own reads the
// lines and notes when each arrived, so that nothing the driver does meanwhile delays them.
class Watcher {
 public:
  Watcher(const std::string& program, const std::string& home, const std::string& project,
          const std::string& log) {
    auto out = os::Pipe();
    auto err = os::OpenAppend(log, 0644);
    if (!out || !err) return;
    auto child = os::Spawn(os::SpawnOptions{
        .argv = {program, "watch", "--session", kConversation, "--project", project},
        .env = std::vector<std::string>{"PALVERO_HOME=" + home, "HOME=" + home},
        .dir = project,
        .stdout_fd = out->write.get(),
        .stderr_fd = err->get(),
        .die_with_parent = true,
    });
    if (!child) {
      Say(child.error().message());
      return;
    }
    child_ = std::move(*child);
    reader_ = std::thread([this, from = std::move(out->read)] { Read(from.get()); });
  }
  ~Watcher() {
    if (child_.running()) {
      child_.Signal(SIGTERM);
      if (!child_.WaitFor(10s).value_or(std::nullopt)) child_.Kill();
    }
    if (reader_.joinable()) reader_.join();
  }
  bool started() const { return child_.running(); }

  struct Arrived {
    std::string line;
    Clock::time_point at;
  };
  // The next line and when it came; nullopt at the bound or when the output ended.
  std::optional<Arrived> Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kLineBound, [&] { return !lines_.empty() || ended_; }) ||
        lines_.empty()) {
      return std::nullopt;
    }
    Arrived a = std::move(lines_.front());
    lines_.erase(lines_.begin());
    return a;
  }

 private:
  void Read(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      auto n = os::ReadSome(fd, chunk, sizeof chunk);
      const auto at = Clock::now();
      std::lock_guard lock(mu_);
      if (!n || *n == 0) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      buf.append(chunk, *n);
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        lines_.push_back({buf.substr(0, nl), at});
        buf.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
  }

  os::Child child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Arrived> lines_;  // guarded by mu_
  bool ended_ = false;          // guarded by mu_
};

// One keep-alive connection with an events request of the watched agent parked on it, as the
// watcher's own poll is: the server's wake for the same post, without the watcher.
class DirectPoll {
 public:
  explicit DirectPoll(int port) : conn_(port) {}
  bool ok() const { return conn_.ok(); }
  bool Send(const std::string& since) {
    return conn_.Send("GET", std::string(kRoute) + since, "", "");
  }
  // Reads the reply and keeps its view; false on failure.
  bool Read() {
    std::string body;
    if (conn_.Read(&body) != 200) return false;
    auto doc = base::json::Parse(body);
    if (!doc || !doc->is_object()) return false;
    view_ = doc->value("view_id", "");
    return !view_.empty();
  }
  const std::string& view() const { return view_; }

 private:
  static constexpr std::string_view kRoute =
      "/api/v1/workspaces/main/agents/watched/events?wait=300&wake=wait&since=";
  Conn conn_;
  std::string view_;
};

struct Figures {
  Samples line, wake, share;
  std::string error;
};

// Each urgent post is answered twice: by the watcher's line and by the parked direct request.
Figures Measure(mcpsdk::Client& poster, mcpsdk::Client& reader, Watcher& w, DirectPoll& direct) {
  Figures f;
  if (!direct.Send("") || !direct.Read()) {
    f.error = "no events reply";
    return f;
  }
  for (int i = 0; i < kWarm + kMessages && !Interrupted(); ++i) {
    if (!direct.Send(direct.view())) {
      f.error = "events request not sent";
      return f;
    }
    std::this_thread::sleep_for(kSettle);
    const auto t = Clock::now();
    const std::string id = Post(poster, kWatched, i, f.error);
    if (id.empty()) return f;
    if (!direct.Read()) {
      f.error = "no events reply after a post";
      return f;
    }
    const double wake_ms = MillisSince(t);
    std::optional<Watcher::Arrived> line = w.Next();
    if (!line) {
      f.error = "no line from the watcher";
      return f;
    }
    if (line->line.find(id) == std::string::npos) {
      f.error = "unexpected line: " + line->line;
      return f;
    }
    const double line_ms = std::chrono::duration<double, std::milli>(line->at - t).count();
    if (i >= kWarm) {
      f.line.Add(line_ms);
      f.wake.Add(wake_ms);
      f.share.Add(line_ms - wake_ms);
    }
    // The acknowledgement changes the view: the next request answers at once with it, and
    // the watcher's poll likewise before it is parked again.
    if (!Ack(reader, kWatched, id, f.error)) return f;
    if (!direct.Send(direct.view()) || !direct.Read()) {
      f.error = "no events reply after an acknowledgement";
      return f;
    }
  }
  return f;
}

int Run(const std::string& bin, const std::string& rows_path) {
  InstallInterruptHandlers();
  auto root = os::MakeTempDir(os::TempDir() + "/palvero-watch-load-");
  if (!root) {
    Say(root.error().message());
    return 1;
  }
  const std::string data = *root + "/data";
  const std::string home = *root + "/home";
  const std::string project = *root + "/project";
  std::vector<Row> rows;
  auto fail = [&](const std::string& why) {
    rows.push_back(Row{.figure = "watcher", .note = why});
    AppendRows(rows_path, rows);
    Say("logs kept in " + *root);
    return 1;
  };
  if (auto ws = workspace::CreateWorkspaceSkeleton(data, kWorkspace); !ws) {
    return fail("workspace create: " + ws.error().message());
  }
  Child server;
  const int port = StartServer(server, bin + "/palvero", data, *root, *root + "/server.log");
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  if (port == 0) {
    return fail("server did not start; see " + *root + "/server.log");
  }
  fs::create_directories(project);
  auto store = workspace::ConversationStatePath(home, project);
  if (!workspace::WriteBinding(project, {url, kWorkspace}) || !store ||
      !workspace::ConversationStore(*store).Assign(kConversation, kWatched, false)) {
    return fail("the project could not be made");
  }
  auto connect = [&] {
    return mcpsdk::Client::Connect({.client_info = {"watchload", "1"}, .endpoint = url + "/mcp"});
  };
  auto poster = connect();
  auto reader = connect();
  if (!poster || !reader) return fail("no MCP session with the server");

  Say("the watcher's line and the server's own wake: " + std::to_string(kMessages) + " posts");
  Figures figures;
  {
    Watcher w(bin + "/palvero-client", home, project, *root + "/watch.log");
    DirectPoll direct(port);
    if (!w.started() || !direct.ok()) return fail("the watcher or the direct poll did not start");
    figures = Measure(**poster, **reader, w, direct);
  }
  (void)(*poster)->Close();
  (void)(*reader)->Close();
  server.Stop();

  const std::string note = figures.error;
  auto ms = [&](std::string figure, const Samples& samples, double q) {
    return Row{
        .figure = std::move(figure), .value = samples.Quantile(q), .unit = "ms", .note = note};
  };
  auto with = [](Row row, std::string name, double baseline, std::string target) {
    row.baseline_name = std::move(name);
    row.baseline = baseline;
    row.target = std::move(target);
    return row;
  };
  rows.push_back(with(ms("watcher line after a post p50", figures.line, 0.5),
                      "server long-poll wake p50", figures.wake.Quantile(0.5), ""));
  rows.push_back(with(ms("watcher line after a post p99", figures.line, 0.99),
                      "server long-poll wake p99", figures.wake.Quantile(0.99), "below:10"));
  rows.push_back(
      ms("watcher's own share of a wake (line - wake, same post) p50", figures.share, 0.5));
  rows.push_back(
      ms("watcher's own share of a wake (line - wake, same post) p99", figures.share, 0.99));
  AppendRows(rows_path, rows);

  return EndRun(*root, !figures.error.empty());
}

}  // namespace
}  // namespace palvero::bench

int main(int argc, char** argv) {
  return palvero::bench::DriverMain(argc, argv, "watchload", palvero::bench::Run);
}
