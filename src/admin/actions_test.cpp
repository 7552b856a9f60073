/*
 * Drives the admin pages as a browser would, fetching forms and posting them, and checks each
 * outcome in the returned HTML through XPath and often also in the store behind it. A reply is
 * judged mainly by its success or error banner, which two small helpers pick out. Steps within a
 * test build on each other: a hash or ID taken from one page goes into the next request, and later
 * checks count what earlier posts left. The delivery-time test instead calls the parser directly
 * with a fixed clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "admin/handlers.h"
#include "admin/test_fixture.h"

namespace palvero::admin {
namespace {

class Actions : public AdminFixture {
 protected:
  std::string Notice(const testing::RawReply& r) {
    return Html(r).Text("//div[contains(@class,'alert-success')]");
  }
  std::string Alert(const testing::RawReply& r) {
    return Html(r).Text("//div[contains(@class,'alert-danger')]");
  }
};

// Saved with the hash it was opened with; the same form again meets the newer version and
// shows both texts; saved against the new hash it goes through.
TEST_F(Actions, EditSaveAndConflict) {
  auto opened = Html(Ws("edit?path=overview.md"));
  const std::string hash = opened.Attr("//input[@name='hash']", "value");
  // Stops here if the form has no usable hash, since every save below depends on it.
  ASSERT_EQ(hash.size(), 64u);
  // Browsers submit the line breaks of a textarea as CR LF, so the content is posted that way and
  // must be stored with LF alone.
  testing::RawReply saved =
      Post("save", {{"path", "overview.md"}, {"hash", hash}, {"content", "# One\r\nfirst"}});
  EXPECT_EQ(Notice(saved), "Saved.");
  EXPECT_EQ(Html(saved).Text("//div[@class='markdown']/h1"), "One");
  auto doc = store_->documents().ReadDocument(kWs, "overview.md");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Body, "# One\nfirst") << "CR LF became LF";

  // `hash` is stale by now because the save above changed the document; that alone makes this post
  // a conflict.
  testing::RawReply conflict =
      Post("save", {{"path", "overview.md"}, {"hash", hash}, {"content", "# Two"}});
  auto page = Html(conflict);
  EXPECT_EQ(page.Text("//div[contains(@class,'alert-warning')]/p[1]"), std::string(kConflictLine1));
  EXPECT_EQ(page.Text("//div[contains(@class,'alert-warning')]/p[2]"), std::string(kConflictLine2));
  // The refused text stays in the box, so the user's work is not lost, while the stored version is
  // rendered beside it.
  EXPECT_EQ(page.Text("//textarea[@name='content']"), "# Two");
  EXPECT_EQ(page.Text("//div[contains(@class,'current')]/h1"), "One");
  // The conflict page carries the hash of the stored version, so sending the same form again is a
  // deliberate overwrite and succeeds.
  const std::string current = page.Attr("//input[@name='hash']", "value");
  EXPECT_EQ(current, doc->Hash);
  EXPECT_EQ(
      Notice(Post("save", {{"path", "overview.md"}, {"hash", current}, {"content", "# Two"}})),
      "Saved.");

  // A text over the server's body limit arrives cut short: it is refused, not saved cut.
  const std::string before = store_->documents().ReadDocument(kWs, "overview.md")->Hash;
  // Path and hash are valid and current here, so the size (11 << 20 is 11,534,336 bytes) is the
  // only ground for refusal. The unchanged hash afterwards shows that no shortened text was
  // written.
  EXPECT_EQ(Alert(Post("save", {{"path", "overview.md"},
                                {"hash", before},
                                {"content", std::string(11 << 20, 'x')}})),
            "request body too large: nothing was changed");
  EXPECT_EQ(store_->documents().ReadDocument(kWs, "overview.md")->Hash, before);

  auto note = store_->notes().AddNote(kWs, {.Content = "x"}, "ann");
  ASSERT_TRUE(note);
  // A note has a document path built from its ID, but the edit form refuses to open it.
  EXPECT_EQ(Alert(Ws("edit?path=notes/" + *note + ".md")),
            "document is read-only: notes/" + *note + ".md");
}

TEST_F(Actions, CreateRulesMemoriesAndNotes) {
  // The blanks around the name are trimmed: " 40-release " becomes rules/40-release.md, which is
  // why the trimmed name in the next post counts as a duplicate.
  testing::RawReply rule = Post(
      "rules", {{"rule", " 40-release "}, {"content", "# palvero workspace rule: release\nship"}});
  EXPECT_EQ(Notice(rule), "Rule created.");
  EXPECT_EQ(Html(rule).Text("//code[@class='doc-path']"), "rules/40-release.md");
  EXPECT_EQ(Alert(Post("rules", {{"rule", "40-release"},
                                 {"content", "# palvero workspace rule: release\n"}})),
            "rule 40-release.md already exists; open it to edit");
  testing::RawReply deleted = Post("rules/40-release/delete", {});
  EXPECT_EQ(Notice(deleted), "Rule 40-release deleted.");
  EXPECT_FALSE(store_->documents().ReadDocument(kWs, "rules/40-release.md"));

  testing::RawReply memory = Post("memories", {{"content", "remember this"}});
  EXPECT_EQ(Notice(memory), "Memory added.");
  EXPECT_TRUE(Html(memory).Text("//code[@class='doc-path']").starts_with("memories/"));
  testing::RawReply note = Post("notes", {{"content", "a note"}});
  EXPECT_EQ(Notice(note), "Note added.");
  auto notes = store_->notes().ListNotes(kWs, "");
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 1u);
  // The form sends no author; notes added through the admin page are recorded under "human".
  EXPECT_EQ(notes->front().Author, "human");
}

TEST_F(Actions, MessagesAtOnceOrScheduled) {
  Register("ann");
  // `fields` holds only what a case adds to the common message fields. A set `notice` means
  // success, a set `alert` an exact refusal, and both empty a refusal whose wording is left open.
  struct Case {
    std::string name;
    std::vector<Header> fields;
    std::string notice, alert;
  } cases[] = {
      {"both",
       {{"deliver_at", "2099-01-01T10:00"}, {"delay", "2h"}},
       "",
       "give deliver_at or delay, not both"},
      {"past time", {{"deliver_at", "2001-01-01T10:00"}}, "Message sent to ann.", ""},
      {"with seconds",
       {{"deliver_at", "2099-01-01T10:00:00"}},
       "",
       "invalid delivery time \"2099-01-01T10:00:00\""},
      {"garbage delay", {{"delay", "soon"}}, "", ""},
      {"now", {}, "Message sent to ann.", ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The common fields are put in front here, which is why the loop takes each case by non-const
    // reference.
    c.fields.insert(
        c.fields.begin(),
        {{"recipient", "ann"}, {"kind", "info"}, {"priority", "normal"}, {"content", "hello"}});
    testing::RawReply r = Post("messages", c.fields);
    if (!c.notice.empty()) {
      EXPECT_EQ(Notice(r), c.notice);
      // A message delivered at once, including one whose time is already past, is shown as a
      // document in the recipient's inbox.
      EXPECT_TRUE(Html(r).Text("//code[@class='doc-path']").starts_with("inbox/ann/"));
    } else if (!c.alert.empty()) {
      EXPECT_EQ(Alert(r), c.alert);
    } else {
      EXPECT_NE(Alert(r), "<none>");
    }
  }
  testing::RawReply later = Post("messages", {{"recipient", "ann"},
                                              {"kind", "info"},
                                              {"priority", "normal"},
                                              {"content", "later"},
                                              {"delay", "2h"}});
  auto page = Html(later);
  const std::string notice = Notice(later);
  EXPECT_TRUE(notice.starts_with("Message to ann scheduled for ")) << notice;
  // Exactly one entry also proves that the refused cases above, such as the one giving both a time
  // and a delay, scheduled nothing.
  EXPECT_EQ(page.Count("//div[@class='scheduled']//div[@data-id]"), 1u);
  const std::string id = page.Attr("//div[@class='scheduled']//div[@data-id]", "data-id");
  testing::RawReply cancelled = Post("scheduled/" + id + "/cancel", {});
  EXPECT_EQ(Notice(cancelled), "Scheduled message cancelled.");
  EXPECT_EQ(Html(cancelled).Text("//div[@class='scheduled']/p"), std::string(kNoScheduled));
}

TEST_F(Actions, DeliveryTimeIsTheServersWallClock) {
  base::Time now = base::Time::FromUnix(1797743109);  // 2026-12-20T05:05:09Z
  auto at = adminDelivery("2026-12-20T07:00", "", now);
  ASSERT_TRUE(at) << at.error().message();
  // Formatting back in local time keeps the check independent of the machine's zone: 07:00 typed
  // must read 07:00. The second argument is a layout pattern, not a date.
  EXPECT_EQ(base::FormatLayout(at->Local(), "2006-01-02 15:04"), "2026-12-20 07:00");
  // In turn: a blank instead of the T, a one-digit hour, no date at all, and month 13.
  for (std::string bad : {"2026-12-20 07:00", "2026-12-20T7:00", "tomorrow", "2026-13-20T07:00"}) {
    auto refused = adminDelivery(bad, "", now);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "invalid delivery time \"" + bad + "\"");
  }
  // This is about 163 days after `now`, well past the limit.
  EXPECT_FALSE(adminDelivery("2027-06-01T00:00", "", now)) << "more than 30 days ahead";
  // Blank input is a success holding the zero time, not an error, so a caller has to test for zero
  // before using the result.
  auto empty = adminDelivery("  ", "", now);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsZero());
}

TEST_F(Actions, NewFormsPreselectTheLead) {
  // "master" wins over "main", and without either nobody is preselected. "ann" is registered first
  // each time, so picking the first agent would fail.
  struct Case {
    std::vector<std::string> roster;
    std::string selected;
  } cases[] = {
      {{"ann", "main", "master"}, "master"},
      {{"ann", "main"}, "main"},
      {{"ann"}, "<none>"},
  };
  for (const Case& c : cases) {
    for (const std::string& a : c.roster) Register(a);
    auto form = Html(Ws("new/message"));
    EXPECT_EQ(form.Attr("//select[@name='recipient']/option[@selected]", "value"), c.selected);
    // The cases share one workspace: a "master" left over from the first would still be selected
    // in the second.
    for (const std::string& a : c.roster) ASSERT_TRUE(store_->agents().RemoveAgent(kWs, a));
  }
  EXPECT_EQ(Html(Ws("new/message")).Attr("//input[@name='delay']", "placeholder"),
            "e.g. 90m, 2h, 1d");
  EXPECT_EQ(Html(Ws("new/rule")).Text("//textarea"), "# palvero workspace rule: release");
  EXPECT_EQ(Html(Ws("new/rule")).Attr("//input[@name='rule']", "placeholder"),
            "rule name, e.g. 40-release");
  EXPECT_EQ(Html(Ws("new/note")).Text("//button"), "Add note as human");
  EXPECT_EQ(Alert(Ws("new/poem")), "unknown form \"poem\"");
}

TEST_F(Actions, RosterTasksAndSettings) {
  Register("ann");
  Register("boss");
  testing::RawReply removed = Post("agents/boss/remove", {});
  EXPECT_EQ(Notice(removed), "boss removed from the roster.");
  EXPECT_EQ(Html(removed).Texts("//tr[@data-agent]/@data-agent"),
            (std::vector<std::string>{"ann"}));

  // The decisions below refer to this task by its owner and title.
  ASSERT_TRUE(store_->tasks().UpdateTasks(kWs, "ann", {{"write it", "doing", ""}}));
  // Commas and line breaks both separate names, and repeats are dropped: "boss, lead\r\nboss"
  // gives boss and lead. Neither is on the roster at this point, so approvers need not be
  // registered agents.
  EXPECT_EQ(Notice(Post("settings/approvers", {{"approvers", "boss, lead\r\nboss"}})),
            "Approvers saved.");
  auto approvers = store_->tasks().Approvers(kWs);
  ASSERT_TRUE(approvers);
  EXPECT_EQ(*approvers, (std::vector<std::string>{"boss", "lead"}));
  struct Decision {
    std::string decision, notice;
  } decisions[] = {
      {"approved", "Approval sent to ann as lead."},
      {"declined", "Decline sent to ann as lead."},
      {"discuss", "Discussion request sent to ann as lead."},
  };
  for (const Decision& d : decisions) {
    testing::RawReply r = Post("tasks/decide", {{"owner", "ann"},
                                                {"title", "write it"},
                                                {"sender", "lead"},
                                                {"comment", "ok\r\nthen"},
                                                {"decision", d.decision}});
    EXPECT_EQ(Notice(r), d.notice);
    EXPECT_EQ(Html(r).Count("//div[@id='task-lists']"), 1u);
  }
  auto inbox = store_->messages().ListInbox(kWs, "ann");
  ASSERT_TRUE(inbox);
  // One message to the task's owner for each of the three decisions.
  EXPECT_EQ(inbox->size(), 3u);
  EXPECT_NE(
      Alert(Post(
          "tasks/decide",
          {{"owner", "ann"}, {"title", "write it"}, {"sender", "lead"}, {"decision", "maybe"}})),
      "<none>");

  EXPECT_EQ(Notice(Post("settings/task-reminder", {{"task_reminder", "on"}})),
            "Task list reminder switched on.");
  // Browsers leave an unchecked checkbox out of the form, so a post without the field means off.
  EXPECT_EQ(Notice(Post("settings/task-reminder", {})), "Task list reminder switched off.");
  auto on = store_->tasks().TaskReminder(kWs);
  ASSERT_TRUE(on);
  EXPECT_FALSE(*on);
}

TEST_F(Actions, FileSettingsAndDeletion) {
  // Zero is valid and means that files never expire; blanks around a number are trimmed, but an
  // empty field is refused rather than read as zero.
  struct Case {
    std::string hours, notice, alert;
  } cases[] = {
      {"0", "Default expiry set to never for new files.", ""},
      {" 12 ", "Default expiry set to 12 h for new files.", ""},
      {"1.5", "", "default expiry must be a whole number of hours"},
      {"-3", "", "default expiry must be a whole number of hours"},
      {"", "", "default expiry must be a whole number of hours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hours);
    testing::RawReply r = Post("files/settings", {{"hours", c.hours}});
    if (!c.notice.empty()) {
      EXPECT_EQ(Notice(r), c.notice);
    }
    if (!c.alert.empty()) {
      EXPECT_EQ(Alert(r), c.alert);
    }
  }
  auto hours = store_->files().FileDefaultExpiry(kWs);
  ASSERT_TRUE(hours);
  // 12 comes from the last accepted row, so the order of the table matters: the three refused
  // values after it must have left the setting alone.
  EXPECT_EQ(*hours, 12);

  // The file is put straight on disk, not through the store. The form names it "~ann/a b.txt",
  // where "~ann" stands for the directory files/ann; the blank checks that such names survive the
  // form.
  dir_.Write("data/workspaces/alpha/files/ann/a b.txt", "hello");
  ASSERT_TRUE(store_->files().AllFiles(kWs));
  testing::RawReply deleted = Post("files/delete", {{"path", "~ann/a b.txt"}});
  EXPECT_EQ(Notice(deleted), "~ann/a b.txt deleted.");
  EXPECT_EQ(Html(deleted).Text("//p"), std::string(kNoFiles));
  // "~ann" alone names the directory, not a file in it, and is refused.
  EXPECT_NE(Alert(Post("files/delete", {{"path", "~ann"}})), "<none>");
}

}  // namespace
}  // namespace palvero::admin
