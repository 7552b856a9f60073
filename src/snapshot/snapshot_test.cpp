#include "snapshot/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "base/json.h"
#include "base/quote.h"
#include "testing/system.h"
#include "testing/temp_dir.h"

namespace palvero::snapshot {
namespace {

using testing::TempDir;

constexpr char kEmptyID[] =
    "sha256-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::vector<std::string> Paths(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const File& f : files) out.push_back(f.Path);
  return out;
}

TEST(ComputeID, LengthPrefixedFieldsInPathOrder) {
  EXPECT_EQ(ComputeID({{"a.md", "hi"}}),
            "sha256-f01da5f94e5979531a65ed6132010a9c0e4dc1dc4251cf1d32821dc86686c006");
  EXPECT_EQ(ComputeID({}), kEmptyID);
  std::vector<File> files = {{"notes/a.md", "x"}, {"inbox/builder/m.md", "y"}};
  const std::string id = "sha256-52e53501d1009b592da790b1bf2d32f2161b003dda37337430d910cf1d8ce844";
  EXPECT_EQ(ComputeID(files), id);
  EXPECT_EQ(files[0].Path, "notes/a.md") << "the caller's list keeps its order";
  EXPECT_EQ(ComputeID({files[1], files[0]}), id);
  // Moving a byte from the end of the path into the content changes the identifier.
  EXPECT_NE(ComputeID({{"a.m", "dhi"}}), ComputeID({{"a.md", "hi"}}));
}

TEST(ComputeID, Views) {
  const std::vector<File> files = {
      {"notes/x.md", "n"},         {"inbox/builder/x.md", "b"}, {"inbox/tester/x.md", "t"},
      {"catchup/builder.md", "c"}, {"roster.md", "r"},          {"inboxes/x", "s"},
  };
  EXPECT_EQ(ComputeViewID(files, "builder"),
            ComputeID({files[0], files[1], files[3], files[4], files[5]}));
  EXPECT_EQ(ComputeSharedID(files), ComputeID({files[0], files[4], files[5]}));
  EXPECT_EQ(ComputeViewID(files, "nobody"), ComputeSharedID(files));
  EXPECT_EQ(ComputeViewID({}, "builder"), kEmptyID);
  EXPECT_EQ(ComputeSharedID({}), kEmptyID);
}

TEST(Personal, Owners) {
  struct Case {
    std::string path, owner;
    bool is_personal;
  };
  const Case cases[] = {
      {"inbox/builder/x.md", "builder", true},
      {"inbox/builder", "builder", true},
      {"catchup/builder.md", "builder", true},
      {"catchup/builder", "builder", true},
      {"catchup/.md", "", true},
      {"notes/x.md", "", false},
      {"roster.md", "", false},
      {"inboxes/x", "", false},
  };
  for (const Case& c : cases) {
    auto [owner, is_personal] = personal(c.path);
    EXPECT_EQ(is_personal, c.is_personal) << c.path;
    EXPECT_EQ(owner, c.owner) << c.path;
  }
  EXPECT_EQ(CatchUpPath("builder"), "catchup/builder.md");
}

TEST(Validate, PathRules) {
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {"\xff.md", "path is not valid UTF-8"},
      {".", "path must name a file"},
      {"a\\b", "path contains a platform-unsafe character"},
      {"c:x", "path contains a platform-unsafe character"},
      {"", "path must be a clean relative slash-separated path"},
      {"./a.md", "path must be a clean relative slash-separated path"},
      {"a//b.md", "path must be a clean relative slash-separated path"},
      {"/a.md", "path must be a clean relative slash-separated path"},
      {"a/", "path must be a clean relative slash-separated path"},
      {"a/../b", "path must be a clean relative slash-separated path"},
      {"archive", "archive paths are excluded from snapshots"},
      {"archive/x.md", "archive paths are excluded from snapshots"},
  };
  for (const Case& c : cases) {
    auto direct = validatePath(c.path);
    ASSERT_FALSE(direct) << c.path;
    EXPECT_EQ(direct.error().message(), c.error);
    Package p{"w", "", {{c.path, "x"}}};
    p.SnapshotID = ComputeID(p.Files);
    auto got = Validate(p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "invalid snapshot path " + base::Quote(c.path) + ": " + c.error);
  }
  for (const char* ok : {"a.md", "archived/x", "notes/archive/x", ".hidden/a b.md"}) {
    EXPECT_TRUE(validatePath(ok)) << ok;
  }
}

TEST(Validate, Packages) {
  auto package = [](std::vector<File> files) {
    Package p{"w", "", std::move(files)};
    p.SnapshotID = ComputeID(p.Files);
    return p;
  };
  EXPECT_TRUE(Validate(package({})));
  EXPECT_TRUE(Validate(package({{"b.md", "2"}, {"a.md", "1"}})));

  auto dup = Validate(package({{"a.md", "1"}, {"a.md", "1"}}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate snapshot path \"a.md\"");

  auto bad_utf8 = Validate(package({{"a.md", "ok"}, {"b.md", "\xc3"}}));
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().message(), "file \"b.md\" is not valid UTF-8");

  // The first failing file ends the check, in list order.
  auto first = Validate(package({{"b.md", "\xc3"}, {"/a", ""}}));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "file \"b.md\" is not valid UTF-8");

  Package upper = package({{"a.md", "hi"}});
  const std::string calculated = upper.SnapshotID;
  for (char& c : upper.SnapshotID) c = static_cast<char>(toupper(c));
  upper.SnapshotID.replace(0, 7, "sha256-");
  auto mismatch = Validate(upper);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "snapshot ID mismatch: got " +
                                            base::Quote(upper.SnapshotID) + ", calculated " +
                                            base::Quote(calculated));
}

