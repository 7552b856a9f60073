// The context a session-start hook renders, for a workspace of 10,000 notes, 200 memories and
// a busy inbox, read from a warm mirror: loading and rendering it, beside reading every file
// of the same snapshot once. Only the notes after the agent's catch-up mark are read, so the
// load should cost a small part of the read.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "hookengine/context/context.h"
#include "hookengine/context/load.h"
#include "logging/logging.h"
#include "mirror/mirror.h"
#include "snapshot/snapshot.h"
#include "testing/temp_dir.h"
#include "workspace/names.h"

namespace palvero::hookengine {
namespace {

// The catch-up mark names note 10000 - 5 - 1 = 9994, so notes 9995 to 9999 are the five that come
// after it.
constexpr int kNotes = 10000;
constexpr int kNewNotes = 5;
constexpr int kMemories = 200;
constexpr int kMessages = 10;
constexpr std::string_view kServer = "http://127.0.0.1:7070";

// Lists the files grouped by kind, not in path order; Site sorts them before use.
std::vector<snapshot::File> Workspace() {
  std::vector<snapshot::File> files = {
      {"overview.md", "# Overview\n\n" + std::string(2000, 'o') + "\n"},
      {"roster.md", "- alice: backend\n- bob: frontend\n- carol: reviewer\n"},
      {"tasks.md", "- alice: doing \"refunds\"; 2 to do (updated 2026-03-02 10:15 UTC)\n"},
      {"settings.json", "{\"task_reminder\":true}\n"},
  };
  for (int i = 0; i < 5; ++i) {
    files.push_back({base::Sprintf("rules/r%d.md", i),
                     base::Sprintf("# palvero workspace rule: r%d\nFollow rule %d.\n", i, i)});
  }
  for (int i = 0; i < kMemories; ++i) {
    // The day runs from 1 + 0 to 1 + 27, so the date stays valid in February. The dates repeat
    // over 200 memories, and the load must read them all to find the 20 it lists.
    files.push_back(
        {base::Sprintf("memories/m%04d.md", i),
         base::Sprintf("---\nid: m%04d\nauthor: alice\ncreated_at: \"2026-01-01T00:00:00Z\"\n"
                       "updated_at: \"2026-02-%02dT00:00:00Z\"\n---\nMemory %d about the build.\n",
                       i, 1 + i % 28, i)});
  }
  for (int i = 0; i < kNotes; ++i) {
    // No note is by bob, so the load drops none as the agent's own. Multiples of three are
    // decisions, which makes 9996 and 9999 the typed ones among the five new notes.
    files.push_back({base::Sprintf("notes/01J%06d.md", i),
                     base::Sprintf("---\nauthor: %s\ntype: %s\ncreated_at: "
                                   "\"2026-03-01T09:30:00Z\"\n---\nNote %d: what an agent found "
                                   "while working on the build.\n",
                                   i % 2 ? "alice" : "carol", i % 3 ? "note" : "decision", i)});
  }
  // The zero-padded digits keep note names equally long, so comparing them as text agrees with
  // their numbers.
  files.push_back(
      {"catchup/bob.md", base::Sprintf("---\nnote: 01J%06d\n---\n", kNotes - kNewNotes - 1)});
  for (int i = 0; i < kMessages; ++i) {
    files.push_back({base::Sprintf("inbox/bob/01K%06d.md", i),
                     base::Sprintf("---\nid: 01K%06d\nsender: alice\npriority: %s\n---\nMessage "
                                   "%d: please look at the refund endpoint.\n",
                                   i, i % 4 ? "normal" : "urgent", i)});
  }
  return files;
}

// A client home whose mirror holds the workspace.
struct Site {
  // A constructor cannot return a base::Result, so the first failure is kept as text in error and
  // the later steps are skipped. The benchmarks must check error before they use state.
  Site() {
    logging::LogConfig config = logging::DefaultLogConfig();
    config.Level = logging::LevelWarn;
    (void)logging::Init(&config);
    snapshot::Package package{"main", "", Workspace()};
    // The ID is computed over the sorted list, and the same list is then promoted.
    std::sort(package.Files.begin(), package.Files.end(),
              [](const snapshot::File& a, const snapshot::File& b) { return a.Path < b.Path; });
    package.SnapshotID = snapshot::ComputeID(package.Files);
    auto key = workspace::ServerKey(kServer);
    if (!key) {
      error = key.error().message();
      return;
    }
    // The folder is built from the same server key and workspace name that Pointer is asked for
    // below; the two must agree for the lookup to find this snapshot.
    auto promoted = mirror::promote(home / ("mirrors/" + *key + "/main"), package);
    if (!promoted) {
      error = promoted.error().message();
      return;
    }
    auto pointer = mirror::New(home.path(), std::nullopt).Pointer(kServer, "main");
    if (!pointer) {
      error = pointer.error().message();
      return;
    }
    state = *pointer;
  }
  // The snapshot that state.Path leads to lies below this folder, so the two are kept together.
  testing::TempDir home;
  mirror::State state;
  std::string error;
};

// Built on the first call and shared by both benchmarks, which call it before their timed loops so
// that writing the files is not measured.
Site& TheSite() {
  static auto* site = new Site();
  return *site;
}

// The baseline: the workspace holds 4 + 5 + 200 + 10000 + 1 + 10 = 10220 files.
void BM_ContextReadFilesOnce(benchmark::State& state) {
  Site& site = TheSite();
  if (!site.error.empty()) return state.SkipWithError(site.error.c_str());
  size_t files = 0;
  for (auto _ : state) {
    auto read = snapshot::ReadFiles(site.state.Path);
    if (!read) return state.SkipWithError(read.error().message().c_str());
    files = read->size();
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_ContextReadFilesOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ContextLoadAndFormatFull(benchmark::State& state) {
  Site& site = TheSite();
  if (!site.error.empty()) return state.SkipWithError(site.error.c_str());
  size_t bytes = 0;
  for (auto _ : state) {
    auto context = LoadContext(site.state, "main", "bob");
    if (!context) return state.SkipWithError(context.error().message().c_str());
    // Guards the measurement itself: with the mark ignored, the load would read and count all
    // 10000 notes and the time would mean something else.
    if (context->NewNotes != kNewNotes) return state.SkipWithError("wrong count of new notes");
    bytes = FormatFull(*context).size();
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
// Wall-clock time includes waiting for the file system, which CPU time would leave out.
BENCHMARK(BM_ContextLoadAndFormatFull)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace palvero::hookengine

BENCHMARK_MAIN();
