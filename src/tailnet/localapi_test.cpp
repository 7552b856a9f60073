/*
 * Runs a node against a fake daemon that speaks HTTP over a Unix socket in a temporary folder. A
 * test stores canned replies by request target, drives the node through calls such as Start,
 * Ready, Self and WhoIs, then compares results, error texts and the recorded requests. The fake
 * serves from its own thread, so replies and requests are shared under one mutex. A target without
 * a stored reply gets a 404, which the whois test uses as its unknown peer.
 */
#include "tailnet/localapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "os/net.h"
#include "os/process.h"
#include "tailnet/node.h"
#include "testing/temp_dir.h"

namespace palvero::tailnet {
namespace {

using std::chrono::seconds;

// The first address is loopback so that the listening test can bind it on the machine it runs on.
// The trailing "." must be stripped by the node and the null tags read as an empty list.
constexpr char kRunning[] = R"({"BackendState":"Running","Self":{"HostName":"laptop",
  "DNSName":"laptop.tail1.example.","TailscaleIPs":["127.0.0.1","fd7a:115c::1"],"Tags":null}})";

// A daemon's local API on a Unix socket of the test's own: canned replies by path, and every
// request line and Host header it was sent.
class FakeLocalAPI {
 public:
  struct Reply {
    int status;
    std::string body;
  };

  // path_ is built from dir_, so dir_ must stay declared before it. The thread starts last, when
  // the other members exist; if listening fails there is no thread and the destructor has nothing
  // to join.
  FakeLocalAPI() : path_(dir_ / "daemon.sock") {
    auto fd = os::ListenUnix(path_);
    if (!fd) return;
    listener_ = std::move(*fd);
    serving_ = std::thread([this] { Serve(); });
  }
  ~FakeLocalAPI() {
    // Set before the dial, so that the accept woken by that connection sees the flag and Serve
    // returns. The other way round, Serve could go back to waiting and the join would hang.
    stopping_ = true;
    (void)os::DialUnix(path_);  // wakes the accept
    if (serving_.joinable()) serving_.join();
  }

  const std::string& path() const { return path_; }
  void Answer(const std::string& target, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[target] = std::move(reply);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      auto conn = os::Accept(listener_.get());
      if (!conn || stopping_) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = os::ReadSome(conn->get(), buf, sizeof buf);
        if (!n || *n == 0) break;
        head.append(buf, *n);
      }
      auto lines = base::Split(head, "\r\n");
      auto words = base::Split(lines[0], " ");
      std::string target = words.size() > 1 ? words[1] : "";
      std::string host;
      for (const auto& l : lines) {
        if (base::ToLowerASCII(l).starts_with("host: ")) host = l.substr(6);
      }
      Reply reply{404, "no such route\n"};
      {
        std::lock_guard lock(mu_);
        // Recorded before the reply is written, so a test that has its answer also finds the
        // request in Requests().
        requests_.push_back(words[0] + " " + target + " host=" + host);
        if (auto it = replies_.find(target); it != replies_.end()) reply = it->second;
      }
      std::string out = base::Sprintf(
          "HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
          "Connection: close\r\n\r\n",
          reply.status, static_cast<int>(reply.body.size()));
      (void)os::WriteAll(conn->get(), out + reply.body);
    }
  }

  testing::TempDir dir_;
  std::string path_;
  os::UniqueFd listener_;
  std::thread serving_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
};

constexpr char kStatusPath[] = "/localapi/v0/status?peers=false";

class LocalAPI : public ::testing::Test {
 protected:
  std::shared_ptr<Node> MakeNode(const std::string& requested = "palvero-box") {
    return newNode(NewLocalAPINode(api_.path(), {.Hostname = requested}), requested);
  }
  FakeLocalAPI api_;
};

TEST_F(LocalAPI, RunningDaemonIsTheNode) {
  api_.Answer(kStatusPath, {200, kRunning});
  auto node = MakeNode();
  node->Start({});
  ASSERT_TRUE(node->Ready({}, seconds(30)));
  SelfInfo self = node->Self({});
  EXPECT_EQ(self.Name, "laptop");
  EXPECT_EQ(self.DNSName, "laptop.tail1.example");
  EXPECT_EQ(self.IPs, (std::vector<std::string>{"127.0.0.1", "fd7a:115c::1"}));
  EXPECT_TRUE(self.Tags.empty());
  EXPECT_TRUE(self.Connected);
  // Exactly one request: Self answers from the status the start fetched and does not ask again.
  EXPECT_EQ(api_.Requests(), std::vector<std::string>{
                                 "GET /localapi/v0/status?peers=false host=local-tailscaled.sock"});
}

