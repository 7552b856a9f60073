// The baseline server of the load driver: the HTTP server and the streamable MCP transport of
// the workspace server, with tools that do nothing. The same requests sent here and to the
// workspace server show what the store itself costs.
//
//   noop_mcp_server --listen 127.0.0.1:PORT
//
// It answers GET /health, serves MCP on every other path, and stops on SIGINT, SIGTERM or
// the end of its standard input.

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "httpd/httpd.h"
#include "mcpsdk/http_server.h"
#include "mcpsdk/server.h"
#include "os/signals.h"
#include "os/stdin_watch.h"

namespace {

using palvero::httpd::ExchangePtr;
namespace mcpsdk = palvero::mcpsdk;

// The tools the driver calls on the workspace server, answered here without any work.
constexpr std::string_view kTools[] = {"convoq_post_message", "convoq_list_agents"};

// Returns once standard input has ended (the driver went away) or the stop came.
void WaitForEndOfInputOr(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto end = [&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  };
  palvero::os::StdinWatcher input(end);
  if (!input.Start()) return;
  std::stop_callback on_stop(stop, end);
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--listen") listen = argv[i + 1];
  }
  auto signals = palvero::os::ShutdownSignals::Install();
  if (!signals) {
    std::fprintf(stderr, "noop_mcp_server: %s\n", signals.error().message().c_str());
    return 1;
  }

  mcpsdk::Server server(mcpsdk::Implementation{"noop-server", "0.1.0"});
  for (std::string_view name : kTools) {
    mcpsdk::Tool tool;
    tool.name = std::string(name);
    tool.description = "does nothing";
    tool.input_schema = mcpsdk::Json{{"type", "object"}};
    server.AddTool(std::move(tool), [](const mcpsdk::ToolCall&, mcpsdk::ToolDone done) {
      done(mcpsdk::ToolResult::Text("ok"));
    });
  }
  auto transport = std::make_shared<mcpsdk::HttpServer>(std::move(server));
  palvero::httpd::Handler mcp = transport->AsHandler();

  // The workspace server's own settings of the HTTP server.
  palvero::httpd::Options options;
  options.read_header_timeout = std::chrono::seconds(5);
  palvero::httpd::Server http(
      [mcp](const ExchangePtr& ex) {
        if (ex->request().path == "/health") {
          return palvero::httpd::Reply(ex, 200, "application/json; charset=utf-8",
                                       "{\"status\":\"ok\"}\n");
        }
        mcp(ex);
      },
      options);
  auto addr = http.Listen(listen);
  if (!addr) {
    std::fprintf(stderr, "noop_mcp_server: %s\n", addr.error().message().c_str());
    return 1;
  }
  http.Start();
  WaitForEndOfInputOr((*signals)->token());
  transport->CloseAll();
  (void)http.Shutdown(std::chrono::seconds(5));
  return 0;
}
