// The admin pages of a large workspace (10,000 notes): the workspace page and its document
// tree, each as a browser fetches it over a kept-alive connection, beside a static file of
// the same pages on the same connection (the cost of the HTTP exchange alone). And the live
// console: one open event stream while 1,000 events a second are recorded, with how many
// arrived, how many were lost and how late they came, beside the recording alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin.h"
#include "base/ulid.h"
#include "httpd/httpd.h"
#include "os/file.h"
#include "store/store.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"
#include "workspace/skeleton.h"

namespace palvero::admin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNotes = 10000;

// A data directory with the workspace "ws", its store and the admin pages on loopback.
class Site {
 public:
  Site() {
    if (dir_.path().empty() || !workspace::CreateWorkspaceSkeleton(dir_.path(), "ws")) return;
    auto store = store::NewStore(dir_.path());
    if (!store) return;
    store_ = std::move(*store);
    store_->EnablePersistence();
    Options options;
    options.InterfaceAddresses = [] { return base::Result<std::vector<std::string>>{}; };
    options.RoutedAddress = [] { return base::Result<std::string>(base::Error("none")); };
    ui_ = std::make_shared<AdminUI>(*store_, options);
    httpd::Options http;
    http.handler_threads = 8;
    server_ = std::make_unique<httpd::Server>(NewHandler(ui_), http);
    auto addr = server_->Listen("127.0.0.1:0");
    if (!addr) return;
    port_ = std::stoi(addr->substr(addr->rfind(':') + 1));
    server_->Start();
  }
  ~Site() {
    if (server_) (void)server_->Shutdown(std::chrono::seconds(5));
    server_.reset();
    store_.reset();
  }
  bool ok() const { return port_ != 0; }
  store::Store& store() { return *store_; }
  int port() const { return port_; }
  std::string root() const { return dir_ / "workspaces/ws"; }

  // n notes in the workspace's files, as the store writes them: one made by the store, the
  // rest copies of it under IDs of their own, a millisecond apart.
  bool AddNotes(int n) {
    auto first = store_->notes().AddNote(
        "ws",
        {.Content = "# Finding\n\nA paragraph the size of a short note, about what an agent "
                    "found while it worked on the release."},
        "ann");
    if (!first) return false;
    auto bytes = os::ReadFile(root() + "/notes/" + *first + ".md");
    if (!bytes) return false;
    const uint64_t start = base::ParseUlid(*first)->Millis() - static_cast<uint64_t>(n);
    for (int i = 1; i < n; ++i) {
      std::array<uint8_t, 10> entropy{};
      entropy[9] = static_cast<uint8_t>(i);
      const std::string id = base::Ulid::FromParts(start + i, entropy).String();
      std::string text = *bytes;
      for (size_t at = text.find(*first); at != std::string::npos; at = text.find(*first, at)) {
        text.replace(at, first->size(), id);
      }
      testing::TempDir::WritePath(root() + "/notes/" + id + ".md", text);
    }
    return true;
  }

 private:
  testing::TempDir dir_;  // removed last, once the server and the store are gone
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<AdminUI> ui_;
  std::unique_ptr<httpd::Server> server_;
  int port_ = 0;
};

// The large workspace, made once for the page, tree and baseline benchmarks; nullptr when it
// could not be made.
Site* LargeSite() {
  static Site* site = [] {
    auto* s = new Site();
    if (!s->ok() || !s->AddNotes(kNotes)) return static_cast<Site*>(nullptr);
    for (int i = 0; i < 20; ++i) {
      store::AgentRecord a;
      a.Name = "agent" + std::to_string(i);
      a.ClientID = "00112233445566778899aabbccddeeff";
      a.ProjectKey = "ffeeddccbbaa99887766554433221100";
      if (!s->store().agents().RegisterAgent("ws", a, false, false))
        return static_cast<Site*>(nullptr);
    }
    return s;
  }();
  return site;
}

