#include "workspace/home.h"

#include <cerrno>
#include <filesystem>
#include <map>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace palvero::workspace {
namespace {

namespace fs = std::filesystem;

TEST(ResolveClientHomeTest, Cases) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    base::Result<std::string> home;
    const char* want;  // nullptr: want_err
    const char* want_err;
  } cases[] = {
      {"PALVERO_HOME wins", {{"PALVERO_HOME", "/srv/p"}}, std::string("/home/u"), "/srv/p", ""},
      {"PALVERO_HOME cleaned",
       {{"PALVERO_HOME", "/srv//p/./x/../"}},
       std::string("/home/u"),
       "/srv/p",
       ""},
      {"empty PALVERO_HOME ignored",
       {{"PALVERO_HOME", ""}},
       std::string("/home/u"),
       "/home/u/.palvero",
       ""},
      {"user home", {}, std::string("/home/u/"), "/home/u/.palvero", ""},
      {"empty user home", {}, std::string(""), nullptr, "user home directory is empty"},
      {"lookup error passes through", {}, base::Error("no such user"), nullptr, "no such user"},
  };
  for (const auto& c : cases) {
    auto env = [&c](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto home = [&c]() { return c.home; };
    auto got = ResolveClientHome(env, home);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want_err) << c.name;
    }
  }
}

TEST(ProjectDirFromEnvTest, Cases) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"/work/proj", "/work/proj"},
      {"  /work/proj\n", "/work/proj"},
      {"", ""},
      {" \t ", ""},
      {"${workspaceFolder}", ""},
      {"/a/${PROJECT}/b", ""},
      {"/a/$HOME/b", "/a/$HOME/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProjectDirFromEnv(c.text), c.want) << c.text;
}

TEST(DefaultServerDataDirTest, WorkingFolderData) {
  auto dir = DefaultServerDataDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (fs::current_path() / "data").string());
}

class ClientIDTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(home_.empty()); }
  void WriteID(const std::string& content) { dir_.Write("client-id", content); }
  testing::TempDir dir_;
  std::string home_ = dir_.path();
};

TEST_F(ClientIDTest, MadeOnceAndKept) {
  auto first = ClientID(home_ + "/new");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
  auto second = ClientID(home_ + "/new");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);

  EXPECT_EQ(dir_.Read("new/client-id"), *first + "\n");
  EXPECT_EQ(testing::TempDir::Mode(home_ + "/new/client-id"), 0600);
  EXPECT_FALSE(fs::exists(home_ + "/new/client-id.lock")) << "the lock is gone after use";
}

TEST_F(ClientIDTest, StoredForms) {
  struct Case {
    const char* content;
    const char* want;  // nullptr: invalid
  } cases[] = {
      {"0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
      {"  0123456789ABCDEF0123456789ABCDEF \n", "0123456789ABCDEF0123456789ABCDEF"},
      {"0123456789abcdef0123456789abcde\n", nullptr},
      {"0123456789abcdef0123456789abcdef0\n", nullptr},
      {"0123456789abcdef0123456789abcdeg\n", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    WriteID(c.content);
    auto got = ClientID(home_);
    if (c.want) {
      ASSERT_TRUE(got) << c.content;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().message(), "client ID file " + home_ + "/client-id is invalid");
    }
  }
}

TEST_F(ClientIDTest, ReadErrorIsReturned) {
  fs::create_directory(home_ + "/client-id");
  auto got = ClientID(home_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsErrno(got.error(), EISDIR)) << got.error().message();
}

}  // namespace
}  // namespace palvero::workspace
