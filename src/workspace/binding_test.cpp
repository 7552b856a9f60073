/*
 * Checks the project binding in temporary folders: the exact bytes and modes written, the
 * refusals, the reading of hand-written files and the place where the git exclude line ends up.
 * The tables compare whole messages and whole file contents, so a change of wording or layout in
 * the code must be made here as well. Most exclude tests need no git, as they lay out the .git
 * folders and files by hand. The last test runs the real program to confirm that the chosen
 * exclude file is the one it reads.
 */
#include "workspace/binding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "os/process.h"
#include "testing/program.h"
#include "testing/temp_dir.h"

namespace palvero::workspace {
namespace {

using testing::TempDir;

TEST(Binding, WritesExactBytesAndReadsBack) {
  TempDir dir;
  // The scheme and host in upper case, the default port 80 and the closing slash all disappear in
  // the canonical form expected below.
  ASSERT_TRUE(WriteBinding(dir.path(), {"HTTP://Host.Example:80/", "main"}));
  EXPECT_EQ(dir.Read(".palvero/workspace.yaml"),
            "server: \"http://host.example\"\nworkspace: \"main\"\n");
  EXPECT_EQ(TempDir::Mode(dir / ".palvero/workspace.yaml"), 0600);
  EXPECT_EQ(TempDir::Mode(dir / ".palvero"), 0700);
  // No real file has the mode -1, so this asks that the lock file be gone once the write is done.
  EXPECT_EQ(TempDir::Mode(dir / ".palvero/workspace.yaml.lock"), -1);
  auto got = ReadBinding(dir.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Binding{"http://host.example", "main"}));
  EXPECT_EQ(BindingPath("/p"), "/p/.palvero/workspace.yaml");
}

TEST(Binding, RefusesBadBindingsAndWritesNothing) {
  struct Case {
    Binding binding;
    std::string error;
  };
  const Case cases[] = {
      {{" ", "main"}, "binding server is empty"},
      {{"box", "main"}, "invalid binding server: server must be an absolute URL"},
      {{"ftp://box", "main"}, "invalid binding server: server URL must use http, https or tailnet"},
      {{"http://box", "Main"},
       "invalid binding workspace: invalid slug\nmust match [a-z0-9][a-z0-9_-]{0,31}"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that a .palvero folder made by one cannot disturb the check
    // of the next.
    TempDir dir;
    auto got = WriteBinding(dir.path(), c.binding);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
    // Validation comes before the folder is made, so a refusal must not leave even an empty
    // folder.
    EXPECT_FALSE(std::filesystem::exists(dir / ".palvero"));
  }
}

TEST(Binding, ReadsHandWrittenFiles) {
  struct Case {
    std::string content;
    Binding want;
    std::string error;
  };
  // The accepted rows mix single, double and no quotes, a comment line, a trailing comment, a
  // blank line and CRLF. Among the refused ones, a lone "server" fails on the number of keys,
  // while "server" with "name" has the right number and fails on the names.
  const Case cases[] = {
      {"# bound by hand\nserver: 'http://h:8080'\n\nworkspace: main # comment\n",
       {"http://h:8080", "main"},
       ""},
      {"server: tailnet://box\r\nworkspace: \"w-1\"\r\n", {"tailnet://box", "w-1"}, ""},
      {"server: http://h\nworkspace: main\nextra: x\n",
       {},
       "workspace binding must contain only server and workspace"},
      {"server: http://h\n", {}, "workspace binding must contain only server and workspace"},
      {"server: http://h\nname: main\n", {}, "workspace binding requires server and workspace"},
      {"server: http://h\nworkspace: Main\n",
       {},
       "invalid binding workspace: invalid slug\nmust match [a-z0-9][a-z0-9_-]{0,31}"},
      {"server: ''\nworkspace: main\n", {}, "binding server is empty"},
      {"server: ws://h\nworkspace: main\n",
       {},
       "invalid binding server: server URL must use http, https or tailnet"},
      {"server = box\nworkspace: main\n", {}, "parse workspace binding: line 1 must be key: value"},
      {"server: \"http://h\nworkspace: main\n",
       {},
       "parse workspace binding: line 1: invalid double-quoted scalar"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write(".palvero/workspace.yaml", c.content);
    auto got = ReadBinding(dir.path());
    // An empty error marks a row that must be accepted; for the others the wanted binding is left
    // empty and not looked at.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.content << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Binding, MissingFileIsNotFound) {
  TempDir dir;
  auto got = ReadBinding(dir.path());
  ASSERT_FALSE(got);
  // The read error must come through as not-found, since that is how a caller tells an unbound
  // project from a damaged file.
  EXPECT_TRUE(base::IsNotExist(got.error())) << got.error().message();
}

// Each case lays out a project and says where the exclude line must end up.
TEST(GitExclude, FindsTheExcludeFile) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // project-relative path -> content
    std::string exclude;                       // project-relative exclude path; empty: none
    std::string want;
  };
  // In the worktree row, .git leads to ../main/.git/worktrees/wt, and the "../.." in its commondir
  // climbs two folders to ../main/.git, whose info/exclude gets the line. The CRLF row expects its
  // content back unchanged, which shows that a match causes no rewriting.
  const Case cases[] = {
      {"no git", {}, "", ""},
      {"git folder", {{".git/HEAD", "ref: refs/heads/main\n"}}, ".git/info/exclude", ".palvero/\n"},
      {"already there with CRLF and spaces",
       {{".git/info/exclude", "# x\r\n  .palvero/  \r\n"}},
       ".git/info/exclude",
       "# x\r\n  .palvero/  \r\n"},
      {"last line without line break",
       {{".git/info/exclude", "*.log"}},
       ".git/info/exclude",
       "*.log\n.palvero/\n"},
      {"similar line is not the line",
       {{".git/info/exclude", ".palvero\n"}},
       ".git/info/exclude",
       ".palvero\n.palvero/\n"},
      {"gitdir file, relative",
       {{".git", "gitdir: ../store/p.git\n"}, {"../store/p.git/HEAD", ""}},
       "../store/p.git/info/exclude",
       ".palvero/\n"},
      {"gitdir file, any case",
       {{".git", "GitDir:sub/g\n"}, {"sub/g/HEAD", ""}},
       "sub/g/info/exclude",
       ".palvero/\n"},
      {"linked worktree writes the common folder",
       {{".git", "gitdir: ../main/.git/worktrees/wt\n"},
        {"../main/.git/worktrees/wt/commondir", "../..\n"},
        {"../main/.git/HEAD", ""}},
       "../main/.git/info/exclude",
       ".palvero/\n"},
      {"not a gitdir file", {{".git", "something else\n"}}, "", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The project is one level down, so that paths such as ../store/p.git still lie inside the
    // temporary folder.
    std::string root = dir / "proj";
    // Needed for the row without files, where no write below would create the project folder.
    std::filesystem::create_directories(root);
    for (const auto& [rel, content] : c.files) dir.Write("proj/" + rel, content);
    ASSERT_TRUE(EnsureGitExclude(root)) << c.name;
    if (c.exclude.empty()) {
      EXPECT_FALSE(std::filesystem::exists(root + "/.git/info")) << c.name;
      continue;
    }
    EXPECT_EQ(TempDir::ReadPath(root + "/" + c.exclude), c.want) << c.name;
  }
}

TEST(GitExclude, EmptyGitdirIsAnError) {
  TempDir dir;
  // Trimming the whole text leaves just "gitdir:", so nothing remains behind the prefix.
  dir.Write(".git", "gitdir:   \n");
  auto got = EnsureGitExclude(dir.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "empty gitdir in .git file");
  // WriteBinding hands the same error on, because it adds the exclude line before it writes the
  // binding.
  auto binding = WriteBinding(dir.path(), {"http://h", "main"});
  ASSERT_FALSE(binding);
  EXPECT_EQ(binding.error().message(), "empty gitdir in .git file");
}

TEST(GitExclude, GitDirectoryForms) {
  TempDir dir;
  dir.Write("a/.git/HEAD", "");
  // Blanks around the text are dropped, and an absolute path is returned as it is without a check
  // that it exists.
  dir.Write("b/.git", "  gitdir: /abs/where  \n");
  auto a = gitDirectory(dir / "a");
  auto b = gitDirectory(dir / "b");
  // Neither this folder nor a .git in it exists; that is a success with an empty optional, not an
  // error.
  auto none = gitDirectory(dir / "c");
  ASSERT_TRUE(a && b && none);
  EXPECT_EQ(a->value_or(""), dir / "a/.git");
  EXPECT_EQ(b->value_or(""), "/abs/where");
  EXPECT_FALSE(none->has_value());
}

TEST(GitExclude, WritingTwiceAddsTheLineOnce) {
  TempDir dir;
  dir.Write(".git/HEAD", "");
  ASSERT_TRUE(WriteBinding(dir.path(), {"http://h", "main"}));
  // A different binding, so the file must be replaced while the exclude line from the first call
  // is found and left alone.
  ASSERT_TRUE(WriteBinding(dir.path(), {"https://h", "other"}));
  EXPECT_EQ(dir.Read(".git/info/exclude"), ".palvero/\n");
  EXPECT_EQ(dir.Read(".palvero/workspace.yaml"), "server: \"https://h\"\nworkspace: \"other\"\n");
}

// A shell line run in `dir` with only a PATH and a home of its own; the words after the
// line are its $1, $2, ...
testing::Outcome Shell(const std::string& dir, const std::string& line,
                       const std::vector<std::string>& words = {}) {
  testing::ProgramOptions o;
  o.path = "/bin/sh";
  // The shell takes the first word after the command line as $0, so "sh" fills that place and the
  // caller's words begin at $1.
  o.args = {"-c", line, "sh"};
  o.args.insert(o.args.end(), words.begin(), words.end());
  // A home inside the test folder keeps the user's own git settings, such as a global excludes
  // file, from changing the outcome.
  o.env = {{"PATH", os::GetenvOr("PATH")}, {"HOME", dir}};
  o.dir = dir;
  return testing::RunProgram(o);
}

// With real git: the binding of a linked worktree stays out of that worktree's status.
TEST(GitExclude, RealWorktreeIgnoresTheBinding) {
  TempDir dir;
  if (Shell(dir.path(), "git --version").code != 0) GTEST_SKIP() << "git not installed";
  std::string main_repo = dir / "main";
  std::string wt = dir / "wt";
  // The home holds no git settings, so the commit needs an identity from the command line, and the
  // new worktree needs a commit to check out. With set -e the first failing command ends the
  // script, and its code reaches the assertion below.
  auto setup = Shell(dir.path(),
                     "set -e; git init -q \"$1\"; cd \"$1\"; git -c user.name=t -c user.email=t@t"
                     " commit -q --allow-empty -m init; git worktree add -q \"$2\"",
                     {main_repo, wt});
  ASSERT_EQ(setup.code, 0) << setup.err;
  ASSERT_TRUE(WriteBinding(wt, {"http://h", "main"}));
  auto status = Shell(wt, "git status --porcelain");
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out, "");
}

}  // namespace
}  // namespace palvero::workspace
