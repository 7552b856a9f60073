#include "os/stream.h"

#include <thread>

#include "gtest/gtest.h"
#include "testing/system.h"
#include "testing/temp_dir.h"

namespace palvero::os {
namespace {

TEST(StreamTest, WhatCountsAsAStream) {
  testing::TempDir dir;
  dir.Write("plain", "x");
  ASSERT_TRUE(testing::MakeFifo(dir / "fifo"));
  PipeEnds pipe = *Pipe();
  UniqueFd fifo = *OpenReadNonBlocking(dir / "fifo", false);
  UniqueFd socket = testing::BindUnixSocket(dir / "sock");
  UniqueFd plain = *OpenRead(dir / "plain");
  UniqueFd null = *OpenRead("/dev/null");
  struct Case {
    const char* name;
    int fd;
    bool stream;
  } cases[] = {
      {"pipe", pipe.read.get(), true}, {"fifo", fifo.get(), true},
      {"socket", socket.get(), true},  {"plain file", plain.get(), false},
      {"device", null.get(), false},   {"closed", -1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsStream(c.fd), c.stream) << c.name;
}

// The mode is the open file's: set through a copy, every descriptor of it has it, and it
// can be put back.
TEST(StreamTest, BlockingModeBelongsToTheOpenFile) {
  PipeEnds pipe = *Pipe();
  UniqueFd copy = *Dup(pipe.read.get());
  EXPECT_FALSE(*NonBlocking(pipe.read.get()));
  ASSERT_TRUE(SetNonBlocking(copy.get(), true));
  EXPECT_TRUE(*NonBlocking(pipe.read.get()));
  char b;
  EXPECT_TRUE(IsErrno(ReadSome(pipe.read.get(), &b, 1).error(), EAGAIN));
  ASSERT_TRUE(SetNonBlocking(copy.get(), false));
  EXPECT_FALSE(*NonBlocking(pipe.read.get()));
  // The copy is a descriptor of its own: closing it leaves the first one working.
  copy.Reset();
  ASSERT_TRUE(WriteAll(pipe.write.get(), "x"));
  EXPECT_EQ(*ReadSome(pipe.read.get(), &b, 1), 1u);
  EXPECT_FALSE(Dup(-1));
}

// A full non-blocking pipe fails a plain write; the waiting write gets every byte through to
// a reader that is slower than the writer.
TEST(StreamTest, WriteAllWaitingWaitsForRoom) {
  PipeEnds pipe = *Pipe();
  ASSERT_TRUE(SetNonBlocking(pipe.write.get(), true));
  const std::string data(1 << 20, 'x');
  auto plain = WriteAll(pipe.write.get(), data);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(IsErrno(plain.error(), EAGAIN));
  // Empty the pipe again.
  ASSERT_TRUE(SetNonBlocking(pipe.read.get(), true));
  char sink[65536];
  while (ReadSome(pipe.read.get(), sink, sizeof sink)) {
  }
  ASSERT_TRUE(SetNonBlocking(pipe.read.get(), false));

  std::string got;
  std::thread reader([&] {
    while (got.size() < data.size()) {
      auto n = ReadSome(pipe.read.get(), sink, 1000);
      if (!n || *n == 0) return;
      got.append(sink, *n);
    }
  });
  EXPECT_TRUE(WriteAllWaiting(pipe.write.get(), data));
  reader.join();
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace palvero::os
