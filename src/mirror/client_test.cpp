#include "mirror/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mirror/test_server.h"
#include "testing/raw_http.h"

namespace palvero::mirror {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kID =
    "sha256-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kJSON = "application/json; charset=utf-8";

HTTPClient Api(base::Duration timeout = 10s) {
  return NewHTTPClientWithClient(std::make_shared<httpc::Client>(), timeout);
}

// Answers every request with this status, body and header.
TestServer::Handler Answer(int status, std::string body,
                           std::vector<std::pair<std::string, std::string>> header = {}) {
  return [=](const httpd::ExchangePtr& ex) {
    for (const auto& [k, v] : header) ex->header().Set(k, v);
    httpd::Reply(ex, status, kJSON, body);
  };
}

// The outcome of a call without its value.
template <class T>
base::Result<> Drop(base::Result<T> r) {
  if (!r) return std::move(r).error();
  return base::Ok();
}

std::string IDs(std::string_view workspace, std::string_view id) {
  return "{\"workspace\":\"" + std::string(workspace) + "\",\"snapshot_id\":\"" + std::string(id) +
         "\"}";
}

TEST(JoinBaseURL, RoutesBelowTheServersBaseURL) {
  struct Case {
    std::string base;
    std::string want;  // the URL, or the error's text
    bool ok = true;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7070", "http://127.0.0.1:7070/health"},
      {"  https://example.test  ", "https://example.test/health"},
      {"tailnet://palvero-server:7070", "http://palvero-server:7070/health"},
      {"TAILNET://Palvero-Server", "http://Palvero-Server/health"},
      {"http://host/prefix/", "http://host/prefix/health"},
      {"http://host/prefix", "http://host/prefix/health"},
      {"http://host/a/b//", "http://host/a/b/health"},
      {"ftp://host", "server URL scheme must be http or https", false},
      {"http://user:secret@host", "server URL must have a host and no user information", false},
      {"http://host?x=1", "server URL must not contain a query or fragment", false},
      {"http://host/#top", "server URL must not contain a query or fragment", false},
      {"http://", "parse server URL: ", false},
      {"not a url", "parse server URL: ", false},
  };
  for (const Case& c : cases) {
    auto got = joinBaseURL(c.base, "/health");
    if (c.ok) {
      ASSERT_TRUE(got) << c.base << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.base;
    } else {
      ASSERT_FALSE(got) << c.base << " gave " << *got;
      EXPECT_TRUE(got.error().message().starts_with(c.want))
          << c.base << ": " << got.error().message();
    }
  }
  EXPECT_EQ(workspaceEndpoint("main", "snapshot-id"), "/api/v1/workspaces/main/snapshot-id");
  EXPECT_EQ(agentEndpoint("main", "alice"), "/api/v1/workspaces/main/agents/alice");
}

TEST(HTTPClient, RefusesBeforeSending) {
  TestServer server;
  ASSERT_FALSE(server.url().empty());
  struct Case {
    const char* what;
    std::function<base::Result<>()> call;
    std::string want;
  };
  const HTTPClient api = Api();
  const Case cases[] = {
      {"no deadline", [&] { return Drop(Api(0s).CheckHealth({}, server.url())); },
       "check health: HTTP client timeout must be positive"},
      {"negative deadline", [&] { return Drop(Api(-1s).GetSnapshotID({}, server.url(), "main")); },
       "get snapshot ID: HTTP client timeout must be positive"},
      {"bad workspace", [&] { return Drop(api.GetSnapshot({}, server.url(), "Main")); },
       "invalid workspace \"Main\": "},
      {"bad agent", [&] { return api.RegisterAgent({}, server.url(), "main", {.Name = "team"}); },
       "invalid agent name \"team\": "},
      {"bad events agent",
       [&] { return Drop(api.GetEvents({}, server.url(), "main", "a b", "", "", 1s, "")); },
       "invalid agent name \"a b\": "},
      {"query in base URL",
       [&] { return api.UnregisterAgent({}, server.url() + "/?x=1", "main", "alice", "c", "p"); },
       "unregister agent: server URL must not contain a query or fragment"},
  };
  for (const Case& c : cases) {
    auto got = c.call();
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().message().starts_with(c.want))
        << c.what << ": " << got.error().message();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HTTPClient, ErrorRepliesBecomeStatusErrors) {
  TestServer server;
  const std::string long_text(5000, 'x');
  struct Case {
    int status;
    std::string body;
    std::string message;
    std::string status_text;
  };
  const Case cases[] = {
      {404, "{\"error\":\"workspace not found\"}\n", "workspace not found", "404 Not Found"},
      {500, "  plain failure\n", "plain failure", "500 Internal Server Error"},
      {502, "{\"error\":\"\"}", "{\"error\":\"\"}", "502 Bad Gateway"},
      {400, "{\"detail\":\"x\"}", "{\"detail\":\"x\"}", "400 Bad Request"},
      {503, long_text, long_text.substr(0, 4096), "503 Service Unavailable"},
      {542, "odd", "odd", "542"},
  };
  for (const Case& c : cases) {
    server.Handle(Answer(c.status, c.body, {{std::string(kClientBuildsHeader), "x=1"}}));
    int seen = 0;
    ClientBuildsSeen = [&](std::string_view, std::string_view) { ++seen; };
    auto got = Api().GetSnapshotID({}, server.url(), "main");
    ClientBuildsSeen = nullptr;
    ASSERT_FALSE(got) << c.status;
    const StatusError* detail = base::As<StatusError>(got.error());
    ASSERT_NE(detail, nullptr) << got.error().message();
    EXPECT_EQ(detail->Code, c.status);
    EXPECT_EQ(detail->Status, c.status_text);
    EXPECT_EQ(detail->Message, c.message);
    EXPECT_EQ(got.error().message(),
              "get snapshot ID: unexpected HTTP status " + c.status_text + ": " + c.message);
    EXPECT_EQ(seen, 0) << "an error reply never announces builds";
  }
}

TEST(HTTPClient, RepliesAreDecodedStrictly) {
  TestServer server;
  const std::string ok = IDs("main", kID);
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {ok, ""},
      {ok + "\n", ""},
      {"\n " + ok + " \r\n\t", ""},
      {"{\"workspace\":\"main\",\"snapshot_id\":\"" + std::string(kID) +
           "\",\"view_id\":\"v\",\"shared_id\":\"s\"}",
       ""},
      {ok + ok, "get snapshot ID: decode JSON response: multiple JSON values"},
      {ok + "\n[]", "get snapshot ID: decode JSON response: multiple JSON values"},
      {ok + " 7", "get snapshot ID: decode JSON response: multiple JSON values"},
      {ok + " x", "get snapshot ID: decode JSON response: invalid JSON: "},
      {ok + "}", "get snapshot ID: decode JSON response: invalid JSON: "},
      {"{\"workspace\":\"main\",\"snapshot_id\":\"" + std::string(kID) + "\",\"extra\":1}",
       "get snapshot ID: decode JSON response: unexpected property \"extra\""},
      {"{\"workspace\":1}", "get snapshot ID: decode JSON response: property \"workspace\""},
      {"[]", "get snapshot ID: decode JSON response: expected object, got array"},
      {"", "get snapshot ID: decode JSON response: invalid JSON: "},
      {"{\"workspace\":\"main\"", "get snapshot ID: decode JSON response: invalid JSON: "},
      {IDs("other", kID), "get snapshot ID: workspace mismatch: got \"other\", want \"main\""},
      {IDs("main", "sha256-0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"),
       "get snapshot ID: invalid snapshot ID \"sha256-0123456789ABCDEF"},
      {IDs("main", "sha256-01"), "get snapshot ID: invalid snapshot ID \"sha256-01\""},
  };
  for (const Case& c : cases) {
    server.Handle(Answer(200, c.body));
    auto got = Api().GetSnapshotID({}, server.url(), "main");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().message();
      EXPECT_EQ(got->ID, kID);
      EXPECT_EQ(got->Workspace, "main");
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
}

TEST(HTTPClient, ReplyLimit) {
  TestServer server;
  const std::string body = IDs("main", kID);
  server.Handle(Answer(200, body));
  HTTPClient api = Api();
  api.MaxResponseBytes = static_cast<int64_t>(body.size());
  EXPECT_TRUE(api.GetSnapshotID({}, server.url(), "main")) << "a reply of exactly the limit";

  server.Handle(Answer(200, body + "\n"));
  auto over = api.GetSnapshotID({}, server.url(), "main");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "get snapshot ID: decode JSON response: reply is larger than " +
                                        std::to_string(body.size()) + " bytes");

