/*
 * Checks how requests are judged before they reach the router: where a peer came from, which
 * paths, Host names and origins are accepted, and what a refused caller receives. The decision
 * functions run directly on tables of inputs, while the handler wrappers run on exchanges made by
 * a shared helper, with a small lambda as the next handler that records whether it was reached.
 * Since that lambda sends no reply, a request that was passed on leaves the exchange unfinished,
 * and a refused one is recognised by its status and body. The helper sets the peer, path and Host
 * but no local address, so tests of the Host filter add that themselves.
 */
#include "server/request_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpd/test_exchange.h"

namespace palvero::server {
namespace {

using httpd::TestExchange;

// Makes an exchange whose path is the decoded form of its raw path, the pair CleanRequestPath
// compares. The raw path must be validly escaped, because the decoded result is used without a
// check, and it has to be decoded before it is moved away.
std::shared_ptr<TestExchange> Request(std::string remote, std::string raw_path,
                                      std::string host = "127.0.0.1:7070") {
  auto ex = TestExchange::Make("GET");
  ex->req.remote_addr = std::move(remote);
  ex->req.path = *httpd::PathUnescape(raw_path);
  ex->req.raw_path = std::move(raw_path);
  ex->req.host = host;
  ex->req.header.Set("Host", host);
  return ex;
}

TEST(ViaPlain, LoopbackPeersAreLocalOthersCarryTheirAddress) {
  // The whole 127.x.x.x range counts as loopback, and so does its IPv4-mapped IPv6 form. For other
  // peers the port and the brackets are dropped, so "[fe80::1]:53000" gives "fe80::1".
  struct Case {
    std::string remote;
    store::Via want;
  } cases[] = {
      {"127.0.0.1:53000", {"local", ""}},
      {"[::1]:53000", {"local", ""}},
      {"127.8.9.1:1", {"local", ""}},
      {"[::ffff:127.0.0.1]:53000", {"local", ""}},
      {"192.168.1.20:53000", {"ip", "192.168.1.20"}},
      {"[fe80::1]:53000", {"ip", "fe80::1"}},
      {"10.0.0.7", {"ip", "10.0.0.7"}},  // no port: the whole address
  };
  for (const auto& c : cases) {
    httpd::Request req;
    req.remote_addr = c.remote;
    EXPECT_EQ(viaPlain(req), c.want) << c.remote;
  }
}

TEST(WithVia, AttachesTheOriginForTheHandlersBehindIt) {
  // Starts with a value no origin below has, so the first comparison can't succeed unless the
  // handler really ran.
  store::Via seen{"unset", "unset"};
  httpd::Handler next = [&](const httpd::ExchangePtr& ex) { seen = requestVia(ex->request()); };

  auto ex = Request("192.168.1.20:53000", "/mcp");
  withVia(next, viaPlain)(ex);
  EXPECT_EQ(seen, (store::Via{"ip", "192.168.1.20"}));

  // Reuses the same exchange: the origin is assigned under fixed keys, so the second wrapper must
  // replace the "ip" origin left by the first.
  withVia(next, [](const httpd::Request&) { return store::Via{"tailnet", "laptop"}; })(ex);
  EXPECT_EQ(seen, (store::Via{"tailnet", "laptop"}));

  // Without the wrapper a request carries no origin, whatever its values hold otherwise.
  auto bare = Request("192.168.1.20:53000", "/mcp");
  // requestVia reads its own "server.via." keys, so a value stored under plain "via" must not
  // count. `seen` still holds the tailnet origin at this point, so finding it empty shows that it
  // was overwritten.
  bare->req.values["via"] = "ip";
  next(bare);
  EXPECT_TRUE(seen.empty());
}

TEST(CleanRequestPath, RefusesDotSegmentsAndEncodedSlashes) {
  // Only a whole segment of "." or ".." is refused, so "/a.b/..c/.d" is clean. Encoded dots are
  // found in the decoded path, where "/api/%2E./admin" has become "/api/../admin". Encoded slashes
  // have to be found in the raw path, since after decoding they look like ordinary separators.
  struct Case {
    std::string raw;
    bool clean;
  } cases[] = {
      {"/admin/", true},
      {"/admin/workspaces/main", true},
      {"/api/v1/workspaces/main/snapshot", true},
      {"/a.b/..c/.d", true},
      {"/", true},
      {"*", true},
      {"//admin/", true},  // judged the same by filter and router: neither sees "/admin/"
      {"/api/../admin/", false},
      {"/api/%2e%2e/admin/", false},
      {"/api/%2E./admin", false},
      {"/./admin", false},
      {"/admin/.", false},
      {"/admin/..", false},
      {"/admin%2fx", false},
      {"/admin%2Fx", false},
      {"/x/%2F", false},
  };
  for (const auto& c : cases) {
    auto decoded = httpd::PathUnescape(c.raw);
    ASSERT_TRUE(decoded) << c.raw;
    EXPECT_EQ(CleanRequestPath(c.raw, *decoded), c.clean) << c.raw;
  }
}

TEST(LocalHostHeader, OnlyLoopbackAddressesAndLocalhost) {
  // The name is compared as a whole, so "localhost.evil.example" gains nothing from its beginning.
  // The last entries fail while the header is being split: an empty host, an IPv6 address without
  // brackets, a port with a letter in it and a bracket that is never closed.
  struct Case {
    std::string host;
    bool local;
  } cases[] = {
      {"127.0.0.1:7070", true},
      {"127.0.0.1", true},
      {"127.1.2.3:80", true},
      {"[::1]:7070", true},
      {"[::1]", true},
      {"localhost:7070", true},
      {"LocalHost", true},
      {"evil.example:7070", false},
      {"localhost.evil.example", false},
      {"192.168.1.20:7070", false},
      {"", false},
      {"::1", false},
      {"localhost:70x", false},
      {"[::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalHostHeader(c.host), c.local) << c.host;
}

TEST(SameOrigin, OnlyTheServersOwnOrigin) {
  struct Case {
    std::string origin, host;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:7070", "127.0.0.1:7070", true},
      {"HTTP://LOCALHOST:7070", "localhost:7070", true},
      {"http://[::1]:7070", "[::1]:7070", true},
      {"http://pc1", "pc1:80", true},  // the default port, written or not
      {"http://pc1:80", "pc1", true},
      {"http://127.0.0.1:7071", "127.0.0.1:7070", false},
      {"http://localhost:7070", "127.0.0.1:7070", false},
      // Behind a TLS proxy the page is https and the Host the same: either scheme is ours.
      {"https://127.0.0.1:7070", "127.0.0.1:7070", true},
      {"https://convoq.example", "convoq.example", true},
      {"HTTPS://Convoq.Example", "convoq.example:443", true},
      {"https://convoq.example:8443", "convoq.example:8443", true},
      {"https://convoq.example", "convoq.example:80", false},  // each scheme's own default
      {"http://convoq.example", "convoq.example:443", false},
      {"https://convoq.example:8443", "convoq.example", false},
      {"https://evil.example", "convoq.example", false},
      {"https://", "convoq.example", false},
      {"ftp://convoq.example", "convoq.example", false},
      {"wss://convoq.example", "convoq.example", false},
      {"http://evil.example", "127.0.0.1:7070", false},
      {"null", "127.0.0.1:7070", false},
      {"", "127.0.0.1:7070", false},
      {"http://127.0.0.1:7070/", "127.0.0.1:7070", false},
      {"http://127.0.0.1:7070", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameOrigin(c.origin, c.host), c.same) << c.origin << " for " << c.host;
  }
}

TEST(LocalOnlyAdmin, FiltersBeforeTheRouter) {
  // The line feed belongs to the reply: PlainNotFound appends it to the text.
  constexpr std::string_view kNotFoundBody = "404 page not found\n";
  // The filter checks the path first, then admin access, then the origin. That is why
  // "/x/../admin/" from another machine answers 400 and not 404. "/administrator" passes because
  // it is neither "/admin" itself nor below "/admin/".
  struct Case {
    std::string name, remote, raw_path, host, origin;
    int status;  // 0: passed on
    std::string body;
  } cases[] = {
      {"admin from this machine", "127.0.0.1:5000", "/admin", "127.0.0.1:7070", "", 0, ""},
      {"below admin from this machine", "[::1]:5000", "/admin/ws/main", "localhost:7070", "", 0,
       ""},
      {"admin from another machine", "192.168.1.20:5000", "/admin", "127.0.0.1:7070", "", 404,
       std::string(kNotFoundBody)},
      {"below admin from another machine", "192.168.1.20:5000", "/admin/x", "pc1:7070", "", 404,
       std::string(kNotFoundBody)},
      {"admin through a rebound name", "127.0.0.1:5000", "/admin/", "evil.example:7070", "", 404,
       std::string(kNotFoundBody)},
      {"admin without a Host", "127.0.0.1:5000", "/admin/", "", "", 404,
       std::string(kNotFoundBody)},
      {"favicon from anyone", "192.168.1.20:5000", "/favicon.ico", "pc1:7070", "", 0, ""},
      {"near admin is no admin path", "192.168.1.20:5000", "/administrator", "pc1:7070", "", 0, ""},
      {"other routes from anyone", "192.168.1.20:5000", "/health", "pc1:7070", "", 0, ""},
      {"dot segments", "192.168.1.20:5000", "/x/../admin/", "pc1:7070", "", 400,
       "{\"error\":\"invalid path\"}\n"},
      {"encoded dot segments", "127.0.0.1:5000", "/x/%2e%2e/admin", "127.0.0.1:7070", "", 400,
       "{\"error\":\"invalid path\"}\n"},
      {"encoded slash", "192.168.1.20:5000", "/admin%2Fx", "pc1:7070", "", 400,
       "{\"error\":\"invalid path\"}\n"},
      {"own origin", "127.0.0.1:5000", "/admin/", "127.0.0.1:7070", "http://127.0.0.1:7070", 0, ""},
      {"own origin behind a TLS proxy", "192.168.1.20:5000", "/mcp", "convoq.example",
       "https://convoq.example", 0, ""},
      {"another origin behind a TLS proxy", "192.168.1.20:5000", "/mcp", "convoq.example",
       "https://evil.example", 403, "{\"error\":\"forbidden origin\"}\n"},
      {"foreign origin", "127.0.0.1:5000", "/mcp", "127.0.0.1:7070", "http://evil.example", 403,
       "{\"error\":\"forbidden origin\"}\n"},
      {"opaque origin", "127.0.0.1:5000", "/api/v1/workspaces/main/roster", "127.0.0.1:7070",
       "null", 403, "{\"error\":\"forbidden origin\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool passed = false;
    // Built anew for each case, because the lambda refers to this round's `passed`.
    auto filter = localOnlyAdmin([&](const httpd::ExchangePtr&) { passed = true; });
    auto ex = Request(c.remote, c.raw_path, c.host);
    // An empty string in the table means that no Origin header is sent. Setting an empty header
    // would be a different case, since SameOrigin refuses an empty origin.
    if (!c.origin.empty()) ex->req.header.Set("Origin", c.origin);
    filter(ex);
    // A passed request must also be left unanswered, or the router behind the filter would reply a
    // second time.
    if (c.status == 0) {
      EXPECT_TRUE(passed);
      EXPECT_FALSE(ex->done);
      continue;
    }
    EXPECT_FALSE(passed);
    EXPECT_TRUE(ex->done);
    EXPECT_EQ(ex->code, c.status);
    EXPECT_EQ(ex->body, c.body);
    // The admin refusal must look like the HTTP server's ordinary plain-text 404; the 400 and 403
    // replies are JSON.
    if (c.status == 404) {
      EXPECT_EQ(ex->sent.Get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(ex->sent.Get("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

TEST(LocalOnlyAdmin, EveryOriginHeaderMustBeOurOwn) {
  bool passed = false;
  auto filter = localOnlyAdmin([&](const httpd::ExchangePtr&) { passed = true; });
  auto ex = Request("127.0.0.1:5000", "/health");
  // Add keeps both values where Set would leave one. The server's own origin comes first, so
  // looking at the first value alone would let the request through.
  ex->req.header.Add("Origin", "http://127.0.0.1:7070");
  ex->req.header.Add("Origin", "http://evil.example");
  filter(ex);
  EXPECT_FALSE(passed);
  EXPECT_EQ(ex->code, 403);
}

TEST(LocalOnlyAdmin, ATailnetListenerNeverServesTheAdminPages) {
  // Simulated tailnet peers have loopback addresses; they are other machines all the same.
  struct Case {
    std::string raw_path;
    bool passed;
  } cases[] = {{"/admin", false}, {"/admin/ws/main", false}, {"/health", true}, {"/mcp", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw_path);
    bool passed = false;
    auto filter = localOnlyAdmin([&](const httpd::ExchangePtr&) { passed = true; },
                                 /*remote_peers=*/true);
    // Both the peer and the Host are loopback here, so the admin pages would be served if
    // remote_peers were false. The 404 therefore depends on that flag alone, and the other two
    // paths show that it affects nothing else.
    auto ex = Request("127.0.3.7:41000", c.raw_path, "127.0.0.1:7070");
    filter(ex);
    EXPECT_EQ(passed, c.passed);
    if (!c.passed) {
      EXPECT_EQ(ex->code, 404);
    }
  }
}

TEST(ServerHostNames, TheMachinesNamesAndTheListenHost) {
  // The name is lowered and loses its final dot, then its first label is added alone and with
  // ".local". The wildcard listen address adds no address of its own.
  const ServerNames wild = ServerHostNames("0.0.0.0:7070", "Box.Example.COM.");
  EXPECT_EQ(wild.names, (std::vector<std::string>{"box.example.com", "box", "box.local"}));
  EXPECT_TRUE(wild.addresses.empty());
  // A host name of one label is its own first label; the duplicate is dropped, leaving "box" once.
  // The listen host is no IP address, so it joins the names, last in order.
  const ServerNames named = ServerHostNames("palvero.lan:7070", "box");
  EXPECT_EQ(named.names, (std::vector<std::string>{"box", "box.local", "palvero.lan"}));
  EXPECT_TRUE(named.addresses.empty());
  // An empty host name adds nothing, and the mapped IPv6 address is stored in its canonical IPv4
  // form, the form OwnHost looks up.
  const ServerNames v6 = ServerHostNames("[::ffff:10.1.2.3]:7070", "");
  EXPECT_TRUE(v6.names.empty());
  EXPECT_EQ(v6.addresses, std::vector<std::string>{"10.1.2.3"});
}

TEST(OwnHost, OnlyTheServersOwnNames) {
  const ServerNames own = ServerHostNames("10.1.2.3:7070", "box.example.com");
  struct Case {
    std::string host;
    std::string local;  // the address the client reached
    bool own;
  } cases[] = {
      {"127.0.0.1:7070", "127.0.0.1:7070", true},
      {"127.9.9.9", "127.0.0.1:7070", true},
      {"[::1]:7070", "[::1]:7070", true},
      {"localhost:7070", "127.0.0.1:7070", true},
      {"LocalHost.:7070", "127.0.0.1:7070", true},
      {"app.localhost:7070", "127.0.0.1:7070", true},  // names below .localhost are loopback
      {"box:7070", "192.168.1.5:7070", true},
      {"BOX.example.com", "192.168.1.5:7070", true},
      {"box.local:7070", "192.168.1.5:7070", true},
      {"10.1.2.3:7070", "10.1.2.3:7070", true},        // the listen address
      {"192.168.1.5:7070", "192.168.1.5:7070", true},  // the address reached
      {"[::ffff:192.168.1.5]:7070", "192.168.1.5:7070", true},
      {"", "127.0.0.1:7070", true},  // HTTP/1.0 names none
      {"evil.example:7070", "127.0.0.1:7070", false},
      {"evil.example", "127.0.0.1:7070", false},
      {"localhost.evil.example:7070", "127.0.0.1:7070", false},
      {"box.evil.example:7070", "127.0.0.1:7070", false},
      {"palvero-box:7070", "127.0.0.1:7070", true},  // a tailnet device's short name
      {"otherbox", "127.0.0.1:7070", true},          // one label: never a public DNS name
      {"-box", "127.0.0.1:7070", false},
      {"box_1", "127.0.0.1:7070", false},
      {"example.", "127.0.0.1:7070", false},  // a final dot: a public DNS name
      {"evil.example.:7070", "127.0.0.1:7070", false},
      {"192.168.1.99:7070", "192.168.1.5:7070", false},  // another machine's address
      {"[box]:7070", "127.0.0.1:7070", false},
      {"evil.example:70:70", "127.0.0.1:7070", false},
      {"box:port", "127.0.0.1:7070", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OwnHost(c.host, c.local, own), c.own) << c.host;
}

// A foreign Host reaches no route, admin paths and the MCP endpoint included.
TEST(OwnHostOnly, RefusesEveryPathForAForeignHost) {
  const ServerNames own = ServerHostNames("127.0.0.1:7070", "box");
  for (std::string path : {"/health", "/mcp", "/admin/", "/favicon.ico", "/api/v1/clients/x",
                           "/api/v1/workspaces/main/snapshot", "/nowhere"}) {
    SCOPED_TRACE(path);
    // Shared by both requests below: a final count of 1 means that the request for "box" passed
    // and the foreign one didn't.
    int passed = 0;
    auto filter = ownHostOnly([&](const httpd::ExchangePtr&) { ++passed; }, own);
    // The peer is loopback and so is the local address, so only the Host can cause the refusal.
    auto foreign = Request("127.0.0.1:5000", path, "evil.example:7070");
    foreign->req.local_addr = "127.0.0.1:7070";
    filter(foreign);
    EXPECT_EQ(foreign->code, 421);
    // The host is quoted once by the message format and those quotes are then escaped by the JSON
    // encoding, hence the doubled escapes here.
    EXPECT_EQ(foreign->body,
              "{\"error\":\"host \\\"evil.example:7070\\\" is not a name of this server\"}\n");
    auto ours = Request("127.0.0.1:5000", path, "box:7070");
    ours->req.local_addr = "127.0.0.1:7070";
    filter(ours);
    EXPECT_EQ(passed, 1);
  }
}

TEST(OwnHostOnly, NamesKnownOnlyWhileRunningAreAskedForEachRequest) {
  std::vector<std::string> node_names;  // none until the tailnet node is up
  int passed = 0;
  // The callback captures node_names by reference and is called for each request the own names
  // don't settle, so a later assignment takes effect without building a new filter. The names it
  // returns are not normalised, so they must be in lower case without a final dot.
  auto filter = ownHostOnly([&](const httpd::ExchangePtr&) { ++passed; },
                            ServerHostNames("127.0.0.1:7070", "box"), [&] { return node_names; });
  // The counter keeps growing over all the calls, so each answer comes from comparing it before
  // and after.
  auto ask = [&](const std::string& host) {
    auto ex = Request("100.64.0.9:41000", "/health", host);
    ex->req.local_addr = "100.64.0.1:7070";
    const int before = passed;
    filter(ex);
    return passed > before;
  };
  // The name has dots, so the single-label rule that accepts plain "palvero-box" doesn't help it.
  EXPECT_FALSE(ask("palvero-box.tail1234.example:7070"));
  node_names = {"palvero-box.tail1234.example"};
  EXPECT_TRUE(ask("palvero-box.tail1234.example:7070"));
  // The Host is lowered and stripped of its final dot before the lookup, so this spelling finds
  // the same entry.
  EXPECT_TRUE(ask("Palvero-Box.Tail1234.Example.:7070"));
  EXPECT_TRUE(ask("box:7070"));         // the machine's own names still hold
  EXPECT_TRUE(ask("100.64.0.1:7070"));  // the address the client reached
  EXPECT_FALSE(ask("palvero-box.evil.example:7070"));
  // Brackets may hold only an address, so a known name inside them is refused by both checks.
  EXPECT_FALSE(ask("[palvero-box.tail1234.example]:7070"));
}

}  // namespace
}  // namespace palvero::server
