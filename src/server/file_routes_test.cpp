#include "server/file_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "os/file.h"
#include "server/route_test_util.h"
#include "testing/raw_http.h"

namespace palvero::server {
namespace {

constexpr std::string_view kTester = "tester";
constexpr int64_t kChunk = files::ChunkSize;

std::string Bytes(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

nlohmann::ordered_json JSON(const httpc::Response& r) {
  auto j = base::json::Parse(r.body);
  EXPECT_TRUE(j) << r.body;
  return j ? *j : nlohmann::ordered_json();
}

std::string StartBody(std::string_view path, std::string_view content) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = path;
  j["size"] = content.size();
  j["sha256"] = store::Hash(content);
  return base::json::Write(j);
}

// Sends the head of a PUT and only part of its body, then hangs up.
void SendCutShort(const std::string& base, const std::string& path, size_t length,
                  std::string_view part) {
  const std::string hostport = base.substr(std::string("http://").size());
  testing::RawConn conn(hostport);
  ASSERT_TRUE(conn.connected());
  std::string head = "PUT " + path + " HTTP/1.1\r\nHost: " + hostport +
                     "\r\nX-Palvero-Agent: tester\r\nContent-Length: " + std::to_string(length) +
                     "\r\n\r\n";
  ASSERT_TRUE(conn.Send(head + std::string(part)));
  conn.Close();
}

class FileRoutesTest : public FilesHTTPFixture {
 protected:
  std::string Files(std::string_view rest = "") const {
    return "/api/v1/workspaces/ws/" + std::string(rest);
  }
  // Uploads in one chunk over HTTP and returns the stored record.
  nlohmann::ordered_json Put(std::string_view agent, std::string_view path,
                             std::string_view content) {
    auto start = Do("POST", Files("uploads"), agent, StartBody(path, content));
    EXPECT_EQ(start.status, 200) << start.body;
    const std::string id = JSON(start).value("upload_id", "");
    auto chunk = Do("PUT", Files("uploads/" + id + "?offset=0"), agent, std::string(content));
    EXPECT_EQ(chunk.status, 200) << chunk.body;
    auto done = Do("POST", Files("uploads/" + id + "/complete"), agent);
    EXPECT_EQ(done.status, 200) << done.body;
    return JSON(done);
  }
};

TEST_F(FileRoutesTest, AnUploadInterruptedAndResumed) {
  const std::string content = Bytes(20 << 20);
  auto start = Do("POST", Files("uploads"), kTester, StartBody("~tester/data.bin", content));
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string id = JSON(start)["upload_id"];
  EXPECT_EQ(start.body, "{\"upload_id\":\"" + id +
                            "\",\"path\":\"~tester/data.bin\",\"size\":20971520,\"offset\":0}\n");

  auto first = Do("PUT", Files("uploads/" + id + "?offset=0"), kTester, content.substr(0, kChunk));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(JSON(first)["offset"], kChunk);

  // The connection drops in the middle of the second chunk: nothing of it is recorded.
  SendCutShort(base_, Files("uploads/" + id + "?offset=" + std::to_string(kChunk)), kChunk,
               std::string_view(content).substr(kChunk, kChunk / 2));
  auto progress = Do("GET", Files("uploads/" + id), kTester);
  ASSERT_EQ(progress.status, 200);
  int64_t offset = JSON(progress)["offset"];
  EXPECT_EQ(offset, kChunk);

  // The client continues from the offset the server reports.
  while (offset < static_cast<int64_t>(content.size())) {
    const std::string piece = content.substr(offset, kChunk);
    auto r =
        Do("PUT", Files("uploads/" + id + "?offset=" + std::to_string(offset)), kTester, piece);
    ASSERT_EQ(r.status, 200) << r.body;
    offset = JSON(r)["offset"];
  }
  auto done = Do("POST", Files("uploads/" + id + "/complete"), kTester);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(JSON(done)["sha256"], store::Hash(content));
  EXPECT_EQ(JSON(done)["size"], content.size());

  auto got = Do("GET", Files("files/content?path=~tester/data.bin"), kTester);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body.size(), content.size());
  EXPECT_TRUE(got.body == content);
  EXPECT_EQ(got.header.Get("X-Palvero-Sha256"), store::Hash(content));
}

TEST_F(FileRoutesTest, DownloadsResumeWhenTheContentIsTheSame) {
  const std::string v1 = Bytes(1000);
  Put(kTester, "~tester/doc.bin", v1);
  const std::string tag = "\"" + store::Hash(v1) + "\"";
  const std::string url = Files("files/content?path=~tester/doc.bin");

  auto whole = Do("GET", url, kTester);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header.Get("ETag"), tag);
  EXPECT_EQ(whole.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.header.Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(whole.header.Get("Last-Modified").empty());

  auto resumed = Do("GET", url, kTester, "", {{"Range", "bytes=100-"}, {"If-Range", tag}});
  ASSERT_EQ(resumed.status, 206);
  EXPECT_EQ(resumed.header.Get("Content-Range"), "bytes 100-999/1000");
  EXPECT_TRUE(resumed.body == v1.substr(100));

  // The file changed since the client began: it gets the new content whole.
  const std::string v2 = Bytes(1500).substr(500);
  auto start = Do("POST", Files("uploads"), kTester,
                  "{\"path\":\"~tester/doc.bin\",\"size\":1000,\"sha256\":\"" + store::Hash(v2) +
                      "\",\"expected_hash\":\"" + store::Hash(v1) + "\"}");
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string id = JSON(start)["upload_id"];
  ASSERT_EQ(Do("PUT", Files("uploads/" + id + "?offset=0"), kTester, v2).status, 200);
  ASSERT_EQ(Do("POST", Files("uploads/" + id + "/complete"), kTester).status, 200);
  auto stale = Do("GET", url, kTester, "", {{"Range", "bytes=100-"}, {"If-Range", tag}});
  ASSERT_EQ(stale.status, 200);
  EXPECT_TRUE(stale.body == v2);
  EXPECT_EQ(stale.header.Get("X-Palvero-Sha256"), store::Hash(v2));

  auto head = Do("HEAD", url, kTester);
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "1000");
  EXPECT_EQ(head.header.Get("ETag"), "\"" + store::Hash(v2) + "\"");
  EXPECT_TRUE(head.body.empty());

