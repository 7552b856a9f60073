#include "logging/names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/crypto.h"
#include "testing/temp_dir.h"

namespace palvero::logging {
namespace {

TEST(SanitizeName, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Builder", "builder"},
      {"\xc3\x84rger", "arger"},  // Ärger
      {"a  //  b", "a_b"},        // a run of spaces and slashes
      {"a_-_b", "a_-_b"},
      {"My Project.v2", "my_project_v2"},
      {"___", ""},
      {"-x-", "x"},
      {".hidden.", "hidden"},
      {"\xc3\x9f"
       "e \xc3\x86ther \xc5\x92uvre \xc3\x9e",
       "sse_aether_oeuvre_th"},  // ße Æther Œuvre Þ
      {"\xce\xb1\xce\xb2"
       "c\xe4\xb8\xad"
       "d",
       "cd"},  // Greek and Chinese dropped, no "_"
      {"a\xff"
       "b",
       "ab"},  // an invalid byte is dropped
      {"\xc3\xa9t\xc3\xa9 \xc4\xb0stanbul \xc5\x81"
       "\xc3\xb3"
       "d\xc5\xba",
       "ete_istanbul_lodz"},
      {std::string(60, 'x'), std::string(48, 'x')},
      {std::string(47, 'x') + "_yz", std::string(47, 'x')},  // cut, then trimmed again
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeName(c.in), c.want) << c.in;
}

TEST(AgentLogName, FallsBackToTheHash) {
  EXPECT_EQ(AgentLogName("Main WS", "builder_claude"), "main_ws.builder_claude.log");
  const std::string hash = base::Sha256Hex("___").substr(0, 8);
  EXPECT_EQ(shortHash("___"), hash);
  EXPECT_EQ(AgentLogName("main", "___"), "main.h" + hash + ".log");
  EXPECT_EQ(namePart("\xe4\xb8\xad"), "h" + base::Sha256Hex("\xe4\xb8\xad").substr(0, 8));
}

TEST(ShortConversationID, Forms) {
  struct Case {
    std::string id;
    bool hashed;
    std::string want;  // when not hashed
  };
  const Case cases[] = {
      {"ABCDEF123456", false, "abcdef12"},
      {"abcdefgh-1234-5678", false, "abcdefgh"},
      {"12345678", false, "12345678"},
      {"abc-defgh123", true, ""},
      {"abc1234", true, ""},
      {"abcdefgh_123", true, ""},
      {"abcdefgh 123", true, ""},
      {"", false, "unknown"},
  };
  for (const Case& c : cases) {
    std::string want = c.hashed ? base::Sha256Hex(c.id).substr(0, 8) : c.want;
    EXPECT_EQ(ShortConversationID(c.id), want) << c.id;
  }
}

class LogDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void File(const std::string& name, std::chrono::hours age = std::chrono::hours(0)) {
    tmp_.Write(name, "log");
    auto when = std::filesystem::file_time_type::clock::now() - age;
    std::filesystem::last_write_time(dir_ + "/" + name, when);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(LogDirTest, ClearKeepsFoldersAndWhatKeepSays) {
  File("a.log");
  File("b.log");
  File("current.log");
  std::filesystem::create_directory(dir_ + "/sub");
  std::filesystem::create_directory_symlink(dir_ + "/sub", dir_ + "/link");
  auto got = ClearDirExcept(dir_, [](const std::string& name) { return name == "current.log"; });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->removed, 3);  // a.log, b.log and the link (not a folder itself)
  EXPECT_TRUE(got->failed.empty());
  EXPECT_EQ(Names(), (std::vector<std::string>{"current.log", "sub"}));

  auto all = ClearDirExcept(dir_, nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->removed, 1);
  EXPECT_EQ(Names(), std::vector<std::string>{"sub"});

  auto missing = ClearDirExcept(dir_ + "/missing", nullptr);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->removed, 0);

  File("plain");
  auto not_dir = ClearDirExcept(dir_ + "/plain", nullptr);
  EXPECT_FALSE(not_dir);
}

TEST_F(LogDirTest, PruneRemovesOnlyOldFiles) {
  using std::chrono::hours;
  File("six-days.log", hours(24 * 6));
  File("eight-days.log", hours(24 * 8));
  File("new.log");
  std::filesystem::create_directory(dir_ + "/old-folder");
  std::filesystem::last_write_time(dir_ + "/old-folder",
                                   std::filesystem::file_time_type::clock::now() - hours(24 * 30));
  EXPECT_EQ(PruneDir(dir_, hours(24 * 7)), 1);
  EXPECT_EQ(Names(), (std::vector<std::string>{"new.log", "old-folder", "six-days.log"}));
  EXPECT_EQ(PruneDir(dir_ + "/missing", hours(24 * 7)), 0);
}

}  // namespace
}  // namespace palvero::logging