TEST(ReadFiles, WalksTheFolder) {
  TempDir dir;
  const std::pair<std::string, std::string> files[] = {
      {"overview.md", "# o\r\n"},
      {"notes/tasks/x.md", "deep tasks"},
      {"notes/archive/y.md", "deep"},
      {"a/b.md", "slash sorts first"},
      {"a0.md", "zero"},
      {"tasks/t.md", "skipped"},
      {"archive/messages/m.md", "skipped"},
      {"scheduled/s.md", "skipped"},
      {"agents/a.md", "skipped"},
      {".convoq/workspace.db", "skipped"},
      {"files/builder/f", "skipped"},
  };
  for (const auto& [path, content] : files) dir.Write(path, content);
  ASSERT_TRUE(testing::MakeFifo(dir / "notes/pipe"));

  auto got = ReadFiles(dir.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Paths(*got), (std::vector<std::string>{"a/b.md", "a0.md", "notes/archive/y.md",
                                                   "notes/tasks/x.md", "overview.md"}));
  EXPECT_EQ(got->back().Content, "# o\r\n");

  // A top-level file named like a skipped folder is read.
  TempDir other;
  other.Write("tasks", "a file");
  auto file = ReadFiles(other.path());
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, (std::vector<File>{{"tasks", "a file"}}));

  TempDir empty;
  auto none = ReadFiles(empty.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ReadFiles, RefusesUnsafeContent) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"file symlink",
       [](const TempDir& d) {
         d.Write("notes/a.md", "a");
         std::filesystem::create_symlink("a.md", d / "notes/link.md");
       },
       "read workspace: symlink is not allowed: \"notes/link.md\""},
      {"folder symlink",
       [](const TempDir& d) {
         d.Write("notes/a.md", "a");
         std::filesystem::create_directory_symlink(d / "notes", d / "linked");
       },
       "read workspace: symlink is not allowed: \"linked\""},
      {"non-UTF-8 content", [](const TempDir& d) { d.Write("notes/x.md", "a\xff"); },
       "read workspace: file \"notes/x.md\" is not valid UTF-8"},
      {"top-level file named archive", [](const TempDir& d) { d.Write("archive", "x"); },
       "read workspace: unsafe workspace path \"archive\": archive paths are excluded from "
       "snapshots"},
      {"backslash", [](const TempDir& d) { d.Write("a\\b.md", "x"); },
       "read workspace: unsafe workspace path \"a\\\\b.md\": path contains a platform-unsafe "
       "character"},
      {"colon", [](const TempDir& d) { d.Write("notes/c:x", "x"); },
       "read workspace: unsafe workspace path \"notes/c:x\": path contains a platform-unsafe "
       "character"},
      {"non-UTF-8 name", [](const TempDir& d) { d.Write("\xff.md", "x"); },
       "read workspace: unsafe workspace path \"\\xff.md\": path is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.setup(dir);
    auto got = ReadFiles(dir.path());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    EXPECT_FALSE(BuildWith(dir.path(), "w", {})) << c.name;

    // A reader that would rather serve the rest leaves the entry out and is told of it.
    dir.Write("overview.md", "# kept\n");
    std::vector<std::string> skipped;
    auto rest = ReadFiles(dir.path(), [&](const std::string& path, const base::Error& why) {
      skipped.push_back(path);
      EXPECT_FALSE(why.message().empty());
    });
    ASSERT_TRUE(rest) << c.name << ": " << rest.error().message();
    EXPECT_EQ(skipped.size(), 1u) << c.name;
    const std::vector<std::string> paths = Paths(*rest);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "overview.md"), paths.end()) << c.name;
    for (const std::string& s : skipped) {
      EXPECT_EQ(std::find(paths.begin(), paths.end(), s), paths.end()) << c.name;
    }
  }
}

// What a write cut off by a crash leaves beside its target is never content, whatever bytes
// it holds (a cut inside a UTF-8 character included), and nobody is told of it.
TEST(ReadFiles, LeavesOutTheLeftoversOfInterruptedWrites) {
  TempDir dir;
  dir.Write("overview.md", "# o\n");
  dir.Write("notes/01J00000000000000000000000.md", "note");
  dir.Write("notes/.01J00000000000000000000001.md.tmp-0123456789abcdef", "torn \xe2\x82");
  dir.Write(".overview.md.tmp-fedcba9876543210", "");
  const std::vector<std::string> want = {"notes/01J00000000000000000000000.md", "overview.md"};
  auto strict = ReadFiles(dir.path());
  ASSERT_TRUE(strict) << strict.error().message();
  EXPECT_EQ(Paths(*strict), want);
  int told = 0;
  auto lenient = ReadFiles(dir.path(), [&](const std::string&, const base::Error&) { ++told; });
  ASSERT_TRUE(lenient);
  EXPECT_EQ(Paths(*lenient), want);
  EXPECT_EQ(told, 0);
  // A name like it that no write of ours makes is a file like any other.
  dir.Write("notes/.draft.md.tmp-later", "kept");
  auto other = ReadFiles(dir.path());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->size(), 3u);
}

