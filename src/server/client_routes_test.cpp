#include "server/client_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "httpd/test_exchange.h"
#include "release/release.h"
#include "server/route_test_util.h"
#include "store/client_builds.h"
#include "store/client_builds_test_util.h"

namespace palvero::server {
namespace {

using store::ManifestOf;

class ClientBuildsTest : public store::ClientBuildsFixture<FilesHTTPFixture> {};

TEST_F(ClientBuildsTest, TheFolderIsReadAtMostOncePerTenSeconds) {
  auto ex = httpd::TestExchange::Make();
  announceClientBuilds(*store_, ex);
  EXPECT_FALSE(ex->header().Has(kClientBuildsHeader));

  PlaceBuild("linux-amd64", ManifestOf("linux-amd64", "2026-12-20T00:00:00Z"));
  EXPECT_TRUE(store_->ClientBuilds()->empty());  // the empty read is kept too
  Advance(std::chrono::seconds(9));
  EXPECT_TRUE(store_->ClientBuilds()->empty());
  Advance(std::chrono::seconds(1));
  auto held = store_->ClientBuilds();
  EXPECT_EQ(held->size(), 1u);

  PlaceBuild("windows-amd64", ManifestOf("windows-amd64", "2026-12-21T00:00:00Z"));
  Advance(std::chrono::seconds(10));
  ex = httpd::TestExchange::Make();
  announceClientBuilds(*store_, ex);
  EXPECT_EQ(ex->header().Get(kClientBuildsHeader),
            "linux-amd64=2026-12-20T00:00:00Z,windows-amd64=2026-12-21T00:00:00Z");

  std::filesystem::remove_all(Clients());
  Advance(std::chrono::seconds(10));
  EXPECT_TRUE(store_->ClientBuilds()->empty());
  EXPECT_EQ(held->size(), 1u);  // a map handed out never changes
}

TEST_F(ClientBuildsTest, Downloads) {
  const release::Manifest linux = ManifestOf("linux-amd64", "2026-12-20T00:00:00Z");
  PlaceBuild("linux-amd64", linux);
  dir_.Write("data/clients/linux-amd64/palvero-client", "0123456789");
  PlaceBuild("windows-amd64", ManifestOf("windows-amd64", "2026-12-20T00:00:00Z"));
  dir_.Write("data/clients/windows-amd64/palvero-client", "not the windows program");
  const std::string manifest = base::json::Write(release::ManifestJSON(linux)) + "\n";
  const std::string no_build = R"({"error":"no client build for this platform"})"
                               "\n";
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/v1/clients/linux-amd64", 200, manifest},
      {"GET", "/api/v1/clients/linux-amd64/", 200, manifest},
      {"GET", "/api/v1/clients/linux-amd64/binary", 200, "0123456789"},
      {"GET", "/api/v1/clients/linux-amd64/binary/", 404, no_build},
      {"GET", "/api/v1/clients/linux-amd64/manifest", 404, no_build},
      {"GET", "/api/v1/clients/windows-amd64/binary", 404, no_build},  // wants the .exe
      {"GET", "/api/v1/clients/darwin-arm64", 404, no_build},
      {"GET", "/api/v1/clients/", 404, no_build},
      {"HEAD", "/api/v1/clients/linux-amd64", 405, ""},
      {"POST", "/api/v1/clients/linux-amd64/binary", 405,
       R"({"error":"method not allowed"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Do(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 405) {
      EXPECT_EQ(r.header.Get("Allow"), "GET");
    }
  }
  auto binary = Do("GET", "/api/v1/clients/linux-amd64/binary");
  EXPECT_EQ(binary.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(binary.header.Get("Content-Length"), "10");
  EXPECT_FALSE(binary.header.Has("Last-Modified"));
  auto part = Do("GET", "/api/v1/clients/linux-amd64/binary", "", "", {{"Range", "bytes=4-"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "456789");
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 4-9/10");
}

}  // namespace
}  // namespace palvero::server
