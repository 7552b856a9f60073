// The file transfer client against a stand-in server whose every answer the test chooses:
// the requests' exact form, the upload loop's retries and limits, the download's resumption
// rules and the inline read's checks.

#include "transfer/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "base/crypto.h"
#include "base/json.h"
#include "base/quote.h"
#include "httpd/httpd.h"
#include "os/net.h"
#include "testing/log_capture.h"
#include "testing/raw_http.h"
#include "testing/system.h"
#include "testing/temp_dir.h"

namespace palvero::transfer {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Runs real Client calls over loopback HTTP. A test installs a handler on the fixture's FakeServer
// with Set, makes its call, and then reads back from seen() or lines() what the client asked for
// and in which order. UploadServer and ContentServer are handlers with a memory: they keep an
// upload's offset or a file's bytes from one request to the next, so that a retry meets the state
// the earlier attempt left. Handlers refer to locals of the test, which must therefore live until
// the last request is answered. The closing tests call parseContentRange and retryable directly,
// without a server.
constexpr int64_t kChunk = files::ChunkSize;

// A request as the stand-in saw it.
struct Seen {
  std::string method;
  std::string path;  // percent-decoded
  // The path before decoding. Only here can a test tell an id sent as "up%201" from one sent with
  // a bare space, since `path` shows "up 1" for both.
  std::string raw_path;
  httpd::Query query;
  http::Headers header;
  // Set for every request, also for a chunk whose bytes are not kept in `body`, so tests of large
  // uploads check this number instead of the content.
  size_t body_size = 0;
  std::string body;  // kept when small
};

// A loopback server that hands every request to the test's function.
class FakeServer {
 public:
  using Handle = std::function<void(const httpd::ExchangePtr&, const Seen&)>;

  // The server's callback uses the mutex, the handler and the lists below, which are constructed
  // after http_. That is harmless because Start comes only in the constructor's body, when all
  // members exist.
  FakeServer() : http_([this](const httpd::ExchangePtr& ex) { Serve(ex); }, Options()) {
    auto addr = http_.Listen("127.0.0.1:0");
    if (addr) port_ = std::stoi(addr->substr(addr->rfind(':') + 1));
    http_.Start();
  }
  // Parked exchanges are finished first, then the running requests are cancelled, and only then
  // does the shutdown wait, for at most 5 seconds. All of it happens in the body because a late
  // Serve would still use the members destroyed after it.
  ~FakeServer() {
    {
      std::lock_guard lock(mu_);
      for (auto& ex : parked_) ex->Finish();
    }
    http_.CancelRequests();
    (void)http_.Shutdown(5s);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Replaces the handler for the requests that follow. The list of seen requests is not cleared,
  // so a test that sets several handlers notes the count beforehand and looks at the difference.
  void Set(Handle h) {
    std::lock_guard lock(mu_);
    handle_ = std::move(h);
  }
  // Returns a copy made under the lock, so the caller can walk it while the server goes on
  // recording.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Leaves the exchange unanswered until the server goes.
  void Park(const httpd::ExchangePtr& ex) {
    // Defer comes before the handler returns, and the copy kept in parked_ holds the exchange
    // until the destructor finishes it. From a handler this takes mu_, which is why Serve must not
    // hold that lock while calling one.
    ex->Defer();
    std::lock_guard lock(mu_);
    parked_.push_back(ex);
  }
  // "METHOD resource?query" of each request, the workspace prefix cut off.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const Seen& s : seen()) {
      // Works for the fixture's workspace "w" only: "/api/v1/workspaces/w/uploads/up 1" is cut
      // after "/w/" and gives "uploads/up 1". The "/w" that begins "/workspaces" does not match,
      // as no slash follows it.
      std::string line = s.method + " " + s.path.substr(s.path.find("/w/") + 3);
      // The offset is the one query key shown, so a list or lookup appears here without its
      // filters; those are checked through seen().
      if (s.query.Has("offset")) line += "?offset=" + s.query.Get("offset");
      out.push_back(line);
    }
    return out;
  }

 private:
  static httpd::Options Options() {
    httpd::Options o;
    // 9 MiB leaves room for a full chunk of 8 MiB. A limit below the chunk size would have the
    // server turn chunks away before a handler saw them.
    o.max_body_bytes = 9 << 20;
    return o;
  }
  // Records the request before any handler runs, so once the client has its reply, the request is
  // already in seen().
  void Serve(const httpd::ExchangePtr& ex) {
    const httpd::Request& req = ex->request();
    Seen s{req.method,
           req.path,
           req.raw_path,
           httpd::Query::Parse(req.raw_query),
           req.header,
           req.body.size(),
           req.body.size() <= 4096 ? req.body : ""};
    // The handler is copied under the lock and called after it is released. Called under the lock,
    // a handler that parks its exchange would wait for mu_ for ever, and a second request could
    // not even be recorded.
    Handle h;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      h = handle_;
    }
    if (h) return h(ex, s);
    httpd::Reply(ex, 404, "application/json", R"({"error":"no handler"})");
  }

  httpd::Server http_;
  int port_ = 0;
  std::mutex mu_;
  Handle handle_;
  std::vector<Seen> seen_;
  std::vector<httpd::ExchangePtr> parked_;
};

void JSON(const httpd::ExchangePtr& ex, int status, const Json& body) {
  httpd::Reply(ex, status, "application/json", base::json::Write(body));
}

// An upload state as the server reports it. The path is the same for every upload; size and offset
// are what the tests vary, including values no honest server would send, such as offset 9 of size
// 3.
Json State(const std::string& id, int64_t size, int64_t offset) {
  return files::UploadStateJSON(
      {.UploadID = id, .Path = "~team/x", .Size = size, .Offset = offset});
}

// The digest is a fixed "d" and not that of any content; uploads in these tests succeed with it,
// so they do not depend on the digest in the completion's reply.
Json InfoOf(const std::string& path, int64_t size) {
  return files::InfoJSON({.Path = path, .Owner = "team", .Size = size, .SHA256 = "d"});
}

