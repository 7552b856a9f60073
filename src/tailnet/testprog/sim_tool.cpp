// The simulated tailnet as the process-level tests drive it, besides the real programs:
//   tailnet_sim accept <control-folder> <auth-key>
//       lets the key join devices to the simulated tailnet
//   tailnet_sim devices <control-folder>
//       prints "<device-name> <address>" for each device on it
//   tailnet_sim get <client-home> <server-url> <path>
//   tailnet_sim post <client-home> <server-url> <path> <json-body>
//       one request as a short-lived client process makes it (through the process node or a
//       gateway's proxy); prints the status, a space and the body

#include <chrono>
#include <cstdio>
#include <string>

#include "logging/logging.h"
#include "tailnet/sim.h"
#include "tailnet/transport.h"
#include "workspace/names.h"

namespace {

namespace tailnet = palvero::tailnet;

constexpr auto kRequestLimit = std::chrono::seconds(15);

int Fail(const std::string& what) {
  std::fprintf(stderr, "tailnet_sim: %s\n", what.c_str());
  return 1;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int Send(const std::string& home, const std::string& server_url, const std::string& method,
         const std::string& path, const std::string& body) {
  auto target = palvero::workspace::TailnetTarget(server_url);
  if (!target) return Fail(target.error().message());
  auto client = tailnet::ClientFor(home, server_url, {.Request = kRequestLimit});
  palvero::httpc::Request request{.method = method, .url = "http://" + *target + path};
  if (!body.empty()) {
    request.header.Set("Content-Type", "application/json");
    request.body = body;
  }
  auto reply = client->Do(request, {});
  if (!reply) return Fail(reply.error().message());
  std::printf("%d %s", reply->status, reply->body.c_str());
  return 0;
}

int Devices(const std::string& control) {
  auto devices = tailnet::SimDevices(control);
  if (!devices) return Fail(devices.error().message());
  for (const auto& d : *devices) Say(d.Name + " " + d.Address);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  palvero::logging::LogConfig log = palvero::logging::DefaultLogConfig();
  log.Level = palvero::logging::LevelWarn;
  (void)palvero::logging::Init(&log);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "accept" && argc == 4) {
    auto ok = tailnet::SimAcceptAuthKey(argv[2], argv[3]);
    return ok ? 0 : Fail(ok.error().message());
  }
  if (mode == "devices" && argc == 3) return Devices(argv[2]);
  if (mode == "get" && argc == 5) return Send(argv[2], argv[3], "GET", argv[4], "");
  if (mode == "post" && argc == 6) return Send(argv[2], argv[3], "POST", argv[4], argv[5]);
  return Fail("usage: tailnet_sim accept|devices|get|post ...");
}
