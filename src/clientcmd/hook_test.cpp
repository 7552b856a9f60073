#include "clientcmd/hook.h"

#include <sstream>

#include "drivers/testing_driver.h"
#include "gtest/gtest.h"
#include "skill/skill.h"
#include "testing/program.h"
#include "testing/temp_dir.h"

namespace palvero::clientcmd {
namespace {

// Records what the hook command hands it.
class RecordingDriver : public drivers::TestDriver {
 public:
  RecordingDriver(std::string name, std::vector<std::string>* seen)
      : TestDriver(std::move(name)), seen_(seen) {}
  base::Result<> RunHook(std::stop_token, const std::vector<std::string>& args, std::istream& in,
                         std::ostream& out) const override {
    *seen_ = args;
    std::string payload{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    out << Name() << " got " << payload;
    return base::Ok();
  }

 private:
  std::vector<std::string>* seen_;
};

TEST(HookCommandTest, HandsTheRestToTheNamedDriver) {
  std::vector<std::string> seen = {"untouched"};
  std::vector<std::unique_ptr<drivers::Driver>> all;
  for (const char* name : {"omp", "cursor", "claude"}) {
    all.push_back(std::make_unique<RecordingDriver>(name, &seen));
  }
  const drivers::Registry registry(std::move(all));
  const std::string usage = "usage: palvero-client hook <claude|cursor|omp> <event>";
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: handed over
    std::vector<std::string> handed;
  } cases[] = {
      {{"cursor", "stop"}, "", {"stop"}}, {{"claude"}, "", {}},    {{}, usage, {}},
      {{"opencode"}, usage, {}},          {{"Claude"}, usage, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    seen = {"untouched"};
    std::istringstream in("{\"payload\":1}");
    std::ostringstream out;
    auto ran = runHookWith(registry, {}, c.args, in, out);
    if (!c.error.empty()) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().message(), c.error);
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(seen, std::vector<std::string>{"untouched"});
      continue;
    }
    ASSERT_TRUE(ran);
    EXPECT_EQ(seen, c.handed);
    EXPECT_EQ(out.str(), c.args[0] + " got {\"payload\":1}");
  }
}

// The client program as an application runs it.
TEST(HookCommandProcessTest, UsageFailsWithNoAnswerAndSkillPrintsTheSkill) {
  testing::TempDir home;
  const std::map<std::string, std::string> env = {{"PALVERO_HOME", home.path()},
                                                  {"HOME", home.path()}};
  auto hook = testing::RunProgram(
      {.path = testing::BinDir() + "/palvero-client", .args = {"hook", "nobody"}, .env = env});
  EXPECT_EQ(hook.code, 1);
  EXPECT_EQ(hook.out, "");
  EXPECT_NE(hook.err.find("command failed error=usage: palvero-client hook <"), std::string::npos)
      << hook.err;

  auto skill = testing::RunProgram(
      {.path = testing::BinDir() + "/palvero-client", .args = {"skill"}, .env = env});
  EXPECT_EQ(skill.code, 0);
  EXPECT_EQ(skill.out, skill::Text());
}

}  // namespace
}  // namespace palvero::clientcmd
