// The snapshot build of a large workspace (10,000 notes and 1,000 memories), and how long
// 1,000 parked events long polls take to answer after one change of the workspace: the
// median and the last reply, from the change to the reply's arrival.

#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "server/bench_http.h"
#include "server/rest.h"
#include "snapshot/snapshot.h"
#include "testing/eventually.h"
#include "testing/system.h"
#include "testing/temp_dir.h"

namespace palvero::server {
namespace {

// Measures a full snapshot scan and the wake-up of many parked polls against a real site with its
// files in a folder. Record makes the note and memory texts, whose number keeps each file's
// content different. The scan benchmark writes its files once and times only the repeated scans.
// The latency benchmark repeats a strict cycle: park every poll, wait until the store reports each
// as listening, save one change, then collect all replies over the same connections.
std::string Record(std::string_view kind, int i) {
  return "---\nid: " + std::string(kind) + std::to_string(i) +
         "\nauthor: bench\ncreated: \"2026-03-01T09:30:00Z\"\n---\n" + std::string(kind) +
         " number " + std::to_string(i) +
         ": a line of text the size of a short note, about what an agent found.\n";
}

void BM_SnapshotBuild(benchmark::State& state) {
  bench::Site site;
  if (!site.ok()) return state.SkipWithError("no site");
  const std::string root = site.root();
  testing::TempDir::WritePath(root + "/overview.md", "# Overview\n");
  for (int i = 0; i < 10000; ++i) {
    // Adding 100000 gives all names six digits, 100000 to 109999, so name order and number order
    // agree.
    testing::TempDir::WritePath(root + "/notes/" + std::to_string(100000 + i) + ".md",
                                Record("note", i));
  }
  for (int i = 0; i < 1000; ++i) {
    testing::TempDir::WritePath(root + "/memories/" + std::to_string(100000 + i) + ".md",
                                Record("memory", i));
  }
  size_t files = 0;
  for (auto _ : state) {
    // Uses the scan, not the in-memory file set, so each iteration builds the package anew from
    // the folder.
    auto pkg = scanSnapshot(site.store(), root, "ws");
    if (!pkg) return state.SkipWithError(pkg.error().message().c_str());
    files = pkg->Files.size();
    benchmark::DoNotOptimize(pkg->SnapshotID);
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_SnapshotBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EventsWakeLatency(benchmark::State& state) {
  constexpr int kPolls = 1000;
  // The server runs in this process, so each poll needs a descriptor at both ends of its
  // connection: over 2,000 in all.
  testing::RaiseOpenFileLimit();
  bench::Site site;
  if (!site.ok()) return state.SkipWithError("no site");
  store::Store& store = site.store();
  testing::TempDir::WritePath(site.root() + "/overview.md", "# Overview\n");
  std::vector<std::string> agents;
  for (int i = 0; i < kPolls; ++i) agents.push_back("a" + std::to_string(i));
  std::vector<std::unique_ptr<bench::Conn>> conns;
  for (int i = 0; i < kPolls; ++i) conns.push_back(std::make_unique<bench::Conn>(site.port()));

  std::vector<double> median, last;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto pkg = scanSnapshot(store, site.root(), "ws");
    if (!pkg) return state.SkipWithError("snapshot");
    for (int i = 0; i < kPolls; ++i) {
      // The current view identifier as "since" tells the server that the agent is up to date, so
      // the poll parks; an outdated one would be answered at once. The wait of 300 seconds is the
      // longest that serveEvents grants.
      const std::string target =
          "/api/v1/workspaces/ws/agents/" + agents[i] +
          "/events?wait=300&since=" + snapshot::ComputeViewID(pkg->Files, agents[i]);
      if (!conns[i]->Send("GET", target, agents[i], "")) return state.SkipWithError("send");
    }
    // Saving before every poll is parked would measure requests that find the change on arrival,
    // not ones woken by it.
    for (int i = 0; i < kPolls; ++i) {
      if (!testing::Eventually(
              [&] { return store.waits().listening("ws", agents[i]).listening; })) {
        return state.SkipWithError("not listening");
      }
    }
    auto doc = store.documents().ReadDocument("ws", "overview.md");
    if (!doc) return state.SkipWithError("read");
    state.ResumeTiming();

    // The clock starts before the save, so each latency includes the cost of the save itself.
    const auto changed = std::chrono::steady_clock::now();
    // The growing round number makes every save a real change of content.
    const std::string text = "# Overview\n\nround " + std::to_string(++round) + "\n";
    if (!store.documents().SaveDocument("ws", "overview.md", text, doc->Hash, "bench")) {
      return state.SkipWithError("save");
    }
    std::vector<pollfd> fds(kPolls);
    for (int i = 0; i < kPolls; ++i) fds[i] = {conns[i]->fd(), POLLIN, 0};
    std::vector<double> arrivals;
    std::string reply;
    while (static_cast<int>(arrivals.size()) < kPolls) {
      // The 60 seconds bound each call, not the whole round; a timeout (0) and an error (-1) both
      // end the benchmark.
      if (::poll(fds.data(), fds.size(), 60000) <= 0) return state.SkipWithError("no reply");
      for (int i = 0; i < kPolls; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & POLLIN)) continue;
        // Replies are read one after another, so a later socket's time includes the reading of
        // those before it in the same pass.
        if (conns[i]->Read(&reply) != 200) return state.SkipWithError("reply");
        arrivals.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - changed)
                .count());
        // poll ignores negative descriptors, so a connection that has answered is not counted
        // twice.
        fds[i].fd = -1;
      }
    }
    std::sort(arrivals.begin(), arrivals.end());
    // With 1,000 arrivals this is index 500, the upper of the two middle values.
    median.push_back(arrivals[arrivals.size() / 2]);
    last.push_back(arrivals.back());
  }
  std::sort(median.begin(), median.end());
  std::sort(last.begin(), last.end());
  // Each counter is the median over the rounds: with five iterations, index 2 of the sorted
  // values, so one slow round does not decide it.
  state.counters["median_ms"] = median[median.size() / 2];
  state.counters["last_ms"] = last[last.size() / 2];
}
BENCHMARK(BM_EventsWakeLatency)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace palvero::server

BENCHMARK_MAIN();
