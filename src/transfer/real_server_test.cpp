// The file transfer client against the real server program on loopback, through a proxy that
// cuts connections in the middle of a chunk or of a download, holds replies back and changes
// files between attempts: every transfer ends whole and verified, or with its error, and never
// leaves a wrong file in place.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "testing/fault_proxy.h"
#include "testing/log_capture.h"
#include "testing/server_program.h"
#include "testing/temp_dir.h"
#include "transfer/client.h"

namespace palvero::transfer {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::FaultProxy;
using testing::ProxiedRequest;
using testing::TempDir;

constexpr int64_t kMiB = 1 << 20;

std::string Pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint32_t x = 2463534242u ^ seed;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

size_t Entries(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                           std::filesystem::directory_iterator()));
}

class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::ServerProgram>(dir_.path(), "main");
    ASSERT_TRUE(server_->ok()) << server_->error();
    url_ = server_->url();
    proxy_ = std::make_unique<FaultProxy>(server_->port());
    ASSERT_NE(proxy_->port(), 0);
  }

  // A client of the agent straight to the server, and one through the proxy with short
  // limits, so that a held reply is given up on quickly.
  Client Direct(const std::string& agent = "amy") const {
    return Client{.HTTP = http_, .Server = url_, .Workspace = "main", .Agent = agent};
  }
  Client Proxied(const std::string& agent = "amy") const {
    Client c = Direct(agent);
    c.Server = proxy_->url();
    c.HeaderTimeout = 2s;
    c.IdleTimeout = 2s;
    c.RetryDelay = 20ms;
    return c;
  }
  // The requests through the proxy as "METHOD path", the workspace prefix and query cut off.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const ProxiedRequest& r : proxy_->requests()) {
      std::string target = r.target.substr(r.target.find("/main/") + 6);
      target = target.substr(0, target.find('?'));
      if (target.starts_with("uploads/")) {
        // Upload IDs differ from run to run.
        const size_t slash = target.find('/', 8);
        target = "uploads/ID" + (slash == std::string::npos ? "" : target.substr(slash));
      }
      out.push_back(r.method + " " + target);
    }
    return out;
  }
  std::string ServerContent(const std::string& path) const {
    auto got = Direct().Download({}, path, dir_ / "check.bin", true);
    EXPECT_TRUE(got) << got.error().message();
    return TempDir::ReadPath(dir_ / "check.bin");
  }

  testing::LogCapture logs_;
  TempDir dir_;
  std::string url_;
  std::unique_ptr<testing::ServerProgram> server_;
  std::unique_ptr<FaultProxy> proxy_;
  std::shared_ptr<httpc::Client> http_ = std::make_shared<httpc::Client>();
};

TEST_F(RealServerTest, FilesRoundTripWithTheServersAnswers) {
  Client amy = Proxied("amy");
  auto created = amy.UploadBytes({}, "# notes\n",
                                 {.Path = "~amy/Notes.md", .Readers = std::vector<std::string>{}});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Path, "~amy/Notes.md");
  EXPECT_EQ(created->SHA256, base::Sha256Hex("# notes\n"));
  EXPECT_TRUE(created->Readers.empty());

  auto again = amy.UploadBytes({}, "other", {.Path = "~amy/notes.md"});
  ASSERT_FALSE(again);
  const auto* conflict = base::As<StatusError>(again.error());
  ASSERT_NE(conflict, nullptr) << again.error().message();
  EXPECT_EQ(conflict->Code, 409);
  EXPECT_TRUE(again.error().message().ends_with(" (HTTP 409)")) << again.error().message();

  auto found = amy.Lookup({}, "~AMY/notes.MD");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->SHA256, created->SHA256);
  auto text = amy.ReadText({}, "~amy/Notes.md");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->Text, "# notes\n");

  Client bob = Proxied("bob");
  auto hidden = bob.ReadText({}, "~amy/Notes.md");
  ASSERT_FALSE(hidden);
  EXPECT_NE(base::As<StatusError>(hidden.error()), nullptr) << hidden.error().message();

  auto stale =
      amy.Patch({}, "~amy/Notes.md",
                {.ExpectedHash = std::string(64, '0'), .Readers = std::vector<std::string>{"bob"}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(base::As<StatusError>(stale.error())->Code, 409);
  auto shared =
      amy.Patch({}, "~amy/Notes.md",
                {.ExpectedHash = created->SHA256, .Readers = std::vector<std::string>{"bob"}});
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(shared->Readers, (std::vector<std::string>{"bob"}));
  auto listed = bob.List({}, "", "shared", "");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  auto saved = bob.Download({}, "~amy/Notes.md", dir_ / "bob/notes.md", false);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(dir_.Read("bob/notes.md"), "# notes\n");

  ASSERT_TRUE(amy.Delete({}, "~amy/Notes.md", created->SHA256));
  auto gone = amy.Lookup({}, "~amy/Notes.md");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto missing = amy.ReadText({}, "~amy/Notes.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::As<StatusError>(missing.error())->Code, 404);
}

// A chunk cut off on the way, a reply held back past the client's patience (the server stored
// the chunk meanwhile) and a reply lost after the server stored its chunk: the upload asks the
// server where it stands each time and ends whole.
TEST_F(RealServerTest, UploadSurvivesCutsAndASlowReply) {
  // Four chunks: at 0, 8, 16 and 24 MiB.
  const std::string content = Pattern(28 * kMiB + 12345, 1);
  dir_.Write("big.bin", content);
  std::atomic<int> puts{0};
  proxy_->SetRule([&](const ProxiedRequest& r) {
    Fault f;
    if (r.method != "PUT") return f;
    switch (puts++) {
      case 0:  // cut in the middle of the first chunk
        f.cut_request_after = 3 * kMiB;
        break;
      case 2:  // the second chunk is stored, its answer comes too late
        f.delay_reply = 5s;
        break;
      case 4:  // the fourth is stored, its answer is lost
        f.cut_reply_after = 0;
        break;
    }
    return f;
  });
  auto info = Proxied().UploadFile({}, dir_ / "big.bin", {.Path = "~team/big.bin"});
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(info->SHA256, base::Sha256Hex(content));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"POST uploads", "PUT uploads/ID", "GET uploads/ID",
                                               "PUT uploads/ID", "PUT uploads/ID", "GET uploads/ID",
                                               "PUT uploads/ID", "PUT uploads/ID", "GET uploads/ID",
                                               "POST uploads/ID/complete"}));
  EXPECT_EQ(proxy_->faults(), 2);
  EXPECT_EQ(logs_.Count("file upload chunk failed path=~team/big.bin"), 3u);
  EXPECT_EQ(ServerContent("~team/big.bin"), content);
}