  // The default limit holds a large snapshot.
  std::vector<snapshot::File> files;
  for (int i = 0; i < 200; ++i) {
    files.push_back({"notes/" + std::to_string(1000 + i) + ".md", std::string(20000, 'n')});
  }
  snapshot::Package big = MakePackage("main", files);
  server.Handle(nullptr);
  server.SetPackage(big);
  auto got = Api().GetSnapshot({}, server.url(), "main");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, big);
}

TEST(HTTPClient, ClientBuildsAnnouncementIsHandedOn) {
  TestServer server;
  struct Case {
    int status;
    std::string body;
    std::string header;
    bool seen;
  };
  const Case cases[] = {
      {200, IDs("main", kID), "linux-amd64=2026-12-20T00:00:00Z", true},
      {200, "{\"broken\"", "linux-amd64=2026-12-20T00:00:00Z", true},
      {200, IDs("main", kID), "", false},
      {404, "{\"error\":\"workspace not found\"}", "linux-amd64=2026-12-20T00:00:00Z", false},
      {500, "{}", "linux-amd64=2026-12-20T00:00:00Z", false},
  };
  const std::string base = "  " + server.url() + "/  ";
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> header;
    if (!c.header.empty()) header.emplace_back(std::string(kClientBuildsHeader), c.header);
    server.Handle(Answer(c.status, c.body, header));
    std::vector<std::pair<std::string, std::string>> seen;
    ClientBuildsSeen = [&](std::string_view url, std::string_view value) {
      seen.emplace_back(url, value);
    };
    (void)Api().GetSnapshotID({}, base, "main");
    ClientBuildsSeen = nullptr;
    if (c.seen) {
      ASSERT_EQ(seen.size(), 1u) << c.body;
      EXPECT_EQ(seen[0].first, base) << "the base URL as the caller gave it";
      EXPECT_EQ(seen[0].second, c.header);
    } else {
      EXPECT_TRUE(seen.empty()) << c.status << " " << c.header;
    }
  }
}