// The bytes of an upload, as a stand-in that stores them exactly as asked.
struct UploadServer {
  int64_t size = 0;
  int64_t offset = 0;
  std::string declared;
  // Called with the lock held and before the offset is compared. It may thus change `offset`
  // directly, as the lost-answer case does, but must not take `mu` itself. A refused chunk is
  // neither hashed nor stored.
  base::Sha256Hasher hasher;
  // Decides a chunk's answer before it is stored; 0 stores it.
  std::function<int(int64_t offset, int attempt)> refuse;
  // Requests seen for each offset, the first being attempt 1. Counting by offset lets a test
  // refuse one chunk a given number of times, whatever happened to the others.
  std::map<int64_t, int> attempts;
  std::mutex mu;

  // Answered after the lock is let go: the test, and this stand-in with it, may end as soon
  // as the last reply is out.
  void Handle(const httpd::ExchangePtr& ex, const Seen& s) {
    auto [status, reply] = Decide(ex->request().body, s);
    JSON(ex, status, reply);
  }

  // Works out the whole answer under the lock. Starting notes the declared size and digest, each
  // accepted chunk feeds the hasher and moves the offset, a GET reports the offset, and completion
  // compares the digests. The size is only repeated back, never checked against the bytes
  // received.
  std::pair<int, Json> Decide(const std::string& req_body, const Seen& s) {
    std::lock_guard lock(mu);
    if (s.method == "POST" && s.path.ends_with("/uploads")) {
      Json start = *base::json::Parse(req_body);
      size = start["size"].get<int64_t>();
      declared = start["sha256"].get<std::string>();
      return {200, State("up 1", size, 0)};
    }
    if (s.method == "PUT") {
      const int64_t at = std::stoll(s.query.Get("offset"));
      const int attempt = ++attempts[at];
      if (refuse) {
        if (int status = refuse(at, attempt); status != 0) {
          return {status, Json{{"error", "refused at " + std::to_string(at)}}};
        }
      }
      // Chunks are accepted only where the last one ended. With 8388608 bytes stored, a PUT at 0
      // gets a 409, and so does one at 16777216; hashing in arrival order is right only because of
      // this.
      if (at != offset) return {409, Json{{"error", "offset mismatch"}}};
      hasher.Update(req_body);
      offset += static_cast<int64_t>(req_body.size());
      return {200, State("up 1", size, offset)};
    }
    if (s.method == "GET") return {200, State("up 1", size, offset)};
    if (s.method == "POST" && s.path.ends_with("/complete")) {
      // Ends the hash, so a completion is meant to come once for each UploadServer; every upload
      // in a test uses its own.
      if (hasher.FinalHex() != declared) return {409, Json{{"error", "hash"}}};
      return {200, InfoOf("~team/x", size)};
    }
    return {400, Json{{"error", "unexpected"}}};
  }
};

class ClientTest : public ::testing::Test {
 protected:
  // A fresh client for each call, all sharing one HTTP client. Retries is left at 0, which means
  // DefaultRetries, so a failure that keeps coming is reported after 4 + 1 = 5 attempts. The 10 ms
  // delay keeps those attempts quick, and the 2 s timeouts bound a test whose server hangs.
  Client client() const {
    return Client{.HTTP = http_,
                  .Server = server_.url(),
                  .Workspace = "w",
                  .Agent = "amy",
                  .HeaderTimeout = 2s,
                  .IdleTimeout = 2s,
                  .RetryDelay = 10ms};
  }
  // The handler keeps a reference to `up` until the next Set, so `up` must outlive every request
  // made under it.
  void Serve(UploadServer& up) {
    server_.Set([&up](const httpd::ExchangePtr& ex, const Seen& s) { up.Handle(ex, s); });
  }

  // The order of these members matters at the end of a test: they go in reverse, so the HTTP
  // client is dropped first, then the server stops, then the folder is removed, and the log
  // capture lasts longest.
  testing::LogCapture logs_;
  testing::TempDir dir_;
  FakeServer server_;
  std::shared_ptr<httpc::Client> http_ = std::make_shared<httpc::Client>();
};

