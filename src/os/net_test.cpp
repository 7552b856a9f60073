/*
 * Exercises the socket functions against the real loopback interface and sockets in temporary
 * folders. TCP tests listen on port 0 and read the chosen port back with LocalAddress, so they
 * need no fixed free port. Most run on one thread, because the kernel completes a connection into
 * the listener's queue before Accept is called. The stop test needs a second thread to request the
 * stop while the dial waits.
 */
#include "os/net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace palvero::os {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(JoinHostPort, BracketsIPv6Only) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", 7070), "[::1]:7070");
  // An empty host is what ListenTCP passes when it binds the wildcard.
  EXPECT_EQ(JoinHostPort("", 7070), ":7070");
  EXPECT_EQ(JoinHostPort("box", 1), "box:1");
}

// The loopback interface is always listed, and the route to a loopback address leaves from
// loopback; an address of the other family is refused before any socket is made.
TEST(Interfaces, AddressesAndRoutes) {
  auto addresses = InterfaceIPv4Addresses();
  ASSERT_TRUE(addresses) << addresses.error().message();
  EXPECT_NE(std::find(addresses->begin(), addresses->end(), "127.0.0.1"), addresses->end());

  // The port hardly matters, since connecting a datagram socket sends nothing and needs no
  // listener.
  auto routed = RoutedIPv4Address("127.0.0.1", 9);
  ASSERT_TRUE(routed) << routed.error().message();
  EXPECT_EQ(*routed, "127.0.0.1");
  // "::1" parses but has the wrong family, while the next text does not parse at all; both end in
  // the same refusal.
  EXPECT_FALSE(RoutedIPv4Address("::1", 9));
  EXPECT_FALSE(RoutedIPv4Address("not an address", 9));
}

// A connection made from a chosen local address reaches the listener with that address as
// its peer: the loopback tailnet tells devices apart by it.
TEST(TCP, DialFromAChosenAddress) {
  auto listener = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  auto bound = LocalAddress(listener->get());
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->ip, "127.0.0.1");
  ASSERT_GT(bound->port, 0);

  auto conn = DialTCP("127.0.0.1", bound->port, "127.44.0.9", {}, seconds(10));
  ASSERT_TRUE(conn) << conn.error().message();
  auto accepted = Accept(listener->get());
  ASSERT_TRUE(accepted);
  auto peer = PeerAddress(accepted->get());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->ip, "127.44.0.9");
  // The port DialTCP left to the system must look the same from both ends.
  EXPECT_EQ(peer->port, LocalAddress(conn->get())->port);

  ASSERT_TRUE(WriteAll(conn->get(), "ping"));
  // Without this the read loop below would wait forever: its only normal way out is a read of 0
  // bytes at the end of input.
  ASSERT_TRUE(ShutdownWrite(conn->get()));
  char buf[8];
  std::string got;
  for (;;) {
    auto n = ReadSome(accepted->get(), buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "ping");
}

TEST(TCP, DialFailuresNameTheAddress) {
  // A port that was just free: nothing listens there.
  int port = 0;
  {
    // Used only to learn a port number; the listener goes away with this block, so the dial after
    // it finds the port closed.
    auto probe = ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(probe);
    port = LocalAddress(probe->get())->port;
  }
  auto refused = DialTCP("127.0.0.1", port, "", {}, seconds(10));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");

  std::stop_source stop;
  stop.request_stop();
  // The same port would refuse the connection, so "canceled" shows that the stop is checked before
  // connecting.
  auto canceled = DialTCP("127.0.0.1", port, "", stop.get_token(), seconds(10));
  ASSERT_FALSE(canceled);
  EXPECT_NE(canceled.error().message().find("canceled"), std::string::npos);

  // DialTCP takes numeric addresses only; a name fails in ParseIP without a lookup.
  EXPECT_FALSE(DialTCP("not-an-ip", 80, "", {}, seconds(1)));
  EXPECT_FALSE(DialTCP("127.0.0.1", port, "::1", {}, seconds(1)));  // families differ
}

