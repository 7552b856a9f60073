#include "cli/authkey.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "gtest/gtest.h"
#include "os/file.h"

namespace palvero::cli {
namespace {

namespace fs = std::filesystem;

constexpr char kOneLine[] = "auth key file must hold exactly one line";

class AuthKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/authkey_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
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

void Check(const Case& c, const base::Result<std::string>& got) {
  if (c.want_err.empty()) {
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want ? std::string(c.want) : c.content) << c.name;
  } else {
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want_err) << c.name;
  }
}

TEST_F(AuthKeyTest, FromAFile) {
  for (const auto& c : ContentCases()) {
    std::string path = dir_ + "/key";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    Check(c, ReadAuthKey(path));
  }
}

TEST_F(AuthKeyTest, FromStandardInputPipe) {
  for (const auto& c : ContentCases()) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    os::UniqueFd r(p[0]), w(p[1]);
    ASSERT_TRUE(os::WriteAll(w.get(), c.content));
    w.Reset();
    Check(c, ReadAuthKey("-", r.get(), -1));
  }
}

TEST_F(AuthKeyTest, OversizedSourcesAreRefusedNotCut) {
  std::string path = dir_ + "/key";
  std::ofstream(path, std::ios::binary) << std::string(4097, 'k');
  auto from_file = ReadAuthKey(path);
  ASSERT_FALSE(from_file);
  EXPECT_EQ(from_file.error().message(), "read auth key: " + path + ": more than 4096 bytes");

  std::string big = dir_ + "/big";
  std::ofstream(big, std::ios::binary) << std::string(100000, 'k');
  os::UniqueFd in(::open(big.c_str(), O_RDONLY));
  auto from_stdin = ReadAuthKey("-", in.get(), -1);
  ASSERT_FALSE(from_stdin);
  EXPECT_EQ(from_stdin.error().message(), "read auth key: standard input: more than 4096 bytes");
}

TEST_F(AuthKeyTest, ReadErrors) {
  auto missing = ReadAuthKey(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "read auth key: open " + dir_ + "/none: no such file or directory");
  auto folder = ReadAuthKey(dir_);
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
    int m = -1, s = -1;
    ASSERT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    os::UniqueFd master(m), slave(s);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    os::UniqueFd prompt_r(p[0]), prompt_w(p[1]);
    auto reader = std::async(std::launch::async,
                             [&] { return ReadAuthKey("-", slave.get(), prompt_w.get()); });
    // Type only once echo is off, as a person would after seeing the prompt.
    struct termios t;
    for (int i = 0; i < 500; ++i) {
      if (::tcgetattr(slave.get(), &t) == 0 && (t.c_lflag & ECHO) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(os::WriteAll(master.get(), c.typed));
    auto got = reader.get();
    prompt_w.Reset();
    auto prompt = os::ReadAtMost(prompt_r.get(), 1000);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(*prompt, "Paste the auth key (input hidden): \n");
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
}  // namespace palvero::cli