  auto same = Do("GET", url, kTester, "", {{"If-None-Match", "\"" + store::Hash(v2) + "\""}});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
}

TEST_F(FileRoutesTest, RangeSets) {
  const std::string content = Bytes(1000);
  Put(kTester, "~tester/r.bin", content);
  const std::string url = Files("files/content?path=~tester/r.bin");
  std::string eleven = "bytes=";
  for (int i = 0; i < 11; ++i)
    eleven += (i ? "," : "") + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 1);
  struct Case {
    std::string range;
    int status;
    std::string body;  // for single ranges and whole replies
  } cases[] = {
      {"bytes=0-9", 206, content.substr(0, 10)},
      {"bytes=-10", 206, content.substr(990)},
      {eleven, 200, content},                 // too many pieces
      {"bytes=0-599,100-999", 200, content},  // overlaps asking for more than the file
      {"bytes=5000-", 416, ""},
      {"items=0-1", 200, content},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = Do("GET", url, kTester, "", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body == c.body) << r.body.size();
  }
  auto multi = Do("GET", url, kTester, "", {{"Range", "bytes=0-1,10-11"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_TRUE(multi.header.Get("Content-Type").starts_with("multipart/byteranges; boundary="));
}

TEST_F(FileRoutesTest, StatusesAndTexts) {
  Put(kTester, "~tester/a.txt", "alpha");
  Put("builder", "~team/notes/plan.md", "plan");
  auto open = Do("POST", Files("uploads"), kTester, StartBody("~tester/open.txt", "0123456789"));
  ASSERT_EQ(open.status, 200);
  const std::string id = JSON(open)["upload_id"];
  const std::string lower = base::ToLowerASCII(id);
  // An unreadable record: a folder where the record belongs.
  const std::string broken = "01J00000000000000000000009";
  std::filesystem::create_directories(Root() + "/.convoq/uploads/" + broken + ".json");
  ASSERT_TRUE(os::Mkdir(data_ + "/workspaces/empty", 0755));
  const std::string plan = store::Hash("plan");

  struct Case {
    std::string method, path, agent, body;
    int status;
    std::string reply;  // the exact body; with a trailing "*", a prefix
    std::string allow = "";
  } cases[] = {
      {"GET", "files", "", "", 400, R"({"error":"missing or invalid X-Palvero-Agent header"})"},
      {"DELETE", "files", "", "", 400, R"({"error":"missing or invalid X-Palvero-Agent header"})"},
      {"GET", "files", "team", "", 400, R"({"error":"missing or invalid X-Palvero-Agent header"})"},
      {"PUT", "files", "tester", "", 405, R"({"error":"method not allowed"})",
       "GET, PATCH, DELETE"},
      {"POST", "files/content", "", "", 405, R"({"error":"method not allowed"})", "GET, HEAD"},
      {"GET", "files?scope=Mine", "tester", "", 400,
       R"({"error":"scope \"Mine\" must be mine, shared, team or all"})"},
      {"GET", "files?scope=team", "tester", "", 200,
       R"({"files":[{"path":"~team/notes/plan.md","owner":"team","size":4,"sha256":")" + plan +
           R"(","readers":[],"created":"2026-03-01T09:30:00Z","modified":"2026-03-01T09:30:00Z","expires":"2026-03-03T09:30:00Z","uploaded_by":"builder"}]})"},
      {"GET", "files/content?path=~tester/missing", "tester", "", 404,
       R"({"error":"~tester/missing does not exist"})"},
      {"GET", "files/content?path=tester/a.txt", "tester", "", 400,
       R"({"error":"file path \"tester/a.txt\" must start with ~\u003cagent\u003e/ or ~team/"})"},
      {"GET", "files/content?path=~tester/a.txt", "reviewer", "", 403,
       R"({"error":"reviewer may not read ~tester/a.txt"})"},
      {"PATCH", "files?path=~tester/a.txt", "tester", "", 400, R"({"error":"invalid JSON body: *)"},
      {"PATCH", "files?path=~tester/a.txt", "tester", R"({"expected_hash":5})", 400,
       R"({"error":"invalid JSON body: \"expected_hash\" must be a string"})"},
      {"PATCH", "files?path=~tester/a.txt", "tester", "{}", 400,
       R"({"error":"expected_hash is required"})"},
      {"PATCH", "files?path=~tester/a.txt", "builder", "{}", 403,
       R"({"error":"only tester may change files in ~tester/"})"},
      {"DELETE", "files?path=~team/notes/plan.md", "tester", "", 400,
       R"({"error":"expected_hash is required"})"},
      {"GET", "uploads", "tester", "", 405, R"({"error":"method not allowed"})", "POST"},
      {"POST", "uploads", "tester", "[1]", 400,
       R"({"error":"invalid JSON body: the body must be a JSON object"})"},
      {"POST", "uploads", "tester", R"({"path":"~tester/x","size":1.5})", 400,
       R"({"error":"invalid JSON body: \"size\" must be a whole number"})"},
      {"POST", "uploads", "tester",
       R"({"path":"~tester/far","size":0,"sha256":")" + store::Hash("") +
           R"(","expires_in":100000000})",
       400, R"({"error":"expires_in of 100000000 hours runs past the year 9999"})"},
      {"POST", "uploads", "tester", StartBody("~tester/a.txt", "x"), 409,
       R"({"error":"~tester/a.txt already exists (sha256 )" + store::Hash("alpha") +
           R"(); pass expected_hash to replace it"})"},
      {"PUT", "uploads/" + id + "?offset=-1", "tester", "x", 400,
       R"({"error":"offset must be a byte count"})"},
      {"PUT", "uploads/" + id + "?offset=abc", "tester", "x", 400,
       R"({"error":"offset must be a byte count"})"},
      {"PUT", "uploads/" + id, "tester", "x", 400, R"({"error":"offset must be a byte count"})"},
      {"PUT", "uploads/" + id + "?offset=4", "tester", "x", 409,
       R"({"error":"offset 4 does not match the upload, which has 0 bytes"})"},
      {"PUT", "uploads/" + id + "?offset=0", "tester", std::string(kChunk + 1, 'x'), 413,
       R"({"error":"a chunk may hold at most 8388608 bytes"})"},
      {"PUT", "uploads/" + lower + "?offset=0", "tester", "x", 404,
       R"({"error":"upload \")" + lower + R"(\" not found"})"},
      {"GET", "uploads/" + id, "builder", "", 403,
       R"({"error":"upload )" + id + R"( belongs to tester"})"},
      {"GET", "uploads/" + broken, "tester", "", 500, R"({"error":"internal error"})"},
      {"DELETE", "uploads/" + id, "tester", "", 405, R"({"error":"method not allowed"})",
       "GET, PUT"},
      {"GET", "uploads/" + id + "/complete", "tester", "", 405, R"({"error":"method not allowed"})",
       "POST"},
      {"POST", "uploads/" + id + "/complete", "tester", "", 409,
       R"({"error":"upload )" + id + R"( has 0 of 10 bytes"})"},
      {"GET", "uploads/" + id, "tester", "", 200,
       R"({"upload_id":")" + id + R"(","path":"~tester/open.txt","size":10,"offset":0})"},
      {"DELETE", "files?path=~team/notes/plan.md&expected_hash=" + plan, "tester", "", 200,
       R"({"deleted":"~team/notes/plan.md"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " as " + c.agent);
    auto r = Do(c.method, Files(c.path), c.agent, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.reply.ends_with("*")) {
      EXPECT_TRUE(r.body.starts_with(c.reply.substr(0, c.reply.size() - 1))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply + "\n");
    }
    if (!c.allow.empty()) {
      EXPECT_EQ(r.header.Get("Allow"), c.allow);
    }
    if (c.status != 304) {
      EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

TEST_F(FileRoutesTest, WorkspacesThatDoNotExist) {
  ASSERT_TRUE(os::Mkdir(data_ + "/workspaces/empty", 0755));
  struct Case {
    std::string method, path;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/api/v1/workspaces/empty/files", 200, R"({"files":[]})"},
      {"GET", "/api/v1/workspaces/nope/files", 404, R"({"error":"workspace not found"})"},
      {"GET", "/api/v1/workspaces/nope/files/content?path=~tester/a", 404,
       R"({"error":"workspace not found"})"},
      // The request's own checks come first.
      {"GET", "/api/v1/workspaces/nope/files/content?path=bad", 400,
       R"({"error":"file path \"bad\" must start with ~\u003cagent\u003e/ or ~team/"})"},
      {"POST", "/api/v1/workspaces/nope/uploads/01J00000000000000000000000/complete", 404,
       R"({"error":"workspace not found"})"},
      {"GET", "/api/v1/workspaces/Nope/files", 400, R"({"error":"invalid workspace"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Do(c.method, c.path, kTester);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply + "\n");
  }
}

}  // namespace
}  // namespace palvero::server