TEST_F(ClientTest, EndpointsOfEveryServerForm) {
  struct Case {
    std::string server;
    std::string workspace;
    std::vector<std::pair<std::string, std::string>> query;
    std::string want;  // or the error
  };
  // The rules at work: blanks around the URL are cut, the scheme is read regardless of case,
  // "tailnet" becomes "http", a path prefix stays, a fragment goes, and a trailing slash does not
  // double. Query keys come out sorted, so scope, prefix, q is sent as prefix, q, scope, with a
  // space written as "+".
  const Case cases[] = {
      {"http://127.0.0.1:7070", "main", {}, "http://127.0.0.1:7070/api/v1/workspaces/main/files"},
      {" TAILNET://box:7070/ ", "main", {}, "http://box:7070/api/v1/workspaces/main/files"},
      {"https://h/prefix/", "main", {}, "https://h/prefix/api/v1/workspaces/main/files"},
      {"http://h/p#frag", "main", {}, "http://h/p/api/v1/workspaces/main/files"},
      {"http://[::1]:9/", "main", {}, "http://[::1]:9/api/v1/workspaces/main/files"},
      {"http://h",
       "main",
       {{"scope", "all"}, {"prefix", "~team/a b"}, {"q", "é&="}},
       "http://h/api/v1/workspaces/main/files?prefix=~team%2Fa+b&q=%C3%A9%26%3D&scope=all"},
      {"ftp://h", "main", {}, R"(server URL "ftp://h" must be http, https or tailnet with a host)"},
      {"http:///path",
       "main",
       {},
       R"(server URL "http:///path" must be http, https or tailnet with a host)"},
      {"http://h", "Main", {}, R"(invalid workspace "Main": )"},
  };
  for (const Case& c : cases) {
    Client cl{.HTTP = http_, .Server = c.server, .Workspace = c.workspace};
    auto url = cl.endpoint("files", c.query);
    const std::string got = url ? *url : url.error().message();
    // Compares only the start, because the message for a bad workspace name goes on with a reason
    // that this table does not fix.
    EXPECT_TRUE(got.starts_with(c.want)) << c.server << ": " << got;
  }
  // Server and workspace are valid here, so the missing HTTP client is the only thing left to
  // report.
  Client none{.Server = "http://h", .Workspace = "main"};
  EXPECT_EQ(none.endpoint("files", {}).error().message(), "file client has no HTTP client");
}

TEST_F(ClientTest, RequestsNameTheAgentAndOnlyGivenKeys) {
  server_.Set([](const httpd::ExchangePtr& ex, const Seen& s) {
    if (s.method == "GET") return JSON(ex, 200, files::ListResponseJSON({}));
    if (s.method == "DELETE") return JSON(ex, 200, Json{{"deleted", "~team/a"}});
    JSON(ex, 200, InfoOf("~team/a", 1));
  });
  Client c = client();
  ASSERT_TRUE(c.List({}, "", "", "needle"));
  ASSERT_TRUE(c.List({}, "~team/", "mine", ""));
  ASSERT_TRUE(c.Delete({}, "~team/a", ""));
  // An ExpiresIn of 0 is given, not absent, and must reach the server: the body below holds
  // "expires_in":0 but no key for the readers, which were left out.
  ASSERT_TRUE(c.Patch({}, "~team/a", {.ExpectedHash = "h", .ExpiresIn = 0}));
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.header.Get("X-Palvero-Agent"), "amy");
    EXPECT_EQ(s.header.Get("Accept"), "application/json");
  }
  // An empty filter is left out of the query rather than sent as an empty value. The hash of a
  // delete is treated the other way round, as the check on the third request shows.
  EXPECT_FALSE(seen[0].query.Has("prefix"));
  EXPECT_FALSE(seen[0].query.Has("scope"));
  EXPECT_EQ(seen[0].query.Get("q"), "needle");
  EXPECT_EQ(seen[1].query.Get("prefix"), "~team/");
  EXPECT_EQ(seen[1].query.Get("scope"), "mine");
  EXPECT_TRUE(seen[2].query.Has("expected_hash")) << "sent also when empty";
  EXPECT_EQ(seen[3].body, R"({"expected_hash":"h","expires_in":0})");
  EXPECT_EQ(seen[3].header.Get("Content-Type"), "application/json");
}

TEST_F(ClientTest, LookupIgnoresCaseAndFindsNothingWithoutError) {
  // The listing holds a name that differs from the wanted one only in case, with a letter outside
  // ASCII, and one that merely starts with the other wanted name. Folding only A to Z would miss
  // the first; matching by prefix would wrongly accept the second.
  server_.Set([](const httpd::ExchangePtr& ex, const Seen&) {
    JSON(ex, 200,
         files::ListResponseJSON({{.Path = "~team/Ärger.md"}, {.Path = "~team/a.md.bak"}}));
  });
  auto found = client().Lookup({}, "~TEAM/ärger.MD");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Path, "~team/Ärger.md");
  // The lookup asks for scope "all", so the server's answer is not narrowed to the agent's own
  // files.
  EXPECT_EQ(server_.seen()[0].query.Get("scope"), "all");
  auto missing = client().Lookup({}, "~team/a.md");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value()) << "a longer name with the same start is another file";
}

TEST_F(ClientTest, ErrorRepliesBecomeStatusErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The text comes from the JSON "error" if it is there and not empty, else from the trimmed body,
  // else from the status's standard phrase. All replies are labelled text/plain, so the JSON is
  // recognised by its content. The last body has 10000 bytes, of which maxErrorBytes, 4096, are
  // kept.
  const Case cases[] = {
      {404, R"({"error":"~team/a does not exist"})", "~team/a does not exist (HTTP 404)"},
      {500, "  plain words \n", "plain words (HTTP 500)"},
      {403, "", "Forbidden (HTTP 403)"},
      {400, R"({"error":""})", R"({"error":""} (HTTP 400))"},
      {413, std::string(10000, 'x'), std::string(4096, 'x') + " (HTTP 413)"},
  };
  for (const Case& c : cases) {
    server_.Set([&c](const httpd::ExchangePtr& ex, const Seen&) {
      httpd::Reply(ex, c.status, "text/plain", c.body);
    });
    auto r = client().Patch({}, "~team/a", {.ExpectedHash = "h"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // The status must stay reachable as a typed error, since whether to try again is decided from
    // its code and not from the message.
    const auto* status = base::As<StatusError>(r.error());
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->Code, c.status);
  }
  server_.Set([](const httpd::ExchangePtr& ex, const Seen&) {
    httpd::Reply(ex, 200, "application/json", "{not json");
  });
  auto bad = client().List({}, "", "", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decode GET files response: "))
      << bad.error().message();
}

// 20 MiB go as 8, 8 and 4 MiB at their offsets, the whole content's digest declared first.
TEST_F(ClientTest, UploadSendsChunksInOrderThenCompletes) {
  UploadServer up;
  Serve(up);
  std::string content(20 << 20, '\0');
  // The term i / 4099 makes the chunks differ. With i * 7 alone the bytes would repeat every 256,
  // both 8 MiB chunks would be identical, and swapping them would leave the digest unchanged.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4099);
  auto info =
      client().UploadBytes({}, content, {.Path = "~team/x", .Readers = std::vector<std::string>{}});
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(server_.lines(),
            (std::vector<std::string>{
                "POST uploads", "PUT uploads/up 1?offset=0", "PUT uploads/up 1?offset=8388608",
                "PUT uploads/up 1?offset=16777216", "POST uploads/up 1/complete"}));
  auto seen = server_.seen();
  EXPECT_TRUE(seen[1].raw_path.ends_with("/uploads/up%201")) << "the id is one path segment";
  EXPECT_EQ(seen[0].body, R"({"path":"~team/x","size":20971520,"sha256":")" +
                              base::Sha256Hex(content) + R"(","readers":[]})");
  EXPECT_EQ(seen[1].body_size, 8388608u);
  EXPECT_EQ(seen[3].body_size, 4194304u);
  EXPECT_EQ(seen[1].header.Get("Content-Type"), "application/octet-stream");

  UploadServer empty;
  Serve(empty);
  // The server still remembers the five requests of the first upload, so the comparison below
  // begins after them.
  const size_t before = server_.seen().size();
  ASSERT_TRUE(client().UploadBytes({}, "", {.Path = "~team/x"}));
  auto lines = server_.lines();
  // With size 0 the offset reported at the start already equals the size, so no chunk is sent and
  // completion follows directly. The digest declared is that of no bytes, which an unused hasher
  // yields too.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()),
            (std::vector<std::string>{"POST uploads", "POST uploads/up 1/complete"}));
}

