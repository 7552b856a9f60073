// The mirror of a workspace with 10,000 notes, served from loopback: a full refresh (download,
// check, write, flush, promote), an unchanged check, and Current on a warm mirror (one this
// process verified before), each beside reading the same files once from the disk. The cold
// forms, where the folder is not yet verified in this process and every file is read back and
// hashed, show what a process pays the first time.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "mirror/mirror.h"
#include "mirror/test_server.h"
#include "mirror/verified.h"
#include "testing/temp_dir.h"

namespace palvero::mirror {
namespace {

using namespace std::chrono_literals;

constexpr int kNotes = 10000;

// The three fixed files stand beside the notes. Adding i to 1000000 keeps all the numbers at seven
// digits, so the note names run from 01J1000000.md to 01J1009999.md, equally long and already in
// sorted order.
snapshot::Package Workspace() {
  std::vector<snapshot::File> files = {
      {"overview.md", "# Overview\n\nWhat this workspace is for.\n"},
      {"rules/build.md", "# palvero workspace rule: build\nRun make before pushing.\n"},
      {"roster.md", "# Members\n\n- alice\n- bob\n"},
  };
  for (int i = 0; i < kNotes; ++i) {
    files.push_back({"notes/01J" + std::to_string(1000000 + i) + ".md",
                     "---\nauthor: alice\ntype: note\ncreated_at: \"2026-03-01T09:30:00Z\"\n---\n"
                     "Note " +
                         std::to_string(i) +
                         ": a line of text the size of a short note, about what an agent found "
                         "while working on the build.\n"});
  }
  return MakePackage("main", std::move(files));
}

// One served workspace and a client home with its mirror.
struct Site {
  // Members are initialized before the constructor body runs, so the package is complete when the
  // server gets it. The log level is raised first, so that messages below a warning add no output
  // to the timed loops.
  Site() {
    logging::LogConfig config = logging::DefaultLogConfig();
    config.Level = logging::LevelWarn;
    (void)logging::Init(&config);
    server.SetPackage(package);
  }
  // Each call makes a new manager, but all of them share the one transport of the site.
  Manager mirrors(const std::string& home) const {
    return New(home, NewHTTPClientWithClient(transport, 30s));
  }