TEST(HTTPClient, SnapshotIDRequestCarriesAgentHeadersOnlyWithAnAgent) {
  TestServer server;
  server.Handle(Answer(200, IDs("main", kID)));
  const std::string agent_h(kAgentHeader), model_h(kModelHeader), activity_h(kActivityHeader);
  struct Case {
    SnapshotRequest request;
    std::vector<std::string> present;
  };
  const Case cases[] = {
      {{}, {}},
      {{.Model = "m", .Activity = "a"}, {}},
      {{.Agent = "alice"}, {agent_h}},
      {{.Agent = "alice", .Model = "opus"}, {agent_h, model_h}},
      {{.Agent = "alice", .Model = "opus", .Activity = "editing"}, {agent_h, model_h, activity_h}},
  };
  for (const Case& c : cases) {
    const size_t before = server.requests().size();
    auto got = Api().GetSnapshotIDFor({}, server.url(), "main", c.request);
    ASSERT_TRUE(got) << got.error().message();
    const SeenRequest seen = server.requests().at(before);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/api/v1/workspaces/main/snapshot-id");
    EXPECT_EQ(seen.header.Get("Accept"), "application/json");
    EXPECT_FALSE(seen.header.Has("Content-Type"));
    for (const std::string& name : {agent_h, model_h, activity_h}) {
      const bool want = std::find(c.present.begin(), c.present.end(), name) != c.present.end();
      EXPECT_EQ(seen.header.Has(name), want) << name;
    }
    if (!c.request.Agent.empty()) {
      EXPECT_EQ(seen.header.Get(agent_h), c.request.Agent);
    }
  }
}

