/*
 * Runs the key reading against real files, pipes and a pseudo-terminal, and compares the key or
 * the exact error text. One table of contents goes through both the file and the pipe path, so the
 * two must agree. Oversized input, failed opens and reads, and the prompt are tested separately.
 */
#include "tailnet/authkey.h"

#include <future>

#include "gtest/gtest.h"
#include "os/file.h"
#include "os/terminal.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace palvero::tailnet {
namespace {

constexpr char kOneLine[] = "auth key file must hold exactly one line";

class AuthKeyTest : public ::testing::Test {
 protected:
  // Without a folder, dir_ + "/key" would name a file in the root; a fatal failure here keeps the
  // test body from running.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  testing::TempDir tmp_;
  // Must stay below tmp_, whose path it takes: members are initialised in the order they are
  // declared.
  std::string dir_ = tmp_.path();
};

struct Case {
  const char* name;
  std::string content;
  const char* want;  // nullptr: want_err
  std::string want_err;
};

std::vector<Case> ContentCases() {
  return {
      {"one line", "tskey-auth-abc\n", "tskey-auth-abc", ""},
      {"white space trimmed", " \t tskey-x \r\n\n", "tskey-x", ""},
      {"no line break", "tskey-x", "tskey-x", ""},
      {"largest accepted", std::string(4096, 'k'), nullptr, ""},
      {"empty", "", nullptr, kOneLine},
      {"blank lines", "\n \n", nullptr, kOneLine},
      {"two lines", "a\nb\n", nullptr, kOneLine},
      {"carriage return inside", "a\rb", nullptr, kOneLine},
  };
}

// A failed ASSERT leaves only this function, so the caller's loop goes on with the next row.
void Check(const Case& c, const base::Result<std::string>& got) {
  if (c.want_err.empty()) {
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // A null want without an error text means the content itself is the key, as for the 4096-byte
    // row.
    EXPECT_EQ(*got, c.want ? std::string(c.want) : c.content) << c.name;
  } else {
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want_err) << c.name;
  }
}

TEST_F(AuthKeyTest, FromAFile) {
  for (const auto& c : ContentCases()) {
    std::string path = dir_ + "/key";
    tmp_.Write("key", c.content);
    Check(c, readAuthKey(path));
  }
}

TEST_F(AuthKeyTest, FromStandardInputPipe) {
  for (const auto& c : ContentCases()) {
    os::PipeEnds p = *os::Pipe();
    // Nothing reads the pipe yet, so each row has to fit its buffer; the longest is 4096 bytes.
    ASSERT_TRUE(os::WriteAll(p.write.get(), c.content));
    // The read ends at the end of input, which a pipe reports only once its write end is closed.
    p.write.Reset();
    Check(c, readAuthKey("-", p.read.get(), -1));
  }
}

TEST_F(AuthKeyTest, OversizedSourcesAreRefusedNotCut) {
  std::string path = dir_ + "/key";
  tmp_.Write("key", std::string(4097, 'k'));
  auto from_file = readAuthKey(path);
  ASSERT_FALSE(from_file);
  EXPECT_EQ(from_file.error().message(), "read auth key: " + path + ": more than 4096 bytes");

  tmp_.Write("big", std::string(100000, 'k'));
  // A file takes the place of standard input: 100000 bytes would overfill a pipe of Linux's
  // default 65536 bytes and block the write.
  os::UniqueFd in = *os::OpenRead(dir_ + "/big");
  auto from_stdin = readAuthKey("-", in.get(), -1);
  ASSERT_FALSE(from_stdin);
  EXPECT_EQ(from_stdin.error().message(), "read auth key: standard input: more than 4096 bytes");
}

TEST_F(AuthKeyTest, ReadErrors) {
  auto missing = readAuthKey(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "read auth key: open " + dir_ + "/none: no such file or directory");
  // A folder can be opened for reading and fails only at the read, hence "read" and not "open" in
  // the message.
  auto folder = readAuthKey(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read auth key: read " + dir_ + ": is a directory");
}

// At a terminal the key is asked for with a prompt and read without echo.
TEST_F(AuthKeyTest, PromptAtATerminal) {
  struct PromptCase {
    const char* typed;
    const char* want;  // nullptr: "no auth key entered"
  } cases[] = {{"  tskey-typed \n", "tskey-typed"}, {"   \n", nullptr}};
  for (const auto& c : cases) {
    os::PseudoTerminal pty = *os::OpenPseudoTerminal();
    os::PipeEnds prompt = *os::Pipe();
    auto reader = std::async(std::launch::async, [&] {
      return readAuthKey("-", pty.terminal.get(), prompt.write.get());
    });
    // Type only once echo is off, as a person would after seeing the prompt.
    EXPECT_TRUE(testing::Eventually([&] { return !os::EchoOn(pty.terminal.get()); }));
    ASSERT_TRUE(os::WriteAll(pty.controller.get(), c.typed));
    auto got = reader.get();
    // Waits for got, when the reader no longer needs the descriptor; closing it lets the read
    // below reach its end.
    prompt.write.Reset();
    auto shown = os::ReadAtMost(prompt.read.get(), 1000);
    ASSERT_TRUE(shown);
    // The same for both rows, since promptAuthKey writes the line break before it looks at what
    // was typed.
    EXPECT_EQ(*shown, "Paste the auth key (input hidden): \n");
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "no auth key entered");
    }
  }
}

}  // namespace
}  // namespace palvero::tailnet
