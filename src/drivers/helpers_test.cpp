/*
 * Pins down the shim's path and the watcher command, with the client's location steered through
 * the environment variable. Each block in the second test holds its own ScopedEnv, so one setting
 * ends before the next begins.
 */
#include "drivers/helpers.h"

#include "gtest/gtest.h"
#include "os/process.h"

namespace palvero::drivers {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // old_ is filled in the initializer list, before the body overwrites the variable. It reads
  // name_, so name_ must stay declared first.
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(os::Getenv(name_)) {
    Set(value);
  }
  // A variable that was not set before is removed again, not left behind as an empty one.
  ~ScopedEnv() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      os::Setenv(name_, *value);
    } else {
      os::Unsetenv(name_);
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

TEST(ShimPathTest, SitsBesideTheClientWithItsExtension) {
  struct Case {
    const char* client;
    const char* shim;
  } cases[] = {
      {"/opt/palvero/palvero-client", "/opt/palvero/palvero-shim"},
      {"/opt/palvero/palvero-client.exe", "/opt/palvero/palvero-shim.exe"},
      // A dot in a folder's name is no extension.
      {"/home/ann/.local/bin/palvero-client", "/home/ann/.local/bin/palvero-shim"},
      {"/opt/v1.2/palvero-client", "/opt/v1.2/palvero-shim"},
      {"/palvero-client", "/palvero-shim"},
      {"palvero-client", "palvero-shim"},
      {"bin/palvero-client.new", "bin/palvero-shim.new"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShimPath(c.client), c.shim) << c.client;
  }
}

TEST(WatcherCommandTest, NamesTheShimBesideTheClient) {
  {
    ScopedEnv exe(std::string(kEnvClientExe), "/opt/palvero/palvero-client");
    EXPECT_EQ(ClientExecutable().value(), "/opt/palvero/palvero-client");
    EXPECT_EQ(WatcherCommand("conv-1"), "/opt/palvero/palvero-shim watch --session conv-1");
    // Inside single quotes a POSIX shell has no escape, so the quote in it's is written as: close,
    // escaped quote, reopen.
    EXPECT_EQ(WatcherCommand("it's"), "/opt/palvero/palvero-shim watch --session 'it'\\''s'");
  }
  {
    ScopedEnv exe(std::string(kEnvClientExe), "/home/ann/My Apps/palvero-client");
    EXPECT_EQ(WatcherCommand("c"), "'/home/ann/My Apps/palvero-shim' watch --session c");
  }
  {
    // Nothing from outside becomes more than one word or runs anything.
    ScopedEnv exe(std::string(kEnvClientExe), "/tmp/$(touch x)/palvero-client");
    EXPECT_EQ(WatcherCommand("a;rm -rf ~"),
              "'/tmp/$(touch x)/palvero-shim' watch --session 'a;rm -rf ~'");
    EXPECT_EQ(WatcherCommand("`id`|x&y>z<w\nv"),
              "'/tmp/$(touch x)/palvero-shim' watch --session '`id`|x&y>z<w\nv'");
  }
  {
    // Without the variable the running program stands for the client.
    ScopedEnv exe(std::string(kEnvClientExe), "");
    // An empty value counts as not set, so the fallback can be tested without removing the
    // variable.
    EXPECT_EQ(ClientExecutable().value(), os::ExecutablePath().value());
    EXPECT_EQ(WatcherCommand("c"), ShimPath(os::ExecutablePath().value()) + " watch --session c");
  }
}

}  // namespace
}  // namespace palvero::drivers
