/*
 * Checks the message store against a real workspace folder: most tests post through Messages, then
 * compare the file bytes, the listing, the change signal and the event ring with exact expected
 * values. The fixture fixes the store's clock, so whole files can be compared, and order has to
 * come from the record IDs because the creation times are equal. Refusal tests take a change
 * signal first and then prove that neither the signal nor the ring moved. The last test switches
 * to the real clock and runs posting, scheduling, acknowledging and waiting in parallel, then
 * accounts for each message and event.
 */
#include "store/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "os/file.h"
#include "store/store.h"
#include "store/store_test_util.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/system.h"
#include "workspace/frontmatter.h"

namespace palvero::store {
namespace {

namespace fs = std::filesystem;

// 2026-03-04T05:06:07.12Z, shown in +01:00 as the server's local clock might.
const base::Time kNow = base::Time::FromUnix(1772600767, 120000000, 3600);
// The instant of kNow as message files store it: in UTC whatever offset the clock carries, with
// the trailing zeros of the fraction dropped. The clock reads 06:06:07.120 at +01:00, and the text
// has 05:06:07.12 with "Z".
constexpr std::string_view kNowText = "2026-03-04T05:06:07.12Z";

// Fixture with a store whose clock stands still at kNow. Messages posted one after another
// therefore share one creation time, and tests of order depend on the IDs alone.
class MessagesTest : public StoreFixture {
 protected:
  // The base SetUp must run first, since the clock is set on the store_ that it provides.
  void SetUp() override {
    StoreFixture::SetUp();
    StoreTestAccess::SetClock(*store_, [] { return kNow; });
  }

  // Returns the events as a vector by value, so a test has to call it again after each change to
  // see the newer ones.
  std::vector<Event> Events() { return StoreTestAccess::Ring(*store_, kWorkspace); }

  // Posts with empty kind and priority, which become "info" and "normal". A failure is recorded
  // with EXPECT, because ASSERT cannot be used in a function that returns a value; the caller then
  // gets an empty ID.
  std::string Post(std::string_view recipient, std::string_view content,
                   std::string_view actor = "lead") {
    auto id = store_->messages().postMessage(kWorkspace, recipient, "", "", content, actor, "");
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : std::string();
  }