// Large folders are read several files at a time; the result and the first error in walk
// order are those of a one-by-one read.
TEST(ReadFiles, ManyFilesReadAsOne) {
  TempDir dir;
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "notes/%03d.md", i);
    dir.Write(name, std::string("note ") + name);
    want.push_back(name);
  }
  dir.Write("overview.md", "# o\n");
  want.push_back("overview.md");
  auto got = ReadFiles(dir.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Paths(*got), want);
  EXPECT_EQ((*got)[42].Content, "note notes/042.md");

  dir.Write("notes/250.md", "bad \xff");
  dir.Write("notes/120.md", "bad \xfe");
  auto bad = ReadFiles(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "read workspace: file \"notes/120.md\" is not valid UTF-8");

  // A refusal of the walk after those files still comes after the first bad file ...
  std::filesystem::create_symlink("000.md", dir / "notes/zz-link.md");
  auto both = ReadFiles(dir.path());
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "read workspace: file \"notes/120.md\" is not valid UTF-8");
  // ... and before any later one.
  dir.Write("notes/120.md", "good again");
  dir.Write("notes/250.md", "good again");
  dir.Write("zz.md", "bad \xff");
  auto walk = ReadFiles(dir.path());
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().message(), "read workspace: symlink is not allowed: \"notes/zz-link.md\"");
}

TEST(ReadFiles, RootChecks) {
  TempDir dir;
  dir.Write("ws/a.md", "a");
  dir.Write("plain", "x");
  std::filesystem::create_directory_symlink(dir / "ws", dir / "link");
  struct Case {
    std::string root, error;
  };
  const Case cases[] = {
      {dir / "link", "workspace root must not be a symlink"},
      {dir / "plain", "workspace root must be a directory"},
      {dir / "missing",
       "inspect workspace root: lstat " + (dir / "missing") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = ReadFiles(c.root);
    ASSERT_FALSE(got) << c.root;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(BuildWith, ReplacesReservedFilesWithRenderedOnes) {
  TempDir dir;
  dir.Write("roster.md", "stale roster on disk");
  dir.Write("settings.json", "{}");
  dir.Write("notes/roster.md", "a note, not the roster");
  dir.Write("overview.md", "o");
  const std::vector<File> extra = {{"tasks.md", "rendered tasks"}, {"roster.md", "rendered"}};
  auto got = BuildWith(dir.path(), "main", extra);
  ASSERT_TRUE(got) << got.error().message();
  const std::vector<File> want = {{"notes/roster.md", "a note, not the roster"},
                                  {"overview.md", "o"},
                                  {"roster.md", "rendered"},
                                  {"tasks.md", "rendered tasks"}};
  EXPECT_EQ(got->Files, want);
  EXPECT_EQ(got->Workspace, "main");
  EXPECT_EQ(got->SnapshotID, ComputeID(want));
  EXPECT_TRUE(Validate(*got));

  auto without = BuildWith(dir.path(), "main", {});
  ASSERT_TRUE(without);
  EXPECT_EQ(Paths(without->Files), (std::vector<std::string>{"notes/roster.md", "overview.md"}));
}

TEST(PackageJSON, ExactBytesAndRoundTrip) {
  TempDir dir;
  auto empty = BuildWith(dir.path(), "main", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::json::Write(PackageJSON(*empty)),
            std::string(R"({"workspace":"main","snapshot_id":")") + kEmptyID + R"(","files":[]})");

  Package p{"main", "", {{"a.md", "<b>&\n"}}};
  p.SnapshotID = ComputeID(p.Files);
  std::string text = base::json::Write(PackageJSON(p));
  EXPECT_EQ(text, R"({"workspace":"main","snapshot_id":")" + p.SnapshotID +
                      R"(","files":[{"path":"a.md","content":"\u003cb\u003e\u0026\n"}]})");
  auto back = ParsePackage(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);
}

TEST(ParsePackage, RefusesOtherShapes) {
  for (const char* json : {"[]", "{\"files\":{}}", "{\"files\":[1]}", "{\"workspace\":1}",
                           "{\"files\":[{\"path\":2}]}", "nope"}) {
    auto got = ParsePackage(json);
    ASSERT_FALSE(got) << json;
    EXPECT_TRUE(got.error().message().starts_with("decode snapshot: ")) << got.error().message();
  }
  auto sparse = ParsePackage(R"({"files":null,"extra":true})");
  ASSERT_TRUE(sparse);
  EXPECT_TRUE(sparse->Files.empty());
}

}  // namespace
}  // namespace palvero::snapshot