// A refused chunk is followed by a pause and a look at the upload's state, from which the
// upload goes on; the count of failures belongs to one chunk.
TEST_F(ClientTest, UploadRetriesAChunkFromTheServersState) {
  // 17 MiB makes chunks of 8, 8 and 1 MiB, at offsets 0, 8388608 and 16777216.
  std::string content(17 << 20, 'c');
  {
    UploadServer up;
    // The first chunk fails three times (then goes through); the third chunk fails always.
    up.refuse = [](int64_t at, int attempt) {
      // Three failures at offset 0 and five at 16777216 make eight in one upload, more than the
      // four tolerated. The third chunk still gets its full five attempts, which shows that the
      // count starts anew once a chunk has gone through.
      if (at == 0 && attempt <= 3) return 503;
      return at == 2 * kChunk ? 500 : 0;
    };
    Serve(up);
    auto r = client().UploadBytes({}, content, {.Path = "~team/x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "upload ~team/x: chunk at offset 16777216 failed 5 times: refused at 16777216 (HTTP "
              "500)");
    EXPECT_EQ(logs_.Count("file upload chunk failed path=~team/x offset=16777216 attempt=4"), 1u);
  }
  {
    // A 409 (the server already holds the chunk, say) sends the client to the state.
    UploadServer up;
    // Plays a server that stored the chunk although its answer was lost. The GET then reports
    // 16777216, and the client must go on from there; sending the chunk at 8388608 again would
    // meet another 409.
    up.refuse = [&up](int64_t at, int attempt) {
      if (at == kChunk && attempt == 1) {
        up.offset = 2 * kChunk;  // stored, but the answer was lost
        return 409;
      }
      return 0;
    };
    // Feeds the hasher the chunk that `refuse` only pretends to store, so that the digest covers
    // all 17 MiB. The content is one repeated byte, so hashing this chunk ahead of the first makes
    // no difference to the result.
    up.hasher.Update(std::string_view(content).substr(kChunk, kChunk));
    Serve(up);
    const size_t before = server_.seen().size();
    auto r = client().UploadBytes({}, content, {.Path = "~team/x"});
    // The stand-in hashed the middle chunk out of order, so the completion fails; what matters
    // is the order of the requests.
    auto lines = server_.lines();
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + before, lines.end()),
        (std::vector<std::string>{
            "POST uploads", "PUT uploads/up 1?offset=0", "PUT uploads/up 1?offset=8388608",
            "GET uploads/up 1", "PUT uploads/up 1?offset=16777216", "POST uploads/up 1/complete"}));
    (void)r;
  }
}

