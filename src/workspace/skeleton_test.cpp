#include "workspace/skeleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace palvero::workspace {
namespace {

using testing::TempDir;

// Every entry below root as "path mode [content]", sorted.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(e.path(), root).string();
    std::string line = rel + " " + std::to_string(TempDir::Mode(e.path().string()));
    if (e.is_regular_file()) line += " " + TempDir::ReadPath(e.path().string());
    out.insert(line);
  }
  return out;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(Skeleton, CreatesTheWholeTree) {
  TempDir dir;
  auto got = CreateWorkspaceSkeleton(dir / "data", "main");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dir / "data/workspaces/main");
  const std::set<std::string> want = {
      "agents 493",
      "archive 493",
      "archive/messages 493",
      "inbox 493",
      "memories 493",
      "notes 493",
      "overview.md 420 # Workspace overview\n",
      "rules 493",
      "rules/00-core.md 420 # palvero workspace rule: core\n",
      "rules/10-coding.md 420 # palvero workspace rule: coding\n",
      "rules/20-testing.md 420 # palvero workspace rule: testing\n",
  };
  EXPECT_EQ(Tree(*got), want);
  EXPECT_EQ(TempDir::Mode(*got), 0700);
  EXPECT_EQ(TempDir::Mode(dir / "data/workspaces"), 0755);
  EXPECT_EQ(Entries(dir / "data/workspaces"), std::vector<std::string>{"main"});
}

TEST(Skeleton, RefusesBadNamesAndExistingWorkspaces) {
  TempDir dir;
  ASSERT_TRUE(CreateWorkspaceSkeleton(dir.path(), "main"));
  dir.Write("workspaces/main/notes/keep.md", "mine");
  dir.Write("workspaces/file", "not a folder");

  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"main", "workspace \"main\" already exists: file already exists"},
      {"file", "workspace \"file\" already exists: file already exists"},
      {"Main", "invalid workspace name: invalid slug\nmust match [a-z0-9][a-z0-9_-]{0,31}"},
      {"../x", "invalid workspace name: invalid slug\nmust match [a-z0-9][a-z0-9_-]{0,31}"},
  };
  for (const Case& c : cases) {
    auto got = CreateWorkspaceSkeleton(dir.path(), c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_TRUE(base::Is(CreateWorkspaceSkeleton(dir.path(), "main").error(), kErrFileExists));
  EXPECT_EQ(dir.Read("workspaces/main/notes/keep.md"), "mine");
  EXPECT_EQ(Entries(dir / "workspaces").size(), 2u);
}

TEST(Skeleton, ConcurrentCreatorsGetOneWorkspace) {
  TempDir dir;
  constexpr int kThreads = 8;
  std::atomic<int> created = 0;
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto got = CreateWorkspaceSkeleton(dir.path(), "race");
      if (got) {
        ++created;
      } else if (base::Is(got.error(), kErrFileExists)) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  EXPECT_EQ(Entries(dir / "workspaces"), std::vector<std::string>{"race"});
}

}  // namespace
}  // namespace palvero::workspace