TEST_F(LocalAPI, DaemonThatDoesNotRunFailsTheStart) {
  struct Case {
    FakeLocalAPI::Reply reply;
    std::string want;
  } cases[] = {
      {{200, R"({"BackendState":"NeedsLogin"})"},
       "tailnet: tailnet daemon at " + api_.path() + " is NeedsLogin, not running"},
      {{500, "broken\n"}, "tailnet: tailnet daemon status: HTTP 500: broken"},
      {{200, "{"}, "tailnet: tailnet daemon status: unreadable answer"},
  };
  // A node starts only once, so each case builds a new one, while Answer overwrites the previous
  // reply. The wanted texts begin with "tailnet: " because they hold none of the phrases classify
  // looks for.
  for (const auto& c : cases) {
    api_.Answer(kStatusPath, c.reply);
    auto node = MakeNode();
    node->Start({});
    auto up = node->Ready({}, seconds(30));
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message(), c.want);
    EXPECT_FALSE(node->Self({}).Connected);
  }
}

TEST_F(LocalAPI, WhoIsAsksTheDaemon) {
  api_.Answer("/localapi/v0/whois?addr=100.64.0.5%3A41000",
              {200, R"({"Node":{"Name":"desk.tail1.example.","Tags":["tag:palvero-client"]},
                        "UserProfile":{"LoginName":"x"}})"});
  api_.Answer("/localapi/v0/whois?addr=%5Bfd7a%3A%3A7%5D%3A9", {200, R"({"UserProfile":{}})"});
  // Start is not called here, since WhoIs brings the node up itself. The three addresses have
  // different hosts, so no answer comes from the identity cache.
  auto node = MakeNode();
  auto who = node->WhoIs({}, "100.64.0.5:41000");
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->Name, "desk.tail1.example");
  EXPECT_EQ(who->Tags, std::vector<std::string>{"tag:palvero-client"});
  EXPECT_EQ(node->WhoIs({}, "[fd7a::7]:9")->Name, "");

  auto unknown = node->WhoIs({}, "100.64.0.8:1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "tailnet daemon whois 100.64.0.8:1: HTTP 404: no such route");
}

// Listening takes the daemon's IPv4 address; connections are the machine's own.
TEST_F(LocalAPI, ListensOnTheTailnetAddressAndDialsPlainly) {
  api_.Answer(kStatusPath, {200, kRunning});
  auto node = MakeNode();
  node->Start({});
  ASSERT_TRUE(node->Ready({}, seconds(30)));
  // Port 0 lets the system pick a free port, which LocalAddress then reads back for the dial.
  auto listener = node->Listen(":0");
  ASSERT_TRUE(listener) << listener.error().message();
  auto bound = os::LocalAddress(listener->get());
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->ip, "127.0.0.1");
  auto conn = node->DialContext({}, "tcp", "localhost:" + std::to_string(bound->port));
  ASSERT_TRUE(conn) << conn.error().message();
  // The connection already waits in the listener's queue, so accepting after the dial on the same
  // thread does not block.
  EXPECT_TRUE(os::Accept(listener->get()));
  EXPECT_FALSE(node->Listen("100.100.1.1:80"));
}

// The daemon serves the whole machine: closing a node over it never logs it out.
TEST_F(LocalAPI, CloseNeverLogsTheDaemonOut) {
  api_.Answer(kStatusPath, {200, kRunning});
  auto node = MakeNode();
  node->Start({});
  ASSERT_TRUE(node->Ready({}, seconds(30)));
  ASSERT_TRUE(node->Close(true));
  for (const std::string& r : api_.Requests()) EXPECT_EQ(r.find("logout"), std::string::npos) << r;
}

TEST_F(LocalAPI, ChosenWhenItsSocketIsThere) {
  api_.Answer(kStatusPath, {200, kRunning});
  os::Setenv(std::string(kDaemonSocketEnv), api_.path());
  auto node = NewThrowaway("tskey-auth-unused", "");
  // The variable matters only while the node is built. Clearing it before the first assertion
  // keeps a failure here from leaking it into later tests.
  os::Unsetenv(std::string(kDaemonSocketEnv));
  node->Start({});
  ASSERT_TRUE(node->Ready({}, seconds(30)));
  EXPECT_EQ(node->Self({}).Name, "laptop");
  EXPECT_EQ(node->RequestedName(), "palvero-enroll-check");
}

}  // namespace
}  // namespace palvero::tailnet