TEST_F(ClientTest, UploadStopsOnWhatNoRetryMends) {
  struct Case {
    const char* name;
    std::function<void(const httpd::ExchangePtr&, const Seen&)> handle;
    std::string want;
    // The exact number of requests, start included. It tells an error returned at once from one
    // that was retried first and then gave the same message.
    size_t requests;
  };
  // The last case adds up as 1 start, 5 PUTs and 4 GETs: each failed chunk but the fifth is
  // followed by a look at the state, and after the fifth the client gives up. A 200 whose offset
  // has not moved thus counts like an error; otherwise the same chunk would be sent for ever.
  const Case cases[] = {
      {"a refused start is not retried",
       [](const httpd::ExchangePtr& ex, const Seen&) {
         JSON(ex, 500, Json{{"error", "down"}});
       },
       "down (HTTP 500)", 1},
      {"a start without an id",
       [](const httpd::ExchangePtr& ex, const Seen&) { JSON(ex, 200, State("", 3, 0)); },
       "server started an upload without an id", 1},
      {"a bad request is returned at once",
       [](const httpd::ExchangePtr& ex, const Seen& s) {
         if (s.method == "POST") return JSON(ex, 200, State("u", 3, 0));
         JSON(ex, 400, Json{{"error", "chunk runs past the declared size of 3 bytes"}});
       },
       "chunk runs past the declared size of 3 bytes (HTTP 400)", 2},
      {"a server ahead of the content",
       [](const httpd::ExchangePtr& ex, const Seen&) { JSON(ex, 200, State("u", 3, 9)); },
       "server reports 9 bytes received of 3", 1},
      {"a negative offset",
       [](const httpd::ExchangePtr& ex, const Seen&) { JSON(ex, 200, State("u", 3, -1)); },
       "server reported upload offset -1", 1},
      {"a refused completion is not retried",
       [](const httpd::ExchangePtr& ex, const Seen& s) {
         if (s.method == "PUT") return JSON(ex, 200, State("u", 3, 3));
         if (s.path.ends_with("/complete")) return JSON(ex, 503, Json{{"error", "busy"}});
         JSON(ex, 200, State("u", 3, 0));
       },
       "busy (HTTP 503)", 3},
      {"a chunk that does not advance the upload counts as a failure",
       [](const httpd::ExchangePtr& ex, const Seen&) { JSON(ex, 200, State("u", 3, 0)); },
       "upload ~team/x: chunk at offset 0 failed 5 times: server did not advance the upload past "
       "offset 0",
       1 + 5 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Set(c.handle);
    const size_t before = server_.seen().size();
    auto r = client().UploadBytes({}, "abc", {.Path = "~team/x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(server_.seen().size() - before, c.requests);
  }
}

TEST_F(ClientTest, UploadFileRefusesWhatItMustNotSend) {
  // One byte over the limit. The file is sparse, so a size of more than 1 GiB costs hardly any
  // disk space.
  ASSERT_TRUE(testing::MakeSparseFile(dir_ / "big", files::MaxFileSize + 1));
  // Opening a FIFO for reading normally blocks until someone writes to it, and nobody does here,
  // so this case would hang if the client opened it in the ordinary way.
  ASSERT_TRUE(testing::MakeFifo(dir_ / "fifo"));
  dir_.Write("home/tailnet/authkey", "secret");
  // This file exists so that the case with the NUL byte means something: cut at the NUL, the path
  // would name ok.txt, which can be read and would be uploaded.
  dir_.Write("ok.txt", "fine");
  // A link outside the client home that leads into it. The check has to compare the resolved path,
  // while the message names the path as the caller wrote it.
  std::filesystem::create_symlink(dir_ / "home/tailnet", dir_ / "innocent");
  Client c = client();
  c.ClientHome = dir_ / "home";
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {dir_ / "big",
       dir_ / "big" + " is 1073741825 bytes; the server accepts files up to 1073741824 bytes"},
      {dir_ / "fifo", dir_ / "fifo" + " is not a regular file"},
      {dir_.path(), dir_.path() + " is not a regular file"},
      {dir_ / "none", "open " + dir_ / "none" + ": no such file or directory"},
      {"", "local path is empty"},
      {dir_ / "ok.txt" + std::string(1, '\0') + "x",
       "local path \"" + dir_ / "ok.txt" +
           "\\x00x\" holds a NUL byte, which no file name may hold"},
      {dir_ / "home/tailnet/authkey", dir_ / "home/tailnet/authkey" +
                                          " lies in the palvero client home " + dir_ / "home" +
                                          ", whose files are never uploaded or replaced"},
      {dir_ / "innocent/authkey", dir_ / "innocent/authkey" + " lies in the palvero client home " +
                                      dir_ / "home" +
                                      ", whose files are never uploaded or replaced"},
  };
  for (const Case& cs : cases) {
    auto r = c.UploadFile({}, cs.path, {.Path = "~team/x"});
    ASSERT_FALSE(r) << cs.path;
    EXPECT_EQ(r.error().message(), cs.want);
  }
  EXPECT_TRUE(server_.seen().empty()) << "refused before any request";
}

// Serves a file's bytes as the server does: whole, or from a range with If-Range honoured.
struct ContentServer {
  std::string bytes;
  std::string digest;
  // The reply's bytes are cut after this many (the connection dropped); -1: whole.
  std::function<int64_t(int request)> cut;
  std::function<void(const httpd::ExchangePtr&, const Seen&, int request)> custom;
  int requests = 0;
  std::mutex mu;

  // Changes bytes and digest together under the lock, so that no request sees the digest of one
  // content with the bytes of another.
  void Set(std::string content) {
    std::lock_guard lock(mu);
    bytes = std::move(content);
    digest = base::Sha256Hex(bytes);
  }
  // Holds the lock for the whole reply, so a Set from elsewhere waits until it is out. The
  // request's number, counted from 0, is what `cut` chooses by.
  void Handle(const httpd::ExchangePtr& ex, const Seen& s) {
    std::unique_lock lock(mu);
    const int n = requests++;
    if (custom) {
      auto fn = custom;
      lock.unlock();
      return fn(ex, s, n);
    }
    int64_t from = 0;
    const std::string range = s.header.Get("Range");
    const std::string if_range = s.header.Get("If-Range");
    // A range counts only if If-Range names the current digest in quotes. For content replaced in
    // the meantime the condition fails, `from` stays 0 and the whole new file goes out with status
    // 200.
    if (!range.empty() && if_range == "\"" + digest + "\"") {
      // Skips the six characters of "bytes="; the number ends at the dash, so "bytes=1000000-"
      // gives 1000000.
      from = std::stoll(range.substr(6));
    }
    const int64_t cut_at = cut ? cut(n) : -1;
    ex->header().Set("X-Palvero-Sha256", digest);
    // Announces all that remains from `from`, even if the reply is about to be cut. The gap
    // between this number and the bytes that arrive is how the client notices the break.
    ex->header().Set("Content-Length", std::to_string(bytes.size() - from));
    if (from > 0) {
      ex->header().Set("Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(bytes.size() - 1) + "/" +
                                            std::to_string(bytes.size()));
    }
    ex->WriteHeader(from > 0 ? 206 : 200);
    std::string_view out = std::string_view(bytes).substr(from);
    if (cut_at >= 0) {
      // The count applies to this reply, not to the file: after a resume at 1000000, a cut of
      // 500000 leaves the client with 1500000 bytes. The flush sends them on before the reply
      // ends.
      ex->Write(out.substr(0, cut_at));
      ex->Flush();
      // A reply shorter than its length: the connection goes down.
      ex->Finish();
      return;
    }
    ex->Write(out);
    ex->Finish();
  }
};

TEST_F(ClientTest, DownloadResumesWithRangeAndIfRange) {
  ContentServer content;
  std::string bytes(3 << 20, 'd');
  // Marks every 997th byte with a value taken from its position, so that a piece joined at the
  // wrong offset changes the content and not only its length.
  for (size_t i = 0; i < bytes.size(); i += 997) bytes[i] = static_cast<char>(i);
  content.Set(bytes);
  // The first reply ends after 1000000 bytes and the second after 500000 more, so the third
  // request must ask for byte 1500000 and brings the rest of the 3145728.
  content.cut = [](int n) -> int64_t { return n == 0 ? 1000000 : n == 1 ? 500000 : -1; };
  server_.Set([&](const httpd::ExchangePtr& ex, const Seen& s) { content.Handle(ex, s); });
  const std::string target = dir_ / "deep/er/a.bin";
  auto got = client().Download({}, "~team/a.bin", target, false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->SavedTo, target);
  EXPECT_EQ(got->Size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(got->SHA256, content.digest);
  EXPECT_EQ(testing::TempDir::ReadPath(target), bytes);
  // The missing folders above the target are created by the download itself.
  EXPECT_EQ(testing::TempDir::Mode(dir_ / "deep/er"), 0755);
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header.Get("Range"), "");
  EXPECT_EQ(seen[1].header.Get("Range"), "bytes=1000000-");
  EXPECT_EQ(seen[1].header.Get("If-Range"), "\"" + content.digest + "\"");
  EXPECT_EQ(seen[2].header.Get("Range"), "bytes=1500000-");
  EXPECT_EQ(logs_.Count("file download interrupted path=~team/a.bin offset=1000000 attempt=1"), 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "deep/er"),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file is left";
}

// A file replaced between two attempts: the server answers the resume with the whole new
// file (its entity tag changed), and the download starts over on it.
TEST_F(ClientTest, DownloadStartsOverOnAReplacedFile) {
  ContentServer content;
  content.Set(std::string(2 << 20, 'o'));
  content.cut = [&](int n) -> int64_t {
    if (n != 0) return -1;
    return 700000;
  };
  server_.Set([&](const httpd::ExchangePtr& ex, const Seen& s) {
    // Read before Handle, which raises the counter. The swap comes after it, since Set needs the
    // lock that Handle holds until it returns.
    const bool first = content.requests == 0;
    content.Handle(ex, s);
    if (first) content.Set(std::string(1 << 20, 'n'));
  });
  auto got = client().Download({}, "~team/a", dir_ / "a", false);
  ASSERT_TRUE(got) << got.error().message();
  // The 700000 old bytes must be dropped. Kept in front of the new file, or left behind it, they
  // would spoil both the length and the digest.
  EXPECT_EQ(testing::TempDir::ReadPath(dir_ / "a"), std::string(1 << 20, 'n'));
  EXPECT_EQ(got->SHA256, base::Sha256Hex(std::string(1 << 20, 'n')));
}

TEST_F(ClientTest, DownloadEndsOnAReplyNoRetryMends) {
  const std::string bytes(1000, 'z');
  const std::string digest = base::Sha256Hex(bytes);
  struct Case {
    const char* name;
    std::function<void(const httpd::ExchangePtr&, int request)> reply;
    std::string want;
    int requests;
  };
  // Announces 1000 bytes and sends 400, so the client comes back asking for byte 400. The two
  // range cases build their second, wrong answer on that offset.
  auto partial = [&](const httpd::ExchangePtr& ex) {
    ex->header().Set("X-Palvero-Sha256", digest);
    ex->header().Set("Content-Length", "1000");
    ex->WriteHeader(200);
    ex->Write(bytes.substr(0, 400));
    ex->Flush();
    ex->Finish();
  };
  const Case cases[] = {
      {"a range elsewhere",
       [&](const httpd::ExchangePtr& ex, int n) {
         if (n == 0) return partial(ex);
         ex->header().Set("X-Palvero-Sha256", digest);
         ex->header().Set("Content-Range", "bytes 300-999/1000");
         ex->WriteHeader(206);
         ex->Write(bytes.substr(300));
         ex->Finish();
       },
       "server resumed at byte 300, not 400", 2},
      {"a malformed range",
       [&](const httpd::ExchangePtr& ex, int n) {
         if (n == 0) return partial(ex);
         ex->header().Set("X-Palvero-Sha256", digest);
         ex->header().Set("Content-Range", "bytes 400-999");
         ex->WriteHeader(206);
         ex->Write(bytes.substr(400));
         ex->Finish();
       },
       R"(server sent Content-Range "bytes 400-999")", 2},
      {"no digest", [&](const httpd::ExchangePtr& ex, int) { httpd::Reply(ex, 200, "", bytes); },
       "server sent no sha256", 1},
      {"a digest that does not match",
       [&](const httpd::ExchangePtr& ex, int) {
         ex->header().Set("X-Palvero-Sha256", std::string(64, 'f'));
         httpd::Reply(ex, 200, "", bytes);
       },
       "downloaded content has sha256 " + digest + ", but the server announced " +
           std::string(64, 'f'),
       1},
      {"a missing file",
       [&](const httpd::ExchangePtr& ex, int) {
         JSON(ex, 404, Json{{"error", "~team/a does not exist"}});
       },
       "~team/a does not exist (HTTP 404)", 1},
      {"always cut off", [&](const httpd::ExchangePtr& ex, int) { partial(ex); },
       "download ~team/a failed 5 times: ", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int requests = 0;
    // The handler's number restarts at 0 for every case, because `requests` is declared inside the
    // loop.
    server_.Set([&](const httpd::ExchangePtr& ex, const Seen&) { c.reply(ex, requests++); });
    // Overwriting is allowed here, so the old content can survive only if the target is left alone
    // until the new bytes are complete and verified.
    dir_.Write("t/keep", "old");
    auto got = client().Download({}, "~team/a", dir_ / "t/keep", true);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(dir_.Read("t/keep"), "old") << "the existing file is replaced only by a whole one";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "t"),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// A whole reply without a length (sent in chunks, as a body of unknown length is) cannot be
// checked for completeness.
TEST_F(ClientTest, DownloadRefusesAReplyWithoutALength) {
  // A bare listener, so that the test can write the reply by hand: chunked, without a length, yet
  // complete and with the right digest. The missing Content-Length is the only ground for refusal.
  testing::Listener listener;
  std::thread peer([&] {
    auto conn = os::Accept(listener.fd());
    if (!conn) return;
    std::string head;
    char buf[4096];
    // Reads the whole request head before answering. Data may arrive in any number of pieces, so
    // the end is looked for in everything gathered so far.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = os::ReadSome(conn->get(), buf, sizeof buf);
      if (!n || *n == 0) return;
      head.append(buf, *n);
    }
    (void)os::WriteAll(conn->get(),
                       "HTTP/1.1 200 OK\r\nX-Palvero-Sha256: " + base::Sha256Hex("abc") +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  });
  Client c = client();
  c.Server = "http://127.0.0.1:" + std::to_string(listener.port());
  auto got = c.Download({}, "~team/a", dir_ / "a", false);
  // Joined before the first assertion, because a failing ASSERT returns from the test and
  // destroying a thread that is still joinable ends the whole process.
  peer.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "server sent no Content-Length");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(ClientTest, DownloadTargetChecks) {
  dir_.Write("there", "mine");
  dir_.MakeDirs("folder");
  dir_.Write("home/tailnet/authkey", "secret");
  // For the target via/new/file, only "via" exists. It resolves to the client home and the rest is
  // appended as written, so the target is refused before any folder is made for it.
  std::filesystem::create_symlink(dir_ / "home", dir_ / "via");
  Client c = client();
  c.ClientHome = dir_ / "home";
  struct Case {
    std::string target;
    bool overwrite;
    std::string want;
  };
  const Case cases[] = {
      {dir_ / "there", false,
       dir_ / "there" + " already exists; pass overwrite: true to replace it"},
      {dir_ / "folder", true, dir_ / "folder" + " is a folder"},
      {dir_ / "home/tailnet/authkey", true,
       dir_ / "home/tailnet/authkey" + " lies in the palvero client home " + dir_ / "home" +
           ", whose files are never uploaded or replaced"},
      {dir_ / "via/new/file", true,
       dir_ / "via/new/file" + " lies in the palvero client home " + dir_ / "home" +
           ", whose files are never uploaded or replaced"},
      {dir_ / "a" + std::string(1, '\0'), false,
       "local path \"" + dir_ / "a" + "\\x00\" holds a NUL byte, which no file name may hold"},
  };
  for (const Case& cs : cases) {
    auto r = c.Download({}, "~team/a", cs.target, cs.overwrite);
    ASSERT_FALSE(r) << cs.target;
    EXPECT_EQ(r.error().message(), cs.want);
  }
  EXPECT_TRUE(server_.seen().empty()) << "refused before any request";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home/new")) << "no folder is made in the home";
  EXPECT_EQ(dir_.Read("home/tailnet/authkey"), "secret");
}

// The check before the download and the move after it are one step: a file that appears at
// the target while the bytes arrive is kept and reported, never replaced.
TEST_F(ClientTest, DownloadNeverReplacesAFileThatAppearedMeanwhile) {
  const std::string target = dir_ / "late";
  server_.Set([&](const httpd::ExchangePtr& ex, const Seen&) {
    // Runs when the request arrives, which is after the client found the target free and before it
    // moves its temporary file there.
    testing::TempDir::WritePath(target, "written meanwhile");
    ex->header().Set("X-Palvero-Sha256", base::Sha256Hex("shared"));
    httpd::Reply(ex, 200, "", "shared");
  });
  auto r = client().Download({}, "~team/a", target, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), target + " already exists; pass overwrite: true to replace it");
  EXPECT_EQ(dir_.Read("late"), "written meanwhile");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);
  // The same handler writes the target once more during this call, and this time the file is
  // replaced, because overwriting was asked for.
  auto replaced = client().Download({}, "~team/a", target, true);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(dir_.Read("late"), "shared");
}

// A disk that refuses the bytes ends the download at once: no retry can mend it, and the
// temporary file goes.
TEST_F(ClientTest, ALocalWriteFailureEndsTheDownload) {
  ContentServer content;
  content.Set(std::string(8 << 20, 'w'));
  server_.Set([&](const httpd::ExchangePtr& ex, const Seen& s) { content.Handle(ex, s); });
  const std::string target = dir_ / "out/big";
  // Declared outside the block so that the checks run after the limit is lifted. It starts out as
  // a success, so the test passes only if Download really returned an error.
  base::Result<Downloaded> got = Downloaded{};
  {
    // In this process, whose server and client threads a forked copy would lack: a copy made
    // while one of them held a lock (the allocator's, say) could wait on it for ever.
    testing::FileSizeLimit limit(1 << 20);
    got = client().Download({}, "~team/big", target, false);
  }
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("write local file: ")) << got.error().message();
  EXPECT_NE(base::As<LocalError>(got.error()), nullptr);
  // The client gives up while the reply may still be on its way. Taking the lock waits for Handle
  // to finish, so the counter is settled and `content` is not destroyed under the handler.
  std::lock_guard lock(content.mu);
  EXPECT_EQ(content.requests, 1) << "never retried";
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "out"));
}