  // The front matter of a message file as the writer produces it.
  static std::string File(std::string_view id, std::string_view sender, std::string_view recipient,
                          std::string_view kind, std::string_view priority, std::string_view via,
                          std::string_view body) {
    // The texts are compared byte for byte, so the key order and the quotes around created_at are
    // part of the expected format.
    std::string out = "---\nid: " + std::string(id) + "\nsender: " + std::string(sender) +
                      "\nrecipient: " + std::string(recipient) + "\nkind: " + std::string(kind) +
                      "\npriority: " + std::string(priority) + "\ncreated_at: \"" +
                      std::string(kNowText) + "\"\n";
    // Without a via label the key is left out altogether, not written with an empty value.
    if (!via.empty()) out += "via: " + std::string(via) + "\n";
    return out + "---\n" + std::string(body);
  }
};

// Each row gives the input, the kind and priority expected after defaults, and the event summary.
// The summary shows the first line that is not blank, trimmed: "\n  \n\t first line  \nsecond"
// gives "first line". Empty content ends the summary at the colon, with no space after it.
TEST_F(MessagesTest, PostWritesTheFileSignalsAndRecordsTheEvent) {
  struct Case {
    std::string_view kind, priority, via, content;
    std::string_view want_kind, want_priority;
    std::string_view summary;
  } cases[] = {
      {"", "", "", "hello\nworld\n", "info", "normal", "lead → dev [info, normal]: hello"},
      {"task", "urgent", "admin", "do it", "task", "urgent",
       "lead (via admin) → dev [task, urgent]: do it"},
      {"control", "control", "", "", "control", "control", "lead → dev [control, control]:"},
      {"info", "normal", "", "\n  \n\t first line  \nsecond", "info", "normal",
       "lead → dev [info, normal]: first line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    // The signal has to be taken before the post: the test needs an object that was handed out
    // earlier and is raised by this change. Each row takes a new one, so an earlier row's post
    // cannot satisfy the check.
    auto signal = store_->waits().changes(kWorkspace);
    auto id = store_->messages().postMessage(kWorkspace, "dev", c.kind, c.priority, c.content,
                                             "lead", c.via);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_TRUE(validateRecordID(*id));
    // Content must reach the file unchanged, including leading blank lines and a missing final
    // newline.
    EXPECT_EQ(Read("inbox/dev/" + *id + ".md"),
              File(*id, "lead", "dev", c.want_kind, c.want_priority, c.via, c.content));
    EXPECT_TRUE(signal->raised());
    const Event e = Events().back();
    EXPECT_EQ(e.Agent, "lead");
    EXPECT_EQ(e.Kind, "message");
    EXPECT_EQ(e.Summary, c.summary);
    // The event body keeps the whole content; the shortening applies to the summary alone.
    EXPECT_EQ(e.Body, c.content);
    EXPECT_EQ(e.Link, "message:" + *id);
  }
}

// The log line keeps actor and via as separate fields, unlike the event summary, which joins them
// as "lead (via admin)". The empty priority is logged after its default, as "normal".
TEST_F(MessagesTest, PostLogsThePlainActorAndTheVia) {
  testing::LogCapture log;
  auto id = store_->messages().postMessage(kWorkspace, "dev", "task", "", "x", "lead", "admin");
  ASSERT_TRUE(id);
  EXPECT_EQ(log.Count("store post_message workspace=ws actor=lead recipient=dev message_id=" + *id +
                      " priority=normal via=admin"),
            1u);
}

TEST_F(MessagesTest, PostToAnUnregisteredNameMakesItsInbox) {
  const std::string id = Post("newcomer", "hi");
  EXPECT_TRUE(fs::is_regular_file(Root() + "/inbox/newcomer/" + id + ".md"));
  // A message to oneself is allowed too.
  EXPECT_FALSE(Post("lead", "note to self", "lead").empty());
}

TEST_F(MessagesTest, PostRefusesBadInputBeforeTouchingAnything) {
  // Most rows break one input. The row with kind "Info" and priority "high" breaks two and expects
  // the kind error, which fixes the order of those checks. "nope" is a well-formed workspace name
  // that does not exist, while "Bad" is refused as a name.
  struct Case {
    std::string_view workspace, recipient, kind, priority, content, actor;
    std::string_view want;  // the whole text, or its start when it ends in "*"
  } cases[] = {
      {"ws", "dev", "", "", "x", "team", "invalid trusted actor: *"},
      {"ws", "dev", "", "", "x", "", "invalid trusted actor: *"},
      {"ws", "team", "", "", "x", "lead", "invalid recipient: *"},
      {"ws", "Dev", "", "", "x", "lead", "invalid recipient: *"},
      {"ws", "../x", "", "", "x", "lead", "invalid recipient: *"},
      {"ws", "dev", "Info", "", "x", "lead", "invalid message kind \"Info\""},
      {"ws", "dev", "Info", "high", "x", "lead", "invalid message kind \"Info\""},
      {"ws", "dev", "", "high", "x", "lead", "invalid message priority \"high\""},
      {"ws", "dev", "", "", "bad \xff byte", "lead", "message content is not valid UTF-8"},
      {"nope", "dev", "", "", "x", "lead", "workspace not found"},
      {"Bad", "dev", "", "", "x", "lead", "invalid workspace: *"},
  };
  // One signal covers the whole loop, so a single stray change in some row would fail the check
  // after it.
  auto signal = store_->waits().changes(kWorkspace);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto id = store_->messages().postMessage(c.workspace, c.recipient, c.kind, c.priority,
                                             c.content, c.actor, "");
    ASSERT_FALSE(id);
    const std::string& msg = id.error().message();
    // A trailing "*" makes the row a prefix match: "invalid recipient: *" needs a message starting
    // with "invalid recipient: ", and the reason after it is left open.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - 1))) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
  }
  auto missing = store_->messages().postMessage("nope", "dev", "", "", "", "lead", "");
  ASSERT_FALSE(missing);
  // Callers can tell a missing workspace by its sentinel, not just by the text.
  EXPECT_TRUE(base::Is(missing.error(), kErrWorkspaceNotFound));
  // Even the inbox folder must not exist afterwards, so a refused post leaves no empty folders
  // behind.
  EXPECT_FALSE(fs::exists(Root() + "/inbox"));
  EXPECT_FALSE(signal->raised());
  EXPECT_TRUE(Events().empty());
}

TEST_F(MessagesTest, AcknowledgeMovesTheBytesIntoTheArchive) {
  const std::string id = Post("dev", "please review\n");
  const std::string before = Read("inbox/dev/" + id + ".md");
  // Taken after the post, so only the acknowledgement can raise it.
  auto signal = store_->waits().changes(kWorkspace);

  ASSERT_TRUE(store_->messages().AcknowledgeMessage(kWorkspace, id, "dev"));
  EXPECT_EQ(Read("archive/messages/" + id + ".md"), before);
  EXPECT_FALSE(fs::exists(Root() + "/inbox/dev/" + id + ".md"));
  EXPECT_TRUE(signal->raised());
  const Event e = Events().back();
  EXPECT_EQ(e.Agent, "dev");
  EXPECT_EQ(e.Kind, "ack");
  EXPECT_EQ(e.Summary, "dev acknowledged message " + id);
  EXPECT_EQ(e.Body, "");
  EXPECT_EQ(e.Link, "message:" + id);
}

TEST_F(MessagesTest, AcknowledgeRefusals) {
  const std::string mine = Post("dev", "for dev");
  const std::string other = Post("qa", "for qa");
  const std::string done = Post("dev", "done");
  ASSERT_TRUE(store_->messages().AcknowledgeMessage(kWorkspace, done, "dev"));
  // The folder and the symlink below get well-formed IDs, so they pass the ID check and are
  // refused for their file type.
  const std::string folder = store_->newID();
  ASSERT_TRUE(fs::create_directories(Root() + "/inbox/dev/" + folder + ".md"));
  const std::string link = store_->newID();
  fs::create_symlink(Root() + "/inbox/dev/" + mine + ".md", Root() + "/inbox/dev/" + link + ".md");
  const std::string twin = Post("dev", "already archived");
  // An archived file of the same name already exists. The acknowledgement must fail without
  // replacing it, and the inbox copy must stay.
  Write("archive/messages/" + twin + ".md", "older copy");
  // The same ID in lower case is refused as malformed, before any question of whether the file
  // exists.
  std::string lower = mine;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));

