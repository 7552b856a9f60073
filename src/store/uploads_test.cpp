/*
 * Drives resumable uploads through the store from start to completion, checking the returned
 * states and refusals as well as the record and staged bytes on disk. Each test starts an upload,
 * feeds it chunks by offset and then completes it, breaking that path at some point: a bad
 * request, a stalled sender, a restart, a lapse or a file put in the way. Time moves by Advance,
 * so stamps and lapses can be checked to the minute. Chunks that are still arriving come from a
 * gated source on another thread, which lets a test look at the store while a write is half done.
 * The record's offset, not the staged file's length, is what a resumed upload goes by, and most
 * tests turn on that difference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "store/files_test_util.h"
#include "store/shared_files.h"
#include "testing/log_capture.h"

namespace palvero::store {
namespace {

// Matches the "~tester/" home used in the paths below, which an agent needs in order to change
// files there.
constexpr std::string_view kTester = "tester";

// Adds short cuts for opening an upload and for finding its two staged files to the fixture shared
// by the file tests.
class UploadTest : public FilesFixture {
 protected:
  // Declares the size and hash of the content but sends none of it. The caller must write the
  // chunks itself, under the UploadID of the returned state.
  base::Result<files::UploadState> Start(std::string path, std::string_view content,
                                         std::string expected = "") {
    files::UploadStart s;
    s.Path = std::move(path);
    s.Size = static_cast<int64_t>(content.size());
    s.SHA256 = Hash(content);
    s.ExpectedHash = std::move(expected);
    return store_->uploads().StartUpload(kWorkspace, kTester, s);
  }
  // Gives a path that includes the root, as Exists and the std::filesystem calls take it here.
  // Read and Write are given paths relative to the root, so those callers spell out
  // ".convoq/uploads/" themselves.
  std::string Staged(std::string_view id, std::string_view ext) const {
    return Root() + "/.convoq/uploads/" + std::string(id) + std::string(ext);
  }
};

// The whole course of an upload with each option set: two chunks of 11 bytes make up the declared
// 22.
TEST_F(UploadTest, StoresTheFileInChunks) {
  testing::LogCapture log;
  const std::string content = "first part|second part";
  files::UploadStart s;
  // The blanks around the path, and below the blanks and capitals in the hash, must be gone from
  // the returned state and the record.
  s.Path = " ~tester/docs/report.txt ";
  s.Size = static_cast<int64_t>(content.size());
  s.SHA256 = " " + base::ToUpperASCII(Hash(content)) + " ";
  // Untidy on purpose: the record must hold ["alpha","zed"], so names are trimmed and sorted, and
  // the uploading agent is left out as it owns the file.
  s.Readers = std::vector<std::string>{"zed", " alpha", "tester"};
  // Hours counted from the completion, not from the start: completing at 09:35 gives an expiry of
  // 11:35, while the upload began at 09:30.
  s.ExpiresIn = 2;
  s.Notify = {"reviewer"};
  s.Message = "for you";
  auto state = store_->uploads().StartUpload(kWorkspace, kTester, s);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->Path, "~tester/docs/report.txt");
  EXPECT_EQ(state->Size, 22);
  EXPECT_EQ(state->Offset, 0);
  // The record as it is kept: compact JSON, cleaned lists, no line feed.
  EXPECT_EQ(Read(".convoq/uploads/" + state->UploadID + ".json"),
            "{\"id\":\"" + state->UploadID +
                "\",\"agent\":\"tester\",\"path\":\"~tester/docs/report.txt\",\"size\":22,"
                "\"sha256\":\"" +
                Hash(content) +
                "\",\"readers\":[\"alpha\",\"zed\"],\"expires_in\":2,\"notify\":[\"reviewer\"],"
                "\"message\":\"for you\",\"offset\":0,\"updated\":\"2026-03-01T09:30:00Z\"}");
  EXPECT_EQ(Read(".convoq/uploads/" + state->UploadID + ".part"), "");

  auto next =
      store_->uploads().WriteUploadChunk(kWorkspace, kTester, state->UploadID, 0, "first part|");
  ASSERT_TRUE(next) << next.error().message();
  // The state returned by a chunk carries the offset at which the next one must start, here the 11
  // bytes of "first part|".
  EXPECT_EQ(next->Offset, 11);
  next =
      store_->uploads().WriteUploadChunk(kWorkspace, kTester, state->UploadID, 11, "second part");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Offset, 22);
  auto progress = store_->uploads().UploadProgress(kWorkspace, kTester, state->UploadID);
  ASSERT_TRUE(progress);
  EXPECT_EQ(*progress, *next);

  // Sets the completion apart from the start, so that the stamps below show which of the two
  // moments the file takes.
  Advance(std::chrono::minutes(5));
  auto stored = store_->uploads().CompleteUpload(kWorkspace, kTester, state->UploadID);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Path, "~tester/docs/report.txt");
  EXPECT_EQ(stored->Owner, "tester");
  EXPECT_EQ(stored->Size, 22);
  EXPECT_EQ(stored->SHA256, Hash(content));
  // The reviewer was named in Notify alone. Completing adds such agents to the readers, since a
  // notice about a file they could not read would be of no use.
  EXPECT_EQ(stored->Readers, (std::vector<std::string>{"alpha", "reviewer", "zed"}));
  EXPECT_EQ(stored->Created, "2026-03-01T09:35:00Z");
  EXPECT_EQ(stored->Modified, "2026-03-01T09:35:00Z");
  EXPECT_EQ(stored->Expires, "2026-03-01T11:35:00Z");
  EXPECT_EQ(stored->UploadedBy, "tester");
  EXPECT_EQ(Read("files/tester/docs/report.txt"), content);
  EXPECT_FALSE(Exists(Staged(state->UploadID, ".json")));
  EXPECT_FALSE(Exists(Staged(state->UploadID, ".part")));
  // The log names the path without the leading "~", unlike the state and the event summary.
  EXPECT_EQ(log.Count("store file_created workspace=ws agent=tester path=tester/docs/report.txt "
                      "size=22 sha256=" +
                      Hash(content)),
            1u);
  auto events = store_->events().EventsAfter(kWorkspace, 0);
  ASSERT_TRUE(events);
  // The event may stand anywhere in the list, so the test does not depend on what else the upload
  // put there.
  bool found = false;
  for (const Event& e : *events) {
    found |= e.Summary == "tester created ~tester/docs/report.txt (22 bytes)";
  }
  EXPECT_TRUE(found);

  // The identifier is gone once the upload completed.
  auto again = store_->uploads().UploadProgress(kWorkspace, kTester, state->UploadID);
  ASSERT_FALSE(again);
  EXPECT_EQ(RefusalOf(again.error()).status, 404);
}

// An upload of size 0 is complete from its start and needs no chunk. A single byte already runs
// past it, and that refusal leaves the upload open, so the completion still succeeds.
TEST_F(UploadTest, AnEmptyFile) {
  auto state = Start("~team/empty", "");
  ASSERT_TRUE(state);
  auto past = store_->uploads().WriteUploadChunk(kWorkspace, kTester, state->UploadID, 0, "x");
  ASSERT_FALSE(past);
  EXPECT_EQ(RefusalOf(past.error()).status, 400);
  EXPECT_EQ(RefusalOf(past.error()).message, "chunk runs past the declared size of 0 bytes");
  auto stored = store_->uploads().CompleteUpload(kWorkspace, kTester, state->UploadID);
  ASSERT_TRUE(stored) << stored.error().message();
  // Written out rather than computed with Hash, so that the helper and the store cannot agree on a
  // wrong value.
  EXPECT_EQ(stored->SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(stored->Size, 0);
  EXPECT_EQ(Read("files/team/empty"), "");
}

TEST_F(UploadTest, ChunkRules) {
  const std::string content(100, 'x');
  auto state = Start("~tester/x.bin", content);
  ASSERT_TRUE(state);
  const std::string id = state->UploadID;
  // Leaves the upload at offset 40 of 100, the position that the refusals below are measured
  // against.
  ASSERT_TRUE(
      store_->uploads().WriteUploadChunk(kWorkspace, kTester, id, 0, content.substr(0, 40)));
  // Each refusal must leave the offset at 40, or the later rows would fail with another message.
  // In "past the size" 40 + 61 is 101, one byte over the declared 100. The chunk in "too large"
  // runs past the declared size as well, so its 413 shows that the limit on a chunk is checked
  // before the declared size.
  struct Case {
    std::string name;
    int64_t offset;
    std::string bytes;
    int status;
    std::string message;
  } cases[] = {
      {"sent twice", 0, content.substr(0, 40), 409,
       "offset 0 does not match the upload, which has 40 bytes"},
      {"ahead of its turn", 50, "x", 409,
       "offset 50 does not match the upload, which has 40 bytes"},
      {"past the size", 40, std::string(61, 'x'), 400,
       "chunk runs past the declared size of 100 bytes"},
      {"too large", 40, std::string(files::ChunkSize + 1, 'x'), 413,
       "a chunk may hold at most 8388608 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store_->uploads().WriteUploadChunk(kWorkspace, kTester, id, c.offset, c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(RefusalOf(r.error()).status, c.status);
    EXPECT_EQ(RefusalOf(r.error()).message, c.message);
  }
  // An empty chunk at the offset is accepted and changes nothing: only bytes renew an upload.
  const std::string record = Read(".convoq/uploads/" + id + ".json");
  // Without this hour an empty chunk that rewrote the record would put the same time into
  // "updated", and the comparison of the two records would not notice.
  Advance(std::chrono::hours(1));
  auto empty = store_->uploads().WriteUploadChunk(kWorkspace, kTester, id, 40, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Offset, 40);
  EXPECT_EQ(Read(".convoq/uploads/" + id + ".json"), record);

  // A completion that comes too early is refused but does not end the upload, unlike one whose
  // content hash is wrong.
  auto early = store_->uploads().CompleteUpload(kWorkspace, kTester, id);
  ASSERT_FALSE(early);
  EXPECT_EQ(RefusalOf(early.error()).status, 409);
  EXPECT_EQ(RefusalOf(early.error()).message, "upload " + id + " has 40 of 100 bytes");
  // Still resumable.
  ASSERT_TRUE(store_->uploads().WriteUploadChunk(kWorkspace, kTester, id, 40, content.substr(40)));
  ASSERT_TRUE(store_->uploads().CompleteUpload(kWorkspace, kTester, id));
}

// The other side of the "too large" case in ChunkRules: ChunkSize bytes in one chunk are accepted,
// one byte more is not.
TEST_F(UploadTest, AChunkOfExactlyTheLimit) {
  const std::string content(files::ChunkSize, 'c');
  auto state = Start("~tester/big", content);
  ASSERT_TRUE(state);
  auto r = store_->uploads().WriteUploadChunk(kWorkspace, kTester, state->UploadID, 0, content);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Offset, files::ChunkSize);
}

TEST_F(UploadTest, AnInterruptedChunkIsCutByTheNext) {
  auto state = Start("~tester/resumed", "abcdef");
  ASSERT_TRUE(state);
  ASSERT_TRUE(store_->uploads().WriteUploadChunk(kWorkspace, kTester, state->UploadID, 0, "abc"));
  // Bytes written after the recorded offset by a chunk whose record was never saved.
  Write(".convoq/uploads/" + state->UploadID + ".part", "abcXYZW");
  // The staged file now has 7 bytes while the record says 3. Progress must report the record's
  // offset, as the bytes after it were never acknowledged.
  auto progress = store_->uploads().UploadProgress(kWorkspace, kTester, state->UploadID);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->Offset, 3);
  // The write has to cut the file back to 3 bytes first. Merely writing over the old bytes at
  // offset 3 would leave "abcdefW", which is too long and fails the hash.
  ASSERT_TRUE(store_->uploads().WriteUploadChunk(kWorkspace, kTester, state->UploadID, 3, "def"));
  auto stored = store_->uploads().CompleteUpload(kWorkspace, kTester, state->UploadID);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(Read("files/tester/resumed"), "abcdef");
}

// A chunk that arrives in two parts: the first `first` bytes at once, the rest once let
// through (or never, when failed).
class GatedChunk final : public ChunkSource {
 public:
  // The gate holds only if `first` is less than the number of bytes; otherwise Await has nothing
  // to wait for and WaitForWriter times out.
  GatedChunk(std::string bytes, size_t first) : bytes_(std::move(bytes)), first_(first) {}
  size_t size() const override { return bytes_.size(); }
  // Asking for more than the chunk holds counts as asking for all of it. With "dXX" and a first
  // part of 1, Await(1) returns "d" at once and Await(3) blocks until Open or Fail. The returned
  // view points into bytes_, which is const, so it stays valid after the lock is released for as
  // long as the chunk lives.
  base::Result<std::string_view> Await(size_t n) override {
    std::unique_lock lk(mu_);
    if (std::min(n, bytes_.size()) <= first_) return std::string_view(bytes_).substr(0, first_);
    // Set under the lock and never cleared, so WaitForWriter sees it even when the writer got here
    // first.
    waiting_ = true;
    cv_.notify_all();
    // The condition variable serves both directions, the writer waiting for the gate and the test
    // waiting for the writer. That is why both sides use notify_all and check a predicate of their
    // own.
    cv_.wait(lk, [&] { return open_ || failed_; });
    if (failed_) return base::Error("the sender went away");
    return std::string_view(bytes_);
  }
  // Waits until the writer waits for the rest; false on time-out.
  bool WaitForWriter() {
    // Returning true means that the writer has asked for more than the first part and has not been
    // answered, so the test can look at the store in the middle of the chunk. The time limit turns
    // a writer that never asks into a failed test instead of a hang.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return waiting_; });
  }
  // Open or Fail has to be called before the writer's future goes away, because the destructor of
  // a future from std::async waits for its task, and that task is blocked in Await.
  void Open() { Settle(open_); }
  void Fail() { Settle(failed_); }

 private:
  // Takes open_ or failed_ by reference and sets it under the lock. A writer between its check and
  // its wait therefore cannot miss the change.
  void Settle(bool& flag) {
    std::lock_guard lk(mu_);
    flag = true;
    cv_.notify_all();
  }
  const std::string bytes_;
  const size_t first_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool open_ = false;
  bool failed_ = false;
};

// Leaves the result in the future, so get() can still be called afterwards. The long default is a
// bound for things that must happen; a caller passes a short time to show that something has not
// happened yet. The futures must come from std::launch::async, as a deferred one would never be
// ready.
template <class T>
bool Ready(const std::future<T>& f, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  return f.wait_for(within) == std::future_status::ready;
}

// A chunk is written as its bytes come, without holding up the workspace's other file
// requests meanwhile. Another chunk of the same upload waits for its turn, as if the first
// had come whole before it.
TEST_F(UploadTest, AChunkStillArrivingHoldsUpNoOtherRequest) {
  // Half of 3 MiB, 1572864 bytes. Both halves together stay below the 8388608 bytes allowed in one
  // chunk, so the whole content can go as a single chunk.
  constexpr size_t kHalf = (size_t{3} << 20) / 2;
  const std::string content = std::string(kHalf, 'a') + std::string(kHalf, 'b');
  auto arriving = Start("~tester/slow.bin", content);
  auto other = Start("~tester/quick.bin", "xyz");
  ASSERT_TRUE(arriving && other);
  const std::string id = arriving->UploadID;
  GatedChunk chunk(content, kHalf);
  auto first = std::async(std::launch::async, [&] {
    return store_->uploads().WriteUploadChunk(kWorkspace, kTester, id, 0, chunk);
  });
  // From here on the first chunk is stuck halfway. The writer has taken the first half and asks
  // for more, and the test expects that half to be in the staged file before it asks.
  ASSERT_TRUE(chunk.WaitForWriter());
  EXPECT_EQ(Read(".convoq/uploads/" + id + ".part"), std::string(kHalf, 'a'))
      << "written as it came";
  // Runs on its own thread so that a lock held by the arriving chunk shows up as a time-out.
  // Progress still has to report offset 0 although half of the bytes are staged, because the
  // record moves on only when the whole chunk is in.
  auto elsewhere = std::async(std::launch::async, [&] {
    auto progress = store_->uploads().UploadProgress(kWorkspace, kTester, id);
    auto quick = store_->uploads().WriteUploadChunk(kWorkspace, kTester, other->UploadID, 0, "xyz");
    auto done = store_->uploads().CompleteUpload(kWorkspace, kTester, other->UploadID);
    return progress && progress->Offset == 0 && quick && done;
  });
  ASSERT_TRUE(Ready(elsewhere)) << "the arriving chunk held the workspace's file lock";
  EXPECT_TRUE(elsewhere.get());
  // The same bytes at the same offset, sent again while the first sender is stuck. They must
  // neither be mixed into the staged file nor be judged against the offset of 0 that is still
  // recorded.
  auto second = std::async(std::launch::async, [&] {
    return store_->uploads().WriteUploadChunk(kWorkspace, kTester, id, 0, content);
  });
  // An immediate refusal would make the future ready as well, so this checks that the second chunk
  // really queues behind the first.
  EXPECT_FALSE(Ready(second, std::chrono::milliseconds(100))) << "it waits for its turn";
  chunk.Open();
  ASSERT_TRUE(Ready(first) && Ready(second));
  auto written = first.get();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->Offset, static_cast<int64_t>(content.size()));
  // By the time its turn comes the upload is at 3145728 bytes, so a chunk at offset 0 no longer
  // matches and gets the 409 of a chunk sent twice.
  auto late = second.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(RefusalOf(late.error()).status, 409);
  auto stored = store_->uploads().CompleteUpload(kWorkspace, kTester, id);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(Read("files/tester/slow.bin"), content);
  EXPECT_EQ(Read("files/tester/quick.bin"), "xyz");
}

// A chunk whose bytes stop coming records nothing: the upload stays where it was and goes on
// from there. One whose upload lapsed while its bytes came is refused and leaves nothing.
TEST_F(UploadTest, AChunkThatDoesNotArriveRecordsNothing) {
  auto state = Start("~tester/cut.bin", "abcdef");
  ASSERT_TRUE(state);
  const std::string id = state->UploadID;
  ASSERT_TRUE(store_->uploads().WriteUploadChunk(kWorkspace, kTester, id, 0, "abc"));
  {
    // Only "d" is let through, so at most one byte lands after the recorded offset of 3. The "XX"
    // must not turn up anywhere.
    GatedChunk chunk("dXX", 1);
    auto cut = std::async(std::launch::async, [&] {
      return store_->uploads().WriteUploadChunk(kWorkspace, kTester, id, 3, chunk);
    });
    ASSERT_TRUE(chunk.WaitForWriter());
    chunk.Fail();
    ASSERT_TRUE(Ready(cut));
    auto r = cut.get();
    ASSERT_FALSE(r);
    // The error of the source reaches the caller unchanged, not turned into a refusal of the
    // store.
    EXPECT_EQ(r.error().message(), "the sender went away");
  }
  auto progress = store_->uploads().UploadProgress(kWorkspace, kTester, id);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->Offset, 3);
  // Resuming at 3 replaces whatever the broken chunk had staged there, as in
  // AnInterruptedChunkIsCutByTheNext.
  ASSERT_TRUE(store_->uploads().WriteUploadChunk(kWorkspace, kTester, id, 3, "def"));
  auto stored = store_->uploads().CompleteUpload(kWorkspace, kTester, id);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(Read("files/tester/cut.bin"), "abcdef");

  // Lapsed meanwhile.
  auto idle = Start("~tester/lapsed.bin", "abcdef");
  ASSERT_TRUE(idle);
  // The second half of the test: two of six bytes have come and the rest is held back while the
  // upload's time runs out. Nothing is recorded yet, so the lifetime of a fresh start applies.
  GatedChunk chunk("abcdef", 2);
  auto lapsing = std::async(std::launch::async, [&] {
    return store_->uploads().WriteUploadChunk(kWorkspace, kTester, idle->UploadID, 0, chunk);
  });
  ASSERT_TRUE(chunk.WaitForWriter());
  Advance(kUploadStartLifetime + std::chrono::minutes(1));
  // Asking for progress finds the upload lapsed and removes it while its writer is still waiting
  // for bytes.
  EXPECT_FALSE(store_->uploads().UploadProgress(kWorkspace, kTester, idle->UploadID));
  // The writer now gets all its bytes for an upload that no longer exists. It has to look for the
  // upload again before saving the offset; saving what it knew at the beginning would bring the
  // record back.
  chunk.Open();
  ASSERT_TRUE(Ready(lapsing));
  auto r = lapsing.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(RefusalOf(r.error()).status, 404);
  EXPECT_TRUE(std::filesystem::is_empty(Root() + "/.convoq/uploads")) << "no record was left";
}

TEST_F(UploadTest, AWrongHashEndsTheUpload) {
  files::UploadStart s;
  s.Path = "~tester/x";
  s.Size = 3;
  // The declared hash is that of "abd" while "abc" is sent. The sizes agree, so only the hash
  // check can refuse the completion.
  s.SHA256 = Hash("abd");
  auto state = store_->uploads().StartUpload(kWorkspace, kTester, s);
  ASSERT_TRUE(state);
  ASSERT_TRUE(store_->uploads().WriteUploadChunk(kWorkspace, kTester, state->UploadID, 0, "abc"));
  auto r = store_->uploads().CompleteUpload(kWorkspace, kTester, state->UploadID);
  ASSERT_FALSE(r);
  EXPECT_EQ(RefusalOf(r.error()).status, 409);
  EXPECT_EQ(RefusalOf(r.error()).message,
            "upload " + state->UploadID + " refused: content sha256 is " + Hash("abc") +
                ", not the declared " + Hash("abd") + "; start again");
  // The upload has all its bytes and they are the wrong ones, so there is nothing to resume. Both
  // staged files go, which is why the message says to start again.
  EXPECT_FALSE(Exists(Staged(state->UploadID, ".json")));
  EXPECT_FALSE(Exists(Staged(state->UploadID, ".part")));
  auto gone = store_->uploads().UploadProgress(kWorkspace, kTester, state->UploadID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(RefusalOf(gone.error()).status, 404);
  EXPECT_FALSE(Exists(FilesPath("tester/x")));
}

TEST_F(UploadTest, StartRefusals) {
  // The existing file that the last cases run into; "replaces nothing" is the exception, as it
  // names a path that is free.
  ASSERT_TRUE(Upload("tester", "~tester/Report.pdf", "v1"));
  const std::string v1 = Hash("v1");
  // Well formed as a hash but not that of the stored file, so "changed" gets past the format check
  // and fails on the comparison.
  const std::string other(64, 'e');
  // An empty message means that the status alone is checked, since the texts are compared by
  // prefix. "too large" is one byte over 1 GiB, and rounding makes both sizes in its message read
  // 1.0 GiB. The cases about an existing file differ in ExpectedHash: without one the file is in
  // the way, with another hash it has changed, and with a hash but no file there is nothing to
  // replace.
  struct Case {
    std::string name;
    std::string agent;
    files::UploadStart start;
    int status;
    std::string message;
  } cases[] = {
      {"bad agent", "Tester", {.Path = "~tester/a", .SHA256 = v1}, 400, ""},
      {"bad path",
       "tester",
       {.Path = "tester/a", .SHA256 = v1},
       400,
       "file path \"tester/a\" must start with ~<agent>/ or ~team/"},
      {"another home",
       "tester",
       {.Path = "~builder/a", .SHA256 = v1},
       403,
       "only builder may change files in ~builder/"},
      {"negative size",
       "tester",
       {.Path = "~tester/a", .Size = -1, .SHA256 = v1},
       400,
       "size must not be negative"},
      {"too large",
       "tester",
       {.Path = "~tester/a", .Size = (int64_t{1} << 30) + 1, .SHA256 = v1},
       413,
       "1.0 GiB is larger than the 1.0 GiB limit"},
      {"bad hash",
       "tester",
       {.Path = "~tester/a", .SHA256 = "xyz"},
       400,
       "sha256 must be 64 hex digits"},
      {"bad expected hash",
       "tester",
       {.Path = "~tester/a", .SHA256 = v1, .ExpectedHash = "x"},
       400,
       "sha256 must be 64 hex digits"},
      {"bad reader",
       "tester",
       {.Path = "~tester/a", .SHA256 = v1, .Readers = std::vector<std::string>{"x y"}},
       400,
       "reader \"x y\" is not an agent name or *"},
      {"negative expiry",
       "tester",
       {.Path = "~tester/a", .SHA256 = v1, .ExpiresIn = -1},
       400,
       "expires_in must be 0 (never) or more hours"},
      {"bad notify",
       "tester",
       {.Path = "~tester/a", .SHA256 = v1, .Notify = {"team"}},
       400,
       "notify: \"team\" is not an agent name"},
      {"exists",
       "tester",
       {.Path = "~tester/Report.pdf", .SHA256 = v1},
       409,
       "~tester/Report.pdf already exists (sha256 " + v1 + "); pass expected_hash to replace it"},
      {"differs in case",
       "tester",
       {.Path = "~tester/report.pdf", .SHA256 = v1},
       409,
       "~tester/report.pdf exists as ~tester/Report.pdf; paths may not differ only in case"},
      {"replaces nothing",
       "tester",
       {.Path = "~tester/new", .SHA256 = v1, .ExpectedHash = v1},
       404,
       "~tester/new does not exist"},
      {"changed",
       "tester",
       {.Path = "~tester/Report.pdf", .SHA256 = v1, .ExpectedHash = other},
       409,
       "~tester/Report.pdf changed: its sha256 is " + v1 + ", not " + other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store_->uploads().StartUpload(kWorkspace, c.agent, c.start);
    ASSERT_FALSE(r);
    EXPECT_EQ(RefusalOf(r.error()).status, c.status);
    EXPECT_TRUE(RefusalOf(r.error()).message.starts_with(c.message))
        << RefusalOf(r.error()).message;
  }
  // A refused start leaves neither a record nor staged bytes. The folder itself may be there, as
  // the upload at the top of the test passed through it.
  EXPECT_FALSE(Exists(Root() + "/.convoq/uploads") &&
               !std::filesystem::is_empty(Root() + "/.convoq/uploads"));
  auto missing =
      store_->uploads().StartUpload("nope", kTester, {.Path = "~tester/a", .SHA256 = v1});
  ASSERT_FALSE(missing);
  // An unknown workspace is reported through the store's own error value, so it is matched with
  // base::Is and not by a refusal's status.
  EXPECT_TRUE(base::Is(missing.error(), kErrWorkspaceNotFound));
}

TEST_F(UploadTest, IdentifiersAndOwners) {
  // The target lies in the team's home, yet the upload belongs to the agent that started it. No
  // bytes are sent, so it stays at 0 of 1.
  auto state = Start("~team/shared", "x");
  ASSERT_TRUE(state);
  // An identifier must match exactly, so the lower-case form is not found. A text that is no
  // identifier at all gets the same 404 as an unknown one, while another agent's upload gives 403.
  struct Case {
    std::string agent, id;
    int status;
    std::string message;
  } cases[] = {
      {"tester", base::ToLowerASCII(state->UploadID), 404,
       "upload \"" + base::ToLowerASCII(state->UploadID) + "\" not found"},
      {"tester", "01J00000000000000000000000", 404,
       "upload \"01J00000000000000000000000\" not found"},
      {"tester", "../../etc/passwd", 404, "upload \"../../etc/passwd\" not found"},
      {"builder", state->UploadID, 403, "upload " + state->UploadID + " belongs to tester"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // 0 asks for progress, 1 writes a chunk and 2 completes. All three must refuse alike, and the
    // incomplete upload shows that a completion looks at the owner before it counts the bytes.
    for (int op = 0; op < 3; ++op) {
      // Starts out as success, so an operation that is wrongly accepted leaves it so and fails the
      // assertion below.
      base::Result<> r = base::Ok();
      if (op == 0) {
        auto p = store_->uploads().UploadProgress(kWorkspace, c.agent, c.id);
        if (!p) r = p.error();
      } else if (op == 1) {
        // One byte at offset 0 would be a valid chunk for this upload, so for the builder only the
        // ownership can be the reason.
        auto w = store_->uploads().WriteUploadChunk(kWorkspace, c.agent, c.id, 0, "x");
        if (!w) r = w.error();
      } else {
        auto d = store_->uploads().CompleteUpload(kWorkspace, c.agent, c.id);
        if (!d) r = d.error();
      }
      ASSERT_FALSE(r) << op;
      EXPECT_EQ(RefusalOf(r.error()).status, c.status) << op;
      EXPECT_EQ(RefusalOf(r.error()).message, c.message) << op;
    }
  }
}

TEST_F(UploadTest, ReplacementsKeepWhatTheFileHad) {
  files::UploadStart first;
  first.Path = "~tester/report.pdf";
  first.Readers = std::vector<std::string>{"alpha"};
  // Zero means that the file never expires, which is not the same as leaving the field unset: an
  // unset value keeps what the file had.
  first.ExpiresIn = 0;
  auto v1 = Upload("tester", first, "v1");
  ASSERT_TRUE(v1);
  // Moves the clock from 09:30 to 12:30, so a kept creation time can be told from a new
  // modification time.
  Advance(std::chrono::hours(3));
  // Without readers or expiry the replacement keeps them; created stays too.
  files::UploadStart second;
  second.Path = "~tester/report.pdf";
  // Replacing needs the hash of the content stored now, which is why each round passes on the hash
  // that the round before returned.
  second.ExpectedHash = v1->SHA256;
  auto v2 = Upload("tester", second, "version two");
  ASSERT_TRUE(v2) << v2.error().message();
  EXPECT_EQ(v2->SHA256, Hash("version two"));
  EXPECT_EQ(v2->Readers, std::vector<std::string>{"alpha"});
  EXPECT_EQ(v2->Expires, "");
  EXPECT_EQ(v2->Created, "2026-03-01T09:30:00Z");
  EXPECT_EQ(v2->Modified, "2026-03-01T12:30:00Z");
  EXPECT_EQ(Read("files/tester/report.pdf"), "version two");
  auto events = store_->events().EventsAfter(kWorkspace, 0);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().Summary, "tester updated ~tester/report.pdf (11 bytes)");

  // Named readers, even none, replace them.
  files::UploadStart third;
  third.Path = "~tester/report.pdf";
  third.ExpectedHash = v2->SHA256;
  // An empty list is still a value: it clears the readers, whereas in the second round the unset
  // field kept alpha.
  third.Readers = std::vector<std::string>{};
  // One hour from the replacement at 12:30 gives 13:30; the creation time plays no part.
  third.ExpiresIn = 1;
  auto v3 = Upload("tester", third, "3");
  ASSERT_TRUE(v3);
  EXPECT_TRUE(v3->Readers.empty());
  EXPECT_EQ(v3->Expires, "2026-03-01T13:30:00Z");
}

TEST_F(UploadTest, TheFirstOfTwoCompletionsWins) {
  // Both starts succeed because the target does not exist yet, and an open upload does not reserve
  // its path. The conflict can therefore only be found at completion, which has to check the
  // target again.
  auto a = Start("~tester/race", "aaa");
  auto b = Start("~tester/race", "bbb");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  ASSERT_TRUE(store_->uploads().WriteUploadChunk(kWorkspace, kTester, a->UploadID, 0, "aaa"));
  ASSERT_TRUE(store_->uploads().WriteUploadChunk(kWorkspace, kTester, b->UploadID, 0, "bbb"));
  ASSERT_TRUE(store_->uploads().CompleteUpload(kWorkspace, kTester, a->UploadID));
  auto lost = store_->uploads().CompleteUpload(kWorkspace, kTester, b->UploadID);
  ASSERT_FALSE(lost);
  EXPECT_EQ(RefusalOf(lost.error()).status, 409);
  EXPECT_EQ(RefusalOf(lost.error()).message, "~tester/race already exists (sha256 " + Hash("aaa") +
                                                 "); pass expected_hash to replace it");
  // The refused upload stays as it was.
  auto progress = store_->uploads().UploadProgress(kWorkspace, kTester, b->UploadID);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->Offset, 3);
  EXPECT_EQ(Read("files/tester/race"), "aaa");
}

TEST_F(UploadTest, ACompletionCutShortAfterTheMove) {
  auto state = Start("~tester/moved", "abc");
  ASSERT_TRUE(state);
  ASSERT_TRUE(store_->uploads().WriteUploadChunk(kWorkspace, kTester, state->UploadID, 0, "abc"));
  // As if the server stopped after the move and before the row: the bytes are in place and
  // only the record is left.
  Place("tester/moved", "abc");
  // With the staged bytes gone while the record remains, the completion has nothing to move and
  // must fail without touching the file already in place.
  std::filesystem::remove(Staged(state->UploadID, ".part"));
  auto again = store_->uploads().CompleteUpload(kWorkspace, kTester, state->UploadID);
  ASSERT_FALSE(again);
  EXPECT_EQ(RefusalOf(again.error()).status, 0);  // a failure of the disk: 500 on the route
  auto all = store_->files().AllFiles(kWorkspace);
  // The file is listed because it is on disk. It has no uploader, as no completion ever recorded
  // one for it.
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Path, "~tester/moved");
  EXPECT_EQ((*all)[0].UploadedBy, "");
}

// An open upload holds its declared size against the quota, so its holding is short while
// no byte comes: it lapses kUploadStartLifetime after its start, and kStaleUploadAge after the
// last chunk that brought bytes; an empty chunk renews nothing. A lapsed upload is gone (404)
// with its files, and holds nothing.
TEST_F(UploadTest, OpenUploadsLapseUnlessBytesCome) {
  testing::LogCapture log;
  const std::string content(100, 'x');
  auto idle = Start("~tester/idle.bin", content);
  auto fed = Start("~tester/fed.bin", content);
  ASSERT_TRUE(idle && fed);
  ASSERT_TRUE(store_->uploads().WriteUploadChunk(kWorkspace, kTester, fed->UploadID, 0,
                                                 content.substr(0, 10)));
  // A minute before the idle upload lapses, and two minutes later a minute after, so the limit is
  // pinned from both sides.
  Advance(kUploadStartLifetime - std::chrono::minutes(1));
  EXPECT_TRUE(store_->uploads().UploadProgress(kWorkspace, kTester, idle->UploadID));
  Advance(std::chrono::minutes(2));
  // No sweep has been run by the test: the request itself finds the upload lapsed, removes its
  // files and logs the reason.
  auto lapsed = store_->uploads().UploadProgress(kWorkspace, kTester, idle->UploadID);
  ASSERT_FALSE(lapsed);
  EXPECT_EQ(RefusalOf(lapsed.error()).status, 404);
  EXPECT_FALSE(Exists(Staged(idle->UploadID, ".json")));
  EXPECT_FALSE(Exists(Staged(idle->UploadID, ".part")));
  EXPECT_EQ(
      log.Count("store upload_removed workspace=ws upload_id=" + idle->UploadID + " reason=stale"),
      1u);

  // The one that got bytes stays a day after them; empty chunks meanwhile do not extend it.
  Advance(std::chrono::hours(22));
  // Comes 22 hours and a minute past kUploadStartLifetime, counted from the chunk that brought 10
  // bytes. Had it renewed the upload, the refusal two hours later would not come.
  ASSERT_TRUE(store_->uploads().WriteUploadChunk(kWorkspace, kTester, fed->UploadID, 10, ""));
  Advance(std::chrono::hours(1));
  EXPECT_TRUE(store_->uploads().UploadProgress(kWorkspace, kTester, fed->UploadID));
  Advance(std::chrono::hours(1));
  // Now a full day and more after the last bytes. Even a chunk with the right offset is too late,
  // and the staged bytes go with the refusal.
  auto stale = store_->uploads().WriteUploadChunk(kWorkspace, kTester, fed->UploadID, 10, "more");
  ASSERT_FALSE(stale);
  EXPECT_EQ(RefusalOf(stale.error()).status, 404);
  EXPECT_FALSE(Exists(Staged(fed->UploadID, ".part")));
}

// One agent cannot hold the whole quota with open uploads: it may have kMaxOpenUploadsPerAgent
// of them, holding a quarter of the quota together, and another agent can still upload.
TEST_F(UploadTest, OneAgentHoldsAShareOfOpenUploads) {
  // The largest size that one file may have, so two such uploads fill most of an agent's share.
  constexpr int64_t kGiB = int64_t{1} << 30;
  auto start = [&](std::string_view agent, std::string path, int64_t size) {
    files::UploadStart s;
    s.Path = std::move(path);
    s.Size = size;
    // Has the form of a hash but belongs to no content; these uploads are never completed, so it
    // is never compared.
    s.SHA256 = std::string(64, 'b');
    return store_->uploads().StartUpload(kWorkspace, agent, s);
  };
  ASSERT_TRUE(start(kTester, "~tester/a", kGiB));
  ASSERT_TRUE(start(kTester, "~tester/b", kGiB));
  // Two open uploads hold 2 GiB and a third would make 3, over the share of 2.5. The declared
  // sizes count, although not one byte has been sent.
  auto refused = start(kTester, "~tester/c", kGiB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(RefusalOf(refused.error()).status, 413);
  EXPECT_EQ(RefusalOf(refused.error()).message,
            "the open uploads of tester hold 2.0 GiB, and one agent's may hold at most 2.5 GiB "
            "together");
  // A smaller one still fits the share, and another agent uploads as if tester were not there.
  ASSERT_TRUE(start(kTester, "~tester/c", kGiB / 4));
  ASSERT_TRUE(Upload("builder", "~builder/report.txt", "built"));
  ASSERT_TRUE(start("builder", "~builder/big", kGiB));
  ASSERT_TRUE(start("builder", "~builder/bigger", kGiB));

  // However small, one agent has a bounded number open.
  for (int i = 3; i < kMaxOpenUploadsPerAgent; ++i) {
    ASSERT_TRUE(start(kTester, "~tester/empty" + std::to_string(i), 0)) << i;
  }
  auto many = start(kTester, "~tester/one-more", 0);
  ASSERT_FALSE(many);
  EXPECT_EQ(RefusalOf(many.error()).status, 429);
  EXPECT_EQ(RefusalOf(many.error()).message,
            "tester has 16 uploads open, the most one agent may have; complete them or let "
            "them lapse");

  // Once they lapsed, they hold nothing.
  Advance(kUploadStartLifetime + std::chrono::minutes(1));
  // With the old 2.25 GiB still counted, another 1 GiB would be over the share. These succeed only
  // if the start leaves lapsed uploads out of the sum.
  EXPECT_TRUE(start(kTester, "~tester/d", kGiB));
  EXPECT_TRUE(start(kTester, "~tester/e", kGiB));
}

// The content hash is made from the chunks as they come, and made again from the staged bytes
// (once) when the server lost it: after a restart, or when the ledger was read again by the
// sweep. Whatever happens between the chunks, the completion stores the bytes the client sent,
// or refuses bytes that are not what it declared.
TEST_F(UploadTest, TheHashHoldsAcrossRestartsSweepsAndHandEdits) {
  const std::string content = "0123456789abcdefghijklmnopq";  // four chunks of 7 bytes
  // What happens to the upload or the server after the named chunk. A restart and a sweep lose the
  // running hash, while the last three change the staged file behind the store's back.
  enum class Between { kNothing, kRestart, kSweep, kStrayBytes, kCutShort, kSameLengthEdit };
  struct Case {
    const char* name;
    Between between;
    size_t after_chunk;  // 1..4: after that many chunks
    bool stored;         // else refused for its content hash
  };
  // Stray bytes are harmless midway because the next chunk cuts them off. The two refused cases
  // damage the file after the last chunk, so no later chunk could put it right.
  const Case cases[] = {
      {"plain", Between::kNothing, 1, true},
      {"restart mid-way", Between::kRestart, 2, true},
      {"restart before completion", Between::kRestart, 4, true},
      {"sweep mid-way", Between::kSweep, 1, true},
      {"sweep before completion", Between::kSweep, 4, true},
      {"stray bytes past the offset", Between::kStrayBytes, 2, true},
      {"cut short before completion", Between::kCutShort, 4, false},
      {"changed after a restart", Between::kSameLengthEdit, 4, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new target for each case, since an earlier case may have stored its file and would be in
    // the way of the next start.
    const std::string target = "~tester/hashed" + std::to_string(n++);
    auto state = Start(target, content);
    ASSERT_TRUE(state) << state.error().message();
    const std::string part = ".convoq/uploads/" + state->UploadID + ".part";
    // Offsets are 0, 7, 14 and 21; the last chunk has only 6 bytes.
    for (size_t offset = 0, chunk = 0; offset < content.size(); offset += 7) {
      auto r = store_->uploads().WriteUploadChunk(kWorkspace, kTester, state->UploadID,
                                                  static_cast<int64_t>(offset),
                                                  content.substr(offset, 7));
      ASSERT_TRUE(r) << r.error().message();
      // The disturbance comes once, right after the chunk named by the case; the other rounds go
      // straight on.
      if (++chunk != c.after_chunk) continue;
      // How many bytes are recorded at this point. After the fourth chunk 21 + 7 would be 28, so
      // it is limited to the 27 there are.
      const size_t held = std::min(content.size(), offset + 7);
      switch (c.between) {
        case Between::kNothing:
          break;
        case Between::kRestart:
          Restart();
          // Restart leaves a store that needs the test's clock set again; the times in the records
          // were taken from that clock, and lapses are judged against them.
          StoreTestAccess::SetClock(*store_, [this] { return Now(); });
          break;
        case Between::kSweep:
          StoreTestAccess::SweepFiles(*store_);
          break;
        case Between::kStrayBytes:
          Write(part, content.substr(0, held) + "XYZ");
          break;
        case Between::kCutShort:
          // One byte is missing, 26 of 27, and the server is not restarted. The running hash still
          // matches the declared one, so the completion has to notice that the staged file is not
          // what was hashed.
          Write(part, content.substr(0, held - 1));
          break;
        case Between::kSameLengthEdit:
          // Only the first byte changes and the length stays 27, so comparing lengths cannot show
          // it. After the restart the hash is made from the file again, and that reveals the edit.
          Write(part, "#" + content.substr(1, held - 1));
          Restart();
          StoreTestAccess::SetClock(*store_, [this] { return Now(); });
          break;
      }
    }
    auto stored = store_->uploads().CompleteUpload(kWorkspace, kTester, state->UploadID);
    if (c.stored) {
      ASSERT_TRUE(stored) << stored.error().message();
      EXPECT_EQ(stored->SHA256, Hash(content));
      EXPECT_EQ(Read("files/tester/hashed" + std::to_string(n - 1)), content);
    } else {
      ASSERT_FALSE(stored);
      EXPECT_EQ(RefusalOf(stored.error()).status, 409);
      // The ending tells this refusal from the other 409s: it ends the upload, while a conflict or
      // missing bytes leave it open.
      EXPECT_TRUE(RefusalOf(stored.error()).message.ends_with("; start again"))
          << RefusalOf(stored.error()).message;
    }
  }
}

// A completion refused for a conflict keeps the upload, and its hash: once the conflict is
// gone, the same upload completes.
TEST_F(UploadTest, ACompletionAskedAgainAfterARefusal) {
  auto state = Start("~tester/again", "abc");
  ASSERT_TRUE(state);
  ASSERT_TRUE(store_->uploads().WriteUploadChunk(kWorkspace, kTester, state->UploadID, 0, "abc"));
  // Put there only after the start, which had found the path free; the conflict is met at
  // completion.
  Place("tester/again", "in the way");
  auto refused = store_->uploads().CompleteUpload(kWorkspace, kTester, state->UploadID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(RefusalOf(refused.error()).status, 409);
  std::filesystem::remove(FilesPath("tester/again"));
  // The staged bytes and their hash have to outlive the refusal, as no chunk is sent again here.
  auto stored = store_->uploads().CompleteUpload(kWorkspace, kTester, state->UploadID);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->SHA256, Hash("abc"));
  EXPECT_EQ(Read("files/tester/again"), "abc");
}

// Each record is replaced whole through a temporary file that never stays behind, and the
// staged bytes are exactly the recorded ones.
TEST_F(UploadTest, ChunksLeaveOnlyTheRecordAndTheStagedBytes) {
  auto state = Start("~tester/tidy", "abcdef");
  ASSERT_TRUE(state);
  ASSERT_TRUE(store_->uploads().WriteUploadChunk(kWorkspace, kTester, state->UploadID, 0, "abc"));
  ASSERT_TRUE(store_->uploads().WriteUploadChunk(kWorkspace, kTester, state->UploadID, 3, "de"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Root() + "/.convoq/uploads")) {
    names.push_back(e.path().filename().string());
  }
  // A directory is listed in no fixed order; sorted, ".json" comes before ".part".
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{state->UploadID + ".json", state->UploadID + ".part"}));
  EXPECT_EQ(Read(".convoq/uploads/" + state->UploadID + ".part"), "abcde");
  // The comma is part of the search, so an offset that merely begins with 5 does not match.
  EXPECT_TRUE(Read(".convoq/uploads/" + state->UploadID + ".json").find("\"offset\":5,") !=
              std::string::npos);
  EXPECT_EQ(testing::TempDir::Mode(Staged(state->UploadID, ".json")), 0644);
}

// The staged bytes reach the disk only at completion, so a crash can leave a record ahead of
// its ".part". After the restart the record is cut back to the bytes really staged: progress
// reports them, the client sends the rest again from there, and the stored file is whole. A
// ".part" as long as its record, or longer, keeps the recorded offset.
TEST_F(UploadTest, ARestartCutsARecordBackToItsStagedBytes) {
  testing::LogCapture log;
  const std::string content = "0123456789abcdefghijklmnopq";  // four chunks of 7 bytes
  struct Case {
    const char* name;
    size_t chunks;    // recorded before the crash
    size_t staged;    // bytes the ".part" kept
    int64_t resumes;  // the offset progress reports after the restart
  };
  // The upload resumes at the smaller of the recorded and the staged length. Three chunks record
  // 21 bytes, and with 17 staged it goes back to 17; two chunks record 14, and 20 staged bytes
  // leave it at 14.
  const Case cases[] = {
      {"cut mid-way", 3, 17, 17},
      {"nothing staged survived", 2, 0, 0},
      {"every chunk recorded, the last ones lost", 4, 10, 10},
      {"staged as recorded", 3, 21, 21},
      {"staged past the record", 2, 20, 14},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "~tester/crashed" + std::to_string(n++);
    auto state = Start(target, content);
    ASSERT_TRUE(state) << state.error().message();
    const std::string id = state->UploadID;
    for (size_t i = 0; i < c.chunks; ++i) {
      ASSERT_TRUE(store_->uploads().WriteUploadChunk(
          kWorkspace, kTester, id, static_cast<int64_t>(i * 7), content.substr(i * 7, 7)));
    }
    // Stands in for the crash: the record stays as the chunks left it, while the staged file is
    // made shorter, or longer, than it says.
    Write(".convoq/uploads/" + id + ".part", content.substr(0, c.staged));
    Restart();
    StoreTestAccess::SetClock(*store_, [this] { return Now(); });

    auto progress = store_->uploads().UploadProgress(kWorkspace, kTester, id);
    ASSERT_TRUE(progress) << progress.error().message();
    EXPECT_EQ(progress->Offset, c.resumes);
    // The offset must also be saved in the record, not just reported, or the next restart would
    // find the two apart again.
    EXPECT_NE(Read(".convoq/uploads/" + id + ".json")
                  .find("\"offset\":" + std::to_string(c.resumes) + ","),
              std::string::npos);
    if (c.resumes < static_cast<int64_t>(content.size())) {
      // Completing now is refused as incomplete, never as content to start again.
      auto early = store_->uploads().CompleteUpload(kWorkspace, kTester, id);
      ASSERT_FALSE(early);
      EXPECT_EQ(RefusalOf(early.error()).message,
                "upload " + id + " has " + std::to_string(c.resumes) + " of 27 bytes");
    }
    // Goes on from wherever the cut fell, which need not be a border of the first chunks: from 17
    // the offsets are 17 and 24, with 7 and 3 bytes.
    for (int64_t at = c.resumes; at < static_cast<int64_t>(content.size()); at += 7) {
      auto r = store_->uploads().WriteUploadChunk(kWorkspace, kTester, id, at,
                                                  content.substr(static_cast<size_t>(at), 7));
      ASSERT_TRUE(r) << r.error().message();
    }
    auto stored = store_->uploads().CompleteUpload(kWorkspace, kTester, id);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->SHA256, Hash(content));
    EXPECT_EQ(Read("files/tester/crashed" + std::to_string(n - 1)), content);
  }
  // One line for each of the first three cases, where bytes were lost; the last two keep their
  // offset and log nothing.
  EXPECT_EQ(log.Count("store upload_cut_back"), 3u);
}

}  // namespace
}  // namespace palvero::store
