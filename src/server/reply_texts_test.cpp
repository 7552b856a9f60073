// The reply texts of the workspace tools, byte for byte.

#include "server/reply_texts.h"

#include <gtest/gtest.h>

#include <chrono>

namespace palvero::server {
namespace {

using namespace std::chrono_literals;

// The expected texts below spell these two IDs out in full, so changing one here means changing
// the literals that contain it.
constexpr std::string_view kID1 = "01J0000000000000000000000A";
constexpr std::string_view kID2 = "01J0000000000000000000000B";

// Builds the smallest record the tests use: title, type, author and times stay unset. Path is
// derived from the ID at this point, so a test that changes the ID afterwards has to rebuild Path
// too.
store::Record Note(std::string content) {
  store::Record r;
  r.ID = std::string(kID1);
  r.Path = "notes/" + r.ID + ".md";
  r.Kind = "note";
  r.Hash = "abc";
  r.Content = std::move(content);
  return r;
}

TEST(RecordText, Layouts) {
  store::Record full = Note("Body\n\n");
  // The header line prints Kind and Path separately, so both have to move from note to memory.
  full.Kind = "memory";
  full.Path = "memories/" + full.ID + ".md";
  full.Title = "T";
  full.Type = "decision";
  full.Supersedes = std::string(kID2);
  full.Author = "alice";
  full.CreatedAt = "2026-01-02T03:04:05Z";
  full.UpdatedBy = "bob";
  full.UpdatedAt = "2026-01-03T00:00:00Z";

  struct Case {
    store::Record record;
    std::string want;
  };
  // The first case leaves the optional fields unset and expects no line for them, not a line
  // saying "unknown" as the lists do.
  const Case cases[] = {
      {Note("x"),
       "[palvero note: notes/01J0000000000000000000000A.md]\n"
       "id: 01J0000000000000000000000A\nhash: abc\n\nx"},
      // Trailing line feeds of the content stay.
      {full,
       "[palvero memory: memories/01J0000000000000000000000A.md]\n"
       "id: 01J0000000000000000000000A\nhash: abc\n"
       "title: T\ntype: decision\nsupersedes: 01J0000000000000000000000B\nauthor: alice\n"
       "created_at: 2026-01-02T03:04:05Z\nupdated_by: bob\nupdated_at: 2026-01-03T00:00:00Z\n"
       "\nBody\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(recordText(c.record), c.want);
}

TEST(RecordListText, Layouts) {
  // Each summary copies an earlier one and changes a few fields, so `updated` still carries hash
  // h1, author alice, the creation time and the first line "first".
  store::RecordSummary bare;
  bare.ID = std::string(kID1);
  bare.Hash = "h1";
  bare.FirstLine = "first";
  store::RecordSummary created = bare;
  created.Author = "alice";
  created.CreatedAt = "2026-01-02T03:04:05Z";
  store::RecordSummary updated = created;
  updated.ID = std::string(kID2);
  // The update time takes the place of the creation time: this record still holds 2026-01-02 from
  // `created`, but its line must show 2026-02-01. In the same way Title replaces "first" after the
  // colon.
  updated.UpdatedAt = "2026-02-01T00:00:00Z";
  updated.Title = "Title";
  updated.Type = "handover";
  updated.Supersedes = std::string(kID1);
  // With neither a title nor a first line the entry ends in ": ", and that trailing space is part
  // of the expected text.
  store::RecordSummary empty_line = bare;
  empty_line.FirstLine = "";

  struct Case {
    std::string_view noun;
    std::vector<store::RecordSummary> records;
    std::string want;
  };
  const Case cases[] = {
      {"notes", {}, "Found 0 notes."},
      {"notes",
       {bare},
       "Found 1 notes.\n- 01J0000000000000000000000A hash=h1 (unknown, unknown): first"},
      {"memories",
       {created, updated},
       "Found 2 memories.\n"
       "- 01J0000000000000000000000A hash=h1 (alice, 2026-01-02T03:04:05Z): first\n"
       "- 01J0000000000000000000000B hash=h1 type=handover supersedes=01J0000000000000000000000A "
       "(alice, 2026-02-01T00:00:00Z): Title"},
      {"notes",
       {empty_line},
       "Found 1 notes.\n- 01J0000000000000000000000A hash=h1 (unknown, unknown): "},
  };
  for (const Case& c : cases) EXPECT_EQ(recordListText(c.noun, c.records), c.want);
}

TEST(ListTexts, RulesSearchScheduled) {
  EXPECT_EQ(ruleListText({}), "Found 0 rules.");
  // The values fill the summary by position. The second one, the path, does not appear in the
  // text, and an empty third value leaves a trailing space.
  EXPECT_EQ(ruleListText({{"10-a", "rules/10-a.md", "# palvero workspace rule: a", "h"},
                          {"20-b", "rules/20-b.md", "", "g"}}),
            "Found 2 rules.\n- 10-a hash=h: # palvero workspace rule: a\n- 20-b hash=g: ");

  EXPECT_EQ(searchText({}), "Found 0 matches.");
  // Each match takes two lines, the second being the quoted hit. Author and time fall back to
  // "unknown" when they are empty, as in the second match.
  EXPECT_EQ(searchText({{"note", std::string(kID1), "Title", "alice", "2026-01-02T03:04:05Z",
                         "a line", "h"},
                        {"memory", std::string(kID2), "Fact", "", "", "fact", "g"}}),
            "Found 2 matches.\n"
            "- note 01J0000000000000000000000A hash=h (alice, 2026-01-02T03:04:05Z): Title\n"
            "  > a line\n"
            "- memory 01J0000000000000000000000B hash=g (unknown, unknown): Fact\n"
            "  > fact");

  EXPECT_EQ(scheduledText({}), "Found 0 scheduled messages.");
  // The text after the brackets is the first line that isn't blank, trimmed: "\n\n  Do it
  // \nsecond line" gives "Do it". The delivery time keeps its +02:00 offset rather than being
  // turned into UTC, and the sender is left out.
  EXPECT_EQ(
      scheduledText({{std::string(kID1), "alice", "bob", "task", "urgent", "2026-01-01T00:00:00Z",
                      "2026-01-02T10:00:00+02:00", "\n\n  Do it  \nsecond line"}}),
      "Found 1 scheduled messages.\n"
      "- 01J0000000000000000000000A to bob at 2026-01-02T10:00:00+02:00 [task, urgent]: Do "
      "it");
}

TEST(CatchUpText, Layouts) {
  // Note derives both values from kID1, so the ID and the path are replaced together to get a
  // distinct second note.
  store::Record second = Note("two\n");
  second.ID = std::string(kID2);
  second.Path = "notes/" + second.ID + ".md";
  struct Case {
    std::vector<store::Record> notes;
    int remaining;
    std::string want;
  };
  // Without notes the remaining count is ignored, so 0 and 3 give the same text. Contents ending
  // in two, one or no line feeds are all followed by exactly one empty line, unlike recordText,
  // which keeps the ending as stored.
  const Case cases[] = {
      {{}, 0, "You are caught up: no new notes from other agents."},
      {{}, 3, "You are caught up: no new notes from other agents."},
      {{Note("one\n\n"), second},
       2,
       "[palvero note: notes/01J0000000000000000000000A.md]\n"
       "id: 01J0000000000000000000000A\nhash: abc\n\none\n\n"
       "[palvero note: notes/01J0000000000000000000000B.md]\n"
       "id: 01J0000000000000000000000B\nhash: abc\n\ntwo\n\n"
       "2 more new notes; call convoq_catch_up_notes again."},
      {{Note("one")},
       0,
       "[palvero note: notes/01J0000000000000000000000A.md]\n"
       "id: 01J0000000000000000000000A\nhash: abc\n\none\n\nYou are caught up."},
  };
  for (const Case& c : cases) EXPECT_EQ(catchUpText(c.notes, c.remaining), c.want);
}

TEST(ShortTexts, WritesPostsTasks) {
  EXPECT_EQ(writeText("Updated", "overview.md", "h"), "Updated overview.md.\nhash: h");
  EXPECT_EQ(writeText("Updated", "overview.md", ""), "Updated overview.md.");
  EXPECT_EQ(PostedText(kID1, "bob"), "Posted message 01J0000000000000000000000A to bob.");

  struct Case {
    base::Duration until;
    std::string shown;
  };
  // Rounding goes both ways: 89min 45s becomes 90 minutes, 2min 29s falls to 2, and 10s falls to
  // zero and shows as "0s". Hours are the largest unit, so 30 days read 720h0m0s.
  const Case cases[] = {
      {90min, "1h30m0s"}, {89min + 45s, "1h30m0s"}, {2min + 29s, "2m0s"},
      {10s, "0s"},        {24h * 30, "720h0m0s"},
  };
  for (const Case& c : cases) {
    // The delivery time is printed as given and isn't checked against `until`, so one fixed
    // timestamp serves all durations.
    EXPECT_EQ(ScheduledPostText(kID1, "bob", "2026-10-08T14:00:00+02:00", c.until),
              "Scheduled message 01J0000000000000000000000A to bob for "
              "2026-10-08T14:00:00+02:00 (in " +
                  c.shown + "). Cancel it with convoq_cancel_message.");
  }

  // A list without tasks counts as cleared, even though it has an owner and an update time.
  store::TaskList cleared{"alice", "2026-01-01T00:00:00Z", {}};
  EXPECT_EQ(TaskUpdateText(cleared), "Your task list is cleared.");
  // The detail "why" must not be repeated in the reply; a task that has one is only marked "(with
  // detail)". This text ends with a line feed, while the record lists do not.
  store::TaskList published{
      "alice", "2026-01-01T00:00:00Z", {{"Build", "doing", "why"}, {"Test", "todo", ""}}};
  EXPECT_EQ(TaskUpdateText(published),
            "Your task list is published:\n- [doing] Build (with detail)\n- [todo] Test\n");
}

TEST(WaitText, Layouts) {
  // The waiting time appears only in this empty result; the call with 90 seconds below doesn't
  // mention it.
  EXPECT_EQ(formatWaitResult({}, 30),
            "No messages arrived within 30 seconds. Call convoq_wait again to keep listening.");
  // One body ends in two line feeds and the other in none, yet both must come out with exactly
  // one, so that the empty line before the next marker stays the same.
  std::vector<store::InboxMessage> two = {
      {std::string(kID1), "alice", "bob", "info", "normal", "", "hello\n\n"},
      {std::string(kID2), "carol", "bob", "control", "urgent", "", "stop"},
  };
  EXPECT_EQ(formatWaitResult(two, 90),
            "2 unacknowledged message(s). Acknowledge each with convoq_acknowledge_message once "
            "read.\n\n"
            "[palvero inbox begin]\n"
            "\n[message: 01J0000000000000000000000A]\nfrom: alice\npriority: normal\nhello\n"
            "\n[message: 01J0000000000000000000000B]\nfrom: carol\npriority: urgent\nstop\n"
            "\n[palvero inbox end]\n");
}

TEST(AgentListText, Layouts) {
  // Only the name is set. The live status is then empty, and in the list below each missing detail
  // reads "unknown" while the role disappears together with its colon.
  store::AgentRecord bare;
  bare.Name = "bob";
  EXPECT_EQ(liveStatus(bare), "");

  store::AgentRecord busy;
  busy.Name = "alice";
  busy.Role = "reviewer";
  busy.Host = "box";
  busy.OS = "linux";
  busy.Arch = "amd64";
  busy.Client = "cli";
  busy.ClientVersion = "1.2";
  busy.Model = "m";
  busy.Project = "p";
  busy.JoinedAt = "2026-01-01T00:00:00Z";
  busy.LastSeen = "2026-01-02T00:00:00Z";
  // The activity has no start time here, which is why the status reads "working since unknown".
  // The status begins with a space because it follows the closing bracket of the agent's line
  // directly.
  busy.Activity = "working";
  busy.LastTool = "Edit";
  busy.LastToolAt = "2026-01-02T00:01:00Z";
  busy.Listening = true;
  busy.Wake = "wait";
  EXPECT_EQ(liveStatus(busy),
            " working since unknown, last tool Edit at 2026-01-02T00:01:00Z, listening via wait");

  // Tasks are looked up by agent name. Bob's list is empty, so his entry gets no task section and
  // the unreadable time must not show up.
  std::map<std::string, store::TaskList> tasks = {
      {"alice",
       {"alice",
        "2026-12-20T01:02:03Z",
        {{"Build", "doing", "line one\nline two\n"}, {"Ship", "todo", ""}}}},
      {"bob", {"bob", "not a time", {}}},
  };
  // Stops after the Build task rather than after the whole entry, so that the single-agent check
  // can put the detail lines between Build and Ship. The update time is cut to the minute:
  // 01:02:03Z becomes "01:02 UTC".
  const std::string alice_line =
      "- alice: reviewer (host box, linux/amd64, cli 1.2, model m, project p, joined "
      "2026-01-01T00:00:00Z, last seen 2026-01-02T00:00:00Z) working since unknown, last tool "
      "Edit at 2026-01-02T00:01:00Z, listening via wait\n"
      "  tasks (updated 2026-12-20 01:02 UTC):\n"
      "  - [doing] Build\n";
  const std::string bob_line =
      "- bob (host unknown, unknown/unknown, unknown unknown, model unknown, project unknown, "
      "joined unknown, last seen unknown)\n";
  EXPECT_EQ(AgentListText({busy, bare}, tasks, false),
            "Found 2 agents.\n" + alice_line + "  - [todo] Ship\n" + bob_line);
  // Asking for one agent adds the detail, each line indented by six spaces; the line feed at its
  // end adds no blank line. Bob's tasks are in the map but he isn't in the list, so nothing of his
  // appears.
  EXPECT_EQ(AgentListText({busy}, tasks, true), "Found 1 agents.\n" + alice_line +
                                                    "      line one\n      line two\n"
                                                    "  - [todo] Ship\n");
  EXPECT_EQ(AgentListText({}, tasks, false), "Found 0 agents.\n");
}

}  // namespace
}  // namespace palvero::server
