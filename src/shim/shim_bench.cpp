// What the shim costs on one tool call: round trips of a tools/call through palvero-shim to
// the test client, beside the same round trips with the test client alone, one call at a
// time over standard input and output as an application makes them. The figure to read is
// the difference of the medians, measured side by side.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/format.h"
#include "os/file.h"
#include "os/spawn.h"

namespace palvero::shim {
namespace {

// The same echoed text for both, of the size of a short tool call.
const std::string kText(200, 'x');

// One MCP session with a program over pipes, initialized.
class Session {
 public:
  Session(std::vector<std::string> argv, std::vector<std::string> env) {
    auto in = os::Pipe();
    auto out = os::Pipe();
    if (!in || !out) return;
    os::SpawnOptions options;
    options.argv = std::move(argv);
    options.env = std::move(env);
    options.stdin_fd = in->read.get();
    options.stdout_fd = out->write.get();
    options.die_with_parent = true;
    auto child = os::Spawn(options);
    if (!child) return;
    child_ = std::move(*child);
    input_ = std::move(in->write);
    output_ = std::move(out->read);
    ok_ =
        !RoundTrip(
             R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})")
             .empty() &&
        os::WriteAll(input_.get(),
                     "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n")
            .has_value();
  }
  ~Session() {
    input_.Reset();
    if (child_.running()) (void)child_.WaitFor(std::chrono::seconds(15));
  }

  bool ok() const { return ok_; }

  // Writes one request line and reads the one line that answers it.
  std::string RoundTrip(const std::string& request) {
    if (!os::WriteAll(input_.get(), request + "\n")) return {};
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      auto n = os::ReadSome(output_.get(), chunk, sizeof chunk);
      if (!n || *n == 0) return {};
      buf_.append(chunk, *n);
    }
  }

  std::string Call(int64_t id) {
    return RoundTrip(base::Sprintf(
        R"({"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"echo","arguments":{"text":"%s"}}})",
        id, kText));
  }

 private:
  os::Child child_;
  os::UniqueFd input_, output_;
  std::string buf_;
  bool ok_ = false;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void BM_ToolCallDirect(benchmark::State& state) {
  Session direct({PALVERO_SHIM_TEST_CLIENT, "mcp"}, {"PATH=/usr/bin:/bin"});
  if (!direct.ok()) {
    state.SkipWithError("the session did not start");
    return;
  }
  int64_t id = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool answered = direct.Call(++id).find(kText) != std::string::npos;
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!answered) {
      state.SkipWithError("a call was not answered");
      return;
    }
  }
}

// Timed are the calls through the shim; between them the same call goes to a test client
// of its own, so that both medians are taken under the same load of the machine.
void BM_ToolCallThroughShim(benchmark::State& state) {
  auto home = os::MakeTempDir(os::TempDir() + "/palvero-shim-bench-");
  if (!home) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::vector<double> shim_ms, direct_ms;
  {
    Session shim({PALVERO_SHIM, "mcp"},
                 {"PATH=/usr/bin:/bin", "PALVERO_HOME=" + *home,
                  std::string("PALVERO_SHIM_TARGET=") + PALVERO_SHIM_TEST_CLIENT});
    Session direct({PALVERO_SHIM_TEST_CLIENT, "mcp"}, {"PATH=/usr/bin:/bin"});
    if (!shim.ok() || !direct.ok()) state.SkipWithError("a session did not start");
    int64_t id = 0;
    using Ms = std::chrono::duration<double, std::milli>;
    for (auto _ : state) {
      if (!shim.ok() || !direct.ok()) break;
      auto start = std::chrono::steady_clock::now();
      const bool through = shim.Call(++id).find(kText) != std::string::npos;
      const Ms took = std::chrono::steady_clock::now() - start;
      state.SetIterationTime(took.count() / 1000);
      shim_ms.push_back(took.count());
      start = std::chrono::steady_clock::now();
      const bool alone = direct.Call(id).find(kText) != std::string::npos;
      direct_ms.push_back(Ms(std::chrono::steady_clock::now() - start).count());
      if (!through || !alone) {
        state.SkipWithError("a call was not answered");
        break;
      }
    }
  }
  (void)os::RemoveAll(*home);
  state.counters["shim_p50_ms"] = Median(shim_ms);
  state.counters["direct_p50_ms"] = Median(direct_ms);
  state.counters["overhead_p50_ms"] = Median(shim_ms) - Median(direct_ms);
}

// The direct calls first: the shim's row is read against them. Both time each call
// themselves, so that their names match as the table pairs them.
BENCHMARK(BM_ToolCallDirect)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ToolCallThroughShim)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace palvero::shim

BENCHMARK_MAIN();
