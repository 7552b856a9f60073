/*
 * Runs the loader on real files: each case lists the files of a workspace, has MirrorOf store them
 * in a temporary home, and loads the context from the resulting state. The small builders at the
 * top write memories, notes, marks and messages with front matter, so that a case shows just the
 * values it depends on. The tests then cover each part of the context, and after that the line
 * between what may be missing and what must fail. Most expectations are on the fields of the
 * Context; the memory test also formats it, to check that loader and formatter agree on the count
 * of older memories.
 */
#include "hookengine/context/load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "hookengine/context/test_mirror.h"
#include "testing/temp_dir.h"
#include "workspace/frontmatter.h"

namespace palvero::hookengine {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

using Files = std::vector<snapshot::File>;

// An empty date leaves its key out altogether. A case that needs a key with an empty value writes
// the front matter by hand.
std::string Memory(std::string id, std::string author, std::string created, std::string updated,
                   std::string body) {
  std::string out = "---\nid: " + id + "\nkind: memory\nauthor: " + author;
  if (!created.empty()) out += "\ncreated_at: \"" + created + "\"";
  if (!updated.empty()) out += "\nupdated_at: \"" + updated + "\"";
  return out + "\n---\n" + body;
}

// An empty type leaves the line out, giving a note without a type.
std::string Note(std::string author, std::string type) {
  std::string out = "---\nkind: note\nauthor: " + author;
  if (!type.empty()) out += "\ntype: " + type;
  return out + "\n---\nText.\n";
}

std::string CatchUp(std::string note) {
  return "---\nnote: " + note + "\n---\n";
}

// The recipient is always bob, even for a file in alice's inbox; the loader goes by the folder and
// does not look at this field.
std::string InboxMessage(std::string id, std::string sender, std::string priority,
                         std::string body) {
  return "---\nid: " + id + "\nsender: " + sender +
         "\nrecipient: bob\nkind: message\npriority: " + priority + "\n---\n" + body;
}

// Gives each load a home of its own, so the files of one case cannot show up in the next.
class LoadTest : public ::testing::Test {
 protected:
  // The context of workspace "main" for the agent, from a mirror of these files.
  base::Result<Context> Load(Files files, std::string_view agent = "bob") {
    TempDir& home = homes_.emplace_back();
    return LoadContext(MirrorOf(home, "main", std::move(files)), "main", agent);
  }
  // EXPECT is used because ASSERT needs a function that returns void. On failure an empty Context
  // comes back, so a table goes on to its next case. The error is read only when the check fails,
  // since gtest evaluates the streamed message just then.
  Context MustLoad(Files files, std::string_view agent = "bob") {
    auto c = Load(std::move(files), agent);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : Context{};
  }

