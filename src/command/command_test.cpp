#include "command/command.h"

#include <gtest/gtest.h>

namespace palvero::command {
namespace {

TEST(UnavailableTest, FailsWhateverItIsGivenAndNamesTheCommand) {
  const CommandFunc missing = Unavailable("workspace join");
  std::stop_source stop;
  stop.request_stop();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"main", "--help"}}) {
    auto r = missing(stop.get_token(), args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "workspace join: not available in this build");
  }
}

}  // namespace
}  // namespace palvero::command
