/*
 * Checks the fixed wording of the skill text and then the file functions on a real temporary
 * folder. The text tests pin the parts that applications and agents depend on, while the file
 * tests run Sync, Write and Remove in sequence and look at the disk after the steps. Later steps
 * build on the state that earlier ones left, so their order matters.
 */
#include "skill/skill.h"

#include "gtest/gtest.h"
#include "os/file.h"
#include "testing/temp_dir.h"

namespace palvero::skill {
namespace {

using testing::TempDir;

TEST(SkillTextTest, OpensWithTheKeysApplicationsLoadItBy) {
  const std::string_view text = Text();
  EXPECT_TRUE(text.starts_with(
      "---\nname: palvero\ndescription: How the palvero shared workspace works and what not to do "
      "in it. Use when working with palvero or the convoq (its convoq_* tools, other agents, inbox "
      "messages, notes, memories, rules or tasks), and whenever the palvero tools are missing or "
      "fail, before running any palvero-client command.\n---\n\n# palvero\n"));
  EXPECT_TRUE(text.ends_with("invent an identity.\n"));
  // A carriage return would break the promise of plain line feeds, and Sync compares byte for
  // byte.
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  for (std::string_view section :
       {"\n## Working rules\n", "\n## When the palvero tools are missing or fail\n",
        "\n## Setting up from an invite\n", "\n## Never\n"}) {
    EXPECT_NE(text.find(section), std::string_view::npos) << section;
  }
}

// An invitation may carry a tailnet auth key: the command the agent is told to run takes it on
// standard input, never as an argument that the process list shows.
TEST(SkillTextTest, InvitationsGoOnStandardInput) {
  const std::string_view text = Text();
  EXPECT_NE(text.find("`palvero-client invite accept - --app <your app>`"), std::string_view::npos);
  // The form that passes the invite as an argument must not appear anywhere in the text, not even
  // as an example.
  EXPECT_EQ(text.find("accept '<invite>'"), std::string_view::npos);
}

TEST(SkillFileTest, SyncWritesOnlyWhatDiffers) {
  TempDir dir;
  const std::string skills = dir / "skills";
  const std::string file = skills + "/palvero/SKILL.md";

  ASSERT_EQ(Sync(skills).value(), true);
  EXPECT_EQ(dir.Read("skills/palvero/SKILL.md"), Text());
  EXPECT_EQ(TempDir::Mode(file), 0644);

  // The state is taken before the second Sync. Same file and same modification time together show
  // that it neither replaced nor rewrote anything.
  const auto written = os::Stat(file).value();
  EXPECT_EQ(Sync(skills).value(), false);
  EXPECT_TRUE(os::SameFile(*os::Stat(file), written));
  EXPECT_EQ(os::Stat(file)->mtime_ns, written.mtime_ns);

  std::string changed(Text());
  // Flipping the lowest bit of a middle byte keeps the length the same, so a check by size alone
  // would miss the change.
  changed[changed.size() / 2] ^= 1;
  TempDir::WritePath(file, changed);
  EXPECT_EQ(Sync(skills).value(), true);
  EXPECT_EQ(dir.Read("skills/palvero/SKILL.md"), Text());

  // A file that cannot be read is reported, and nothing is written over it.
  TempDir other;
  // A folder in the file's place makes the read fail with an error other than "not found", which
  // Sync must return.
  other.MakeDirs("skills/palvero/SKILL.md");
  EXPECT_FALSE(Sync(other / "skills"));
}

TEST(SkillFileTest, RemoveLeavesAFolderThatHoldsMore) {
  TempDir dir;
  const std::string skills = dir / "skills";
  EXPECT_TRUE(Remove(skills));  // nothing there yet

  ASSERT_EQ(Write(skills).value(), skills + "/palvero/SKILL.md");
  // The foreign file keeps the folder from being removed, and Remove must still report success.
  dir.Write("skills/palvero/notes.txt", "mine");
  ASSERT_TRUE(Remove(skills));
  EXPECT_EQ(TempDir::Mode(skills + "/palvero/SKILL.md"), -1);
  EXPECT_EQ(dir.Read("skills/palvero/notes.txt"), "mine");

  ASSERT_TRUE(Write(skills));
  TempDir::WritePath(skills + "/palvero/notes.txt", "");
  // With the extra file gone, SKILL.md is all that is left, so this Remove takes the palvero
  // folder too but not the skills folder above it.
  ASSERT_TRUE(os::Remove(skills + "/palvero/notes.txt"));
  ASSERT_TRUE(Remove(skills));
  EXPECT_EQ(TempDir::Mode(skills + "/palvero"), -1);
  EXPECT_NE(TempDir::Mode(skills), -1);
}

}  // namespace
}  // namespace palvero::skill
