// One "machine" on the simulated tailnet, for tests that run several as real processes.
//   sim_peer serve <data-dir> <control-url> <device-name> <auth-key>
//       a server node on port 7070 that tells each caller its device name ("you are <name>");
//       prints "ready <ip>" once it listens
//   sim_peer dial <client-home> <machine> <port> <host:port>
//       a gateway node from the home's enrolment; prints what the server at the address says
//   sim_peer hold <client-home> <machine> <port>
//       a gateway node that prints "up <device-name> <ip>" and stays until its input ends
// Every mode ends by itself after two minutes, so a process whose test died does not linger.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "logging/logging.h"
#include "os/file.h"
#include "os/net.h"
#include "tailnet/node.h"

namespace {

using palvero::tailnet::Node;
namespace os = palvero::os;

constexpr auto kUpLimit = std::chrono::seconds(30);
constexpr auto kLifetime = std::chrono::minutes(2);

int Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

bool Up(const std::shared_ptr<Node>& node) {
  node->Start({});
  auto up = node->Ready({}, kUpLimit);
  if (!up) Fail(up.error().message());
  return bool(up);
}

int Serve(const std::string& data_dir, const std::string& control, const std::string& name,
          const std::string& key) {
  auto node = palvero::tailnet::NewServerNode(
      data_dir, {.Hostname = name, .AuthKey = key, .ControlURL = control});
  if (!Up(node)) return 1;
  auto listener = node->Listen(":7070");
  if (!listener) return Fail(listener.error().message());
  std::printf("ready %s\n", node->Self({}).IPs.at(0).c_str());
  std::fflush(stdout);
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
    std::string answer =
        who ? "you are " + who->Name + "\n" : "unknown: " + who.error().message() + "\n";
    (void)os::WriteAll(conn->get(), answer);
  }
}

int Dial(const std::string& home, const std::string& machine, int port, const std::string& target) {
  auto node = palvero::tailnet::NewClientNode(home, machine, port);
  if (!node) return Fail(node.error().message());
  if (!Up(*node)) return 1;
  auto conn = (*node)->DialContext({}, "tcp", target);
  if (!conn) return Fail(conn.error().message());
  std::string answer;
  char buf[256];
  for (;;) {
    auto n = os::ReadSome(conn->get(), buf, sizeof buf);
    if (!n) return Fail(n.error().message());
    if (*n == 0) break;
    answer.append(buf, *n);
  }
  std::printf("%s", answer.c_str());
  auto closed = (*node)->Close(false);
  if (!closed) return Fail(closed.error().message());
  return 0;
}

int Hold(const std::string& home, const std::string& machine, int port) {
  auto node = palvero::tailnet::NewClientNode(home, machine, port);
  if (!node) return Fail(node.error().message());
  if (!Up(*node)) return 1;
  auto self = (*node)->Self({});
  std::printf("up %s %s\n", self.Name.c_str(), self.IPs.at(0).c_str());
  std::fflush(stdout);
  std::thread([] {
    std::this_thread::sleep_for(kLifetime);
    std::_Exit(3);
  }).detach();
  (void)os::ReadAtMost(0, 1 << 20);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  palvero::logging::LogConfig log = palvero::logging::DefaultLogConfig();
  log.Level = palvero::logging::LevelWarn;
  (void)palvero::logging::Init(&log);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 6) return Serve(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "dial" && argc == 6) return Dial(argv[2], argv[3], std::stoi(argv[4]), argv[5]);
  if (mode == "hold" && argc == 5) return Hold(argv[2], argv[3], std::stoi(argv[4]));
  return Fail("usage: sim_peer serve|dial|hold ...");
}
