/*
 * Checks the path functions against tables of inputs and exact results. The cases dwell on the
 * edges: empty paths, runs of separators, the root, and ".." with nothing left to remove.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace palvero::base {
namespace {

TEST(Path, Clean) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"../a/../..", "../.."},
      {"a/b/../../../c", "../c"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/a/b/../c/./d/", "/a/c/d"},
      {"/a/..b/c", "/a/..b/c"},
      {"...", "..."},
      {"a/.../..", "a"},
  };
  // Among the cases, "..b" and "..." are ordinary names, and "../a/../.." shows that a kept ".."
  // is not removed by a later one.
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
    // Cleaning is idempotent.
    EXPECT_EQ(CleanPath(c.want), c.want) << c.want;
  }
}

TEST(Path, Join) {
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "/b/"), "a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  // The joined text "/a/../../b" has one ".." too many, which stops at the root.
  EXPECT_EQ(JoinPath("/a", "../../b"), "/b");
  EXPECT_EQ(JoinPath("a", "", "c"), "a/c");
  EXPECT_EQ(JoinPath("a", "b", "..", "d"), "a/d");
  EXPECT_EQ(JoinPath("", "", "", ""), "");
}

TEST(Path, DirAndBase) {
  struct Case {
    std::string_view in, dir, base;
  } cases[] = {
      {"", ".", "."},       {"a", ".", "a"},          {"/", "/", "/"},
      {"///", "/", "/"},    {"/a", "/", "a"},         {"a/b", "a", "b"},
      {"a/b/", "a/b", "b"}, {"/a/b//c", "/a/b", "c"}, {"a/../b/c.txt", "b", "c.txt"},
  };
  // "a/b/" separates the two functions: DirName cuts at the trailing slash and gives "a/b", while
  // BaseName drops that slash first and gives "b".
  for (const auto& c : cases) {
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
  }
}

TEST(Path, Abs) {
  EXPECT_TRUE(IsAbsPath("/x"));
  EXPECT_FALSE(IsAbsPath("x"));
  EXPECT_FALSE(IsAbsPath(""));
}

}  // namespace
}  // namespace palvero::base
