#include "files/records.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace palvero::files {
namespace {

using Json = nlohmann::ordered_json;

// A list or lifetime that was not given stays out of the body; a given empty list and a given
// zero go in, so "owner only" and "never" reach the server.
TEST(ClientBodies, BytesOfUploadStartsAndPatches) {
  struct Case {
    const char* name;
    Json body;
    std::string want;
  };
  const Case cases[] = {
      {"bare start", UploadStartJSON({.Path = "~team/a.md", .Size = 3, .SHA256 = "abc"}),
       R"({"path":"~team/a.md","size":3,"sha256":"abc"})"},
      {"start with everything",
       UploadStartJSON({.Path = "~bob/r.txt",
                        .Size = 0,
                        .SHA256 = "e3",
                        .ExpectedHash = "old",
                        .Readers = std::vector<std::string>{"amy", "*"},
                        .ExpiresIn = 5,
                        .Notify = {"amy"},
                        .Message = "see <this>"}),
       R"({"path":"~bob/r.txt","size":0,"sha256":"e3","expected_hash":"old","readers":["amy","*"],)"
       R"("expires_in":5,"notify":["amy"],"message":"see \u003cthis\u003e"})"},
      {"start with an empty list and a zero",
       UploadStartJSON({.Path = "~bob/r.txt",
                        .Size = 1,
                        .SHA256 = "x",
                        .Readers = std::vector<std::string>{},
                        .ExpiresIn = 0}),
       R"({"path":"~bob/r.txt","size":1,"sha256":"x","readers":[],"expires_in":0})"},
      {"patch always names its hash", PatchJSON({}), R"({"expected_hash":""})"},
      {"patch with a change",
       PatchJSON({.ExpectedHash = "h", .Readers = std::vector<std::string>{}, .Notify = {"cy"}}),
       R"({"expected_hash":"h","readers":[],"notify":["cy"]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::json::Write(c.body), c.want) << c.name;
  }
  // What the client sends is what the server reads.
  auto back = ParseUploadStart(cases[1].body);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Readers, (std::vector<std::string>{"amy", "*"}));
  EXPECT_EQ(back->ExpiresIn, 5);
  EXPECT_EQ(back->ExpectedHash, "old");
}

TEST(ClientReplies, ReadWhatTheServerWrites) {
  const Info info{.Path = "~team/a.md",
                  .Owner = "team",
                  .Size = 1073741824,
                  .SHA256 = std::string(64, 'a'),
                  .Readers = {"*"},
                  .Created = "2025-01-02T03:04:05Z",
                  .Modified = "2025-01-02T03:04:06Z",
                  .Expires = "",
                  .UploadedBy = "amy"};
  auto one = ParseInfo(InfoJSON(info));
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, info);
  auto list = ParseListResponse(ListResponseJSON({info, info}));
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->size(), 2u);
  const UploadState state{.UploadID = "u1", .Path = "~bob/x", .Size = 9, .Offset = 4};
  auto st = ParseUploadState(UploadStateJSON(state));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, state);

  // A newer server's extra keys are no failure; a key of the wrong type is.
  Json extra = InfoJSON(info);
  extra["version"] = 3;
  EXPECT_TRUE(ParseInfo(extra));
  struct Bad {
    Json value;
    std::string want;
  };
  const Bad bad[] = {
      {Json::parse(R"({"size":"big"})"), "\"size\" must be a whole number"},
      {Json::parse(R"({"offset":1.5})"), "\"offset\" must be a whole number"},
      {Json::parse(R"([1])"), "the body must be a JSON object"},
  };
  EXPECT_EQ(ParseInfo(bad[0].value).error().message(), bad[0].want);
  EXPECT_EQ(ParseUploadState(bad[1].value).error().message(), bad[1].want);
  EXPECT_EQ(ParseInfo(bad[2].value).error().message(), bad[2].want);
  EXPECT_EQ(ParseListResponse(Json::parse(R"({"files":{}})")).error().message(),
            "\"files\" must be a list of files");
  EXPECT_EQ(ParseListResponse(Json::parse(R"({"files":[{"size":true}]})")).error().message(),
            "\"size\" must be a whole number");
}

}  // namespace
}  // namespace palvero::files