// Cut mid-download, then stalled: each attempt goes on from the bytes already saved, the file
// comes whole and verified, and no temporary file stays behind.
TEST_F(RealServerTest, DownloadSurvivesCutsAndStalls) {
  const std::string content = Pattern(12 * kMiB + 7, 2);
  auto up = Direct().UploadBytes({}, content, {.Path = "~team/big.bin"});
  ASSERT_TRUE(up) << up.error().message();
  std::atomic<int> gets{0};
  proxy_->SetRule([&](const ProxiedRequest&) {
    Fault f;
    const int n = gets++;
    if (n == 0) f.cut_reply_after = 3 * kMiB;
    if (n == 1) f.stall_reply_after = 2 * kMiB;
    return f;
  });
  dir_.MakeDirs("out");
  auto got = Proxied().Download({}, "~team/big.bin", dir_ / "out/big.bin", false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->SHA256, base::Sha256Hex(content));
  EXPECT_EQ(dir_.Read("out/big.bin"), content);
  EXPECT_EQ(Entries(dir_ / "out"), 1u);
  auto seen = proxy_->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Header("Range"), "");
  EXPECT_EQ(seen[1].Header("Range"), "bytes=3145728-");
  EXPECT_EQ(seen[1].Header("If-Range"), "\"" + up->SHA256 + "\"");
  EXPECT_EQ(seen[2].Header("Range"), "bytes=5242880-");
  EXPECT_EQ(logs_.Count("no data for 2s"), 1u);
}

// The file is replaced on the server while the first attempt runs: the resume names the old
// content, the server sends the new one whole, and that is what is saved and verified.
TEST_F(RealServerTest, DownloadOfAFileReplacedBetweenAttempts) {
  const std::string v1 = Pattern(6 * kMiB, 3), v2 = Pattern(5 * kMiB + 3, 4);
  auto first = Direct().UploadBytes({}, v1, {.Path = "~team/doc.bin"});
  ASSERT_TRUE(first) << first.error().message();
  std::atomic<int> gets{0};
  proxy_->SetRule([&](const ProxiedRequest&) {
    Fault f;
    if (gets++ == 0) {
      f.before_reply = [&] {
        auto second =
            Direct().UploadBytes({}, v2, {.Path = "~team/doc.bin", .ExpectedHash = first->SHA256});
        EXPECT_TRUE(second) << second.error().message();
      };
      f.cut_reply_after = 1 * kMiB;
    }
    return f;
  });
  auto got = Proxied().Download({}, "~team/doc.bin", dir_ / "doc.bin", false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->SHA256, base::Sha256Hex(v2));
  EXPECT_EQ(got->Size, static_cast<int64_t>(v2.size()));
  EXPECT_EQ(dir_.Read("doc.bin"), v2);
}

// The local file changes after its digest was taken: the server refuses the content at the
// end, and no file is stored under the name.
TEST_F(RealServerTest, UploadOfALocalFileChangedMeanwhileIsRefused) {
  const std::string content = Pattern(9 * kMiB, 5);
  dir_.Write("local.bin", content);
  proxy_->SetRule([&](const ProxiedRequest& r) {
    Fault f;
    if (r.method == "POST" && r.target.ends_with("/uploads")) {
      f.before_reply = [&] { dir_.Write("local.bin", Pattern(9 * kMiB, 6)); };
    }
    return f;
  });
  auto info = Proxied().UploadFile({}, dir_ / "local.bin", {.Path = "~team/local.bin"});
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().message().find("refused: content sha256 is"), std::string::npos)
      << info.error().message();
  auto found = Direct().Lookup({}, "~team/local.bin");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_FALSE(found->has_value());
}

// A download cut off every time gives up with its count; the file it would replace is as it
// was, and nothing else is left in its folder.
TEST_F(RealServerTest, DownloadThatNeverGetsThroughLeavesNothing) {
  auto up = Direct().UploadBytes({}, Pattern(2 * kMiB, 7), {.Path = "~team/big.bin"});
  ASSERT_TRUE(up) << up.error().message();
  proxy_->SetRule([](const ProxiedRequest&) { return Fault{.cut_reply_after = 100000}; });
  dir_.Write("out/big.bin", "the user's own file");
  auto got = Proxied().Download({}, "~team/big.bin", dir_ / "out/big.bin", true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("download ~team/big.bin failed 5 times: received "))
      << got.error().message();
  EXPECT_EQ(proxy_->requests().size(), 5u);
  EXPECT_EQ(dir_.Read("out/big.bin"), "the user's own file");
  EXPECT_EQ(Entries(dir_ / "out"), 1u);
}

}  // namespace
}  // namespace palvero::transfer