// A stop wakes a connect that waits. A listener that accepts nothing fills its queue, after
// which the system leaves further connects waiting.
TEST(TCP, StopWakesAWaitingDial) {
  auto listener = ListenTCP("127.0.0.1", 0, /*backlog=*/1);
  ASSERT_TRUE(listener);
  const int port = LocalAddress(listener->get())->port;
  // Keeps the connections that got through open while the queue fills.
  std::vector<UniqueFd> queued;
  bool waiting = false;
  // How many connects fit a backlog of 1 is up to the system, so the loop goes on until one times
  // out and gives up after 16. A connect that is taken costs almost nothing; the one left waiting
  // costs 200 ms.
  for (int i = 0; i < 16 && !waiting; ++i) {
    auto conn = DialTCP("127.0.0.1", port, "", {}, milliseconds(200));
    if (conn) {
      queued.push_back(std::move(*conn));
    } else {
      // Only a timeout proves a waiting connect; a refusal or another error here would make the
      // rest of the test meaningless.
      ASSERT_NE(conn.error().message().find("timed out"), std::string::npos)
          << conn.error().message();
      waiting = true;
    }
  }
  ASSERT_TRUE(waiting);

  std::stop_source stop;
  // The 50 ms give the main thread time to get into poll, so the stop has to wake it and is not
  // just seen on entry.
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop.request_stop();
  });
  // The timeout is far longer than the 50 ms, so a stop that failed to wake the dial would show up
  // as "timed out" after a minute.
  auto conn = DialTCP("127.0.0.1", port, "", stop.get_token(), seconds(60));
  stopper.join();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": operation canceled");
}

TEST(TCP, ResolveHost) {
  EXPECT_EQ(*ResolveHost("127.0.0.9"), std::vector<std::string>{"127.0.0.9"});
  auto local = ResolveHost("localhost");
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_FALSE(local->empty());
  // The .invalid domain is reserved and never resolves.
  auto missing = ResolveHost("no-such-host.invalid");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "lookup no-such-host.invalid: no such host");
}

TEST(Unix, ListenAndDialAPath) {
  testing::TempDir dir;
  const std::string path = dir / "api.sock";
  auto listener = ListenUnix(path);
  ASSERT_TRUE(listener) << listener.error().message();
  // Compares the full permission bits, so a bit left for the group or others by the umask would
  // fail the test.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(ListenUnix(path));  // taken
  // Succeeds before Accept runs, since the connection waits in the listener's queue.
  auto conn = DialUnix(path);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(Accept(listener->get()));
  EXPECT_FALSE(DialUnix(dir / "none.sock"));
  // 5 + 200 = 205 characters, more than sun_path holds, so FillUnixAddr refuses it before a socket
  // is made.
  EXPECT_FALSE(ListenUnix("/tmp/" + std::string(200, 'x')));  // longer than a socket path
}

TEST(TCP, SetNoDelay) {
  auto listener = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  auto conn = DialTCP("127.0.0.1", LocalAddress(listener->get())->port, "", {}, seconds(10));
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(SetNoDelay(conn->get()));
  // Asks the kernel directly, as a return of success alone would not show that the option took
  // hold. Nonzero means on.
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(conn->get(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  // A pipe is no socket, so setting the option must come back as an error.
  PipeEnds pipe = *Pipe();
  EXPECT_FALSE(SetNoDelay(pipe.read.get()));
}

TEST(TCP, IsListeningTellsAListenerFromAConnection) {
  auto listener = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_EQ(IsListening(listener->get()), true);
  auto conn = DialTCP("127.0.0.1", LocalAddress(listener->get())->port, "", {}, seconds(10));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(IsListening(conn->get()), false);
  testing::TempDir dir;
  dir.Write("f", "x");
  auto file = OpenRead(dir / "f");
  // A plain file gives an error and not false, so a caller can tell "no listener" from "no
  // socket".
  auto not_socket = IsListening(file->get());
  ASSERT_FALSE(not_socket);
  EXPECT_TRUE(base::IsErrno(not_socket.error(), ENOTSOCK));
}

TEST(TCP, SendFileSendsTheRangeAndSaysWhyItCannot) {
  testing::TempDir dir;
  dir.Write("f", "0123456789");
  auto listener = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  auto conn = DialTCP("127.0.0.1", LocalAddress(listener->get())->port, "", {}, seconds(10));
  ASSERT_TRUE(conn) << conn.error().message();
  UniqueFd peer = *Accept(listener->get());
  UniqueFd file = *OpenRead(dir / "f");

  // Offsets are absolute: 2 with count 5 sends "23456", 8 with count 100 sends the remaining "89",
  // and 10 is the end. Together the peer reads "2345689".
  EXPECT_EQ(SendFile(conn->get(), file.get(), 2, 5), 5u);
  EXPECT_EQ(SendFile(conn->get(), file.get(), 8, 100), 2u) << "what the file has";
  EXPECT_EQ(SendFile(conn->get(), file.get(), 10, 100), 0u) << "the end of the file";
  // Ends the input so that the read of up to 100 bytes can finish with the 7 that were sent.
  ASSERT_TRUE(ShutdownWrite(conn->get()));
  EXPECT_EQ(*ReadAtMost(peer.get(), 100), "2345689");

  // A folder is nothing the kernel can send from.
  UniqueFd folder = *OpenDirNoFollow(dir.path());
  auto refused = SendFile(peer.get(), folder.get(), 0, 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::IsErrno(refused.error(), EINVAL)) << refused.error().message();
}

}  // namespace
}  // namespace palvero::os
