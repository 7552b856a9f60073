// The simulated tailnet as the process-level tests drive it, besides the real programs:
//   tailnet_sim accept <control-folder> <auth-key>
//       lets the key join devices to the simulated tailnet
//   tailnet_sim devices <control-folder>
//       prints "<device-name> <address>" for each device on it
//   tailnet_sim front <data-dir> <control-url> <device-name> <auth-key> <port>
//       a server's node on the tailnet that carries every connection to its port 7070 on to
//       127.0.0.1:<port> (a server's plain listener), printing "ready <address>" once it
//       listens and "conn <device-name>" for each connection, named by the node's WhoIs
//   tailnet_sim get <client-home> <server-url> <path>
//       one request as a short-lived client process makes it (through the process node or a
//       gateway's proxy); prints the status, a space and the body
// "front" ends when its standard input ends, or after ten minutes.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "logging/logging.h"
#include "os/file.h"
#include "os/net.h"
#include "tailnet/node.h"
#include "tailnet/sim.h"
#include "tailnet/transport.h"
#include "workspace/names.h"

namespace {

namespace os = palvero::os;
namespace tailnet = palvero::tailnet;

constexpr auto kUpLimit = std::chrono::seconds(30);
constexpr auto kLifetime = std::chrono::minutes(10);
constexpr auto kRequestLimit = std::chrono::seconds(15);

int Fail(const std::string& what) {
  std::fprintf(stderr, "tailnet_sim: %s\n", what.c_str());
  return 1;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Copies from one connection to the other until the first ends, then ends the other's
// sending side.
void Pump(int from, int to) {
  char buf[16384];
  for (;;) {
    auto n = os::ReadSome(from, buf, sizeof buf);
    if (!n || *n == 0) break;
    if (!os::WriteAll(to, std::string_view(buf, *n))) break;
  }
  (void)os::ShutdownWrite(to);
}

int Front(const std::string& data_dir, const std::string& control, const std::string& name,
          const std::string& key, int port) {
  auto node =
      tailnet::NewServerNode(data_dir, {.Hostname = name, .AuthKey = key, .ControlURL = control});
  node->Start({});
  if (auto up = node->Ready({}, kUpLimit); !up) return Fail(up.error().message());
  auto listener = node->Listen(":7070");
  if (!listener) return Fail(listener.error().message());
  Say("ready " + node->Self({}).IPs.at(0));
  std::thread([] {
    (void)os::ReadAtMost(0, 1 << 20);
    std::_Exit(0);
  }).detach();
  std::thread([] {
    std::this_thread::sleep_for(kLifetime);
    std::_Exit(3);
  }).detach();
  for (;;) {
    auto conn = os::Accept(listener->get());
    if (!conn) return Fail(conn.error().message());
    auto peer = os::PeerAddress(conn->get());
    if (!peer) continue;
    auto who = node->WhoIs({}, os::JoinHostPort(peer->ip, peer->port));
    Say("conn " + (who ? who->Name : "unknown: " + who.error().message()));
    auto upstream = os::DialTCP("127.0.0.1", port, "", {}, std::chrono::seconds(5));
    if (!upstream) {
      Fail(upstream.error().message());
      continue;
    }
    std::thread([in = std::move(*conn), out = std::move(*upstream)]() mutable {
      std::thread back([&] { Pump(out.get(), in.get()); });
      Pump(in.get(), out.get());
      back.join();
    }).detach();
  }
}

int Get(const std::string& home, const std::string& server_url, const std::string& path) {
  auto target = palvero::workspace::TailnetTarget(server_url);
  if (!target) return Fail(target.error().message());
  auto client = tailnet::ClientFor(home, server_url, {.Request = kRequestLimit});
  auto reply = client->Do({.url = "http://" + *target + path}, {});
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
  if (mode == "front" && argc == 7)
    return Front(argv[2], argv[3], argv[4], argv[5], std::stoi(argv[6]));
  if (mode == "get" && argc == 5) return Get(argv[2], argv[3], argv[4]);
  return Fail("usage: tailnet_sim accept|devices|front|get ...");
}
