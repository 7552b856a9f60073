// Throughput of a 1 GiB shared file through the file transfer client against the real server
// program on loopback: an upload from a local file (its digest, the chunks, the completion
// with the server's own check and flush) and a download into a local file (streamed to disk
// while hashed, flushed and moved into place), each set against copying the same gigabyte
// from file to file on the same disk in the same run (counter vs_disk_copy: 1.0 is as fast as
// the copy). The disk of a virtual machine is fast in bursts and slow between them, so every
// transfer is paired with a copy made just before it, and the counter is set against those
// copies. The upload is also made with bare requests, for the server's own share.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "httpc/httpc.h"
#include "os/file.h"
#include "testing/server_program.h"
#include "testing/temp_dir.h"
#include "transfer/client.h"

namespace palvero::transfer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = size_t{8} << 20;
constexpr size_t kChunks = 128;  // 1 GiB
constexpr int64_t kSize = static_cast<int64_t>(kChunk * kChunks);
// The source, its copy, the staged upload, the stored file and a download at once.
constexpr uint64_t kFreeSpaceNeeded = uint64_t{5} << 30;
constexpr char kSkipNoSpace[] = "skipped: less than 5 GiB free";

bool EnoughDisk() {
  std::error_code ec;
  auto space = std::filesystem::space(os::TempDir(), ec);
  return !ec && space.available >= kFreeSpaceNeeded;
}

std::string ChunkBytes() {
  std::string out(kChunk, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t j = 0; j < 8 && i + j < out.size(); ++j)
      out[i + j] = static_cast<char>(x >> (8 * j));
  }
  return out;
}

// One folder for the whole run: the gigabyte to send, and the server on its data.
struct Fixture {
  testing::TempDir dir;
  std::string source;
  std::unique_ptr<testing::ServerProgram> server;
  std::string error;

  Fixture() {
    source = dir / "from.bin";
    const std::string chunk = ChunkBytes();
    auto fd = os::OpenWrite(source, 0644);
    if (!fd) {
      error = fd.error().message();
      return;
    }
    for (size_t i = 0; i < kChunks; ++i) {
      if (auto w = os::WriteAll(fd->get(), chunk); !w) {
        error = w.error().message();
        return;
      }
    }
    (void)os::Fsync(fd->get());
    std::filesystem::create_directories(dir / "server");
    server = std::make_unique<testing::ServerProgram>(dir / "server", "ws");
    if (!server->ok()) error = server->error();
  }

  Client client() const {
    return Client{.HTTP = std::make_shared<httpc::Client>(),
                  .Server = server->url(),
                  .Workspace = "ws",
                  .Agent = "bench"};
  }
};

// Made on first use; at exit the server stops and the folder goes.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// The transfers' time and that of the copies paired with them.
struct Paired {
  double seconds = 0;
  double copy_seconds = 0;
};

void Report(benchmark::State& state, const Paired& p) {
  state.SetBytesProcessed(static_cast<int64_t>(kSize) * state.iterations());
  if (p.seconds > 0 && p.copy_seconds > 0) {
    state.counters["vs_disk_copy"] = p.copy_seconds / p.seconds;
    state.counters["paired_copy_ms"] =
        p.copy_seconds * 1e3 / static_cast<double>(state.iterations());
  }
}

// The same gigabyte copied from file to file with the same chunk size and a flush at the end;
// its seconds, or an error.
base::Result<double> CopyOnce(const Fixture& f) {
  const std::string to = f.dir / "copy.bin";
  std::string buffer(kChunk, '\0');
  const auto begin = Clock::now();
  auto in = os::OpenRead(f.source);
  if (!in) return in.error();
  auto out = os::OpenWrite(to, 0644);
  if (!out) return out.error();
  for (;;) {
    auto n = os::ReadSome(in->get(), buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) break;
    TRY(os::WriteAll(out->get(), std::string_view(buffer.data(), *n)));
  }
  TRY(os::Fsync(out->get()));
  in->Reset();
  out->Reset();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  (void)os::Remove(to);
  return seconds;
}

// A copy paired with the transfer that follows it, outside the transfer's timing.
bool PairedCopy(benchmark::State& state, const Fixture& f, Paired& p) {
  state.PauseTiming();
  auto copied = CopyOnce(f);
  state.ResumeTiming();
  if (!copied) {
    state.SkipWithError(copied.error().message().c_str());
    return false;
  }
  p.copy_seconds += *copied;
  return true;
}