TEST(HTTPClient, Registration) {
  TestServer server;
  const AgentRegistration full{.Name = "alice",
                               .Role = "builder",
                               .ClientID = "0123456789abcdef0123456789abcdef",
                               .ProjectKey = "pk",
                               .Project = "/work/<p>",
                               .Host = "h",
                               .OS = "linux",
                               .OSVersion = "6.1",
                               .Arch = "amd64",
                               .Client = "claude",
                               .ClientVersion = "2",
                               .Model = "opus",
                               .PalveroVersion = "1.0",
                               .Takeover = true,
                               .Refresh = true};
  EXPECT_EQ(EncodeRegistration(full),
            "{\"name\":\"alice\",\"role\":\"builder\",\"client_id\":"
            "\"0123456789abcdef0123456789abcdef\",\"project_key\":\"pk\",\"project\":"
            "\"/work/\\u003cp\\u003e\",\"host\":\"h\",\"os\":\"linux\",\"os_version\":\"6.1\","
            "\"arch\":\"amd64\",\"client\":\"claude\",\"client_version\":\"2\",\"model\":"
            "\"opus\",\"palvero_version\":\"1.0\",\"takeover\":true,\"refresh\":true}");
  EXPECT_EQ(EncodeRegistration({.Name = "bob"}),
            "{\"name\":\"bob\",\"client_id\":\"\",\"project_key\":\"\"}");

  struct Case {
    const char* what;
    int status;
    bool refresh;
    std::string error;  // empty: success
    const base::Sentinel* sentinel = nullptr;
    int status_code = 0;  // a StatusError to find in the error
  };
  const Case cases[] = {
      {"registered", 204, false, ""},
      {"held elsewhere", 409, false, "agent name is in use by another client or project: alice",
       &ErrAgentNameInUse},
      {"held elsewhere on refresh", 409, true,
       "agent name is in use by another client or project: alice", &ErrAgentNameInUse},
      {"refresh of nobody", 404, true, "agent is not registered: alice", &ErrAgentNotRegistered},
      {"no workspace", 404, false,
       "register agent: unexpected HTTP status 404 Not Found: workspace not found", nullptr, 404},
      {"server failure", 500, true,
       "register agent: unexpected HTTP status 500 Internal Server Error: workspace not found",
       nullptr, 500},
  };
  for (const Case& c : cases) {
    server.Handle(Answer(c.status, c.status == 204 ? "" : "{\"error\":\"workspace not found\"}"));
    AgentRegistration r{.Name = "alice", .ClientID = "c", .ProjectKey = "p", .Refresh = c.refresh};
    const size_t before = server.requests().size();
    auto got = Api().RegisterAgent({}, server.url(), "main", r);
    const SeenRequest seen = server.requests().at(before);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/v1/workspaces/main/agents/alice");
    EXPECT_EQ(seen.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(seen.body, EncodeRegistration(r));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.error) << c.what;
    EXPECT_EQ(base::Is(got.error(), ErrAgentNameInUse), c.sentinel == &ErrAgentNameInUse);
    EXPECT_EQ(base::Is(got.error(), ErrAgentNotRegistered), c.sentinel == &ErrAgentNotRegistered);
    const StatusError* detail = base::As<StatusError>(got.error());
    EXPECT_EQ(detail ? detail->Code : 0, c.status_code) << c.what;
  }

  server.Handle(Answer(204, ""));
  ASSERT_TRUE(Api().UnregisterAgent({}, server.url(), "main", "alice",
                                    "0123456789abcdef0123456789abcdef", "a b&c"));
  const SeenRequest removal = server.requests().back();
  EXPECT_EQ(removal.method, "DELETE");
  EXPECT_EQ(removal.target,
            "/api/v1/workspaces/main/agents/alice"
            "?client_id=0123456789abcdef0123456789abcdef&project_key=a+b%26c");
  EXPECT_TRUE(removal.body.empty());
  server.Handle(Answer(404, "{\"error\":\"agent not registered\"}"));
  auto gone = Api().UnregisterAgent({}, server.url(), "main", "alice", "c", "p");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "unregister agent: unexpected HTTP status 404 Not Found: agent not registered");
}

