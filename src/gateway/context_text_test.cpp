#include "gateway/context_text.h"

#include "gtest/gtest.h"
#include "mirror/mirror.h"
#include "mirror/test_server.h"
#include "testing/temp_dir.h"

namespace palvero::gateway {
namespace {

// The join and sync replies: the banners first, the overview block, the stale warning ahead of
// everything, and a read failure as an error.
TEST(ContextTextTest, BannersOverviewAndStaleness) {
  ::palvero::testing::TempDir home;
  auto snap = [&](std::vector<snapshot::File> files) {
    auto state = mirror::promote(home / "mirror", mirror::MakePackage("main", std::move(files)));
    EXPECT_TRUE(state) << state.error().message();
    return state ? *state : mirror::State{};
  };
  const mirror::State state = snap({{"overview.md", "# Overview\nShip it.\n\n"}});
  auto fresh = canonicalContext(state, "main", "alice", false);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(fresh->starts_with("[palvero workspace: main]\n[palvero agent: alice]\n\n"));
  EXPECT_NE(fresh->find("[palvero overview begin]\n[source: overview.md]\n# Overview\nShip it.\n"
                        "[palvero overview end]\n"),
            std::string::npos)
      << *fresh;
  EXPECT_TRUE(fresh->ends_with("\n") && !fresh->ends_with("\n\n"));

  auto stale = canonicalContext(state, "main", "alice", true);
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale,
            "[palvero warning: server unavailable; using cached workspace content]\n\n" + *fresh);

  auto broken = canonicalContext(snap({{"overview.md/inside", "x"}}), "main", "alice", false);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("\"overview.md\""), std::string::npos)
      << broken.error().message();

  EXPECT_EQ(noCacheContext(),
            "[palvero warning: server unavailable; no cached workspace content]\n");
}

}  // namespace
}  // namespace palvero::gateway