void BM_DiskCopyOneGiB(benchmark::State& state) {
  if (!EnoughDisk()) return state.SkipWithError(kSkipNoSpace);
  Fixture& f = Shared();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    auto copied = CopyOnce(f);
    if (!copied) return state.SkipWithError(copied.error().message().c_str());
    state.SetIterationTime(*copied);
  }
  state.SetBytesProcessed(static_cast<int64_t>(kSize) * state.iterations());
}
BENCHMARK(BM_DiskCopyOneGiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ClientUploadOneGiB(benchmark::State& state) {
  if (!EnoughDisk()) return state.SkipWithError(kSkipNoSpace);
  Fixture& f = Shared();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const Client c = f.client();
  Paired p;
  for (auto _ : state) {
    if (!PairedCopy(state, f, p)) return;
    const auto begin = Clock::now();
    auto info = c.UploadFile({}, f.source, {.Path = "~bench/big.bin"});
    if (!info) return state.SkipWithError(info.error().message().c_str());
    p.seconds += std::chrono::duration<double>(Clock::now() - begin).count();
    state.PauseTiming();
    if (auto d = c.Delete({}, "~bench/big.bin", info->SHA256); !d) {
      return state.SkipWithError(d.error().message().c_str());
    }
    state.ResumeTiming();
  }
  Report(state, p);
}
BENCHMARK(BM_ClientUploadOneGiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same upload made with bare requests and the digest known beforehand: what the server's
// routes take, so that the client's own share of its upload shows.
void BM_RouteUploadOneGiB(benchmark::State& state) {
  if (!EnoughDisk()) return state.SkipWithError(kSkipNoSpace);
  Fixture& f = Shared();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  static const std::string digest = [&] {
    base::Sha256Hasher h;
    const std::string chunk = ChunkBytes();
    for (size_t i = 0; i < kChunks; ++i) h.Update(chunk);
    return h.FinalHex();
  }();
  // The chunk's bytes go out of one buffer each time, as the file client sends them.
  httpc::Request put{.method = "PUT", .body = ChunkBytes()};
  put.header.Set("X-Palvero-Agent", "bench");
  httpc::Client http;
  const std::string base = f.server->url() + "/api/v1/workspaces/ws/uploads";
  auto request = [&](std::string method, std::string url, std::string body) {
    httpc::Request req{.method = std::move(method), .url = std::move(url), .body = std::move(body)};
    req.header.Set("X-Palvero-Agent", "bench");
    return http.Do(req);
  };
  Paired p;
  for (auto _ : state) {
    if (!PairedCopy(state, f, p)) return;
    const auto begin = Clock::now();
    auto started = request("POST", base,
                           R"({"path":"~bench/raw.bin","size":)" + std::to_string(kSize) +
                               R"(,"sha256":")" + digest + R"("})");
    if (!started || started->status != 200) return state.SkipWithError("upload refused");
    const std::string body = started->body;
    const size_t at = body.find("\"upload_id\":\"") + 13;
    const std::string id = body.substr(at, body.find('"', at) - at);
    for (size_t i = 0; i < kChunks; ++i) {
      put.url = base + "/" + id + "?offset=" + std::to_string(i * kChunk);
      auto sent = http.Do(put);
      if (!sent || sent->status != 200) return state.SkipWithError("chunk refused");
    }
    auto done = request("POST", base + "/" + id + "/complete", "");
    if (!done || done->status != 200) return state.SkipWithError("completion refused");
    p.seconds += std::chrono::duration<double>(Clock::now() - begin).count();
    state.PauseTiming();
    if (auto d = f.client().Delete({}, "~bench/raw.bin", digest); !d) {
      return state.SkipWithError(d.error().message().c_str());
    }
    state.ResumeTiming();
  }
  Report(state, p);
}
BENCHMARK(BM_RouteUploadOneGiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClientDownloadOneGiB(benchmark::State& state) {
  if (!EnoughDisk()) return state.SkipWithError(kSkipNoSpace);
  Fixture& f = Shared();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const Client c = f.client();
  auto info = c.UploadFile({}, f.source, {.Path = "~bench/down.bin"});
  if (!info) return state.SkipWithError(info.error().message().c_str());
  const std::string target = f.dir / "down/big.bin";
  Paired p;
  for (auto _ : state) {
    if (!PairedCopy(state, f, p)) return;
    const auto begin = Clock::now();
    auto got = c.Download({}, "~bench/down.bin", target, false);
    if (!got) return state.SkipWithError(got.error().message().c_str());
    p.seconds += std::chrono::duration<double>(Clock::now() - begin).count();
    state.PauseTiming();
    (void)os::Remove(target);
    state.ResumeTiming();
  }
  (void)c.Delete({}, "~bench/down.bin", info->SHA256);
  Report(state, p);
}
BENCHMARK(BM_ClientDownloadOneGiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace palvero::transfer

BENCHMARK_MAIN();