// GETs `path` on one kept-alive connection per run; the median reply time is the figure.
void Fetch(benchmark::State& state, const std::string& path) {
  Site* site = LargeSite();
  if (site == nullptr) return state.SkipWithError("no site");
  testing::RawConn conn(site->port());
  conn.NoDelay();
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(site->port()) + "\r\n\r\n";
  size_t bytes = 0;
  for (auto _ : state) {
    if (!conn.Send(request)) return state.SkipWithError("send");
    testing::RawReply r = conn.Read();
    if (r.status != 200) return state.SkipWithError(("status " + std::to_string(r.status)).c_str());
    bytes = r.body.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_AdminWorkspacePage(benchmark::State& state) {
  Fetch(state, "/admin/?ws=ws");
}
void BM_AdminDocumentTree(benchmark::State& state) {
  Fetch(state, "/admin/ws/ws/tree");
  state.counters["notes"] = kNotes;
}
// The same exchange for a small file of the pages: what HTTP costs without a view.
void BM_AdminStaticFileBaseline(benchmark::State& state) {
  Fetch(state, "/admin/static/favicon.ico");
}
BENCHMARK(BM_AdminStaticFileBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AdminWorkspacePage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AdminDocumentTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the live console ----

constexpr int kConsoleSeconds = 3;

// Records `rate` events a second for a few seconds, evenly spaced; returns when each was
// recorded, by event ID.
std::map<int64_t, Clock::time_point> Record(store::Store& store, int rate) {
  std::map<int64_t, Clock::time_point> at;
  const int n = rate * kConsoleSeconds;
  const auto gap = std::chrono::nanoseconds(1'000'000'000 / rate);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(start + gap * i);
    store.events().emit("ws", "ann", i % 10 == 0 ? "tool" : "note",
                        "ann noted: event " + std::to_string(i), "a body with *Markdown*");
    at[static_cast<int64_t>(i)] = Clock::now();
  }
  return at;
}

// The recording alone, paced as below: the rate the console has to keep up with.
void BM_AdminConsoleRecordBaseline(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  Site site;
  if (!site.ok()) return state.SkipWithError("no site");
  size_t recorded = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    recorded += Record(site.store(), rate).size();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(recorded));
}

// One console stream while events are recorded: the events it delivered per second, from
// the first recorded to the last delivered; lost events and the delay from recording to
// arrival as counters.
void BM_AdminConsoleDelivery(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  Site site;
  if (!site.ok()) return state.SkipWithError("no site");
  size_t delivered_total = 0;
  double lost_total = 0;
  std::vector<double> delays_ms;
  for (auto _ : state) {
    auto newest = site.store().events().EventsBefore("ws", 0, {}, 1);
    const int64_t first = newest && !newest->empty() ? newest->front().ID + 1 : 1;
    testing::RawConn conn(site.port());
    if (!conn.Send("GET /admin/ws/ws/events HTTP/1.1\r\nHost: 127.0.0.1:" +
                   std::to_string(site.port()) + "\r\n\r\n") ||
        conn.ReadHead().status != 200) {
      return state.SkipWithError("no stream");
    }
    const int n = rate * kConsoleSeconds;
    // Read line by line: the stream comes chunked, and each flush holds whole messages, so
    // an "id:" line right after "event: event" names one delivered event.
    std::map<int64_t, Clock::time_point> arrived;
    std::atomic<int> count{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      std::string line;
      bool in_event = false;
      while (count < n && !stop) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(100);
        if (!conn.ReadUntil("\n", line, deadline)) {
          if (Clock::now() < deadline) break;  // the stream ended
          continue;
        }
        if (line == "event: event\n") {
          in_event = true;
        } else if (in_event && line.starts_with("id: ")) {
          if (arrived.emplace(std::stoll(line.substr(4)) - first, Clock::now()).second) ++count;
          in_event = false;
        } else {
          in_event = false;
        }
      }
    });
    const Clock::time_point start = Clock::now();
    std::map<int64_t, Clock::time_point> recorded = Record(site.store(), rate);
    // The stream has a moment after the last event to deliver what is still on its way.
    const auto grace = Clock::now() + std::chrono::seconds(5);
    while (count < n && Clock::now() < grace) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    reader.join();
    conn.Reset();
    Clock::time_point last = start;
    for (const auto& [i, t] : arrived) {
      last = std::max(last, t);
      if (auto it = recorded.find(i); it != recorded.end()) {
        delays_ms.push_back(std::chrono::duration<double, std::milli>(t - it->second).count());
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(last - start).count());
    delivered_total += arrived.size();
    lost_total += static_cast<double>(n - static_cast<int>(arrived.size()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(delivered_total));
  std::sort(delays_ms.begin(), delays_ms.end());
  auto pct = [&](double p) {
    return delays_ms.empty() ? 0.0 : delays_ms[static_cast<size_t>(p * (delays_ms.size() - 1))];
  };
  state.counters["lost"] = lost_total;
  state.counters["delay_p50_ms"] = pct(0.5);
  state.counters["delay_p99_ms"] = pct(0.99);
  state.counters["delay_max_ms"] = pct(1.0);
}
BENCHMARK(BM_AdminConsoleRecordBaseline)->Arg(1000)->Iterations(1)->UseManualTime();
BENCHMARK(BM_AdminConsoleDelivery)->Arg(1000)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace palvero::admin

BENCHMARK_MAIN();