TEST(HTTPClient, EventsLongPoll) {
  TestServer server;
  server.Handle(Answer(200, "{\"workspace\":\"main\",\"agent\":\"alice\",\"snapshot_id\":\"" +
                                std::string(kID) +
                                "\",\"view_id\":\"v2\",\"messages\":[{\"id\":\"m1\",\"sender\":"
                                "\"bob\",\"recipient\":\"alice\",\"kind\":\"message\",\"priority\":"
                                "\"urgent\",\"created_at\":\"2026-01-02T03:04:05Z\",\"content\":"
                                "\"hi\"}],\"changed\":true}"));
  struct Case {
    std::string view, activity;
    base::Duration wait;
    std::string wake;
    std::string query;
  };
  const Case cases[] = {
      {"v1", "", 1900ms, "monitor", "since=v1&wait=1&wake=monitor"},
      {"", "", 50s, "", "since=&wait=50&wake="},
      {"v 1", "reading notes", 0s, "wait", "activity=reading+notes&since=v+1&wait=0&wake=wait"},
  };
  for (const Case& c : cases) {
    auto got =
        Api(60s).GetEvents({}, server.url(), "main", "alice", c.view, c.activity, c.wait, c.wake);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(server.requests().back().target,
              "/api/v1/workspaces/main/agents/alice/events?" + c.query);
    EXPECT_EQ(got->ViewID, "v2");
    EXPECT_TRUE(got->Changed);
    ASSERT_EQ(got->Messages.size(), 1u);
    EXPECT_EQ(got->Messages[0], (InboxMessage{.ID = "m1",
                                              .Sender = "bob",
                                              .Recipient = "alice",
                                              .Kind = "message",
                                              .Priority = "urgent",
                                              .CreatedAt = "2026-01-02T03:04:05Z",
                                              .Content = "hi"}));
  }
  server.Handle(Answer(400, "{\"error\":\"invalid wait\"}"));
  auto bad = Api().GetEvents({}, server.url(), "main", "alice", "", "", -1s, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "get events: unexpected HTTP status 400 Bad Request: invalid wait");
}

TEST(HTTPClient, TransportFailuresKeepTheirCause) {
  // Nobody listens on a port that was free a moment ago.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  auto refused = Api().CheckHealth({}, closed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("check health: send request: "))
      << refused.error().message();

  TestServer server;
  server.Handle([](const httpd::ExchangePtr& ex) { ex->Defer(); });  // never answers
  auto late = Api(300ms).GetSnapshotID({}, server.url(), "main");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().message().starts_with("get snapshot ID: send request: "))
      << late.error().message();
  EXPECT_TRUE(base::Is(late.error(), httpc::kErrTimeout));

  std::stop_source stop;
  stop.request_stop();
  auto canceled = Api().GetSnapshot(stop.get_token(), server.url(), "main");
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), httpc::kErrCanceled));

  server.Handle(Answer(200, "{\"status\":\"ok\"}"));
  auto health = Api().CheckHealth({}, server.url());
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->Status, "ok");
  EXPECT_EQ(server.requests().back().target, "/health");
}

}  // namespace
}  // namespace palvero::mirror
