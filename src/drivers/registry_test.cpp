/*
 * Checks name order, exact lookup and capability discovery on a small registry of test drivers.
 * Both tests build it through Make, so neither depends on the program's own drivers.
 */
#include "drivers/registry.h"

#include "drivers/testing_driver.h"
#include "gtest/gtest.h"

namespace palvero::drivers {
namespace {

// Adds two capabilities by inheritance, the way a real driver would, and leaves SkillHost out so
// that a test can see it missing.
class BackgroundDriver : public TestDriver, public Background, public ProjectBound {
 public:
  using TestDriver::TestDriver;
  void RunBackground(std::stop_token, const std::string&) const override {}
};

Registry Make() {
  std::vector<std::unique_ptr<Driver>> all;
  // Added out of alphabetical order, so the sorted result must come from the registry.
  all.push_back(std::make_unique<TestDriver>("omp"));
  all.push_back(std::make_unique<BackgroundDriver>("cowork"));
  all.push_back(std::make_unique<TestDriver>("claude"));
  return Registry(std::move(all));
}

TEST(RegistryTest, NamesAreSortedAndLookupIsExact) {
  Registry r = Make();
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"claude", "cowork", "omp"}));
  struct Case {
    const char* name;
    bool found;
  } cases[] = {{"claude", true},   {"cowork", true}, {"Claude", false},
               {" claude", false}, {"", false},      {"cursor", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Driver* d = r.Lookup(c.name);
    EXPECT_EQ(d != nullptr, c.found);
    if (d) {
      EXPECT_EQ(d->Name(), c.name);
    }
    auto looked = r.lookupClient(c.name);
    EXPECT_EQ(looked.has_value(), c.found);
    if (!looked) {
      // The supported names appear sorted as well, since the message is built from Names().
      EXPECT_EQ(looked.error().message(),
                "unknown client \"" + std::string(c.name) + "\" (supported: claude, cowork, omp)");
    }
  }
}

TEST(RegistryTest, CapabilitiesAreFoundAtRunTime) {
  Registry r = Make();
  const Driver* cowork = r.Lookup("cowork");
  const Driver* claude = r.Lookup("claude");
  ASSERT_TRUE(cowork && claude);
  // The cast goes sideways from Driver to an unrelated base, which works because both are
  // polymorphic; a driver without the capability gives null.
  EXPECT_NE(dynamic_cast<const Background*>(cowork), nullptr);
  EXPECT_NE(dynamic_cast<const ProjectBound*>(cowork), nullptr);
  EXPECT_EQ(dynamic_cast<const SkillHost*>(cowork), nullptr);
  EXPECT_EQ(dynamic_cast<const Background*>(claude), nullptr);
}

}  // namespace
}  // namespace palvero::drivers
