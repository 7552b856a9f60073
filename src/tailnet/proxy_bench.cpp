// One tool call's round trip (a JSON-RPC request and its reply over a kept connection) three
// ways: to a plain loopback listener (the baseline), through a gateway's node dialling the
// server's node on the simulated tailnet, and through the gateway's loopback proxy, which
// adds its own hop in front of that dial. The proxy's cost is its figure minus the node's.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "httpc/httpc.h"
#include "httpd/httpd.h"
#include "os/file.h"
#include "tailnet/enrolment.h"
#include "tailnet/node.h"
#include "tailnet/proxy.h"
#include "tailnet/sim.h"

namespace palvero::tailnet {
namespace {

constexpr char kKey[] = "tskey-auth-bench";
constexpr std::string_view kCall =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"post_message",)"
    R"("arguments":{"workspace":"w1","agent":"builder","text":"build is green"}}})";
constexpr std::string_view kResult =
    R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"posted"}]}})";

// Both the plain server and the one on the tailnet answer with this handler, so the figures differ
// by the way a call travels and not by the work done at its end.
void Answer(const httpd::ExchangePtr& ex) {
  httpd::Reply(ex, 200, "application/json", kResult);
}

// Aborts instead of exiting because the failures come from inside Rig's constructor: a normal exit
// would run the clean-up handler, which calls TheRig() again while its static is still being
// initialised.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "proxy_bench: %s\n", what.c_str());
  std::abort();
}

// Declared ahead because the clean-up handler in Rig's constructor calls TheRig(), which in turn
// needs the whole type.
struct Rig;
Rig& TheRig();

// Everything the three figures share, set up once.
struct Rig {
  std::string root;
  std::unique_ptr<httpd::Server> plain;
  std::string plain_url;
  std::shared_ptr<Node> server_node;
  std::unique_ptr<httpd::Server> tailnet_server;
  std::shared_ptr<Node> gateway_node;
  std::unique_ptr<Proxy> proxy;
  std::string token;

  Rig() {
    auto made = os::MakeTempDir(os::TempDir() + "/palvero-bench-");
    if (!made) Fail(made.error().message());
    root = *made;
    // The handler has to be a plain function pointer, so the lambda captures nothing and reaches
    // the folder through TheRig().
    std::atexit([] { (void)os::RemoveAll(TheRig().root); });
    const std::string control = root + "/control", home = root + "/home";
    // The key is accepted before either node starts, and both nodes use this same control folder,
    // which puts them on one simulated tailnet.
    if (auto ok = SimAcceptAuthKey(control, kKey); !ok) Fail(ok.error().message());
    if (auto ok = SaveEnrolment(home, kKey, {.ControlURL = "sim:" + control}); !ok) {
      Fail(ok.error().message());
    }

    plain = std::make_unique<httpd::Server>(Answer);
    auto at = plain->Listen("127.0.0.1:0");
    if (!at) Fail(at.error().message());
    plain->Start();
    plain_url = "http://" + *at + "/mcp";

    server_node =
        NewServerNode(root + "/data",
                      {.Hostname = "palvero-box", .AuthKey = kKey, .ControlURL = "sim:" + control});
    server_node->Start({});
    if (auto up = server_node->Ready({}, std::chrono::seconds(30)); !up) {
      Fail(up.error().message());
    }
    auto listener = server_node->Listen(":7070");
    if (!listener) Fail(listener.error().message());
    tailnet_server = std::make_unique<httpd::Server>(Answer);
    if (auto ok = tailnet_server->ServeListener(listener->Release()); !ok) {
      Fail(ok.error().message());
    }
    tailnet_server->Start();

    // The proxy comes before its node because the node is made with the proxy's port, which is
    // reserved from creation; Start follows once the node exists.
    auto p = NewProxy(home, "tailnet://palvero-box", root);
    if (!p) Fail(p.error().message());
    proxy = std::move(*p);
    auto node = NewClientNode(home, "bench", proxy->Port());
    if (!node) Fail(node.error().message());
    gateway_node = *node;
    gateway_node->Start({});
    // Proxy::Start does not wait for the node, so the wait here keeps the node's start-up out of
    // the first measured call.
    if (auto up = gateway_node->Ready({}, std::chrono::seconds(30)); !up) {
      Fail(up.error().message());
    }
    if (auto ok = proxy->Start(gateway_node); !ok) Fail(ok.error().message());
    // Taken without a check because the proxy's Start has just read the token from the same home
    // and would have failed otherwise.
    token = *LoadToken(home);
  }
};

// The first benchmark to run builds the rig, before its timed loop begins. The rig is never
// destroyed, so the exit handler can still read its root.
Rig& TheRig() {
  // Left to the process's end: the nodes and servers stop with it.
  static Rig* rig = new Rig();
  return *rig;
}

// The request is built once outside the loop, so a sample covers only the transport's Do. With an
// empty token no token header is sent.
void Calls(benchmark::State& state, httpc::RoundTripper& transport, const std::string& url,
           const std::string& token = "") {
  httpc::Request req{.method = "POST", .url = url, .body = std::string(kCall)};
  req.header.Set("Content-Type", "application/json");
  if (!token.empty()) req.header.Set(kTokenHeader, token);
  for (auto _ : state) {
    auto resp = transport.Do(req, {});
    // A refusal, such as the proxy's own reply to a wrong token, ends the run as an error instead
    // of counting as a fast call.
    if (!resp || resp->status != 200) {
      state.SkipWithError(resp ? "unexpected status" : resp.error().message().c_str());
      break;
    }
  }
}

void BM_ToolCallOnPlainListener(benchmark::State& state) {
  Rig& rig = TheRig();
  httpc::Client client;
  Calls(state, client, rig.plain_url);
}
// Wall time is what counts here: servers and nodes work on other threads while the calling thread
// waits, which its CPU time would not show.
BENCHMARK(BM_ToolCallOnPlainListener)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ToolCallThroughNodeDial(benchmark::State& state) {
  Rig& rig = TheRig();
  auto transport = rig.gateway_node->HTTPTransport();
  Calls(state, *transport, "http://palvero-box:7070/mcp");
}
BENCHMARK(BM_ToolCallThroughNodeDial)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ToolCallThroughProxy(benchmark::State& state) {
  Rig& rig = TheRig();
  httpc::Client client;
  Calls(state, client, "http://127.0.0.1:" + std::to_string(rig.proxy->Port()) + "/mcp", rig.token);
}
BENCHMARK(BM_ToolCallThroughProxy)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace palvero::tailnet

BENCHMARK_MAIN();