  struct Case {
    std::string id, actor;
    std::string want;
    // Null when the error is checked by its text alone, as for the archive name that is already
    // taken.
    const base::Sentinel* sentinel;
  } cases[] = {
      {other, "dev", "message not found", &kErrMessageNotFound},
      {done, "dev", "message not found", &kErrMessageNotFound},
      {mine, "ops", "message not found", &kErrMessageNotFound},  // ops has no inbox at all
      {lower, "dev", "unsafe path: invalid record ID", &kErrUnsafePath},
      {"", "dev", "unsafe path: invalid record ID", &kErrUnsafePath},
      {folder, "dev", "unsafe path: message is not a regular file", &kErrUnsafePath},
      {link, "dev", "unsafe path: message is not a regular file", &kErrUnsafePath},
      {twin, "dev", "archive message \"" + twin + "\" already exists", nullptr},
  };
  // Counted after the setup, whose own posts and acknowledgement have recorded events; the
  // refusals below must add none.
  const size_t events = Events().size();
  auto signal = store_->waits().changes(kWorkspace);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = store_->messages().AcknowledgeMessage(kWorkspace, c.id, c.actor);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(r.error(), *c.sentinel));
    }
  }
  EXPECT_FALSE(signal->raised());
  EXPECT_EQ(Events().size(), events);
  EXPECT_EQ(Read("archive/messages/" + twin + ".md"), "older copy");
  EXPECT_TRUE(fs::exists(Root() + "/inbox/dev/" + twin + ".md"));
  EXPECT_TRUE(fs::exists(Root() + "/inbox/dev/" + mine + ".md"));
}