  // Keeps the homes until the test ends. A list never moves its elements, so a reference to one
  // stays valid as more are added.
  std::list<TempDir> homes_;
};

// Memories m00 to m24 are dated January 1 to 25, so m24 down to m05 are listed and m00 to m04 are
// the five older ones.
TEST_F(LoadTest, MemoryIndexKeepsTheNewestTwenty) {
  Files files;
  for (int i = 0; i < 25; ++i) {
    files.push_back({base::Sprintf("memories/m%02d.md", i),
                     Memory(base::Sprintf("m%02d", i), "alice",
                            base::Sprintf("2026-01-%02dT00:00:00Z", i + 1), "", "Memory.\n")});
  }
  const Context c = MustLoad(files);
  std::vector<std::string> want;
  // 24 down to 5 makes the twenty lines, newest first.
  for (int i = 24; i >= 5; --i) {
    want.push_back(base::Sprintf("- m%02d: Memory. (alice, 2026-01-%02dT00:00:00Z)", i, i + 1));
  }
  EXPECT_EQ(c.Memories, base::Join(want, "\n"));
  EXPECT_EQ(c.OlderMemories, 5);
  // The oldest line shown is m05 of January 6, directly followed by the count.
  EXPECT_THAT(FormatFull(c), HasSubstr("(alice, 2026-01-06T00:00:00Z)\n"
                                       "5 older memories; find them with convoq_search\n"
                                       "[palvero memories end]\n"));
}

// How one index line is made: which date it shows, the order of equal dates, and how the first
// line of the body is picked, trimmed and cut.
TEST_F(LoadTest, MemoryIndexLines) {
  const std::string long_line(150, 'x');
  std::string accented;
  // 150 letters in 300 bytes, so a cut by bytes would show: 100 characters must keep 200 bytes,
  // not 100.
  for (int i = 0; i < 150; ++i) accented += "\u00e9";  // two bytes each
  struct Case {
    const char* name;
    Files files;
    std::string want;
  };
  // Equal dates are listed b before a and must come out as a, b: the loader sees the paths sorted,
  // and its stable sort keeps that order. An empty body still gives a line, with nothing between
  // the colon and the author.
  const std::vector<Case> cases = {
      {"UpdatedBeatsCreated",
       {{"memories/a.md",
         Memory("a", "alice", "2026-01-01T00:00:00Z", "2026-03-01T00:00:00Z", "A.\n")},
        {"memories/b.md", Memory("b", "bob", "2026-02-01T00:00:00Z", "", "B.\n")}},
       "- a: A. (alice, 2026-03-01T00:00:00Z)\n- b: B. (bob, 2026-02-01T00:00:00Z)"},
      {"EmptyUpdatedFallsBackToCreated",
       {{"memories/a.md",
         "---\nid: a\nauthor: alice\ncreated_at: \"2026-01-01T00:00:00Z\"\n"
         "updated_at: \"\"\n---\nA.\n"}},
       "- a: A. (alice, 2026-01-01T00:00:00Z)"},
      {"EqualDatesKeepPathOrder",
       {{"memories/b.md", Memory("b", "bob", "2026-01-01T00:00:00Z", "", "B.\n")},
        {"memories/a.md", Memory("a", "alice", "2026-01-01T00:00:00Z", "", "A.\n")},
        {"memories/c.md", Memory("c", "carol", "2026-01-02T00:00:00Z", "", "C.\n")}},
       "- c: C. (carol, 2026-01-02T00:00:00Z)\n- a: A. (alice, 2026-01-01T00:00:00Z)\n"
       "- b: B. (bob, 2026-01-01T00:00:00Z)"},
      {"FirstLineThatIsNotBlankTrimmed",
       {{"memories/a.md",
         Memory("a", "alice", "2026-01-01", "", "\n \t\r\n  Summary.  \r\nMore.\n")}},
       "- a: Summary. (alice, 2026-01-01)"},
      {"CutToOneHundredCharacters",
       {{"memories/a.md", Memory("a", "alice", "2026-01-02", "", long_line + "\n")},
        {"memories/b.md", Memory("b", "alice", "2026-01-01", "", accented + "\n")}},
       "- a: " + long_line.substr(0, 100) +
           " (alice, 2026-01-02)\n- b: " + accented.substr(0, 200) + " (alice, 2026-01-01)"},
      {"EmptyBodyAndOtherFiles",
       {{"memories/a.md", Memory("a", "alice", "2026-01-01", "", "")},
        {"memories/notes.txt", "not a memory"}},
       "- a:  (alice, 2026-01-01)"},
      {"None", {{"overview.md", "# Overview\n"}}, ""},
  };
  for (const Case& c : cases) {
    const Context got = MustLoad(c.files);
    EXPECT_EQ(got.Memories, c.want) << c.name;
    // No case has more than twenty memories, so none may be counted as older.
    EXPECT_EQ(got.OlderMemories, 0) << c.name;
  }
}

// Which notes count as new, and which of those are also counted by type.
TEST_F(LoadTest, NewNotesByOthersSinceTheMark) {
  struct Case {
    const char* name;
    Files files;
    const char* agent;
    int want;
    std::map<std::string, int> want_types;
  };
  // A plain note or one without a type raises the total but adds no type, so two new notes can go
  // with a single decision. The mark is looked up by agent name: alice's mark at 01Z would hide
  // 01B if it were used for bob.
  const std::vector<Case> cases = {
      {"NoMarkCountsEveryNoteByOthers",
       {{"notes/01A.md", Note("alice", "note")}, {"notes/01B.md", Note("carol", "decision")}},
       "bob",
       2,
       {{"decision", 1}}},
      {"TheMarkedNoteAndOlderAreNotNew",
       {{"catchup/bob.md", CatchUp("01B")},
        {"notes/01A.md", Note("alice", "decision")},
        {"notes/01B.md", Note("alice", "decision")},
        {"notes/01C.md", Note("alice", "handover")}},
       "bob",
       1,
       {{"handover", 1}}},
      {"OwnNotesNeverCount",
       {{"notes/01A.md", Note("bob", "decision")}, {"notes/01B.md", Note("alice", "")}},
       "bob",
       1,
       {}},
      {"TypesCountedApart",
       {{"catchup/bob.md", CatchUp("01A")},
        {"notes/01B.md", Note("alice", "note")},
        {"notes/01C.md", Note("carol", "decision")},
        {"notes/01D.md", Note("alice", "decision")},
        {"notes/01E.md", Note("carol", "handover")}},
       "bob",
       4,
       {{"decision", 2}, {"handover", 1}}},
      {"OnlyMarkdownFilesAreNotes",
       {{"notes/01A.txt", Note("alice", "decision")}, {"notes/01B.md", Note("alice", "note")}},
       "bob",
       1,
       {}},
      {"AnotherAgentsMarkIsNotOurs",
       {{"catchup/alice.md", CatchUp("01Z")}, {"notes/01B.md", Note("carol", "note")}},
       "bob",
       1,
       {}},
      {"SubagentsGetNoNotes", {{"notes/01B.md", Note("carol", "decision")}}, "", 0, {}},
  };
  for (const Case& c : cases) {
    const Context got = MustLoad(c.files, c.agent);
    EXPECT_EQ(got.NewNotes, c.want) << c.name;
    EXPECT_EQ(got.NewNoteTypes, c.want_types) << c.name;
  }
}

// Both ways to the inbox, the full context and LoadMessages, on the same files.
TEST_F(LoadTest, InboxOfTheAgentInFileNameOrder) {
  // 01B is listed before 01A, so the order checked below cannot come from the order of this list.
  const Files files = {
      {"inbox/bob/01B.md", InboxMessage("01B", "carol", "urgent", "Second.\n")},
      {"inbox/bob/01A.md", InboxMessage("01A", "alice", "normal", "First.\n\nMore.\n")},
      {"inbox/bob/README.txt", "not a message"},
      {"inbox/alice/01C.md", InboxMessage("01C", "bob", "normal", "Not for bob.\n")},
  };
  const Context c = MustLoad(files);
  // ASSERT, because the lines below index into the messages.
  ASSERT_EQ(c.Messages.size(), 2u);
  EXPECT_EQ(c.Messages[0].ID, "01A");
  EXPECT_EQ(c.Messages[0].Sender, "alice");
  EXPECT_EQ(c.Messages[0].Priority, "normal");
  // The loader keeps the body as it is, inner blank line and last line feed included; trimming is
  // left to the formatters.
  EXPECT_EQ(c.Messages[0].Content, "First.\n\nMore.\n");
  EXPECT_EQ(c.Messages[1].ID, "01B");
  EXPECT_EQ(c.Messages[1].Priority, "urgent");

  TempDir home;
  const mirror::State state = MirrorOf(home, "main", files);
  auto messages = LoadMessages(state, "bob");
  ASSERT_TRUE(messages) << messages.error().message();
  EXPECT_EQ(messages->size(), 2u);
  // dave has no inbox folder and the empty agent has no inbox at all; both get an empty list, not
  // an error.
  for (const char* agent : {"dave", ""}) {
    auto none = LoadMessages(state, agent);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty()) << agent;
  }
  EXPECT_TRUE(MustLoad(files, "").Messages.empty());
}

