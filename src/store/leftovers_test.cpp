// What a crash leaves and what cannot be read: the temporary files of interrupted writes are
// never records and are removed, at the start and once they are old; one bad file is left
// out of every listing and logged once, never failing the workspace; and no record grows
// past its limit.

#include "store/leftovers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/files_test_util.h"
#include "store/record_rules.h"
#include "testing/log_capture.h"
#include "testing/system.h"

namespace palvero::store {
namespace {

constexpr std::string_view kAgent = "tester";
// A temporary name as AtomicWriteFile makes it, beside a record of the folder.
constexpr std::string_view kTorn = "\xe2\x82";  // cut inside a character

class LeftoverTest : public FilesFixture {
 protected:
  std::string Leftover(std::string_view folder, std::string_view target) {
    std::string rel = folder.empty() ? "" : std::string(folder) + "/";
    rel += "." + std::string(target) + ".tmp-0123456789abcdef";
    Write(rel, "---\nid: torn\n---\nhalf " + std::string(kTorn));
    return rel;
  }
  void Age(const std::string& rel, base::Duration age) {
    const int64_t at = kStart - std::chrono::duration_cast<std::chrono::seconds>(age).count();
    ASSERT_TRUE(testing::SetFileTime(Root() + "/" + rel, at));
  }
  bool Has(const std::string& rel) const { return Exists(Root() + "/" + rel); }
};

TEST_F(LeftoverTest, NeverRecordsAndRemovedAtTheStartAndWhenOld) {
  ASSERT_TRUE(store_->notes().AppendNote(kWorkspace, "kept note", kAgent));
  ASSERT_TRUE(store_->notes().CreateMemory(kWorkspace, "kept memory", kAgent));
  ASSERT_TRUE(
      store_->messages().postMessage(kWorkspace, kAgent, "", "", "kept message", "other", ""));
  const std::vector<std::string> planted = {
      Leftover("", "overview.md"),
      Leftover("rules", "01-style.md"),
      Leftover("notes", "01J00000000000000000000009.md"),
      Leftover("memories", "01J00000000000000000000009.md"),
      Leftover("catchup", "tester.md"),
      Leftover("inbox/tester", "01J00000000000000000000009.md"),
      Leftover("archive/messages", "01J00000000000000000000009.md"),
      Leftover("scheduled", "01J00000000000000000000009.md"),
      Leftover("agents", "tester.md"),
      Leftover("tasks", "tester.md"),
      Leftover(".convoq/uploads", "01J00000000000000000000009.json"),
  };
  // A shared file with such a name is the owner's file, not ours to remove.
  Place("tester/.notes.md.tmp-0123456789abcdef", "mine");

  // Listings, searches and the inbox pass them over without a word.
  testing::LogCapture log;
  auto notes = store_->notes().ListNotes(kWorkspace, "");
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ(notes->size(), 1u);
  auto memories = store_->notes().ListMemories(kWorkspace);
  ASSERT_TRUE(memories) << memories.error().message();
  EXPECT_EQ(memories->size(), 1u);
  auto hits = store_->notes().SearchSince(kWorkspace, "all", "kept", "", "", 0);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(hits->size(), 2u);
  auto inbox = store_->messages().ListInbox(kWorkspace, kAgent);
  ASSERT_TRUE(inbox) << inbox.error().message();
  EXPECT_EQ(inbox->size(), 1u);
  EXPECT_EQ(log.Text(), "");

  // The sweep takes only those older than kLeftoverAge: a write may still be under way.
  for (const std::string& rel : planted) Age(rel, std::chrono::minutes(1));
  Age(planted[2], kLeftoverAge + std::chrono::seconds(1));
  Age(planted[10], kLeftoverAge + std::chrono::seconds(1));
  ASSERT_TRUE(store_->workspaceDB(kWorkspace));
  StoreTestAccess::SweepFiles(*store_);
  EXPECT_FALSE(Has(planted[2]));
  EXPECT_FALSE(Has(planted[10]));
  EXPECT_TRUE(Has(planted[3]));
  // At the start, whatever their age.
  store_->RemoveWriteLeftovers();
  for (const std::string& rel : planted) EXPECT_FALSE(Has(rel)) << rel;
  EXPECT_TRUE(Exists(FilesPath("tester/.notes.md.tmp-0123456789abcdef")));
  EXPECT_EQ(log.Count("store leftover removed workspace=ws"), planted.size());
  // The records themselves are untouched.
  EXPECT_EQ(store_->notes().ListNotes(kWorkspace, "")->size(), 1u);
  EXPECT_EQ(store_->messages().ListInbox(kWorkspace, kAgent)->size(), 1u);
}

// A file that is no readable record is left out of every listing and search and logged once;
// the rest of the workspace is served.
TEST_F(LeftoverTest, OneBadFileNeverFailsTheWorkspace) {
  ASSERT_TRUE(store_->notes().AppendNote(kWorkspace, "good note", kAgent));
  ASSERT_TRUE(
      store_->messages().postMessage(kWorkspace, kAgent, "", "", "good message", "other", ""));
  Write("notes/01J00000000000000000000001.md", "---\nid: x\n---\nbad " + std::string(kTorn));
  Write("notes/draft.md", "not a record name");
  Write("inbox/tester/01J00000000000000000000001.md", "---\nunclosed front matter");
  Write("agents/ghost.md", "---\n: : :\n---\n");

  testing::LogCapture log;
  for (int round = 0; round < 3; ++round) {
    auto notes = store_->notes().ListNotes(kWorkspace, "");
    ASSERT_TRUE(notes) << notes.error().message();
    EXPECT_EQ(notes->size(), 1u);
    auto hits = store_->notes().SearchSince(kWorkspace, "notes", "good", "", "", 0);
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_EQ(hits->size(), 1u);
    auto inbox = store_->messages().ListInbox(kWorkspace, kAgent);
    ASSERT_TRUE(inbox) << inbox.error().message();
    ASSERT_EQ(inbox->size(), 1u);
    EXPECT_EQ((*inbox)[0].Content, "good message");
    ASSERT_TRUE(store_->agents().ListAgents(kWorkspace));
  }
  // Each bad file once, however often it was met.
  EXPECT_EQ(
      log.Count("store record skipped workspace=ws file=\"notes/01J00000000000000000000001.md\""),
      1u);
  EXPECT_EQ(log.Count("store record skipped workspace=ws file=\"notes/draft.md\""), 1u);
  EXPECT_EQ(log.Count("store inbox message unreadable workspace=ws agent=tester"), 1u);
  EXPECT_LE(log.Count("store agent record unreadable"), 1u);
}

// Content past 1 MiB is refused for every kind of record, with the kind in the text; 1 MiB
// itself is accepted.
TEST_F(LeftoverTest, RecordsHaveALimit) {
  const std::string at_limit(kMaxRecordContent, 'a');
  const std::string over(kMaxRecordContent + 1, 'a');
  auto memory = store_->notes().CreateMemory(kWorkspace, "summary", kAgent);
  ASSERT_TRUE(memory);
  auto read = store_->notes().ReadMemory(kWorkspace, *memory);
  ASSERT_TRUE(read);
  auto overview = store_->notes().ReadOverview(kWorkspace);
  const std::string overview_hash = overview ? overview->Hash : "";
  const std::string rule = "# palvero workspace rule: limits\n";
  auto text = [](const auto& result) { return result ? std::string() : result.error().message(); };
  struct Case {
    std::string name;
    // The write's error text; empty when it succeeded.
    std::function<std::string(const std::string&)> write;
    std::string error;
  } cases[] = {
      {"note",
       [&](const std::string& c) {
         return text(store_->notes().AppendNote(kWorkspace, c, kAgent));
       },
       "note content is larger than the 1 MiB limit"},
      {"memory",
       [&](const std::string& c) {
         return text(store_->notes().CreateMemory(kWorkspace, c, kAgent));
       },
       "memory content is larger than the 1 MiB limit"},
      {"memory update",
       [&](const std::string& c) {
         return text(store_->notes().UpdateMemory(kWorkspace, *memory, c, read->Hash, kAgent));
       },
       "content is larger than the 1 MiB limit"},
      {"message",
       [&](const std::string& c) {
         return text(store_->messages().postMessage(kWorkspace, kAgent, "", "", c, "other", ""));
       },
       "message content is larger than the 1 MiB limit"},
      {"scheduled message",
       [&](const std::string& c) {
         return text(store_->messages().ScheduleMessage(kWorkspace, kAgent, "", "", c, "other",
                                                        Now().Add(std::chrono::hours(1))));
       },
       "message content is larger than the 1 MiB limit"},
      {"rule",
       [&](const std::string& c) {
         return text(store_->notes().UpdateRule(kWorkspace, "limits", rule + c.substr(rule.size()),
                                                "", kAgent));
       },
       "rule content is larger than the 1 MiB limit"},
      {"overview",
       [&](const std::string& c) {
         return text(store_->notes().UpdateOverview(kWorkspace, c, overview_hash, kAgent));
       },
       "overview content is larger than the 1 MiB limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(over), c.error);
  }
  // The limit itself passes (a note and a message are enough to show it).
  EXPECT_TRUE(store_->notes().AppendNote(kWorkspace, at_limit, kAgent));
  EXPECT_TRUE(store_->messages().postMessage(kWorkspace, kAgent, "", "", at_limit, "other", ""));
}

}  // namespace
}  // namespace palvero::store
