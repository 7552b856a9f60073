// Throughput of a 1 GiB shared file through the routes on loopback: an upload in 8 MiB
// chunks (start, chunks, completion with its hash check and flush) and a download, each set
// against copying the same gigabyte from file to file on the same disk in the same run
// (counter vs_disk_copy: 1.0 is as fast as the copy).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "os/file.h"
#include "server/bench_http.h"

namespace palvero::server {
namespace {

// 8 << 20 is 8388608 bytes. The same size serves as the body of one PUT, the unit of hashing and
// the buffer of the disk copy, so the compared runs move data in equal pieces.
constexpr size_t kChunk = size_t{8} << 20;
constexpr size_t kChunks = 128;  // 1 GiB
// 8388608 * 128 = 1073741824, which is held signed because the byte counts given to the benchmark
// library are int64_t.
constexpr int64_t kSize = static_cast<int64_t>(kChunk * kChunks);
// The copies, the upload's staged bytes and the stored file need room for several gigabytes.
constexpr uint64_t kFreeSpaceNeeded = uint64_t{4} << 30;
constexpr char kSkipNoSpace[] = "skipped: less than 4 GiB free";

// Written by BM_DiskCopyOneGiB and read by Report. It stays 0 when the copy was skipped or
// filtered out, and Report then leaves the counter away instead of dividing by zero.
double disk_copy_bytes_per_second = 0;

// Fills the chunk from a xorshift generator with a fixed seed, so runs send identical bytes that
// do not compress well. The seed must not be zero, since xorshift never leaves that state.
std::string ChunkBytes() {
  std::string out(kChunk, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Spreads the 64-bit state over eight bytes, lowest first. The second bound matters just for a
    // size that is no multiple of 8.
    for (size_t j = 0; j < 8 && i + j < out.size(); ++j)
      out[i + j] = static_cast<char>(x >> (8 * j));
  }
  return out;
}

// Built at the first call and kept until the program ends, so callers may hold the reference.
const std::string& Chunk() {
  static const std::string chunk = ChunkBytes();
  return chunk;
}

// Hashes the one chunk 128 times, since the uploaded file is that chunk repeated. The result is
// cached, so the cost of hashing a gigabyte falls on the first caller.
const std::string& ContentHash() {
  static const std::string hash = [] {
    base::Sha256Hasher h;
    for (size_t i = 0; i < kChunks; ++i) h.Update(Chunk());
    return h.FinalHex();
  }();
  return hash;
}

// Uploads the gigabyte to ~bench/big.bin; false on any refusal.
bool Upload(bench::Conn& c) {
  nlohmann::ordered_json start = nlohmann::ordered_json::object();
  start["path"] = "~bench/big.bin";
  start["size"] = kSize;
  start["sha256"] = ContentHash();
  std::string reply;
  if (!c.Send("POST", "/api/v1/workspaces/ws/uploads", "bench", base::json::Write(start)) ||
      c.Read(&reply) != 200) {
    return false;
  }
  const std::string id = base::json::Parse(reply).value()["upload_id"];
  // Offsets run 0, 8388608, and so on up to 1065353216. Each reply is read before the next chunk
  // goes out, as all requests share one connection.
  for (size_t i = 0; i < kChunks; ++i) {
    const std::string target =
        "/api/v1/workspaces/ws/uploads/" + id + "?offset=" + std::to_string(i * kChunk);
    if (!c.Send("PUT", target, "bench", Chunk()) || c.Read(&reply) != 200) return false;
  }
  return c.Send("POST", "/api/v1/workspaces/ws/uploads/" + id + "/complete", "bench", "") &&
         c.Read(&reply) == 200;
}

bool Remove(bench::Conn& c) {
  std::string reply;
  return c.Send("DELETE",
                "/api/v1/workspaces/ws/files?path=~bench/big.bin&expected_hash=" + ContentHash(),
                "bench", "") &&
         c.Read(&reply) == 200;
}

// Example: 3 iterations in 6 seconds give 536870912 bytes per second; against a copy at 1073741824
// the counter shows 0.5.
void Report(benchmark::State& state, double seconds) {
  const double bps = static_cast<double>(kSize) * static_cast<double>(state.iterations()) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(kSize) * state.iterations());
  if (disk_copy_bytes_per_second > 0)
    state.counters["vs_disk_copy"] = bps / disk_copy_bytes_per_second;
}

// Copies the gigabyte from file to file with the same chunk size and a flush at the end.
void BM_DiskCopyOneGiB(benchmark::State& state) {
  if (!bench::EnoughDisk(kFreeSpaceNeeded)) return state.SkipWithError(kSkipNoSpace);
  bench::Site site;
  const std::string from = site.dir() + "/from.bin";
  const std::string to = site.dir() + "/to.bin";
  {
    // The source is written and flushed in a scope of its own, ahead of the timed loop, so its
    // write-back does not weigh on the copies.
    auto fd = os::OpenWrite(from, 0644);
    if (!fd) return state.SkipWithError("open");
    for (size_t i = 0; i < kChunks; ++i) {
      if (!os::WriteAll(fd->get(), Chunk())) return state.SkipWithError("write");
    }
    (void)os::Fsync(fd->get());
  }
  std::string buffer(kChunk, '\0');
  double seconds = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto in = os::OpenRead(from);
    auto out = os::OpenWrite(to, 0644);
    if (!in || !out) return state.SkipWithError("open");
    for (;;) {
      auto n = os::ReadSome(in->get(), buffer.data(), buffer.size());
      if (!n || *n == 0) break;
      if (!os::WriteAll(out->get(), std::string_view(buffer.data(), *n))) {
        state.SkipWithError("write");
      }
    }
    (void)os::Fsync(out->get());
    // Both files are reset before the clock is read, so that cost counts as part of the copy, like
    // the flush above it.
    in->Reset();
    out->Reset();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Removing the copy is left out of the time and lets the next iteration write to a new file.
    state.PauseTiming();
    (void)os::Remove(to);
    state.ResumeTiming();
  }
  disk_copy_bytes_per_second =
      static_cast<double>(kSize) * static_cast<double>(state.iterations()) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(kSize) * state.iterations());
}
// Registered first because benchmarks run in order of registration by default and the other two
// need its result. Wall time is used since much of the work is waiting for the disk.
BENCHMARK(BM_DiskCopyOneGiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadOneGiB(benchmark::State& state) {
  if (!bench::EnoughDisk(kFreeSpaceNeeded)) return state.SkipWithError(kSkipNoSpace);
  bench::Site site;
  if (!site.ok()) return state.SkipWithError("no server");
  (void)ContentHash();
  bench::Conn c(site.port());
  double seconds = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    if (!Upload(c)) return state.SkipWithError("upload refused");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.PauseTiming();
    // The path must be free again before the next iteration uploads to it; the removal is outside
    // both clocks.
    if (!Remove(c)) return state.SkipWithError("delete refused");
    state.ResumeTiming();
  }
  Report(state, seconds);
}
BENCHMARK(BM_UploadOneGiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadOneGiB(benchmark::State& state) {
  if (!bench::EnoughDisk(kFreeSpaceNeeded)) return state.SkipWithError(kSkipNoSpace);
  bench::Site site;
  if (!site.ok()) return state.SkipWithError("no server");
  bench::Conn c(site.port());
  // One untimed upload supplies the file that the iterations read.
  if (!Upload(c)) return state.SkipWithError("upload refused");
  double seconds = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    // The body is counted and not kept, and a count other than 1073741824 fails the run, so a
    // short download cannot pass as a fast one.
    size_t got = 0;
    if (!c.Send("GET", "/api/v1/workspaces/ws/files/content?path=~bench/big.bin", "bench", "") ||
        c.Read(nullptr, &got) != 200 || got != static_cast<size_t>(kSize)) {
      return state.SkipWithError("download failed");
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  Report(state, seconds);
}
BENCHMARK(BM_DownloadOneGiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace palvero::server

BENCHMARK_MAIN();
