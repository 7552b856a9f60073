#include "admin/views.h"

#include <gtest/gtest.h>

#include <string>

#include "admin/test_fixture.h"
#include "store/notes.h"

namespace palvero::admin {
namespace {

class Views : public AdminFixture {};

TEST_F(Views, TreeListsTheNewestNotesAndEveryInbox) {
  std::string newest;
  for (int i = 0; i < 105; ++i) {
    auto id = store_->notes().AddNote(kWs, {.Content = "note " + std::to_string(i)}, "ann");
    ASSERT_TRUE(id) << id.error().message();
    newest = *id;
  }
  Register("carol");  // on the roster without an inbox
  ASSERT_TRUE(store_->messages().postMessage(kWs, "bob", "info", "normal", "hi", "ann", ""));
  ASSERT_TRUE(store_->messages().postMessage(kWs, "bob", "info", "normal", "again", "ann", ""));
  ASSERT_TRUE(store_->messages().postMessage(kWs, "abe", "info", "normal", "hi", "ann", ""));

  auto tree = Html(Ws("tree"));
  EXPECT_EQ(tree.Count("//ul[preceding-sibling::h6[1][.='Notes']]/li"), 100u);
  EXPECT_EQ(tree.Attr("//ul[preceding-sibling::h6[1][.='Notes']]/li[1]/a", "data-tree-key"),
            "notes/" + newest + ".md");
  std::vector<std::string> inboxes =
      tree.Texts("//ul[preceding-sibling::h6[1][.='Inboxes']]/li/a/@data-tree-key");
  EXPECT_EQ(inboxes, (std::vector<std::string>{"inbox:abe", "inbox:bob", "inbox:carol", "scheduled",
                                               "archive"}));
  EXPECT_EQ(tree.Text("//a[@data-tree-key='inbox:bob']/span"), "2");
  EXPECT_EQ(tree.Count("//a[@data-tree-key='inbox:carol']/span"), 0u) << "no badge for 0";
  EXPECT_EQ(tree.Texts("//ul[preceding-sibling::h6[1][.='Rules']]/li/a"),
            (std::vector<std::string>{"00-core.md", "10-coding.md", "20-testing.md"}));
  EXPECT_EQ(tree.Text("//ul[preceding-sibling::h6[1][.='Memories']]/li"), "none");
}

TEST_F(Views, DocumentsShowTheirKind) {
  auto note = store_->notes().AddNote(kWs, {.Content = "# Found\nsomething"}, "ann");
  ASSERT_TRUE(note);
  struct Case {
    std::string path;
    std::string alert;  // empty: a document is shown
    bool edit, del, readonly;
  } cases[] = {
      {"overview.md", "", true, false, false},
      {"rules/00-core.md", "", true, true, false},
      {"notes/" + *note + ".md", "", false, false, true},
      {"notes/01ARZ3NDEKTSV4RRFFQ69G5FAV.md", "notes/01ARZ3NDEKTSV4RRFFQ69G5FAV.md does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::RawReply r = Ws("doc?path=" + http::QueryEscape(c.path));
    ASSERT_EQ(r.status, 200);
    auto doc = Html(r);
    if (!c.alert.empty()) {
      EXPECT_EQ(doc.Text("//div[contains(@class,'alert-danger')]"), c.alert);
      continue;
    }
    EXPECT_EQ(doc.Text("//code[@class='doc-path']"), c.path);
    EXPECT_EQ(doc.Attr("//article", "data-tree"), c.path);
    EXPECT_EQ(doc.Count("//button[.='Edit']"), c.edit ? 1u : 0u);
    EXPECT_EQ(doc.Count("//button[.='Delete']"), c.del ? 1u : 0u);
    EXPECT_EQ(doc.Count("//span[.='read-only']"), c.readonly ? 1u : 0u);
    if (c.del) {
      EXPECT_EQ(doc.Attr("//button[.='Delete']", "hx-confirm"),
                "Delete rule 00-core for every agent?");
      EXPECT_EQ(doc.Attr("//button[.='Delete']", "hx-post"),
                "/admin/ws/alpha/rules/00-core/delete");
    }
  }
  auto shown = Html(Ws("doc?path=notes/" + *note + ".md"));
  EXPECT_EQ(shown.Text("//div[@class='markdown']/h1"), "Found");
  EXPECT_EQ(shown.Texts("//table[contains(@class,'fields')]//th"),
            (std::vector<std::string>{"author", "created_at", "id", "kind", "type"}));
}

// What an agent writes reaches the page as text or as safe Markdown, never as markup of its
// own: no script, no event handler, no script link, in any view that shows it.
TEST_F(Views, HostileTextStaysText) {
  const std::string hostile =
      "<script>window.owned=1</script>\n\n<img src=x onerror=\"window.owned=1\">\n\n"
      "[click](javascript:window.owned=1) \"><b onmouseover=x>bold</b>";
  Register("ann");
  auto note = store_->notes().AddNote(
      kWs, {.Content = hostile, .Title = "<script>x</script><img src=x onerror=y>"}, "ann");
  ASSERT_TRUE(note);
  ASSERT_TRUE(store_->messages().postMessage(kWs, "ann", "info", "normal", hostile, "ann", ""));
  auto tasks = store_->tasks().UpdateTasks(kWs, "ann", {{"<script>t</script>", "todo", hostile}});
  ASSERT_TRUE(tasks) << tasks.error().message();
  ASSERT_TRUE(store_->tasks().SetApprovers(kWs, {"ann"}, "human"));
  store_->events().emit(kWs, "ann", "note", "<script>s</script>", hostile);
  for (std::string route :
       {"doc?path=notes/" + *note + ".md", std::string("inbox?agent=ann"), std::string("tasks"),
        std::string("roster"), std::string("events/list"), std::string("tree")}) {
    SCOPED_TRACE(route);
    testing::RawReply r = Ws(route);
    ASSERT_EQ(r.status, 200);
    auto page = Html(r);
    EXPECT_EQ(page.Count("//script"), 0u) << r.body;
    EXPECT_EQ(page.Count("//img"), 0u);
    EXPECT_EQ(page.Count("//b"), 0u);
    EXPECT_EQ(page.Count("//@*[starts-with(name(),'on')]"), 0u);
    EXPECT_EQ(page.Count("//a[contains(@href,'javascript:')]"), 0u);
  }
}

TEST_F(Views, MessagesArchiveAndScheduled) {
  Register("ann");
  auto id = store_->messages().postMessage(kWs, "ann", "task", "urgent", "**do** it", "bob", "");
  ASSERT_TRUE(id);
  auto inbox = Html(Ws("inbox?agent=ann"));
  EXPECT_EQ(inbox.Text("//h5"), "Inbox of ann");
  EXPECT_EQ(inbox.Attr("//div[@class='messages']", "data-tree"), "inbox:ann");
  EXPECT_EQ(inbox.Text("//div[@data-id='" + *id + "']//strong[1]"), "bob");
  EXPECT_EQ(inbox.Attr("//span[.='urgent']", "class"), "badge text-bg-danger");
  EXPECT_EQ(inbox.Text("//div[contains(@class,'markdown')]/p/strong"), "do");

  auto empty = Html(Ws("inbox?agent=zed"));
  EXPECT_EQ(empty.Text("//p"), std::string(kNoMessages));
  auto archive = Html(Ws("archive"));
  EXPECT_EQ(archive.Text("//h5"), "Archive (newest 100)");

  auto shown = Html(Ws("message?id=" + *id));
  EXPECT_EQ(shown.Text("//code[@class='doc-path']"), "inbox/ann/" + *id + ".md");
  EXPECT_EQ(shown.Attr("//article", "data-tree"), "inbox:ann");
  EXPECT_EQ(Html(Ws("message?id=01ARZ3NDEKTSV4RRFFQ69G5FAV"))
                .Count("//div[contains(@class,'alert-danger')]"),
            1u);
  EXPECT_EQ(Html(Ws("scheduled")).Text("//p"), std::string(kNoScheduled));
}

TEST_F(Views, RosterTasksAndSettings) {
  EXPECT_EQ(Html(Ws("roster")).Text("//p"), std::string(kNoAgents));
  EXPECT_EQ(Html(Ws("tasks")).Text("//p"), std::string(kNoTaskLists));
  Register("ann");
  ASSERT_TRUE(store_->tasks().UpdateTasks(
      kWs, "ann", {{"write it", "doing", "the *detail*"}, {"ship it", "done", ""}}));
  ASSERT_TRUE(store_->tasks().UpdateTasks(kWs, "ghost", {{"not on the roster", "todo", ""}}));

  auto roster = Html(Ws("roster"));
  EXPECT_EQ(roster.Texts("//tr[@data-agent]/@data-agent"), (std::vector<std::string>{"ann"}));
  EXPECT_EQ(roster.Text("//tr[@data-agent='ann']/td[7]"), "[doing] write it");
  EXPECT_EQ(roster.Text("//tr[@data-agent='ann']/td[6]"), "no");
  EXPECT_EQ(roster.Attr("//button[.='Remove']", "hx-confirm"), "Remove ann from the roster?");
  EXPECT_EQ(roster.Attr("//div[contains(@class,'roster')]", "hx-trigger"),
            "pane-refresh, every 30s");

  auto tasks = Html(Ws("tasks"));
  EXPECT_EQ(tasks.Texts("//div[@data-agent]/@data-agent"), (std::vector<std::string>{"ann"}));
  EXPECT_EQ(tasks.Count("//button[contains(@class,'decide-open')]"), 0u) << "no approvers";
  EXPECT_EQ(tasks.Count("//dialog"), 0u);
  EXPECT_EQ(tasks.Text("//details[@class='task-detail']//em"), "detail");
  ASSERT_TRUE(store_->tasks().SetApprovers(kWs, {"boss", "lead"}, "human"));
  tasks = Html(Ws("tasks"));
  EXPECT_EQ(tasks.Count("//button[contains(@class,'decide-open')]"), 2u);
  EXPECT_EQ(tasks.Attr("//dialog//select[@name='sender']/option[@selected]", "value"), "boss");
  auto lists = Html(Ws("tasks/list"));
  EXPECT_EQ(lists.Count("//dialog"), 0u);
  EXPECT_EQ(lists.Attr("//div[@id='task-lists']", "hx-get"), "/admin/ws/alpha/tasks/list");

  auto settings = Html(Ws("settings"));
  EXPECT_EQ(settings.Text("//textarea[@name='approvers']"), "boss lead");
  EXPECT_EQ(settings.Attr("//input[@name='task_reminder']", "checked"), "<none>");
  EXPECT_EQ(settings.Attr("//input[@id='invite-label']", "value"), "the alpha convoq");
}

TEST_F(Views, FilesAndDownloads) {
  EXPECT_EQ(Html(Ws("files")).Text("//p"), std::string(kNoFiles));
  dir_.Write("data/workspaces/alpha/files/ann/a b.txt", "hello");
  dir_.Write("data/workspaces/alpha/files/ann/résumé.md", "cv");
  dir_.Write("data/workspaces/alpha/files/team/plan.md", "plan!");
  auto files = Html(Ws("files"));
  EXPECT_EQ(files.Texts("//div[@data-home]/@data-home"), (std::vector<std::string>{"ann", "team"}));
  EXPECT_EQ(files.Text("//div[@data-home='ann']/div[@class='card-header']"),
            "~ann/ · 2 files · 7 bytes");
  EXPECT_EQ(files.Text("//tr[@data-path='~team/plan.md']/td[4]"), "everyone");
  EXPECT_EQ(files.Attr("//input[@name='hours']", "value"), "48");

  struct Case {
    std::string path;
    int status;
    std::string disposition, body;
  } cases[] = {
      {"~ann/a b.txt", 200, "attachment; filename=\"a b.txt\"", "hello"},
      {"~ann/résumé.md", 200,
       "attachment; filename=\"r_sum_.md\"; filename*=UTF-8''r%C3%A9sum%C3%A9.md", "cv"},
      {"~ann/missing.txt", 404, "", ""},
      {"~ann", 400, "", ""},
      {"../etc/passwd", 400, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::RawReply r = Ws("files/content?path=" + http::QueryEscape(c.path));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("Content-Disposition"), c.disposition);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

}  // namespace
}  // namespace palvero::admin