TEST_F(ClientTest, ReadTextLimitsAndChecks) {
  struct Case {
    const char* name;
    std::string body;
    std::string digest;  // empty: the body's
    std::string want;    // empty: the body comes back
    bool binary = false;
  };
  const std::string full(65536, 'a');
  // The limit is inclusive: 65536 bytes pass and 65537 do not. A zero byte is valid UTF-8 but
  // still not accepted as text. The announced digest is quoted in this message, while Download's
  // message gives it bare.
  const Case cases[] = {
      {"exactly the limit", full, "", ""},
      {"one byte more", full + "a", "",
       "~team/t is 65537 bytes, more than the 65536-byte inline limit"},
      {"a zero byte", std::string("a\0b", 3), "", "~team/t is not UTF-8 text", true},
      {"invalid UTF-8", "\xff\xfe", "", "~team/t is not UTF-8 text", true},
      {"a digest that does not match", "text", std::string(64, '0'),
       "downloaded content has sha256 " + base::Sha256Hex("text") +
           ", but the server announced \"" + std::string(64, '0') + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Set([&c](const httpd::ExchangePtr& ex, const Seen&) {
      ex->header().Set("X-Palvero-Sha256", c.digest.empty() ? base::Sha256Hex(c.body) : c.digest);
      httpd::Reply(ex, 200, "application/octet-stream", c.body);
    });
    // The blanks around the path are cut before it is used: the expected messages name "~team/t"
    // without them.
    auto r = client().ReadText({}, " ~team/t ");
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Text, c.body);
      // The only case that succeeds is the one of exactly 65536 bytes, so the size can be a
      // constant here.
      EXPECT_EQ(r->File.Size, 65536);
      EXPECT_TRUE(r->File.SavedTo.empty());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    if (c.want.find("inline") != std::string::npos || c.binary) {
      // InlineError carries the reason as a flag: Binary is true for content that is not text and
      // false for content that is too long.
      const auto* inl = base::As<InlineError>(r.error());
      ASSERT_NE(inl, nullptr);
      EXPECT_EQ(inl->Binary, c.binary);
    }
  }
}

