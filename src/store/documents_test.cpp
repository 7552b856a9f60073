/*
 * Checks path classification, rule names and rule headings with plain tables, then runs reads and
 * saves against a store whose workspace is a real folder. The save tests compare the file, the
 * change signal and the recorded events, since a refused save must leave no trace in them and a
 * successful one adds a single event. The threaded tests start changes from one shared content
 * hash and require exactly one to land. Tests of internal steps go through StoreTestAccess.
 */
#include "store/documents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "os/file.h"
#include "store/store.h"
#include "store/store_test_util.h"
#include "testing/system.h"
#include "testing/temp_dir.h"
#include "workspace/frontmatter.h"
#include "workspace/names.h"

namespace palvero::store {
namespace {

namespace fs = std::filesystem;

// A well-formed record ID. The classification table also uses its lower-case form, which must be
// refused.
constexpr std::string_view kID = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// Puts the ID between the two parts: P("notes/", ".md") is the path of the note with that ID, and
// P("notes/") is the same without an extension.
std::string P(std::string_view prefix, std::string_view suffix = "") {
  return std::string(prefix) + std::string(kID) + std::string(suffix);
}

// The refused rows sit beside accepted ones that differ in one point, such as a missing ".md", an
// upper-case letter, a doubled slash or an agent named "team". A bare ID is right for inbox and
// archive but not for notes.
TEST(DocumentKinds, ClassifyDocument) {
  struct Case {
    std::string path;
    DocumentKind kind;
  } cases[] = {
      {"overview.md", DocumentKind::kTop},
      {"rules/00-core.md", DocumentKind::kRule},
      {"rules/core", DocumentKind::kInvalid},
      {"rules/core.txt", DocumentKind::kInvalid},
      {"rules/Core.md", DocumentKind::kInvalid},
      {"rules/.md", DocumentKind::kInvalid},
      {P("memories/", ".md"), DocumentKind::kMemory},
      {P("memories/", ".md.md"), DocumentKind::kInvalid},
      {"memories/01arz3ndektsv4rrffq69g5fav.md", DocumentKind::kInvalid},
      {P("notes/", ".md"), DocumentKind::kNote},
      {P("notes/"), DocumentKind::kInvalid},
      {P("inbox/builder/"), DocumentKind::kInbox},
      {P("inbox/builder/", ".md"), DocumentKind::kInbox},
      {P("inbox/team/", ".md"), DocumentKind::kInvalid},
      {P("inbox/Builder/", ".md"), DocumentKind::kInvalid},
      {P("archive/messages/"), DocumentKind::kArchive},
      {P("archive/messages/", ".md"), DocumentKind::kArchive},
      {P("archive/other/", ".md"), DocumentKind::kInvalid},
      {"./overview.md", DocumentKind::kInvalid},
      {"/overview.md", DocumentKind::kInvalid},
      {"overview.md/", DocumentKind::kInvalid},
      {"rules//core.md", DocumentKind::kInvalid},
      {"rules/../overview.md", DocumentKind::kInvalid},
      {"rules\\core.md", DocumentKind::kInvalid},
      {"tasks/builder.md", DocumentKind::kInvalid},
      {"", DocumentKind::kInvalid},
  };
  // The path is streamed so that a failing row can be told from the others.
  for (const Case& c : cases) EXPECT_EQ(classifyDocument(c.path), c.kind) << c.path;
}

// The 64-character rows show that the limit counts the stem: 64 letters pass with or without
// ".md", and 65 fail.
TEST(DocumentKinds, NormalizeRuleName) {
  struct Case {
    std::string in;
    std::string want;  // "" when refused
  } cases[] = {
      {"core", "core.md"},
      {"core.md", "core.md"},
      {"30-tooling", "30-tooling.md"},
      {"a_b-c9", "a_b-c9.md"},
      {std::string(64, 'a'), std::string(64, 'a') + ".md"},
      {std::string(64, 'a') + ".md", std::string(64, 'a') + ".md"},
      {std::string(65, 'a'), ""},
      {"Core", ""},
      {"-core", ""},
      {"_core", ""},
      {"co.re", ""},
      {"core.md.md", ""},
      {".md", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto r = normalizeRuleName(c.in);
    // ASSERT_FALSE guards the error() calls that follow, as a result holding a value has no error
    // to look at.
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), "unsafe path: invalid rule name");
      EXPECT_TRUE(base::Is(r.error(), kErrUnsafePath));
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Covers the numeric prefix, both line endings and a heading without a newline. "30-" and "3a-x"
// keep their full stem, and a heading that repeats the prefix, "30-tooling", is refused.
TEST(DocumentKinds, ValidateRuleHeading) {
  struct Case {
    std::string file;
    std::string content;
    std::string expected_line;  // "" when accepted
  } cases[] = {
      {"30-tooling.md", "# palvero workspace rule: tooling\nbody", ""},
      {"tooling.md", "# palvero workspace rule: tooling", ""},
      {"30-tooling.md", "# palvero workspace rule: tooling\r\nbody", ""},
      {"30-.md", "# palvero workspace rule: 30-\n", ""},
      {"3a-x.md", "# palvero workspace rule: 3a-x\n", ""},
      {"30-tooling.md", "# palvero workspace rule: 30-tooling\n",
       "# palvero workspace rule: tooling"},
      {"core.md", "# palvero workspace rule: core \n", "# palvero workspace rule: core"},
      {"core.md", "", "# palvero workspace rule: core"},
      {"core.md", "\n# palvero workspace rule: core", "# palvero workspace rule: core"},
  };
  for (const Case& c : cases) {
    auto r = validateRuleHeading(c.file, c.content);
    if (c.expected_line.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(r) << c.file << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.file;
      // The message quotes the line the file should start with, so the prefix-stripping result is
      // checked through it as well.
      EXPECT_EQ(r.error().message(), "rule content must begin with \"" + c.expected_line + "\"");
    }
  }
}

class DocumentTest : public StoreFixture {
 protected:
  // Gives the newest event first, at most 100 of them; the tests rely on front() being the latest.
  std::vector<Event> Events() {
    auto events = store_->events().EventsBefore("ws", 0, {}, 100);
    EXPECT_TRUE(events) << events.error().message();
    // ASSERT macros can't be used in a function that returns a value, so a failed query is
    // reported above and the test goes on with an empty list.
    return events ? *events : std::vector<Event>{};
  }
};

TEST_F(DocumentTest, ReadsOverviewWholeAndRecordsWithTheirFrontMatter) {
  // The text holds a "---" line and a "not: fields" line on purpose: an overview must come back
  // whole, with neither taken for front matter.
  Write("overview.md", "# Workspace overview\n---\nnot: fields\n");
  auto top = store_->documents().ReadDocument("ws", "overview.md");
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(top->Path, "overview.md");
  EXPECT_TRUE(top->Fields.empty());
  EXPECT_EQ(top->Body, "# Workspace overview\n---\nnot: fields\n");
  EXPECT_EQ(top->Hash, contentHash("# Workspace overview\n---\nnot: fields\n"));
  EXPECT_TRUE(top->Editable);

  const std::string note = "---\nid: " + std::string(kID) + "\nkind: note\n---\nThe note\n";
  Write(P("notes/", ".md"), note);
  auto doc = store_->documents().ReadDocument("ws", P("notes/", ".md"));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Fields,
            (std::map<std::string, std::string>{{"id", std::string(kID)}, {"kind", "note"}}));
  EXPECT_EQ(doc->Body, "The note\n");
  // The hash covers the whole file although Body holds only the text after the front matter.
  EXPECT_EQ(doc->Hash, contentHash(note));
  EXPECT_FALSE(doc->Editable);

  // One byte of the front matter alone changes the hash.
  Write(P("notes/", ".md"), "---\nid: " + std::string(kID) + "\nkind: notes\n---\nThe note\n");
  // "note" became "notes" in the front matter while the body stayed the same, so a hash of the
  // body alone would not notice.
  EXPECT_NE(store_->documents().ReadDocument("ws", P("notes/", ".md"))->Hash, doc->Hash);
}

TEST_F(DocumentTest, ReadRefusesWhatIsNoRegularFile) {
  ASSERT_TRUE(os::Mkdir(Root() + "/rules", 0755));
  ASSERT_TRUE(os::Mkdir(Root() + "/memories", 0755));
  Write("elsewhere.md", "secret");
  // The link's target is an ordinary readable file, so only the link itself can be the reason for
  // the refusal.
  fs::create_symlink(Root() + "/elsewhere.md", Root() + "/overview.md");
  ASSERT_TRUE(testing::MakeFifo(Root() + "/rules/core.md", 0644));
  ASSERT_TRUE(os::Mkdir(Root() + "/rules/dir.md", 0755));
  // Here the folder is the link, not the file. The walk refuses it before any file is looked up,
  // which is why its expected message names the folder.
  fs::create_symlink(Root() + "/memories", Root() + "/notes");

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"overview.md", "unsafe path: not a regular file"},
      {"rules/core.md", "unsafe path: not a regular file"},  // a FIFO: refused, not opened
      {"rules/dir.md", "unsafe path: not a regular file"},
      {P("notes/", ".md"), "unsafe path: \"" + Root() + "/notes\" is not a directory"},
      {"./overview.md", "unsafe path: ./overview.md"},
      {"rules/Core.md", "unsafe path: rules/Core.md"},
  };
  // The last two rows fail in classification and give the path as passed in; the others get as far
  // as the disk.
  for (const Case& c : cases) {
    auto r = store_->documents().ReadDocument("ws", c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error) << c.path;
    EXPECT_TRUE(base::Is(r.error(), kErrUnsafePath));
  }

