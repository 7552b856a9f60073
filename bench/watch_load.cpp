// The inbox watcher's figures for `make bench`: the time from posting an urgent message to the
// watcher's line for it, read from the standard output of `palvero-client watch`, beside the
// server's own long-poll wake (a parked events request of another agent, answered because of
// the same kind of post) measured against the same server in the same run.
//
//   watchload run --bin DIR --rows FILE     adds its rows to FILE
//
// Each message is acknowledged after its line and the next is posted once the watcher (or
// the direct request) is parked again, so every sample is a wake from a parked poll. Every
// process it starts is stopped, also on Ctrl-C.

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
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
constexpr char kWatched[] = "watched";  // the watcher's agent
constexpr char kDirect[] = "direct";    // the agent of the direct long poll
constexpr char kSender[] = "sender";

void Say(const std::string& text) {
  std::fprintf(stderr, "watchload: %s\n", text.c_str());
  std::fflush(stderr);
}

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

// `palvero-client watch` with its standard output on a pipe, read line by line.
class Watcher {
 public:
  Watcher(const std::string& program, const std::string& home, const std::string& project,
          const std::string& log) {
    auto out = os::Pipe();
    auto err = os::OpenAppend(log, 0644);
    if (!out || !err) return;
    from_ = std::move(out->read);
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
  }
  ~Watcher() {
    if (child_.running()) {
      child_.Signal(SIGTERM);
      if (!child_.WaitFor(10s).value_or(std::nullopt)) child_.Kill();
    }
  }
  bool started() const { return child_.running(); }

  // The next whole line; nullopt at the bound or when the output ends.
  std::optional<std::string> ReadLine() {
    const auto deadline = Clock::now() + kLineBound;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{from_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[65536];
      auto n = os::ReadSome(from_.get(), chunk, sizeof chunk);
      if (!n || *n == 0) return std::nullopt;
      buf_.append(chunk, *n);
    }
  }

 private:
  os::Child child_;
  os::UniqueFd from_;
  std::string buf_;
};

struct Figures {
  Samples wake;
  std::string error;
};

// The watcher's line for each post.
Figures MeasureWatcher(mcpsdk::Client& poster, mcpsdk::Client& reader, Watcher& w) {
  Figures f;
  for (int i = 0; i < kWarm + kMessages && !Interrupted(); ++i) {
    std::this_thread::sleep_for(kSettle);
    const auto t = Clock::now();
    const std::string id = Post(poster, kWatched, i, f.error);
    if (id.empty()) return f;
    std::optional<std::string> line = w.ReadLine();
    const double ms = MillisSince(t);
    if (!line) {
      f.error = "no line from the watcher";
      return f;
    }
    if (line->find(id) == std::string::npos) {
      f.error = "unexpected line: " + *line;
      return f;
    }
    if (i >= kWarm) f.wake.Add(ms);
    if (!Ack(reader, kWatched, id, f.error)) return f;
  }
  return f;
}

// The same posts answered to a parked events request of the server's own, on one keep-alive
// connection.
Figures MeasureDirect(mcpsdk::Client& poster, mcpsdk::Client& reader, int port) {
  Figures f;
  Conn conn(port);
  const std::string route = std::string("/api/v1/workspaces/") + kWorkspace + "/agents/" + kDirect +
                            "/events?wait=300&wake=monitor&since=";
  auto poll = [&](const std::string& since) -> std::optional<std::string> {
    if (!conn.Send("GET", route + since, "", "")) return std::nullopt;
    return "";
  };
  auto view_of = [&](std::string& view) {
    std::string body;
    if (conn.Read(&body) != 200) return false;
    auto doc = base::json::Parse(body);
    if (!doc || !doc->is_object()) return false;
    view = doc->value("view_id", "");
    return !view.empty();
  };
  std::string view;
  if (!conn.ok() || !poll("") || !view_of(view)) {
    f.error = "no events reply";
    return f;
  }
  for (int i = 0; i < kWarm + kMessages && !Interrupted(); ++i) {
    if (!poll(view)) {
      f.error = "events request not sent";
      return f;
    }
    std::this_thread::sleep_for(kSettle);
    const auto t = Clock::now();
    const std::string id = Post(poster, kDirect, i, f.error);
    if (id.empty()) return f;
    if (!view_of(view)) {
      f.error = "no events reply after a post";
      return f;
    }
    if (i >= kWarm) f.wake.Add(MillisSince(t));
    // The acknowledgement changes the view: the next request answers at once with it.
    if (!Ack(reader, kDirect, id, f.error) || !poll(view) || !view_of(view)) {
      if (f.error.empty()) f.error = "no events reply after an acknowledgement";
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
  const int port = testing::FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  if (!server.Start({bin + "/palvero", "server", "--data-dir", data, "--stop-on-stdin-eof",
                     "--listen", "127.0.0.1:" + std::to_string(port)},
                    *root, *root + "/server.log") ||
      !WaitHealthy(port, 20s)) {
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

  Say("the server's long-poll wake: " + std::to_string(kMessages) + " posts");
  Figures direct = MeasureDirect(**poster, **reader, port);
  Say("the watcher's line: " + std::to_string(kMessages) + " posts");
  Figures watched;
  {
    Watcher w(bin + "/palvero-client", home, project, *root + "/watch.log");
    if (!w.started()) return fail("the watcher did not start");
    watched = MeasureWatcher(**poster, **reader, w);
  }
  (void)(*poster)->Close();
  (void)(*reader)->Close();
  server.Stop();

  auto row = [&](std::string figure, double q, std::string baseline_name, std::string target) {
    return Row{.figure = std::move(figure),
               .value = watched.wake.Quantile(q),
               .unit = "ms",
               .baseline_name = std::move(baseline_name),
               .baseline = direct.wake.Quantile(q),
               .target = std::move(target),
               .note = !watched.error.empty()  ? "watcher: " + watched.error
                       : !direct.error.empty() ? "direct: " + direct.error
                                               : ""};
  };
  rows.push_back(row("watcher line after a post p50", 0.5, "server long-poll wake p50", ""));
  rows.push_back(
      row("watcher line after a post p99", 0.99, "server long-poll wake p99", "below:10"));
  AppendRows(rows_path, rows);

  if (!watched.error.empty() || !direct.error.empty() || Interrupted()) {
    Say("logs kept in " + *root);
  } else {
    std::error_code ec;
    fs::remove_all(*root, ec);
  }
  return Interrupted() ? 130 : 0;
}

constexpr std::string_view kUsage = "usage: watchload run --bin DIR --rows FILE\n";

}  // namespace
}  // namespace palvero::bench

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string bin, rows;
  if (args.empty() || args[0] != "run") {
    std::fputs(palvero::bench::kUsage.data(), stderr);
    return 2;
  }
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--bin") {
      bin = args[i + 1];
    } else if (args[i] == "--rows") {
      rows = args[i + 1];
    }
  }
  if (bin.empty() || rows.empty()) {
    std::fputs(palvero::bench::kUsage.data(), stderr);
    return 2;
  }
  return palvero::bench::Run(std::filesystem::absolute(bin).string(), rows);
}