// The reminder is on only for a boolean true in a JSON object. Anything else turns it off without
// failing the load.
TEST_F(LoadTest, TaskReminderSetting) {
  struct Case {
    const char* content;  // nullptr: no settings file
    bool want;
  };
  // The last cases are a missing brace, a second value after the object, and white space alone.
  // That last text is not empty, so it reaches the parser and is refused there.
  const Case cases[] = {
      {nullptr, false},
      {"{\"task_reminder\":true}\n", true},
      {"{\"task_reminder\": false}", false},
      {"{\"other\":1}", false},
      {"{\"task_reminder\":\"yes\"}", false},
      {"[true]", false},
      {"{\"task_reminder\":true", false},
      {"{\"task_reminder\":true} {}", false},
      {" \n", false},
  };
  for (const Case& c : cases) {
    // The overview gives the mirror a file to hold in the case without settings.
    Files files = {{"overview.md", ""}};
    if (c.content) files.push_back({"settings.json", c.content});
    // The null check is repeated in the message because a null content has no text to print.
    EXPECT_EQ(MustLoad(files).TaskReminder, c.want) << (c.content ? c.content : "(missing)");
  }
}

// The one file stored is not read by the loader, so the snapshot folder exists while every part of
// the context is missing.
TEST_F(LoadTest, MissingFilesAreEmpty) {
  const Context c = MustLoad({{"archive.txt", "nothing the context reads"}});
  EXPECT_EQ(c.Workspace, "main");
  EXPECT_EQ(c.Agent, "bob");
  EXPECT_TRUE(c.Rules.empty());
  EXPECT_EQ(c.Overview, "");
  EXPECT_EQ(c.Roster, "");
  EXPECT_EQ(c.Tasks, "");
  EXPECT_EQ(c.Memories, "");
  EXPECT_EQ(c.NewNotes, 0);
  EXPECT_TRUE(c.Messages.empty());
  EXPECT_FALSE(c.TaskReminder);
  // The loader leaves these three flags to its caller.
  EXPECT_FALSE(c.Stale || c.NoCache || c.Subagent);
}