  // A bare ID classifies as an inbox document, but names a file that is not there.
  Write(P("inbox/builder/", ".md"), "---\nid: x\n---\n");
  // The path is taken literally: only the ".md" file was written, and the read does not try that
  // name for a bare ID.
  auto bare = store_->documents().ReadDocument("ws", P("inbox/builder/"));
  ASSERT_FALSE(bare);
  EXPECT_TRUE(base::IsNotExist(bare.error())) << bare.error().message();
  // The memories folder exists but is empty at this point, so this is the case of a missing file
  // in an existing folder.
  EXPECT_TRUE(
      base::IsNotExist(store_->documents().ReadDocument("ws", P("memories/", ".md")).error()));
  EXPECT_TRUE(base::Is(store_->documents().ReadDocument("nope", "overview.md").error(),
                       kErrWorkspaceNotFound));

  // The line inside the front matter has no colon, so the parser's own error must come through,
  // not an unsafe-path error.
  Write(P("memories/", ".md"), "---\nno colon\n---\n");
  auto bad = store_->documents().ReadDocument("ws", P("memories/", ".md"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), workspace::ErrInvalidFrontmatter));
}

TEST_F(DocumentTest, SaveRefusalsWriteNothingAndRecordNothing) {
  Write("overview.md", "old");
  const std::string note = P("notes/", ".md");
  // The read-only row for this note passes its true hash, so nothing but the kind of document can
  // refuse the save.
  Write(note, "---\nid: x\n---\nbody");
  // Taken before the first save, so a notification from any refused save below would show on it.
  auto signal = store_->waits().changes("ws");
  struct Case {
    std::string path;
    std::string content;
    std::string hash;
    std::string actor;
    std::string error;
  } cases[] = {
      {"overview.md", "new", "", "team", ""},  // error filled below
      {"overview.md", "new", contentHash("old"), "Bad Actor", ""},
      {"../overview.md", "new", "", "builder", "unsafe path: ../overview.md"},
      {note, "new", contentHash("---\nid: x\n---\nbody"), "builder",
       "document is read-only: " + note},
      {P("inbox/builder/", ".md"), "new", "", "builder",
       "document is read-only: " + P("inbox/builder/", ".md")},
      {P("archive/messages/"), "new", "", "builder",
       "document is read-only: " + P("archive/messages/")},
      {"overview.md", "bad \xff", contentHash("old"), "builder", "content is not valid UTF-8"},
      {"rules/core.md", "# wrong\n", "", "builder",
       "rule content must begin with \"# palvero workspace rule: core\""},
      {"overview.md", "new", "", "builder", "document changed since it was opened"},
      {"overview.md", "new", contentHash("other"), "builder",
       "document changed since it was opened"},
      {"rules/core.md", "# palvero workspace rule: core\n", contentHash("x"), "builder",
       "document changed since it was opened"},
  };
  // The expected text is built from the validator's own message, so the test does not repeat its
  // wording. The first row also has a wrong hash for the existing file, which shows that the actor
  // is checked before the hash.
  cases[0].error =
      "invalid trusted actor: " + workspace::ValidateAgentSlug("team").error().message();
  cases[1].error =
      "invalid trusted actor: " + workspace::ValidateAgentSlug("Bad Actor").error().message();
  for (const Case& c : cases) {
    auto r = store_->documents().SaveDocument("ws", c.path, c.content, c.hash, c.actor);
    ASSERT_FALSE(r) << c.path << " " << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The table compares texts only; these two checks make sure callers can also tell the refusals
  // apart by error kind.
  EXPECT_TRUE(base::Is(store_->documents().SaveDocument("ws", note, "x", "", "builder").error(),
                       kErrReadOnly));
  EXPECT_TRUE(
      base::Is(store_->documents().SaveDocument("ws", "overview.md", "x", "", "builder").error(),
               kErrEditConflict));
  EXPECT_EQ(Read("overview.md"), "old");
  // One rule row fails on its heading and one on its hash. Neither may create the folder, which is
  // made only once the hash has matched.
  EXPECT_FALSE(fs::exists(Root() + "/rules"));
  EXPECT_FALSE(signal->raised());
  // No event may be recorded by any of the refusals above.
  EXPECT_TRUE(Events().empty());
}

TEST_F(DocumentTest, SaveWritesRaisesTheSignalAndRecordsOneEvent) {
  struct Case {
    std::string path;
    std::string content;
    std::string kind;
  } cases[] = {
      {"overview.md", "# New overview\n", "document"},
      {"rules/30-tooling.md", "# palvero workspace rule: tooling\nUse the tools.\n", "rule"},
  };
  // Counts the events recorded so far across both cases. Each case adds two, so the first expects
  // IDs 1 and 2 and the second starts at 3.
  int64_t id = 0;
  for (const Case& c : cases) {
    // Taken anew for each case, since a signal raised by an earlier save would prove nothing about
    // this one.
    auto signal = store_->waits().changes("ws");
    // The empty hash is accepted because neither file exists yet; for the rule this save also has
    // to make its folder.
    ASSERT_TRUE(store_->documents().SaveDocument("ws", c.path, c.content, "", "builder")) << c.path;
    EXPECT_EQ(Read(c.path), c.content);
    EXPECT_EQ(testing::TempDir::Mode(Root() + "/" + c.path), 0644);
    EXPECT_TRUE(signal->raised());
    auto events = Events();
    // The increment happens inside the assertion, so id is already the new event's number in the
    // checks below.
    ASSERT_EQ(events.size(), static_cast<size_t>(++id));
    const Event& e = events.front();
    EXPECT_EQ(e.ID, id);
    EXPECT_EQ(e.Agent, "builder");
    EXPECT_EQ(e.Kind, c.kind);
    EXPECT_EQ(e.Summary, "builder updated " + c.path);
    EXPECT_EQ(e.Body, c.content);
    EXPECT_EQ(e.Link, c.path);

    // The next save needs the hash of what is there now.
    auto doc = store_->documents().ReadDocument("ws", c.path);
    ASSERT_TRUE(doc);
    // The hash comes from a read after the first save, as an editor would obtain it.
    ASSERT_TRUE(store_->documents().SaveDocument("ws", c.path, c.content + "more\n", doc->Hash,
                                                 "reviewer"));
    ++id;
    // The same hash again is now stale, because the save before it changed the file. The refusal
    // records nothing, so id is not raised for it.
    EXPECT_EQ(store_->documents()
                  .SaveDocument("ws", c.path, c.content, doc->Hash, "reviewer")
                  .error()
                  .message(),
              "document changed since it was opened");
  }
  EXPECT_TRUE(fs::is_directory(Root() + "/rules"));
}

TEST_F(DocumentTest, MemorySaveKeepsItsOriginAndStampsTheChange) {
  // Fixes the store's clock: 1760000100 seconds and 500000000 nanoseconds are 08:55:00.5 UTC on
  // 2025-10-09, the stamp expected below.
  StoreTestAccess::SetClock(*store_,
                            [] { return base::Time::FromUnix(1760000100, 500000000, 3600); });
  const std::string path = P("memories/", ".md");
  const std::string old = "---\nid: " + std::string(kID) +
                          "\nkind: memory\nauthor: builder\ncreated_at: \"2025-10-09T08:53:20Z\"\n"
                          "updated_by: someone\nupdated_at: \"2025-10-09T08:54:00Z\"\n---\nold\n";
  Write(path, old);
  // The new content starts with a block that claims another id, to show that a caller can't
  // replace the stored fields that way.
  ASSERT_TRUE(store_->documents().SaveDocument("ws", path, "---\nid: other\n---\nnew body\n",
                                               contentHash(old), "reviewer"));
  // The stored id, author and created_at survive, and only the two updated fields change. The
  // caller's block follows as plain body text, hence the two "---" lines in a row.
  EXPECT_EQ(Read(path), "---\nid: " + std::string(kID) +
                            "\nkind: memory\nauthor: builder\n"
                            "created_at: \"2025-10-09T08:53:20Z\"\n"
                            "updated_by: reviewer\nupdated_at: \"2025-10-09T08:55:00.5Z\"\n"
                            "---\n---\nid: other\n---\nnew body\n");
  EXPECT_EQ(Events().front().Kind, "memory");
  EXPECT_EQ(Events().front().Summary, "reviewer updated " + path);

  // A memory that did not exist is made with an empty id and no origin.
  const std::string fresh = "memories/01BX5ZZKBKACTAV9WEVGEMMVRZ.md";
  // The empty hash says the file must not exist, which holds for this second ID.
  ASSERT_TRUE(store_->documents().SaveDocument("ws", fresh, "fact\n", "", "builder"));
  // The id line is written even when empty, while the empty author and created_at are left out.
  EXPECT_EQ(Read(fresh),
            "---\nid: \"\"\nkind: memory\nupdated_by: builder\n"
            "updated_at: \"2025-10-09T08:55:00.5Z\"\n---\nfact\n");
}

TEST_F(DocumentTest, OnlyOneOfConcurrentSavesFromOneVersionSucceeds) {
  Write("overview.md", "v0");
  const std::string base_hash = contentHash("v0");
  constexpr int kThreads = 8;
  // Atomic because the threads count into them at the same time.
  std::atomic<int> ok{0}, conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, as the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      // The contents are "v1" to "v8", never "v0". If a save wrote the old text back, the hash
      // would still match and a second save could rightly pass.
      auto r = store_->documents().SaveDocument("ws", "overview.md", "v" + std::to_string(i + 1),
                                                base_hash, "builder");
      if (r) {
        // Any other error raises neither counter, so it shows up below as a wrong number of
        // conflicts.
        ++ok;
      } else if (base::Is(r.error(), kErrEditConflict)) {
        ++conflicts;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  // With 8 threads, 7 must be refused as conflicts.
  EXPECT_EQ(conflicts.load(), kThreads - 1);
  EXPECT_EQ(Events().size(), 1u);
}

// Two changes of one document from the same version, started together, again and again: one
// lands, the other is refused as changed, whichever way they meet, through every way in (the
// document layer, the record operations, a delete against a save).
TEST_F(DocumentTest, OfTwoChangesFromOneVersionExactlyOneLands) {
  // A single round may happen to run one side after the other, so each case is repeated; the 7
  // cases make 280 races.
  constexpr int kRounds = 40;
  const std::string memory = P("memories/", ".md");
  using Change = std::function<base::Result<>(int round, int side, const std::string& hash)>;
  // The record operations return values of their own types; this drops the value and keeps the
  // error, so all changes fit the one Change signature.
  auto ok = [](auto r) -> base::Result<> {
    if (!r) return r.error();
    return base::Ok();
  };
  // Makes each text unique to its round and side: text("o", 3, 1) is "o 3/1" and a newline. The
  // check at the end uses this to tell who won.
  auto text = [](std::string_view what, int round, int side) {
    return std::string(what) + " " + std::to_string(round) + "/" + std::to_string(side) + "\n";
  };
  // Every rule text has to start with this line, or the save would be refused for its heading and
  // never reach the hash check.
  const std::string rule_head = "# palvero workspace rule: style\n";
  struct Case {
    const char* name;
    std::string path;
    // Side 0 always runs this one. Side 1 runs second when it is set, and otherwise first as well.
    Change first;
    Change second;
  } cases[] = {
      {"overview saved twice", "overview.md",
       [&](int round, int side, const std::string& hash) {
         return store_->documents().SaveDocument("ws", "overview.md", text("o", round, side), hash,
                                                 "builder");
       },
       nullptr},
      {"rule saved twice", "rules/style.md",
       [&](int round, int side, const std::string& hash) {
         return store_->documents().SaveDocument(
             "ws", "rules/style.md", rule_head + text("r", round, side), hash, "builder");
       },
       nullptr},
      {"overview updated twice", "overview.md",
       [&](int round, int side, const std::string& hash) {
         return ok(store_->notes().UpdateOverview("ws", text("u", round, side), hash, "builder"));
       },
       nullptr},
      {"rule updated twice", "rules/style.md",
       [&](int round, int side, const std::string& hash) {
         return ok(store_->notes().UpdateRule("ws", "style", rule_head + text("u", round, side),
                                              hash, "builder"));
       },
       nullptr},
      {"memory updated twice", memory,
       [&](int round, int side, const std::string& hash) {
         return ok(
             store_->notes().UpdateMemory("ws", kID, text("m", round, side), hash, "builder"));
       },
       nullptr},
      {"memory updated and deleted", memory,
       [&](int round, int side, const std::string& hash) {
         return ok(
             store_->notes().UpdateMemory("ws", kID, text("m", round, side), hash, "builder"));
       },
       [&](int, int, const std::string& hash) {
         return store_->notes().DeleteMemory("ws", kID, hash, "builder");
       }},
      {"rule updated and deleted", "rules/style.md",
       [&](int round, int side, const std::string& hash) {
         return ok(store_->notes().UpdateRule("ws", "style", rule_head + text("u", round, side),
                                              hash, "builder"));
       },
       [&](int, int, const std::string& hash) {
         return store_->notes().DeleteRule("ws", "style", hash, "builder");
       }},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      // A memory needs front matter that parses, as an update reads the old fields from it; the
      // other documents get plain text with the rule heading, which an overview may hold too.
      const std::string base = c.path == memory
                                   ? "---\nid: " + std::string(kID) + "\nkind: memory\n---\nbase\n"
                                   : rule_head + "base " + std::to_string(round);
      // Resets the file for the round, and brings it back when the round before ended with a
      // delete.
      Write(c.path, base);
      const std::vector<Event> newest = Events();
      // Marks where the log stood before the race, so only this round's events are counted. It is
      // 0 when nothing has been recorded.
      const int64_t last_event = newest.empty() ? 0 : newest.front().ID;
      // Each thread writes only its own slot, and the slots are read after both joins, so no lock
      // is needed.
      base::Result<> results[2] = {base::Ok(), base::Ok()};
      // Holds each thread until both have arrived, so that the two changes start as close together
      // as possible.
      std::latch start(2);
      std::thread sides[2];
      for (int side = 0; side < 2; ++side) {
        sides[side] = std::thread([&, side] {
          const Change& change = side == 1 && c.second ? c.second : c.first;
          start.arrive_and_wait();
          // Both sides pass the hash of the same base text; that shared starting version is what
          // makes them compete.
          results[side] = change(round, side, contentHash(base));
        });
      }
      for (std::thread& t : sides) t.join();
      int landed = 0;
      for (int side = 0; side < 2; ++side) {
        if (results[side]) {
          ++landed;
        } else {
          // The loser must see a conflict even when the delete came first. The file is then
          // missing, and a non-empty expected hash does not match a missing file.
          EXPECT_TRUE(base::Is(results[side].error(), kErrEditConflict))
              << c.name << ": " << results[side].error().message();
        }
      }
      // Stops the test here, since the winner picked below has a meaning only if exactly one side
      // succeeded.
      ASSERT_EQ(landed, 1) << c.name << ", round " << round;
      // The one that landed is what the file holds, with its one event.
      const int winner = results[0] ? 0 : 1;
      if (fs::exists(Root() + "/" + c.path)) {
        // For round 3 and side 1, text("", 3, 1) is " 3/1" and a newline; substr(1) drops the
        // leading space, which leaves the ending that every written text shares whatever its first
        // word.
        EXPECT_TRUE(Read(c.path).ends_with(text("", round, winner).substr(1)))
            << c.name << ", round " << round;
      } else {
        // A missing file is right only if side 1 won and its change was the delete.
        EXPECT_TRUE(winner == 1 && c.second) << c.name << ": the file went without a delete";
      }
      auto recorded = store_->events().EventsAfter("ws", last_event);
      ASSERT_TRUE(recorded);
      // The refused side must not have recorded anything, and the winner must have recorded once,
      // whether it updated or deleted.
      EXPECT_EQ(recorded->size(), 1u) << c.name << ", round " << round;
    }
  }
}

TEST_F(DocumentTest, RequireHashNamesThePath) {
  // requireHash expects its caller to hold the store lock, so the test takes it for the whole
  // sequence.
  std::lock_guard lock(StoreTestAccess::StoreLock(*store_, "ws"));
  // The overview does not exist yet, and the empty hash stands for exactly that.
  EXPECT_TRUE(StoreTestAccess::RequireHash(*store_, "ws", "overview.md", ""));
  Write("overview.md", "x");
  EXPECT_TRUE(StoreTestAccess::RequireHash(*store_, "ws", "overview.md", contentHash("x")));
  // The same empty hash now fails, because the file has come into being since the first check.
  auto r = StoreTestAccess::RequireHash(*store_, "ws", "overview.md", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrEditConflict));
  // The conflict's own text comes first and the path follows. SaveDocument returns the conflict
  // without this addition, as the tables above show.
  EXPECT_EQ(r.error().message(),
            "document changed since it was opened: overview.md changed since you read it; read "
            "it again and retry");
}

}  // namespace
}  // namespace palvero::store
