/*
 * Checks which manifests readClientBuilds keeps from a real folder tree, and how clientOutdated
 * compares an agent's build stamp with a published one. The first test puts usable and unusable
 * builds side by side, reads the tree once and also counts the warnings. The second needs no
 * files: it runs a table of versions against a map made in memory.
 */
#include "store/client_builds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/client_builds_test_util.h"
#include "store/files_test_util.h"
#include "testing/log_capture.h"

namespace palvero::store {
namespace {

class ClientBuildsTest : public ClientBuildsFixture<FilesFixture> {};

TEST_F(ClientBuildsTest, ReadsOnlyUsableBuilds) {
  testing::LogCapture log;
  EXPECT_TRUE(readClientBuilds(Clients()).empty());  // no folder at all

  PlaceBuild("linux-amd64", ManifestOf("linux-amd64", "2026-12-20T00:00:00Z"));
  // The blanks and the offset are accepted, and the map keeps the text as written rather than in a
  // normal form.
  PlaceBuild("windows-amd64", ManifestOf("windows-amd64", " 2026-12-21T00:00:00+01:00 "));
  // This name and the next fail ValidPlatform, so they are passed over before their manifests are
  // read and log nothing.
  PlaceBuild("Windows-AMD64", ManifestOf("Windows-AMD64", "2026-12-20T00:00:00Z"));
  PlaceBuild("windows_amd64", ManifestOf("windows_amd64", "2026-12-20T00:00:00Z"));
  PlaceBuild("darwin-arm64", ManifestOf("linux-arm64", "2026-12-20T00:00:00Z"));
  // The platform matches but the time cannot be parsed, so the build is dropped without a warning.
  PlaceBuild("linux-arm64", ManifestOf("linux-arm64", "yesterday"));
  dir_.Write("data/clients/linux-386/manifest.json", "{broken");
  dir_.Write("data/clients/linux-riscv/palvero-client", "no manifest");
  dir_.Write("data/clients/linux-file", "a file, not a folder");

  ClientBuildMap builds = readClientBuilds(Clients());
  std::vector<std::string> platforms;
  for (const auto& [p, m] : builds) platforms.push_back(p);
  EXPECT_EQ(platforms, (std::vector<std::string>{"linux-amd64", "windows-amd64"}));
  EXPECT_EQ(builds["windows-amd64"].BuildTime, " 2026-12-21T00:00:00+01:00 ");
  EXPECT_EQ(log.Count("client build manifest unusable platform=darwin-arm64 error="), 1u);
  EXPECT_EQ(log.Count("client build manifest unusable platform=linux-386 error="), 1u);
  // The total shows that the other rejected entries stay silent.
  EXPECT_EQ(log.Count("client build manifest unusable"), 2u);
  // A manifest of another platform is the same warning with an empty error.
  EXPECT_EQ(log.Count("client build manifest unusable platform=darwin-arm64 error= pid="), 1u)
      << log.Text();
}

TEST(ClientOutdatedTest, ComparesBuildTimes) {
  const ClientBuildMap builds = {
      {"linux-amd64", ManifestOf("linux-amd64", "2026-12-20T00:00:00Z")},
      {"windows-amd64", ManifestOf("windows-amd64", "not a time")},
  };
  struct Case {
    std::string os, arch, version;
    bool outdated;
  } cases[] = {
      {"linux", "amd64", "1.2.0+20261219T235959", true},
      {"linux", "amd64", "1.2.0+20261220T000000", false},  // equal is not older
      {"linux", "amd64", "1.2.0+20261220T000001", false},
      {"linux", "amd64", "1.2.0", false},
      {"linux", "amd64", "1.2.0+dev", false},
      {"linux", "amd64", "1.2.0+20261219T2359", false},
      {"linux", "amd64", "1.2.0+20261319T235959", false},  // month 13
      {"linux", "amd64", "+20261219T235959+x", false},
      {"darwin", "arm64", "1.2.0+20201219T235959", false},  // no build for the platform
      {"windows", "amd64", "1.2.0+20201219T235959", false},
  };
  // The stamp is what follows the first plus sign and must have 15 characters: "20261219T2359" has
  // 13 and "20261219T235959+x" has 17, so neither counts as outdated.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os + "-" + c.arch + " " + c.version);
    AgentRecord a;
    a.OS = c.os;
    a.Arch = c.arch;
    a.PalveroVersion = c.version;
    EXPECT_EQ(clientOutdated(a, builds), c.outdated);
  }
}

}  // namespace
}  // namespace palvero::store