// The text file has no heading and is no rule, as only names ending in .md are checked.
TEST_F(LoadTest, RulesNeedTheirHeading) {
  const Files good = {{"rules/build.md", "# palvero workspace rule: build\nmake\n"},
                      {"rules/notes.txt", "no heading needed"}};
  const Context c = MustLoad(good);
  ASSERT_EQ(c.Rules.size(), 1u);
  EXPECT_EQ(c.Rules[0].Path, "rules/build.md");
  EXPECT_EQ(c.Rules[0].Content, "# palvero workspace rule: build\nmake\n");

  // The added rule lies in a subfolder and fails the load although rules/build.md is still valid.
  Files bad = good;
  bad.push_back({"rules/sub/deploy.md", "# deploy\nship it\n"});
  auto failed = Load(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "workspace rule is missing the required palvero heading: rules/sub/deploy.md");
}

// Anything unreadable but a missing file fails the whole load: the agent must not be shown a
// context with parts silently left out.
TEST_F(LoadTest, DamagedFilesFailTheLoad) {
  // Front matter that is opened but never closed, which the parser refuses.
  const std::string unclosed = "---\nid: x\n";
  struct Case {
    const char* name;
    Files files;
    const char* agent;
    std::string want;  // the start of the error
    bool frontmatter;  // the error is the front-matter parser's
  };
  // In the last case, storing overview.md/x makes overview.md a folder. Reading it fails with an
  // error other than "does not exist", so it must not pass as an empty overview.
  const std::vector<Case> cases = {
      {"Memory", {{"memories/a.md", unclosed}}, "bob", "memories/a.md: ", true},
      {"NewNote", {{"notes/01B.md", unclosed}}, "bob", "notes/01B.md: ", true},
      {"CatchUp", {{"catchup/bob.md", unclosed}}, "bob", "catchup/bob.md: ", true},
      {"Message", {{"inbox/bob/01A.md", unclosed}}, "bob", "inbox/bob/01A.md: ", true},
      {"OverviewIsAFolder",
       {{"overview.md/x", "?"}},
       "bob",
       "mirror path \"overview.md\" is not a regular file",
       false},
  };
  for (const Case& c : cases) {
    auto got = Load(c.files, c.agent);
    // ASSERT, since a result that succeeded has no error to look at below.
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().message(), StartsWith(c.want)) << c.name;
    // Tells a parser error from a read error even though the loader has put the path in front of
    // it.
    EXPECT_EQ(base::Is(got.error(), workspace::ErrInvalidFrontmatter), c.frontmatter) << c.name;
  }

  // Notes from before the mark are not read at all, nor a subagent's agent-own files.
  EXPECT_TRUE(Load({{"catchup/bob.md", CatchUp("01B")}, {"notes/01A.md", unclosed}}));
  // Both damaged files would fail the load for bob; with no agent, neither is opened.
  EXPECT_TRUE(Load({{"notes/01B.md", unclosed}, {"inbox/bob/01A.md", unclosed}}, ""));
}

// Missing files read as empty, but a snapshot folder that is gone is no empty workspace.
TEST_F(LoadTest, AFolderThatIsGoneIsAnError) {
  TempDir home;
  mirror::State state = MirrorOf(home, "main", {{"rules/a.md", "# palvero workspace rule: a\n"}});
  // The untouched state loads first, so the failures below come from the changed path.
  ASSERT_TRUE(LoadContext(state, "main", "bob"));
  state.Path += "-gone";
  auto context = LoadContext(state, "main", "bob");
  ASSERT_FALSE(context);
  // The error stays recognisable as "does not exist" under the loader's own text.
  EXPECT_TRUE(base::IsNotExist(context.error())) << context.error().message();
  EXPECT_THAT(context.error().message(), StartsWith("read mirrored snapshot \""));
  // LoadMessages makes the same check, so a lost snapshot is not taken for an empty inbox.
  EXPECT_FALSE(LoadMessages(state, "bob"));
  state.Path += "/../../current.json";
  // The two .. steps lead out of the missing folder to current.json one level above its parent.
  // They are resolved before use, since a lookup through a folder that does not exist would fail
  // for that reason alone.
  state.Path = base::CleanPath(state.Path);
  EXPECT_FALSE(LoadContext(state, "main", "bob"));
  // A state that was never filled in must fail too, not load as an empty workspace.
  EXPECT_FALSE(LoadContext(mirror::State{}, "main", "bob"));
}

}  // namespace
}  // namespace palvero::hookengine