  snapshot::Package package = Workspace();
  TestServer server;
  std::shared_ptr<httpc::Client> transport = std::make_shared<httpc::Client>();
};

// Built on the first call and kept until the process ends, so the 10,000 notes are generated once
// for all benchmarks. Each benchmark reaches its first call before its timed loop, which keeps
// that cost out of the results.
Site& TheSite() {
  static auto* site = new Site();
  return *site;
}

// A home whose mirror holds the workspace, refreshed once.
struct WarmHome {
  // A constructor returns nothing, so a failure is kept as text in `error`. A benchmark must look
  // at it before its loop, since `path` may be empty then.
  WarmHome() {
    Refreshed r =
        TheSite().mirrors(home.path()).RefreshIfNeeded({}, TheSite().server.url(), "main");
    if (r.error) error = r.error->message();
    path = r.state.Path;
  }
  testing::TempDir home;
  std::string path;
  std::string error;
};

// The yardstick for the others: it reads the promoted folder directly, with no manager, pointer or
// server in between.
void BM_MirrorReadFilesOnce(benchmark::State& state) {
  WarmHome warm;
  if (!warm.error.empty()) return state.SkipWithError(warm.error.c_str());
  size_t files = 0;
  for (auto _ : state) {
    auto read = snapshot::ReadFiles(warm.path);
    if (!read) return state.SkipWithError(read.error().message().c_str());
    files = read->size();
  }
  // The count from the last pass, 10,003 when all notes and the three fixed files were read. It
  // shows that the yardstick covers the whole workspace.
  state.counters["files"] = static_cast<double>(files);
}
// Real time, because waiting for the disk or for the server's side of a request does not show in
// the CPU time of the benchmark's own thread.
BENCHMARK(BM_MirrorReadFilesOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

// A mirror can be filled for the first time only once, so each pass gets an empty home. Making and
// deleting that home happens with the clock stopped.
void BM_MirrorRefreshFull(benchmark::State& state) {
  Site& site = TheSite();
  for (auto _ : state) {
    state.PauseTiming();
    auto home = std::make_unique<testing::TempDir>();
    Manager mirrors = site.mirrors(home->path());
    state.ResumeTiming();
    Refreshed r = mirrors.RefreshIfNeeded({}, site.server.url(), "main");
    // A pass that promoted nothing would time the wrong work, so it ends the benchmark with an
    // error instead of giving a flattering number.
    if (r.error || !r.state.Changed) {
      return state.SkipWithError(r.error ? r.error->message().c_str() : "nothing downloaded");
    }
    state.PauseTiming();
    home.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MirrorRefreshFull)->Unit(benchmark::kMillisecond)->UseRealTime();

// The home is filled before the loop, so a pass should cost one question for the identifier and no
// download. A pass that reports Changed ends the run.
void BM_MirrorRefreshUnchanged(benchmark::State& state) {
  WarmHome warm;
  if (!warm.error.empty()) return state.SkipWithError(warm.error.c_str());
  Manager mirrors = TheSite().mirrors(warm.home.path());
  const std::string url = TheSite().server.url();
  for (auto _ : state) {
    Refreshed r = mirrors.RefreshIfNeeded({}, url, "main");
    if (r.error || r.state.Changed) {
      return state.SkipWithError(r.error ? r.error->message().c_str() : "downloaded again");
    }
  }
}
BENCHMARK(BM_MirrorRefreshUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MirrorCurrentWarm(benchmark::State& state) {
  WarmHome warm;
  if (!warm.error.empty()) return state.SkipWithError(warm.error.c_str());
  Manager mirrors = TheSite().mirrors(warm.home.path());
  const std::string url = TheSite().server.url();
  // This first call does any reading back that is still due, so the loop sees only a folder
  // already verified in this process.
  if (auto first = mirrors.Current(url, "main"); !first) {
    return state.SkipWithError(first.error().message().c_str());
  }
  for (auto _ : state) {
    auto current = mirrors.Current(url, "main");
    if (!current) return state.SkipWithError(current.error().message().c_str());
  }
}
BENCHMARK(BM_MirrorCurrentWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MirrorColdCurrent(benchmark::State& state) {
  WarmHome warm;
  if (!warm.error.empty()) return state.SkipWithError(warm.error.c_str());
  Manager mirrors = TheSite().mirrors(warm.home.path());
  const std::string url = TheSite().server.url();
  for (auto _ : state) {
    // Forgetting the verified folders inside the loop makes each pass read and hash the files
    // again. The record belongs to the whole process, so a new manager alone would not make the
    // pass cold.
    VerifiedFolders::Process().Clear();
    auto current = mirrors.Current(url, "main");
    if (!current) return state.SkipWithError(current.error().message().c_str());
  }
}
BENCHMARK(BM_MirrorColdCurrent)->Unit(benchmark::kMillisecond)->UseRealTime();

// The unchanged check of a process that has not verified the folder yet.
void BM_MirrorColdRefreshUnchanged(benchmark::State& state) {
  WarmHome warm;
  if (!warm.error.empty()) return state.SkipWithError(warm.error.c_str());
  Manager mirrors = TheSite().mirrors(warm.home.path());
  const std::string url = TheSite().server.url();
  for (auto _ : state) {
    VerifiedFolders::Process().Clear();
    Refreshed r = mirrors.RefreshIfNeeded({}, url, "main");
    if (r.error || r.state.Changed) {
      return state.SkipWithError(r.error ? r.error->message().c_str() : "downloaded again");
    }
  }
}
BENCHMARK(BM_MirrorColdRefreshUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace palvero::mirror

// Expands to `main`, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