// The listed ID is the file name without ".md", even when the front matter holds another id or
// none, because acknowledging looks the message up by that name. IDs drawn later sort later, so
// hand-placed files follow the two posts.
TEST_F(MessagesTest, ListInboxReadsEveryMessageInPostingOrder) {
  const std::string first = Post("dev", "first\n");
  const std::string second = Post("dev", "second");
  // Hand-placed files: an id key that differs from the name, no id key, no front matter, a
  // front matter without its end, and entries that are not messages.
  const std::string renamed = store_->newID();
  Write("inbox/dev/" + renamed + ".md", "---\nid: SOMETHING-ELSE\nsender: ops\n---\nbody");
  const std::string bare = store_->newID();
  Write("inbox/dev/" + bare + ".md", "no front matter\n");
  const std::string noid = store_->newID();
  Write("inbox/dev/" + noid + ".md", "---\nsender: ops\nkind: task\n---\n");
  const std::string broken = store_->newID();
  Write("inbox/dev/" + broken + ".md", "---\nsender: ops\nbody without end\n");
  Write("inbox/dev/notes.txt", "not a message");
  ASSERT_TRUE(fs::create_directories(Root() + "/inbox/dev/folder.md"));
  fs::create_symlink(Root() + "/inbox/dev/" + first + ".md", Root() + "/inbox/dev/zlink.md");
  // Opening a FIFO for reading blocks until a writer appears, so the listing has to skip it by
  // type instead of trying to read it.
  ASSERT_TRUE(testing::MakeFifo(Root() + "/inbox/dev/pipe.md", 0644));

  testing::LogCapture log;
  auto list = store_->messages().ListInbox(kWorkspace, "dev");
  ASSERT_TRUE(list) << list.error().message();
  const std::vector<InboxMessage> want = {
      {first, "lead", "dev", "info", "normal", std::string(kNowText), "first\n"},
      {second, "lead", "dev", "info", "normal", std::string(kNowText), "second"},
      {renamed, "ops", "", "", "", "", "body"},
      {bare, "", "", "", "", "", "no front matter\n"},
      {noid, "ops", "", "task", "", "", ""},
  };
  // Compares the order and every field. Keys missing from the front matter come back as empty
  // texts, and the file without an end marker is absent.
  EXPECT_EQ(*list, want);
  EXPECT_EQ(log.Count("store inbox message unreadable workspace=ws agent=dev file=" + broken +
                      ".md error=invalid frontmatter"),
            1u)
      << log.Text();

  // The listed ID is the one that acknowledging finds.
  EXPECT_TRUE(store_->messages().AcknowledgeMessage(kWorkspace, renamed, "dev"));
  EXPECT_TRUE(store_->messages().AcknowledgeMessage(kWorkspace, noid, "dev"));
}

TEST_F(MessagesTest, ListInboxWithoutFolderAndWithBadNames) {
  auto empty = store_->messages().ListInbox(kWorkspace, "dev");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // An agent without an inbox gets an empty list, but a name that cannot be an agent's is an
  // error. "team" is refused although it is in lower case, and "a/b" would otherwise reach into a
  // subfolder.
  for (std::string_view bad : {"team", "Dev", "", "a/b"}) {
    auto r = store_->messages().ListInbox(kWorkspace, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), kErrInvalidAgent));
    EXPECT_TRUE(r.error().message().starts_with("invalid agent: ")) << r.error().message();
  }
}

// A message that cannot be read is left out; the rest of the inbox is served.
TEST_F(MessagesTest, ListInboxLeavesOutAFileItCannotRead) {
  // Root can read a file of mode 0, so the case cannot be produced there.
  if (testing::RunsAsRoot()) GTEST_SKIP() << "permission bits do not stop root";
  const std::string id = Post("dev", "x");
  const std::string other = Post("dev", "y");
  ASSERT_TRUE(os::Chmod(Root() + "/inbox/dev/" + id + ".md", 0));
  auto inbox = store_->messages().ListInbox(kWorkspace, "dev");
  ASSERT_TRUE(inbox) << inbox.error().message();
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ((*inbox)[0].ID, other);
}

TEST_F(MessagesTest, ListInboxAgentsKeepsRealAgentFolders) {
  // Of the entries made here, "team" and "Dev" are not valid agent names, "ops" is a plain file
  // and "linked" is a symlink to a folder. Only "dev" and "qa" remain.
  for (std::string_view d : {"inbox/dev", "inbox/qa", "inbox/team", "inbox/Dev"}) {
    ASSERT_TRUE(fs::create_directories(Root() + "/" + std::string(d)));
  }
  Write("inbox/dev/x.md", "x");
  Write("inbox/ops", "a file, not a folder");
  fs::create_directory_symlink(Root() + "/inbox/dev", Root() + "/inbox/linked");
  auto names = store_->messages().ListInboxAgents(kWorkspace);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"dev", "qa"}));

  fs::remove_all(Root() + "/inbox");
  names = store_->messages().ListInboxAgents(kWorkspace);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

