/*
 * These tests drive the scheduling of messages: turning a time or delay into a delivery time,
 * holding a message back on disk, listing and cancelling it, and moving it to the recipient's
 * inbox once it is due. The fixture puts a clock the test can move behind the store, and that
 * clock decides whether a new message is held or posted at once, while DeliverDue is handed its
 * own time. Checks go through the workspace's files, its event ring, the captured log and the
 * change signal that waiters sleep on. A signal must be taken before the action it judges. The
 * last test runs the real scheduler loop on its own thread, so the clock is locked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "store/messages.h"
#include "store/store.h"
#include "store/store_test_util.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace palvero::store {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 2026-10-08T10:00:00+02:00.
const base::Time kNow = base::Time::FromUnix(1791446400, 0, 7200);

// A literal that does not parse is recorded as a failure but does not end the test. The caller
// then gets the zero time, which ScheduleMessage treats as "post at once".
base::Time At(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : base::Time();
}

// With kNow at 10:00+02:00, the limit of 30 days falls on 2026-11-07T10:00:00+02:00, which is
// 08:00:00Z. The table holds both sides of it: 720h and 08:00:00Z pass, while one second or one
// nanosecond more is refused. Times that are not ahead of kNow come back as the zero time instead
// of an error.
TEST(ParseDeliveryTest, TimesDelaysAndLimits) {
  constexpr std::string_view kRFC =
      "deliver_at must be an RFC 3339 time with a timezone offset, e.g. "
      "2026-10-08T14:00:00+02:00: *";
  constexpr std::string_view kTooFar = "a message can be scheduled at most 30 days ahead";
  struct Case {
    std::string_view deliver_at, delay;
    std::string_view want;  // the time as RFC 3339, "now" for the zero time, or the error
                            // (its start when it ends in "*")
  } cases[] = {
      {"", "", "now"},
      {"  ", "\t", "now"},
      {"2026-10-08T14:00:00+02:00", "5m", "give deliver_at or delay, not both"},
      {"", "90m", "2026-10-08T11:30:00+02:00"},
      {"", " 90m\n", "2026-10-08T11:30:00+02:00"},
      {"", "1h30m", "2026-10-08T11:30:00+02:00"},
      {"", "1.5h", "2026-10-08T11:30:00+02:00"},
      {"", "+2h", "2026-10-08T12:00:00+02:00"},
      {"", "250ms", "2026-10-08T10:00:00.25+02:00"},
      {"", "2d", "2026-10-10T10:00:00+02:00"},
      {"", "+2d", "2026-10-10T10:00:00+02:00"},
      {"", "0", "now"},
      {"", "0s", "now"},
      {"", "0d", "now"},
      {"", "-0d", "now"},
      {"", "-5m", "delay must be a duration such as 90m, 2h or 1d: \"-5m\""},
      {"", "1d2h", "delay must be a duration such as 90m, 2h or 1d: \"1d2h\""},
      {"", "soon", "delay must be a duration such as 90m, 2h or 1d: \"soon\""},
      {"", "5", "delay must be a duration such as 90m, 2h or 1d: \"5\""},
      {"", "-1d", "invalid delay \"-1d\""},
      {"", "1.5d", "invalid delay \"1.5d\""},
      {"", "2h1d", "invalid delay \"2h1d\""},
      {"", "d", "invalid delay \"d\""},
      {"", "9223372036854775808d", "invalid delay \"9223372036854775808d\""},
      {"", "30d", "2026-11-07T10:00:00+02:00"},
      {"", "720h", "2026-11-07T10:00:00+02:00"},
      {"", "720h0m1s", kTooFar},
      {"", "31d", kTooFar},
      {"", "200000d", kTooFar},
      {"", "9223372036854775807d", kTooFar},
      {"2026-10-08T14:00:00+02:00", "", "2026-10-08T14:00:00+02:00"},
      {" 2026-10-08T14:00:00.5-03:30 ", "", "2026-10-08T14:00:00.5-03:30"},
      {"2026-11-07T08:00:00Z", "", "2026-11-07T08:00:00Z"},
      {"2026-11-07T08:00:00.000000001Z", "", kTooFar},
      {"2026-10-08T07:59:00Z", "", "now"},
      {"2026-10-08T10:00:00+02:00", "", "now"},
      {"2026-10-08T14:00:00", "", kRFC},
      {"tomorrow", "", kRFC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.deliver_at) + "|" + std::string(c.delay));
    // The result is folded into one string, so that a single column of the table can hold a time,
    // "now" or an error text.
    auto r = ParseDelivery(c.deliver_at, c.delay, kNow);
    std::string got;
    if (!r) {
      got = r.error().message();
    } else {
      // The time is printed with its fraction and its own offset, so the row with -03:30 also
      // shows that the offset given by the caller is kept and not turned into that of kNow.
      got = r->IsZero() ? "now" : base::FormatRFC3339Nano(*r);
    }
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << got;
      // The prefix alone is not enough: the message must go on after it, so an error that lost its
      // variable tail fails here.
      EXPECT_GT(got.size(), c.want.size() - 1);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ParseDeliveryTest, HugeDayCountsSaturate) {
  EXPECT_EQ(parseDelay("106751d").value(), hours(24) * 106751);
  EXPECT_EQ(parseDelay("106752d").value(), base::Duration::max());
}

// A clock the test moves, read by the store from any thread.
class TestClock {
 public:
  explicit TestClock(base::Time t) : t_(t) {}
  // Returns a copy made under the lock, since the scheduler thread may read the time while the
  // test sets it.
  base::Time Now() {
    std::lock_guard lock(mu_);
    return t_;
  }
  void Set(base::Time t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }

 private:
  std::mutex mu_;
  base::Time t_;
};

class ScheduledTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The callback reads clock_ at each call, so a later clock_.Set is seen by the store without
    // installing the clock again. The base SetUp has to come first because store_ is used here.
    StoreTestAccess::SetClock(*store_, [this] { return clock_.Now(); });
  }

  // Leaves kind and priority empty, which the store writes as "info" and "normal". A failure is
  // recorded and gives an empty ID, so the calling test runs on and its later checks on that ID
  // fail too.
  std::string Schedule(std::string_view recipient, std::string_view content, base::Time when,
                       std::string_view sender = "lead") {
    auto id =
        store_->messages().ScheduleMessage(kWorkspace, recipient, "", "", content, sender, when);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : std::string();
  }
  std::vector<Event> Events() { return StoreTestAccess::Ring(*store_, kWorkspace); }
  // fs::exists follows symbolic links, so a link to nothing counts as absent here.
  bool Exists(std::string_view rel) const { return fs::exists(Root() + "/" + std::string(rel)); }

  TestClock clock_{kNow};
};

// The delivery time is written in whole seconds with the caller's offset, so 14:00:00.7 becomes
// 14:00:00, while created_at is kNow in UTC, 08:00:00Z. Empty kind and priority show up with their
// defaults filled in.
TEST_F(ScheduledTest, ScheduleWritesTheFileAndTellsNoRecipient) {
  auto signal = store_->waits().changes(kWorkspace);
  const std::string id = Schedule("dev", "hello\nmore", At("2026-10-08T14:00:00.7+02:00"));
  EXPECT_TRUE(validateRecordID(id));
  EXPECT_EQ(Read("scheduled/" + id + ".md"),
            "---\nid: " + id +
                "\nsender: lead\nrecipient: dev\nkind: info\npriority: normal\n"
                "created_at: \"2026-10-08T08:00:00Z\"\n"
                "deliver_at: \"2026-10-08T14:00:00+02:00\"\n---\nhello\nmore");
  // Waiters must not wake for a message that is only planned: no signal is raised and no inbox
  // folder appears. The event still tells observers about it, with an empty link because there is
  // no inbox message to point to yet.
  EXPECT_FALSE(signal->raised());
  EXPECT_FALSE(Exists("inbox/dev"));
  const Event e = Events().back();
  EXPECT_EQ(e.Agent, "lead");
  EXPECT_EQ(e.Kind, "message");
  EXPECT_EQ(e.Summary, "lead → dev [info, normal] scheduled for 2026-10-08T14:00:00+02:00: hello");
  EXPECT_EQ(e.Body, "hello\nmore");
  EXPECT_EQ(e.Link, "");

  const ScheduledMessage want{id,
                              "lead",
                              "dev",
                              "info",
                              "normal",
                              "2026-10-08T08:00:00Z",
                              "2026-10-08T14:00:00+02:00",
                              "hello\nmore"};
  struct Case {
    std::string_view sender;
    // The sender filter is exact and case sensitive, so "Lead" finds nothing, while an empty
    // sender lists the messages of all senders.
    size_t count;
  } cases[] = {{"lead", 1}, {"", 1}, {"qa", 0}, {"Lead", 0}};
  for (const Case& c : cases) {
    auto list = store_->messages().ListScheduled(kWorkspace, c.sender);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), c.count) << c.sender;
    if (c.count) {
      EXPECT_EQ(list->front(), want);
    }
  }
}

// The zero time, the present instant and a past one all take the path of an ordinary post: only a
// time strictly after the clock is held back.
TEST_F(ScheduledTest, ATimeNotAheadPostsAtOnce) {
  for (base::Time when : {base::Time(), kNow, kNow.Add(-minutes(1))}) {
    // Each round takes a new signal, because the one from the round before has already been
    // raised.
    auto signal = store_->waits().changes(kWorkspace);
    const std::string id = Schedule("dev", "now please", when);
    EXPECT_TRUE(Exists("inbox/dev/" + id + ".md"));
    EXPECT_TRUE(signal->raised());
    EXPECT_EQ(Events().back().Link, "message:" + id);
    // A message posted at once carries no deliver_at field, so its file looks like that of a plain
    // post.
    EXPECT_EQ(Read("inbox/dev/" + id + ".md").find("deliver_at"), std::string::npos);
  }
  EXPECT_FALSE(Exists("scheduled"));
}

// The time lies an hour ahead, so these refusals come at scheduling and not at delivery. Names are
// case sensitive ("Info" is no kind), and the third row has a bad kind and a bad priority, which
// shows that the kind is checked first. The last content is the lead byte of a two-byte UTF-8
// sequence with nothing after it.
TEST_F(ScheduledTest, ScheduleRefusesWhatAPostRefuses) {
  struct Case {
    std::string_view recipient, kind, priority, content, actor, want;
  } cases[] = {
      {"dev", "", "", "x", "team", "invalid trusted actor: "},
      {"team", "", "", "x", "lead", "invalid recipient: "},
      {"dev", "Info", "high", "x", "lead", "invalid message kind \"Info\""},
      {"dev", "", "high", "x", "lead", "invalid message priority \"high\""},
      {"dev", "", "", "\xc3", "lead", "message content is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = store_->messages().ScheduleMessage(kWorkspace, c.recipient, c.kind, c.priority,
                                                c.content, c.actor, kNow.Add(hours(1)));
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
  // A refused message must leave nothing behind, neither a folder nor an event.
  EXPECT_FALSE(Exists("scheduled"));
  EXPECT_TRUE(Events().empty());
}

TEST_F(ScheduledTest, CancelOwnOrAsAdmin) {
  const std::string mine = Schedule("dev", "a", kNow.Add(hours(1)), "lead");
  const std::string theirs = Schedule("dev", "b", kNow.Add(hours(2)), "qa");
  // A lowercased ID is refused as malformed before any file is looked up, which keeps it from
  // matching the real one on a file system that ignores case.
  std::string lower = mine;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
  const std::string unknown = store_->newID();
  auto signal = store_->waits().changes(kWorkspace);

  // The rows depend on their order: the refused attempts come first and must leave the message in
  // place, the fourth row cancels it, and the fifth repeats that call to find it gone. An empty
  // sender skips the ownership check, which is how "human" cancels a message of "qa".
  struct Case {
    std::string id, sender, actor;
    std::string want;  // "" for success, else the error text
    std::string summary;
  } cases[] = {
      {mine, "qa", "qa", "only the sender can cancel a scheduled message", ""},
      {unknown, "lead", "lead", "message not found", ""},
      {lower, "lead", "lead", "unsafe path: invalid record ID", ""},
      {mine, "lead", "lead", "", "lead cancelled the scheduled message " + mine + " to dev"},
      {mine, "lead", "lead", "message not found", ""},
      {theirs, "", "human", "", "human cancelled the scheduled message " + theirs + " to dev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + c.summary);
    const size_t before = Events().size();
    auto r = store_->messages().CancelScheduled(kWorkspace, c.id, c.sender, c.actor);
    if (!c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
      // A refused cancel adds no event, so the ring must be as long as before the call.
      EXPECT_EQ(Events().size(), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(Exists("scheduled/" + c.id + ".md"));
    const Event e = Events().back();
    EXPECT_EQ(e.Agent, c.actor);
    EXPECT_EQ(e.Kind, "message");
    EXPECT_EQ(e.Summary, c.summary);
    EXPECT_EQ(e.Body, "");
    EXPECT_EQ(e.Link, "");
  }
  // The error is also matched by identity and not just by text, once for an ID that never had a
  // file and once for a message the last row cancelled.
  EXPECT_TRUE(base::Is(store_->messages().CancelScheduled(kWorkspace, unknown, "", "human").error(),
                       kErrMessageNotFound));
  EXPECT_TRUE(base::Is(store_->messages().CancelScheduled(kWorkspace, theirs, "", "human").error(),
                       kErrMessageNotFound));
  // The recipient never knew of the message, so cancelling it wakes no waiter either.
  EXPECT_FALSE(signal->raised());
}

TEST_F(ScheduledTest, DeliveryMovesDueMessagesAndReportsTheNextTime) {
  // The clock goes back ten minutes because at kNow the first message would not be ahead and would
  // be posted at once.
  clock_.Set(At("2026-10-08T09:50:00+02:00"));
  const std::string first = Schedule("dev", "\n  first one\nrest", At("2026-10-08T10:00:00+02:00"));
  const std::string second = Schedule("qa", "second", At("2026-10-08T10:05:00+02:00"));
  // Kept from before the delivery, to show below that the file reaches the inbox byte for byte,
  // deliver_at line included.
  const std::string bytes = Read("scheduled/" + first + ".md");

  testing::LogCapture log;
  auto signal = store_->waits().changes(kWorkspace);
  // The pass takes its time as an argument and does not need the test clock moved. A message due
  // exactly at that time is delivered, and the result is the earliest time still to come.
  auto next = store_->messages().DeliverDue(At("2026-10-08T10:00:00+02:00"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, At("2026-10-08T10:05:00+02:00"));
  EXPECT_EQ(Read("inbox/dev/" + first + ".md"), bytes);
  EXPECT_FALSE(Exists("scheduled/" + first + ".md"));
  EXPECT_TRUE(Exists("scheduled/" + second + ".md"));
  EXPECT_TRUE(signal->raised());
  const Event e = Events().back();
  EXPECT_EQ(e.Agent, "lead");
  EXPECT_EQ(e.Kind, "message");
  // The summary shows the first line that has text, trimmed: the content starts with an empty line
  // and two spaces, yet "first one" appears. The body keeps the content unchanged.
  EXPECT_EQ(e.Summary, "lead → dev [info, normal] delivered as scheduled: first one");
  EXPECT_EQ(e.Body, "\n  first one\nrest");
  EXPECT_EQ(e.Link, "message:" + first);
  EXPECT_EQ(log.Count("store scheduled_delivery workspace=ws sender=lead recipient=dev "
                      "message_id=" +
                      first),
            1u);

  // The delivered message is an ordinary inbox message now.
  auto inbox = store_->messages().ListInbox(kWorkspace, "dev");
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ(inbox->front().ID, first);

  // Nothing due: no change signal.
  signal = store_->waits().changes(kWorkspace);
  // One second before the second message is due the pass must do nothing, yet still report the
  // same next time.
  next = store_->messages().DeliverDue(At("2026-10-08T10:04:59+02:00"));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, At("2026-10-08T10:05:00+02:00"));
  EXPECT_FALSE(signal->raised());

  // 08:05:00Z is the same instant as 10:05:00+02:00, so due times are compared as instants, not as
  // text. The zero time in the result means that nothing is left to wait for.
  next = store_->messages().DeliverDue(At("2026-10-08T08:05:00Z"));
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->IsZero());
  EXPECT_TRUE(Exists("inbox/qa/" + second + ".md"));
  EXPECT_TRUE(signal->raised());
}

TEST_F(ScheduledTest, ListingSortsByInstantAndSkipsWhatIsNoMessage) {
  // IDs in creation order; the delivery times are written by hand.
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(store_->newID());
  auto file = [](std::string_view id, std::string_view deliver_at) {
    return "---\nid: " + std::string(id) +
           "\nsender: lead\nrecipient: dev\nkind: info\npriority: normal\ndeliver_at: " +
           std::string(deliver_at) + "\n---\nx";
  };
  // As text, "10:00:00.5Z" sorts before "10:00:00Z" and "11:00:00+02:00" after both. As instants
  // the order is 09:00Z, 10:00Z and then half a second later, so sorting by text would fail the
  // check below.
  Write("scheduled/" + ids[0] + ".md", file(ids[0], "\"2026-10-08T10:00:00.5Z\""));
  Write("scheduled/" + ids[1] + ".md", file(ids[1], "\"2026-10-08T10:00:00Z\""));
  Write("scheduled/" + ids[2] + ".md", file(ids[2], "\"2026-10-08T11:00:00+02:00\""));
  Write("scheduled/" + ids[3] + ".md", file(ids[3], "soon"));
  // A good record name with broken front matter. Unlike the stray entries below, it counts as a
  // message, so it is logged and not passed over in silence.
  Write("scheduled/" + ids[4] + ".md", "---\nid: x\nno end of front matter\n");
  // The stray entries each miss one condition of a message file: a name that is a record ID, the
  // .md ending, the ID in its proper case, and being a file and not a folder.
  Write("scheduled/notes.md", file("notes", "soon"));
  Write("scheduled/" + ids[0] + ".txt", file(ids[0], "soon"));
  std::string lower = store_->newID();
  for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
  Write("scheduled/" + lower + ".md", file(lower, "soon"));
  ASSERT_TRUE(fs::create_directories(Root() + "/scheduled/" + store_->newID() + ".md"));

  testing::LogCapture log;
  auto list = store_->messages().ListScheduled(kWorkspace, "");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> order;
  for (const auto& m : *list) order.push_back(m.ID);
  // The message whose time cannot be read sorts ahead of the others, in line with the delivery
  // below, where it counts as due already.
  EXPECT_EQ(order, (std::vector<std::string>{ids[3], ids[2], ids[1], ids[0]}));
  EXPECT_EQ(log.Count("scheduled message unreadable workspace=ws id=" + ids[4] +
                      " error=invalid frontmatter"),
            1u)
      << log.Text();

  // At 08:00Z only the message without a readable time is due; the next is 09:00Z.
  auto next = store_->messages().DeliverDue(At("2026-10-08T08:00:00Z"));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, At("2026-10-08T09:00:00Z"));
  EXPECT_TRUE(Exists("inbox/dev/" + ids[3] + ".md"));
  EXPECT_TRUE(Exists("scheduled/" + ids[4] + ".md"));
  // Neither the broken file nor the stray entries are delivered.
  next = store_->messages().DeliverDue(At("2026-10-09T00:00:00Z"));
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->IsZero());
  EXPECT_TRUE(Exists("scheduled/" + ids[4] + ".md"));
  EXPECT_TRUE(Exists("scheduled/notes.md"));
  EXPECT_TRUE(Exists("scheduled/" + lower + ".md"));
  auto inbox = store_->messages().ListInbox(kWorkspace, "dev");
  ASSERT_TRUE(inbox);
  // Four of the five records arrive, the one with the unreadable time among them; the broken one
  // stays in the scheduled folder.
  EXPECT_EQ(inbox->size(), 4u);
}

// A message that cannot be read or delivered stays where it is and is logged; every other
// due message of the workspace is delivered in the same pass, and the recipients are told.
TEST_F(ScheduledTest, OneBadMessageDoesNotHoldBackTheOthers) {
  clock_.Set(At("2026-10-08T08:00:00Z"));
  const std::string bad_recipient = store_->newID();
  // Written by hand because ScheduleMessage would refuse the recipient "Team". It also has the
  // earliest due time, so its failure comes before the good messages are due.
  Write("scheduled/" + bad_recipient + ".md",
        "---\nsender: lead\nrecipient: Team\ndeliver_at: \"2026-10-08T09:00:00Z\"\n---\nx");
  const std::string unreadable = store_->newID();
  // The link points to nothing, so the entry has a proper message name but cannot be read.
  fs::create_symlink(Root() + "/nowhere", Root() + "/scheduled/" + unreadable + ".md");
  const std::string blocked = Schedule("qa", "to qa", At("2026-10-08T09:01:00Z"));
  // A plain file at this path keeps the store from making the inbox folder, so delivery to "qa"
  // fails although the message itself is sound.
  Write("inbox/qa", "a file where the inbox folder should be");
  const std::string good1 = Schedule("dev", "to dev", At("2026-10-08T09:02:00Z"));
  const std::string good2 = Schedule("ops", "to ops", At("2026-10-08T09:03:00Z"));

  // Listing reports the unreadable file rather than hiding it.
  EXPECT_FALSE(store_->messages().ListScheduled(kWorkspace, ""));

  testing::LogCapture log;
  auto signal = store_->waits().changes(kWorkspace);
  auto next = store_->messages().DeliverDue(At("2026-10-08T10:00:00Z"));
  ASSERT_TRUE(next) << next.error().message();
  // Held messages do not count towards the next time, although all three stay in the folder.
  EXPECT_TRUE(next->IsZero());
  EXPECT_TRUE(Exists("inbox/dev/" + good1 + ".md"));
  EXPECT_TRUE(Exists("inbox/ops/" + good2 + ".md"));
  EXPECT_TRUE(signal->raised());
  for (const std::string& id : {bad_recipient, unreadable, blocked}) {
    // The dangling link needs is_symlink, since Exists follows it and would call it missing.
    EXPECT_TRUE(fs::is_symlink(Root() + "/scheduled/" + id + ".md") ||
                Exists("scheduled/" + id + ".md"))
        << id;
  }
  EXPECT_FALSE(Exists("inbox/Team"));
  EXPECT_EQ(log.Count("scheduled delivery failed workspace=ws error=deliver scheduled message " +
                      bad_recipient + ": invalid recipient: "),
            1u)
      << log.Text();
  EXPECT_EQ(log.Count("scheduled message unreadable workspace=ws id=" + unreadable + " error="),
            1u);
  EXPECT_EQ(log.Count("scheduled delivery failed workspace=ws error=deliver scheduled message " +
                      blocked + ": "),
            1u);

  // Once the inbox is repaired, the next pass delivers the held message.
  fs::remove(Root() + "/inbox/qa");
  // The same time as before is enough: a failed message stays due, so a later pass tries it again
  // without being scheduled anew.
  ASSERT_TRUE(store_->messages().DeliverDue(At("2026-10-08T10:00:00Z")));
  EXPECT_TRUE(Exists("inbox/qa/" + blocked + ".md"));
}

TEST_F(ScheduledTest, DeliverDueGoesOnPastAFailingWorkspace) {
  ASSERT_TRUE(fs::create_directories(data_ + "/workspaces/other"));
  ASSERT_TRUE(fs::create_directories(data_ + "/workspaces/third"));
  // A plain file where the scheduled folder belongs makes the whole workspace fail, not just a
  // single message.
  dir_.Write("data/workspaces/other/scheduled", "not a folder");
  const std::string late = Schedule("dev", "later", At("2026-10-08T12:00:00Z"));
  auto early = store_->messages().ScheduleMessage("third", "dev", "", "", "soon", "lead",
                                                  At("2026-10-08T11:00:00Z"));
  ASSERT_TRUE(early);
  const std::string due = Schedule("dev", "due", At("2026-10-08T09:00:00Z"));

  testing::LogCapture log;
  auto next = store_->messages().DeliverDue(At("2026-10-08T10:00:00Z"));
  ASSERT_TRUE(next);
  // The result is the earliest time over all workspaces: 11:00Z from "third" comes before the
  // 12:00Z of `late`, and the failing workspace adds nothing.
  EXPECT_EQ(*next, At("2026-10-08T11:00:00Z"));
  EXPECT_TRUE(Exists("inbox/dev/" + due + ".md"));
  EXPECT_EQ(log.Count("scheduled delivery failed workspace=other error=unsafe path: "), 1u)
      << log.Text();
  EXPECT_TRUE(Exists("scheduled/" + late + ".md"));
}

TEST_F(ScheduledTest, SchedulerWakesForNewMessagesAndEndsOnStop) {
  // Declared before the thread, whose destructor asks it to stop and joins it, so the flag
  // outlives the thread that sets it even when a check fails early.
  testing::Latest<bool> ended;
  std::jthread scheduler([&](std::stop_token stop) {
    store_->messages().RunScheduler(stop);
    ended.Set(true);
  });
  auto inbox_has = [&](std::string_view agent, size_t n) {
    return [this, agent, n] {
      auto in = store_->messages().ListInbox(kWorkspace, agent);
      return in && in->size() >= n;
    };
  };
  // Not due yet: its scheduling wakes the scheduler, which finds nothing to deliver.
  const std::string first = Schedule("dev", "one", kNow.Add(hours(1)));
  // Moving the clock wakes nobody: the first message is now an hour overdue, but the scheduler
  // sleeps until something else wakes it.
  clock_.Set(kNow.Add(hours(2)));
  // A later message wakes the sleeping scheduler early; its pass delivers the first one.
  Schedule("qa", "two", kNow.Add(hours(3)));
  EXPECT_TRUE(
      store_->waits().Wait({}, kWorkspace, "dev", "wait", seconds(20), inbox_has("dev", 1)));
  EXPECT_TRUE(Exists("inbox/dev/" + first + ".md"));
  // The second message is due an hour after the moved clock, so it wakes the scheduler but must
  // not be delivered itself.
  EXPECT_FALSE(Exists("inbox/qa"));

  // The stop is asked for here and not left to the destructor, so that the test can check that
  // RunScheduler returns because of it.
  scheduler.request_stop();
  bool done = false;
  EXPECT_TRUE(ended.WaitFor(done));
}

}  // namespace
}  // namespace palvero::store
