/*
 * Checks the exact text that the three formatters make from a Context or a list of messages. The
 * inputs are built in memory, so neither a mirror nor the loader takes part. Each test runs a
 * table of named cases and compares the whole output, which pins down blank lines, block order and
 * line endings as well as the words. The expected texts for FormatFull are mostly put together
 * from a shared head and an empty inbox, so a case spells out just the part it is about.
 */
#include "hookengine/context/context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palvero::hookengine {
namespace {

// What every context of workspace "main" and agent "bob" starts with, and an empty inbox.
constexpr std::string_view kHead =
    "[palvero workspace: main]\n"
    "[palvero agent: bob]\n"
    "\n"
    "[palvero workspace rules begin]\n"
    "\n"
    "[palvero workspace rules end]\n"
    "\n"
    "[palvero overview begin]\n"
    "[source: overview.md]\n"
    "\n"
    "[palvero overview end]\n"
    "\n";
// An inbox without messages still prints its markers, with one blank line between them.
constexpr std::string_view kEmptyInbox = "[palvero inbox begin]\n\n[palvero inbox end]\n";

// The smallest context with a name and an agent; cases start from it and set the fields they test.
Context Bob() {
  Context c;
  c.Workspace = "main";
  c.Agent = "bob";
  return c;
}

// The braces fill Message by position, so the order here must follow the order of its fields.
// Content may be left out because the notice does not show it.
Message Msg(std::string id, std::string sender, std::string priority, std::string content = "") {
  return {std::move(id), std::move(sender), std::move(priority), std::move(content)};
}

// FormatFull against whole expected texts, from the one-line warning to the full set of blocks.
TEST(FormatFullTest, Texts) {
  struct Case {
    const char* name;
    Context context;
    std::string want;
  };
  // Stale, a rule and an urgent message are set too, to show that NoCache wins over all of them.
  Context no_cache = Bob();
  no_cache.NoCache = true;
  no_cache.Stale = true;
  no_cache.Rules = {{"rules/a.md", "# palvero workspace rule: a\n"}};
  no_cache.Messages = {Msg("m1", "alice", "urgent", "hi")};

  Context stale = Bob();
  stale.Stale = true;

  // The rules are given z before a, so the order in the output must come from the formatter. One
  // text ends in three line feeds and the other in none, yet both come out with a single line end
  // before the blank line; the carriage return inside a rule is kept.
  Context rules = Bob();
  rules.Rules = {{"rules/z.md", "# palvero workspace rule: z\nlast\n\n\n"},
                 {"rules/a.md", "# palvero workspace rule: a\r\nfirst"}};
  rules.Overview = "# Overview\n\nText.\n\n";

  // Text made up of line feeds alone counts as blank, just like an empty string.
  Context blanks = Bob();
  blanks.Roster = "\n\n";
  blanks.Tasks = "\n";
  blanks.Memories = "";
  blanks.OlderMemories = 4;  // no index, so no block either

  // Memories has no final line feed, as the loader joins its lines without one; the formatter has
  // to end the last line before it adds the count of older memories.
  Context blocks = Bob();
  blocks.Roster = "- alice\n- bob\n";
  blocks.Tasks = "- bob: 1 to do\n";
  blocks.Memories = "- m1: one (alice, 2026-01-02)\n- m2: two (bob, 2026-01-01)";
  blocks.OlderMemories = 3;

  // One note takes the singular, and without types there is no bracketed list.
  Context one_note = Bob();
  one_note.NewNotes = 1;

  // The types are given out of name order and come out sorted. Each takes its own plural: 1
  // decision, but 2 handovers.
  Context typed_notes = Bob();
  typed_notes.NewNotes = 3;
  typed_notes.NewNoteTypes = {{"handover", 2}, {"decision", 1}};

  // The first message loses its trailing line feeds. The second has no content, so its text is an
  // empty line, followed by the blank line that closes each message.
  Context inbox = Bob();
  inbox.Messages = {Msg("01JP1", "alice", "normal", "Review please.\n\n"),
                    Msg("01JP2", "carol", "control", "")};

  // The message must not show up. As no block follows the overview, the text also ends without the
  // blank line that kHead carries after it.
  Context subagent;
  subagent.Workspace = "main";
  subagent.Agent = "bob";  // the banner follows the flag
  subagent.Subagent = true;
  subagent.Messages = {Msg("m1", "alice", "urgent", "hi")};

  // The views are copied into strings because the cases join them with +, which std::string_view
  // does not offer.
  const std::string head(kHead);
  const std::string inbox_end(kEmptyInbox);
  const std::vector<Case> cases = {
      {"NoCacheIsOneLineWhateverElseIsSet", no_cache,
       "[palvero warning: server unavailable; no cached workspace content]\n"},
      {"Empty", Bob(), head + inbox_end},
      {"StaleWarningComesFirst", stale,
       "[palvero warning: server unavailable; using cached workspace content]\n\n" + head +
           inbox_end},
      {"RulesInPathOrderWithoutTrailingLineFeeds", rules,
       "[palvero workspace: main]\n"
       "[palvero agent: bob]\n"
       "\n"
       "[palvero workspace rules begin]\n"
       "\n"
       "[file: rules/a.md]\n"
       "# palvero workspace rule: a\r\n"
       "first\n"
       "\n"
       "[file: rules/z.md]\n"
       "# palvero workspace rule: z\n"
       "last\n"
       "\n"
       "[palvero workspace rules end]\n"
       "\n"
       "[palvero overview begin]\n"
       "[source: overview.md]\n"
       "# Overview\n"
       "\n"
       "Text.\n"
       "[palvero overview end]\n"
       "\n" +
           inbox_end},
      {"BlankRosterTasksAndMemoriesHaveNoBlock", blanks, head + inbox_end},
      {"RosterTasksAndMemories", blocks,
       head +
           "[palvero roster begin]\n"
           "- alice\n"
           "- bob\n"
           "[palvero roster end]\n"
           "\n"
           "[palvero tasks begin]\n"
           "- bob: 1 to do\n"
           "[palvero tasks end]\n"
           "\n"
           "[palvero memories begin]\n"
           "- m1: one (alice, 2026-01-02)\n"
           "- m2: two (bob, 2026-01-01)\n"
           "3 older memories; find them with convoq_search\n"
           "[palvero memories end]\n"
           "\n" +
           inbox_end},
      {"OneNewNote", one_note,
       head +
           "[palvero notes: 1 new note from other agents since you last caught up; read them "
           "with convoq_catch_up_notes]\n\n" +
           inbox_end},
      {"NoteTypesInNameOrder", typed_notes,
       head +
           "[palvero notes: 3 new notes from other agents since you last caught up (1 decision, 2 "
           "handovers); read them with convoq_catch_up_notes]\n\n" +
           inbox_end},
      {"Inbox", inbox,
       head + "[palvero inbox begin]\n"
              "\n"
              "[message: 01JP1]\n"
              "from: alice\n"
              "priority: normal\n"
              "Review please.\n"
              "\n"
              "[message: 01JP2]\n"
              "from: carol\n"
              "priority: control\n"
              "\n"
              "\n"
              "[palvero inbox end]\n"},
      {"SubagentHasItsBannerAndNoInbox", subagent,
       "[palvero workspace: main]\n"
       "[palvero subagent: another agent started you. palvero tools are not available to you; "
       "report what matters to the agent that started you, which keeps the convoq up to date]\n"
       "\n"
       "[palvero workspace rules begin]\n"
       "\n"
       "[palvero workspace rules end]\n"
       "\n"
       "[palvero overview begin]\n"
       "[source: overview.md]\n"
       "\n"
       "[palvero overview end]\n"},
  };
  // The case name is printed on a mismatch, since the table shares one assertion.
  for (const Case& c : cases) EXPECT_EQ(FormatFull(c.context), c.want) << c.name;
}

// A list without urgent or control messages gives an empty text, not an empty inbox block as in
// FormatFull.
TEST(FormatUrgentTest, OnlyUrgentAndControlMessages) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::string want;
  };
  // In the last case the normal message between the two others is dropped, and those left keep
  // their order.
  const std::vector<Case> cases = {
      {"None", {}, ""},
      // The priority is compared as written.
      {"NormalAndCapitalisedUrgent",
       {Msg("m1", "alice", "normal", "a"), Msg("m2", "alice", "Urgent", "b")},
       ""},
      {"InOrder",
       {Msg("m1", "alice", "control", "stop\n\n"), Msg("m2", "bob", "normal", "later"),
        Msg("m3", "carol", "urgent", "now")},
       "[palvero inbox begin]\n"
       "\n"
       "[message: m1]\n"
       "from: alice\n"
       "priority: control\n"
       "stop\n"
       "\n"
       "[message: m3]\n"
       "from: carol\n"
       "priority: urgent\n"
       "now\n"
       "\n"
       "[palvero inbox end]\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatUrgent(c.messages), c.want) << c.name;
}

// The number counts messages while the names count senders once: carol, alice, carol gives 3
// messages from "carol, alice".
TEST(FormatNoticeTest, CountAndSendersInOrderOfFirstAppearance) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::string want;
  };
  // An urgent message is counted like a normal one here, and no messages give no line at all.
  const std::vector<Case> cases = {
      {"None", {}, ""},
      {"One",
       {Msg("m1", "alice", "normal")},
       "[palvero: 1 new convoq message from alice; read when convenient]\n"},
      {"ThreeFromTwo",
       {Msg("m1", "carol", "normal"), Msg("m2", "alice", "normal"), Msg("m3", "carol", "urgent")},
       "[palvero: 3 new convoq messages from carol, alice; read when convenient]\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatNotice(c.messages), c.want) << c.name;
}

}  // namespace
}  // namespace palvero::hookengine