TEST_F(MessagesTest, ListArchiveNewestFirstWithinTheLimit) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(Post("dev", "m" + std::to_string(i)));
    ASSERT_TRUE(store_->messages().AcknowledgeMessage(kWorkspace, ids.back(), "dev"));
  }
  auto all = store_->messages().ListArchive(kWorkspace, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);
  // Newest first reverses the posting order: index 0 must be ids[4] and index 4 must be ids[0].
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*all)[i].ID, ids[4 - i]);
  EXPECT_EQ(all->front().Content, "m4");
  EXPECT_EQ(all->front().Recipient, "dev");

  // Zero and negative limits mean no limit, and a limit above the number of files returns what is
  // there.
  struct Case {
    int limit;
    size_t want;
  } cases[] = {{2, 2}, {5, 5}, {9, 5}, {-1, 5}};
  for (const Case& c : cases) {
    auto r = store_->messages().ListArchive(kWorkspace, c.limit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), c.want) << c.limit;
  }

  // An unreadable file still counts against the limit.
  Write("archive/messages/" + ids[3] + ".md", "---\nno end\n");
  auto two = store_->messages().ListArchive(kWorkspace, 2);
  ASSERT_TRUE(two);
  // With limit 2 the files considered are ids[4] and ids[3]. The second is unreadable and is
  // dropped, and ids[2] does not take its place, so one message is returned.
  ASSERT_EQ(two->size(), 1u);
  EXPECT_EQ(two->front().ID, ids[4]);
}