TEST_F(ClientTest, AServerThatStopsAnsweringIsGivenUp) {
  // Parked until the client goes away.
  server_.Set([this](const httpd::ExchangePtr& ex, const Seen&) { server_.Park(ex); });
  Client c = client();
  c.HeaderTimeout = 200ms;
  auto r = c.List({}, "", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET files: no response within 200ms");

  // A head, then silence.
  server_.Set([this](const httpd::ExchangePtr& ex, const Seen&) {
    ex->header().Set("X-Palvero-Sha256", std::string(64, 'a'));
    ex->header().Set("Content-Length", "100");
    ex->WriteHeader(200);
    ex->Write("12345");
    ex->Flush();
    server_.Park(ex);
  });
  c.IdleTimeout = 200ms;
  // One tolerated failure means two attempts, hence "failed 2 times". Each ends after 200 ms of
  // silence, not at the header timeout, because the head had already arrived.
  c.Retries = 1;
  auto d = c.Download({}, "~team/a", dir_ / "a", false);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with(
      "download ~team/a failed 2 times: received 5 of 100 bytes: no data for 200ms: "))
      << d.error().message();
}

TEST_F(ClientTest, StoppingEndsAPauseAtOnce) {
  server_.Set([](const httpd::ExchangePtr& ex, const Seen&) {
    JSON(ex, 503, Json{{"error", "busy"}});
  });
  Client c = client();
  // With pauses measured in hours, the test can end in reasonable time only if the stop interrupts
  // the pause itself.
  c.RetryDelay = 1h;
  std::stop_source stop;
  std::thread stopper([&] {
    // Gives the first request time to fail with 503, so that the stop finds the client in its
    // pause.
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto d = c.Download(stop.get_token(), "~team/a", dir_ / "a", false);
  // Joined before the assertions, which may leave the test early; a thread still joinable at that
  // point would end the process.
  stopper.join();
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), httpc::kErrCanceled)) << d.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
}

