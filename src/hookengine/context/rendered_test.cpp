// The whole text for small workspaces, byte for byte: each fixture folder is promoted into a
// mirror as a refresh would leave it, loaded for an agent and rendered, and the text compared
// with the file of the expected text.

#include <gtest/gtest.h>

#include <string>

#include "hookengine/context/context.h"
#include "hookengine/context/load.h"
#include "hookengine/context/test_mirror.h"
#include "snapshot/snapshot.h"
#include "testing/temp_dir.h"

namespace palvero::hookengine {
namespace {

using testing::TempDir;

const std::string kTestdata = PALVERO_CONTEXT_TESTDATA;

struct Case {
  const char* name;
  const char* snapshot;  // below testdata/snapshots
  const char* agent;
  bool stale;
  bool subagent;
  const char* expected;  // below testdata/rendered
};

class RenderedTest : public ::testing::TestWithParam<Case> {};

TEST_P(RenderedTest, MatchesTheExpectedText) {
  const Case& c = GetParam();
  auto files = snapshot::ReadFiles(kTestdata + "/snapshots/" + c.snapshot);
  ASSERT_TRUE(files) << files.error().message();
  TempDir home;
  const mirror::State state = MirrorOf(home, "payments", std::move(*files));
  ASSERT_FALSE(state.Path.empty());

  auto context = LoadContext(state, "payments", c.agent);
  ASSERT_TRUE(context) << context.error().message();
  context->Stale = c.stale;
  context->Subagent = c.subagent;
  const std::string want = TempDir::ReadPath(kTestdata + "/rendered/" + c.expected);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(FormatFull(*context), want);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RenderedTest,
    ::testing::Values(
        // Rules in path order (one in a subfolder, a text file left out), every block, the
        // notes since the agent's mark by others, and its own inbox only.
        Case{"AgentCaughtUpPartly", "team", "bob", false, false, "team-bob.txt"},
        Case{"Stale", "team", "bob", true, false, "team-bob-stale.txt"},
        // No catch-up mark: every note by someone else is new; no inbox folder.
        Case{"AgentNeverCaughtUp", "team", "dave", false, false, "team-dave.txt"},
        Case{"Subagent", "team", "", false, true, "team-subagent.txt"},
        // An overview of line feeds only keeps its block; a blank roster has none.
        Case{"BareWorkspace", "bare", "bob", false, false, "bare-bob.txt"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palvero::hookengine