TEST_F(MessagesTest, ListArchiveWithoutFolder) {
  fs::remove_all(Root() + "/archive");
  auto r = store_->messages().ListArchive(kWorkspace, 100);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(MessagesTest, FindMessageInInboxOrArchive) {
  const std::string waiting = Post("qa", "x");
  const std::string acked = Post("dev", "y");
  ASSERT_TRUE(store_->messages().AcknowledgeMessage(kWorkspace, acked, "dev"));
  const std::string unknown = store_->newID();
  // A folder of the ID's name in an inbox is not the message.
  ASSERT_TRUE(fs::create_directories(Root() + "/inbox/dev/" + acked + ".md"));
  // This entry lacks ".md" and lies under a name that is not a valid agent, so it must not
  // distract the search from the real file in "inbox/qa".
  ASSERT_TRUE(fs::create_directories(Root() + "/inbox/Team/" + waiting));

  struct Case {
    std::string id, want;
    bool ok;
  } cases[] = {
      {waiting, "inbox/qa/" + waiting + ".md", true},
      {acked, "archive/messages/" + acked + ".md", true},
      {unknown, "message not found: " + unknown, false},
      {"not-an-id", "unsafe path: invalid record ID", false},
  };
  for (const Case& c : cases) {
    auto r = store_->messages().FindMessage(kWorkspace, c.id);
    ASSERT_EQ(bool(r), c.ok) << c.id;
    // The want column holds the path on success and the error text on failure.
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
    if (!r && c.id == unknown) {
      EXPECT_TRUE(base::Is(r.error(), kErrMessageNotFound));
    }
  }

  // Without an inbox folder the archive is still searched.
  fs::remove_all(Root() + "/inbox");
  EXPECT_EQ(store_->messages().FindMessage(kWorkspace, acked).value_or(""),
            "archive/messages/" + acked + ".md");
}

TEST(MessageJSON, KeysInFieldOrder) {
  InboxMessage m{"01J0000000000000000000000A", "lead", "dev", "info", "normal",
                 "2026-03-04T05:06:07Z",       "a <b>"};
  EXPECT_EQ(base::json::Write(InboxMessageJSON(m)),
            R"({"id":"01J0000000000000000000000A","sender":"lead","recipient":"dev",)"
            R"("kind":"info","priority":"normal","created_at":"2026-03-04T05:06:07Z",)"
            R"("content":"a \u003cb\u003e"})");
  m.CreatedAt.clear();
  EXPECT_EQ(base::json::Write(InboxMessageJSON(m)),
            R"({"id":"01J0000000000000000000000A","sender":"lead","recipient":"dev",)"
            R"("kind":"info","priority":"normal","content":"a \u003cb\u003e"})");
  ScheduledMessage s{"01J0000000000000000000000A", "lead", "", "", "", "", "", ""};
  EXPECT_EQ(base::json::Write(ScheduledMessageJSON(s)),
            R"({"id":"01J0000000000000000000000A","sender":"lead","recipient":"","kind":"",)"
            R"("priority":"","created_at":"","deliver_at":"","content":""})");
}

// Many agents post, schedule and acknowledge at once while each has a long poll waiting:
// every message ends in exactly one place, every change is recorded once, every poll wakes.
TEST_F(MessagesTest, ConcurrentPostsSchedulesAndAcknowledgements) {
  testing::LogCapture quiet;
  // ScheduleMessage posts at once when the delivery time is not after the store's clock, so the
  // store needs the real clock from which the times below are computed.
  StoreTestAccess::SetClock(*store_, [] { return base::Time::Now(); });
  // Only change signals wake the polls: the re-check would come far too late.
  StoreTestAccess::SetIntervals(*store_, std::chrono::hours(1), std::chrono::hours(1));
  const std::vector<std::string> agents = {"a1", "a2", "a3", "a4", "a5", "a6"};
  // With n from 0 to 23, n % 3 == 2 holds 8 times, so each of the 6 agents posts 16 messages and
  // schedules 8: 96 and 48 in all, 144 together.
  constexpr int kPerAgent = 24;  // every third one scheduled for later

  std::stop_source stop_polls;
  // Guards woken, posted and scheduled while the threads run.
  std::mutex mu;
  std::map<std::string, bool> woken;
  std::vector<std::thread> polls;
  for (const std::string& agent : agents) {
    polls.emplace_back([&, agent] {
      // Waits until someone's message reaches this agent.
      const bool ok = store_->waits().Wait(
          stop_polls.get_token(), kWorkspace, agent, "wait", std::chrono::hours(1), [&] {
            // The agent's own worker may acknowledge a message before this check runs, so the
            // archive counts too. Reading the inbox first matters: a message that moves in between
            // is then found in the archive.
            auto in = store_->messages().ListInbox(kWorkspace, agent);
            auto arch = store_->messages().ListArchive(kWorkspace, 0);
            if (!in || !arch) return false;
            if (!in->empty()) return true;
            for (const auto& m : *arch) {
              if (m.Recipient == agent) return true;
            }
            return false;
          });
      std::lock_guard lock(mu);
      woken[agent] = ok;
    });
  }

  std::vector<std::string> posted, scheduled;
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (size_t i = 0; i < agents.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    workers.emplace_back([&, i] {
      const std::string& me = agents[i];
      std::vector<std::string> mine_posted, mine_scheduled;
      for (int n = 0; n < kPerAgent; ++n) {
        // The recipients rotate through all agents, the sender included: for i = 0, n = 0 goes to
        // a2 and n = 5 comes round to a1 itself. In 24 steps each agent is addressed four times.
        const std::string& to = agents[(i + 1 + n) % agents.size()];
        const std::string content = me + " to " + to + " #" + std::to_string(n);
        if (n % 3 == 2) {
          auto id = store_->messages().ScheduleMessage(
              kWorkspace, to, "", "", content, me, base::Time::Now().Add(std::chrono::hours(1)));
          // Both branches of the conditional must have type void to match push_back, hence the
          // cast around the counter.
          id ? mine_scheduled.push_back(*id) : void(++failures);
        } else {
          auto id = store_->messages().postMessage(kWorkspace, to, "", "", content, me, "");
          id ? mine_posted.push_back(*id) : void(++failures);
        }
        // Acknowledge whatever has arrived so far.
        if (auto in = store_->messages().ListInbox(kWorkspace, me)) {
          // Only this worker acknowledges messages of this inbox, so a listed message cannot be
          // taken by another thread and any refusal is a real failure.
          for (const InboxMessage& m : *in) {
            if (!store_->messages().AcknowledgeMessage(kWorkspace, m.ID, me)) ++failures;
          }
        }
      }
      std::lock_guard lock(mu);
      posted.insert(posted.end(), mine_posted.begin(), mine_posted.end());
      scheduled.insert(scheduled.end(), mine_scheduled.begin(), mine_scheduled.end());
    });
  }
  // All schedulings must be finished before the delivery pass, or a late one would stay behind in
  // "scheduled".
  for (auto& t : workers) t.join();
  // Deliver the scheduled ones as if their time had come.
  auto next = store_->messages().DeliverDue(base::Time::Now().Add(std::chrono::hours(2)));
  ASSERT_TRUE(next);
  // Delivery times lie at most one hour ahead and the pass runs as of two hours ahead, so nothing
  // may remain; the zero time says so.
  EXPECT_TRUE(next->IsZero());

  testing::Latest<bool> all_woken;
  // A join has no time limit, so a helper thread does the joining and the test waits for its
  // result with one.
  std::thread watchdog([&] {
    for (auto& t : polls) t.join();
    all_woken.Set(true);
  });
  bool done = false;
  if (!all_woken.WaitFor(done)) stop_polls.request_stop();  // fails below instead of hanging
  // Once the helper has ended, all polls have too, so woken can be read below without the lock. A
  // poll that was stopped without its message is expected to have left false there.
  watchdog.join();
  for (const std::string& agent : agents) EXPECT_TRUE(woken[agent]) << agent;

  EXPECT_EQ(failures.load(), 0);
  const size_t total = agents.size() * kPerAgent;
  ASSERT_EQ(posted.size() + scheduled.size(), total);

  // Every message lies in exactly one place.
  std::multiset<std::string> found;
  for (const std::string& agent : agents) {
    auto in = store_->messages().ListInbox(kWorkspace, agent);
    ASSERT_TRUE(in);
    // A multiset keeps duplicates, so a message lying in both an inbox and the archive would show
    // up as two entries.
    for (const auto& m : *in) found.insert(m.ID);
  }
  auto arch = store_->messages().ListArchive(kWorkspace, 0);
  ASSERT_TRUE(arch);
  std::set<std::string> archived;
  for (const auto& m : *arch) {
    found.insert(m.ID);
    archived.insert(m.ID);
  }
  std::set<std::string> all(posted.begin(), posted.end());
  all.insert(scheduled.begin(), scheduled.end());
  // A set of the full size shows that no ID was drawn twice, even by threads posting at the same
  // moment.
  ASSERT_EQ(all.size(), total);
  EXPECT_EQ(found, std::multiset<std::string>(all.begin(), all.end()));
  auto waiting = store_->messages().ListScheduled(kWorkspace, "");
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->empty());

  // Each post and each delivery once as "message" with its link, each acknowledgement once.
  std::map<std::string, int> linked_messages, acks;
  int scheduled_events = 0;
  for (const Event& e : Events()) {
    // The event for a scheduling has kind "message" but no link; the later delivery records
    // another one that carries the link.
    if (e.Kind == "message" && e.Link.empty()) ++scheduled_events;
    // Cuts off the 8 characters of "message:", leaving the bare ID as the key.
    if (e.Kind == "message" && !e.Link.empty()) ++linked_messages[e.Link.substr(8)];
    if (e.Kind == "ack") ++acks[e.Link.substr(8)];
  }
  EXPECT_EQ(scheduled_events, static_cast<int>(scheduled.size()));
  ASSERT_EQ(linked_messages.size(), total);
  for (const auto& [id, n] : linked_messages) EXPECT_EQ(n, 1) << id;
  // Equal counts, together with the check below that each acknowledged ID is archived, make the
  // two sets the same.
  EXPECT_EQ(acks.size(), archived.size());
  for (const auto& [id, n] : acks) {
    EXPECT_EQ(n, 1) << id;
    EXPECT_TRUE(archived.count(id)) << id;
  }
  // The ring numbers events one after another.
  const std::vector<Event> ring = Events();
  // Starting at 1 without gaps also shows that the ring has dropped nothing, which the counts
  // above rely on. It holds 96 posts, 48 schedulings, 48 deliveries and up to 96 acknowledgements,
  // so at most 288 events.
  for (size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(ring[i].ID, static_cast<int64_t>(i + 1));
}

}  // namespace
}  // namespace palvero::store