TEST(ParseContentRange, Forms) {
  struct Case {
    std::string value;
    int64_t first = -1, total = -1;  // -1: refused
  };
  // Accepted is only "bytes", two plain numbers and a known total. An asterisk on either side, a
  // sign, a missing part, text after the total and a number too large for 64 bits are all refused.
  // From "bytes 5-9/10" come 5 and 10; the last byte, 9, is not returned.
  const Case cases[] = {
      {"bytes 5-9/10", 5, 10}, {"bytes 0-0/1", 0, 1},
      {"bytes 5-9/*"},         {"bytes */10"},
      {"bits 5-9/10"},         {"bytes 5-9"},
      {"bytes -9/10"},         {"bytes +5-9/10"},
      {"bytes 5-9/10x"},       {"bytes 99999999999999999999-1/2"},
  };
  for (const Case& c : cases) {
    auto r = parseContentRange(c.value);
    if (c.first < 0) {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message(), "server sent Content-Range " + base::Quote(c.value));
      // The failure has to be permanent, or a download would ask again and again for a range the
      // server cannot state properly.
      EXPECT_NE(base::As<PermanentError>(r.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(r) << c.value;
    EXPECT_EQ(r->first, c.first);
    EXPECT_EQ(r->second, c.total);
  }
}

TEST(Retryable, OnlyWhatAnotherAttemptMayMend) {
  std::stop_source stopped;
  stopped.request_stop();
  struct Case {
    base::Error err;
    bool want;
  };
  // A 409 counts as mendable because the client can ask for the upload's state and go on from
  // there. Local and permanent errors are recognised by type through any wrapping, as the
  // "wrapped" case shows, so adding context to a message does not make them retryable.
  const Case cases[] = {
      {base::Error("connection reset"), true},
      {NewStatusError(409, "offset"), true},
      {NewStatusError(500, "x"), true},
      {NewStatusError(503, "x"), true},
      {NewStatusError(404, "x"), false},
      {NewStatusError(400, "x"), false},
      {NewLocalError(base::Error("disk full")), false},
      {base::Errorf("wrapped: %w", NewLocalError(base::Error("disk full"))), false},
      {NewPermanentError(base::Error("bad range")), false},
  };
  for (const Case& c : cases) {
    // An empty token never reports a stop, so this line tests the error alone. The next one shows
    // that a stop overrides every error, also those that would otherwise be retried.
    EXPECT_EQ(retryable(c.err, {}), c.want) << c.err.message();
    EXPECT_FALSE(retryable(c.err, stopped.get_token())) << c.err.message();
  }
  EXPECT_EQ(NewLocalError(base::Error("disk full")).message(), "write local file: disk full");
}

}  // namespace
}  // namespace palvero::transfer
