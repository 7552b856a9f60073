/*
 * Checks the task lists, the workspace settings and the approvers' decisions from the outside. The
 * TaskFormats tests call the free functions for rendering, parsing and JSON without a store; the
 * TasksTest ones go through store_->tasks() on the workspace "ws" with a clock they can move. A
 * call is judged by its result and, where it matters, by what it leaves behind: the file, the
 * settings row, the inbox, the ring of events, the log lines and the change signal. Steps within a
 * test mostly build on the state the earlier ones stored, so their order and the event counts at
 * the end belong together.
 */
#include "store/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "store/agents.h"
#include "store/store.h"
#include "store/store_test_util.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace palvero::store {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z

Task T(std::string title, std::string status = "", std::string detail = "") {
  return Task{std::move(title), std::move(status), std::move(detail)};
}

class TasksTest : public StoreFixture {
 protected:
  // The base set-up runs first, as the clock is installed on store_. The lambda loads now_ anew at
  // each call, so a test moves the store's time by changing now_ alone.
  void SetUp() override {
    StoreFixture::SetUp();
    StoreTestAccess::SetClock(*store_, [this] { return base::Time::FromUnix(now_.load()); });
  }
  // ASSERT_TRUE needs a function returning void and leaves only this helper when it fails; the
  // calling test is marked as failed but runs on.
  void Register(std::string_view name) {
    AgentRecord r;
    r.Name = std::string(name);
    r.ClientID = "0123456789abcdef";
    r.ProjectKey = "0123456789abcdef";
    ASSERT_TRUE(store_->agents().RegisterAgent("ws", r, false, false));
  }
  // Keeps the order of the ring, which the tests index with the oldest event first.
  std::vector<Event> EventsOfKind(std::string_view kind) {
    std::vector<Event> out;
    for (Event& e : StoreTestAccess::Ring(*store_, "ws")) {
      if (e.Kind == kind) out.push_back(std::move(e));
    }
    return out;
  }
  bool TaskFileExists(std::string_view agent) const {
    return fs::exists(Root() + "/tasks/" + std::string(agent) + ".md");
  }

  // In Unix seconds. Atomic, so a test may move it while another thread reads the clock.
  std::atomic<int64_t> now_{kT0};
};

// ---- formats ----

TEST(TaskFormats, ShortTimeAndIndent) {
  // The offset is converted and the rest cut, not rounded: 03:02:03.999 at +02:00 is 01:02:03.999
  // in UTC and shows as 01:02. A date alone is no RFC 3339 time, so it comes back as it was, like
  // the empty text.
  struct TimeCase {
    std::string in, want;
  } times[] = {
      {"2026-12-20T01:02:03Z", "2026-12-20 01:02 UTC"},
      {"2026-12-20T03:02:03.999+02:00", "2026-12-20 01:02 UTC"},
      {"2026-12-20", "2026-12-20"},
      {"", ""},
  };
  for (const TimeCase& c : times) EXPECT_EQ(shortTime(c.in), c.want) << c.in;

  // All trailing line feeds go, but an empty line inside the text keeps its prefix. A text with
  // nothing left still gives one prefixed line, never an empty string.
  struct IndentCase {
    std::string in, want;
  } indents[] = {
      {"a\nb\n\n", "> a\n> b\n"},
      {"a\n\nb", "> a\n> \n> b\n"},
      {"", "> \n"},
      {"\n\n", "> \n"},
  };
  for (const IndentCase& c : indents) EXPECT_EQ(indent(c.in, "> "), c.want) << c.in;
}

TEST(TaskFormats, RenderTaskBodyAndSummaries) {
  // The body lists finished tasks too, unlike the summaries below.
  EXPECT_EQ(renderTaskBody({T("a", "doing", "d"), T("b", "done")}),
            "- [doing] a (with detail)\n- [done] b\n");
  EXPECT_EQ(renderTaskBody({}), "");

  // The titles of a and c's kind are quoted in list order with inner quotes escaped; b, d and f
  // are only counted, which gives "3 to do", and the finished e shows up nowhere.
  TaskList busy{"dev",
                "2026-12-20T01:02:03Z",
                {T("Write \"it\"", "doing"), T("b", "todo"), T("c", "doing"), T("d", "todo"),
                 T("e", "done"), T("f", "todo")}};
  TaskList todo_only{"ops", "2026-12-20T01:02:03Z", {T("x", "todo")}};
  // With nothing to do the count is left out together with its semicolon, and a time that does not
  // parse is printed as it stands.
  TaskList doing_only{"qa", "bad time", {T("y", "doing")}};
  TaskList finished{"zed", "2026-12-20T01:02:03Z", {T("z", "done")}};
  EXPECT_EQ(renderTasks({busy, todo_only, doing_only, finished}),
            "- dev: doing \"Write \\\"it\\\"\", \"c\"; 3 to do (updated 2026-12-20 01:02 UTC)\n"
            "- ops: 1 to do (updated 2026-12-20 01:02 UTC)\n"
            "- qa: doing \"y\" (updated bad time)\n");
  EXPECT_EQ(renderTasks({finished}), "");
}

TEST(TaskFormats, ReadTaskFile) {
  testing::TempDir dir;
  // Line ends may be LF or CRLF, and missing or empty tasks read as an empty list. The closing
  // "---" needs a line end of its own: without one the front matter counts as not terminated.
  // Front matter that is no map, tasks that are no list and a title that is no scalar all fail to
  // decode.
  struct Case {
    std::string content;
    std::string error;  // empty: reads
    size_t tasks;
  } cases[] = {
      {"---\nagent: dev\ntasks:\n  - title: a\n    status: todo\n---\nbody", "", 1},
      {"---\r\nagent: dev\r\ntasks:\r\n- title: a\r\n  detail: x\r\n---\r\n", "", 1},
      {"---\n---\n", "", 0},
      {"---\nagent: dev\ntasks: []\n---\n", "", 0},
      {"agent: dev\n", "task list has no front matter", 0},
      {"---\nagent: dev\n---", "task list front matter is not terminated", 0},
      {"---\nagent: [dev\n---\n", "decode task list: ", 0},
      {"---\n- a\n---\n", "decode task list: ", 0},
      {"---\ntasks: 3\n---\n", "decode task list: ", 0},
      {"---\ntasks:\n  - title: [a]\n---\n", "decode task list: ", 0},
  };
  for (const Case& c : cases) {
    dir.Write("t.md", c.content);
    auto r = readTaskFile(dir / "t.md");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.content << ": " << r.error().message();
      EXPECT_EQ(r->Tasks.size(), c.tasks) << c.content;
    } else {
      ASSERT_FALSE(r) << c.content;
      // Only the start is compared, because the decoder's own words follow "decode task list: ".
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
  }
  // The error must still be recognised as "does not exist", so that a caller can tell a missing
  // list from a damaged one.
  auto missing = readTaskFile(dir / "none.md");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

TEST(TaskFormats, JSONKeys) {
  TaskList list{"dev", "2026-01-01T00:00:00Z", {T("a", "todo"), T("b", "done", "why")}};
  // Compared as text to pin the order of the keys too: ordered_json keeps the order of insertion,
  // where the plain json type would sort "tasks" before "updated_at". The first task has no
  // "detail" key at all.
  EXPECT_EQ(base::json::Write(TaskListJSON(list)),
            R"({"agent":"dev","updated_at":"2026-01-01T00:00:00Z","tasks":[)"
            R"({"title":"a","status":"todo"},{"title":"b","status":"done","detail":"why"}]})");
}

// ---- updates ----

TEST_F(TasksTest, UpdateValidatesEveryTaskBeforeWriting) {
  // Both lists repeat one title, so the accepted twenty also show that equal titles are allowed.
  std::vector<Task> twenty_one(21, T("t"));
  std::vector<Task> twenty(20, T("t"));
  // The limits are tried on both sides: 20 and 21 tasks, 300 and 301 characters of title, 6000 and
  // 6001 of detail. The last detail has 6004 characters as given and passes, so it is trimmed
  // before it is measured. Messages count tasks from 1 and quote the cleaned title, "a b" for
  // "a\nb".
  struct Case {
    std::string agent;
    std::vector<Task> tasks;
    std::string error;  // empty: accepted
  } cases[] = {
      {"Dev", {T("a")}, "invalid agent: "},
      {"team", {T("a")}, "invalid agent: "},
      {"dev", twenty_one, "a task list holds at most 20 tasks"},
      {"dev", twenty, ""},
      {"dev", {T(std::string(300, 'x'))}, ""},
      {"dev",
       {T("ok"), T(std::string(301, 'x'))},
       "task 2: the title is longer than 300 characters; shorten it and put the rest in its "
       "detail"},
      {"dev", {T("   \t\n ")}, "task 1 has no title"},
      {"dev", {T("a", "blocked")}, "task \"a\": status must be todo, doing or done"},
      {"dev", {T("a\nb", "Todo!")}, "task \"a b\": status must be todo, doing or done"},
      {"dev", {T("a", "", "bad \xff byte")}, "task \"a\": the detail is not valid UTF-8"},
      {"dev",
       {T("a", "", std::string(6001, 'd'))},
       "task \"a\": the detail is longer than 6000 characters"},
      {"dev", {T("a", "", "  " + std::string(6000, 'd') + "\n\n")}, ""},
  };
  for (const Case& c : cases) {
    // An accepted case leaves the directory behind, which would fail the check for its absence in
    // the next rejected one.
    fs::remove_all(Root() + "/tasks");
    auto r = store_->tasks().UpdateTasks("ws", c.agent, c.tasks);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    // Not even the directory may exist. In the case with "ok" before an overlong title, this shows
    // that the good first task was not written ahead of the check of the second.
    EXPECT_FALSE(fs::exists(Root() + "/tasks")) << c.error;
  }
  // An empty list means deletion, and that path has to check the agent's name as well.
  auto r = store_->tasks().UpdateTasks("ws", "Dev", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrInvalidAgent));
}

TEST_F(TasksTest, UpdateCleansAndWritesTheFile) {
  // Fetched before the update, as a waiter would do it: whoever asked for changes earlier has to
  // be woken by the write.
  auto signal = store_->waits().changes("ws");
  auto r = store_->tasks().UpdateTasks(
      "ws", "dev",
      {T("  Write\tthe  parser ", " Doing ", "line one\r\nline two\n\n"), T("Ship", ""),
       T("null", "DONE", "- x: \"q\" \\ #c")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(signal->raised());
  // Compared with the returned list and again with the one read back below, so the call has to
  // return what it stored and not what it was given.
  const TaskList want{"dev",
                      "2026-01-01T00:00:00Z",
                      {T("Write the parser", "doing", "line one\nline two"), T("Ship", "todo"),
                       T("null", "done", "- x: \"q\" \\ #c")}};
  EXPECT_EQ(*r, want);
  // Every string is written in double quotes, so the title "null" stays a text instead of a YAML
  // null, and the line break in a detail is escaped to keep it on one line. "Ship" has no detail
  // line, as its detail is empty.
  EXPECT_EQ(Read("tasks/dev.md"),
            "---\n"
            "agent: \"dev\"\n"
            "updated_at: \"2026-01-01T00:00:00Z\"\n"
            "tasks:\n"
            "  - title: \"Write the parser\"\n"
            "    status: \"doing\"\n"
            "    detail: \"line one\\nline two\"\n"
            "  - title: \"Ship\"\n"
            "    status: \"todo\"\n"
            "  - title: \"null\"\n"
            "    status: \"done\"\n"
            "    detail: \"- x: \\\"q\\\" \\\\ #c\"\n"
            "---\n"
            "- [doing] Write the parser (with detail)\n"
            "- [todo] Ship\n"
            "- [done] null (with detail)\n");
  EXPECT_EQ(testing::TempDir::Mode(Root() + "/tasks/dev.md"), 0644);

  auto listed = store_->tasks().ListTasks("ws");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], want);

  std::vector<Event> events = EventsOfKind("tasks");
  ASSERT_EQ(events.size(), 1u);
  // The same wording as the line of renderTasks, but with "dev tasks:" in place of "- dev:" and
  // without the line feed at the end.
  EXPECT_EQ(events[0].Summary,
            "dev tasks: doing \"Write the parser\"; 1 to do (updated 2026-01-01 00:00 UTC)");
  EXPECT_EQ(events[0].Body, renderTaskBody(want.Tasks));
  EXPECT_EQ(events[0].Link, "view:tasks");
  EXPECT_EQ(events[0].Agent, "dev");
}

TEST_F(TasksTest, TextsRoundTripThroughTheFile) {
  // Texts that YAML would take for another type or for syntax if written without quotes, plus
  // control and non-ASCII characters. The last one puts "---" on a line of its own, which would
  // end the front matter early if it were written raw.
  const std::string texts[] = {
      "yes",
      "~",
      "null",
      "- item",
      "# not a comment",
      "key: value",
      "'single'",
      "\"double\"",
      "tab\there",
      "ctrl\x01\u0085\x7f",
      "é ü 漢字 🙂",
      "line\u2028sep",
      "trailing\\",
      "{flow}",
      "[x]",
      "&anchor",
      "*alias",
      "!tag",
      "%dir",
      "@at",
      "`tick`",
      "123",
      "1e3",
      "2026-01-01",
      "---",
      "...",
      "a\n---\nb",
  };
  // The 27 texts exceed one list, so they go in as 20 and then 7. Each update replaces the list
  // before it, which is why the listing has just the size of the current batch.
  for (size_t from = 0; from < std::size(texts); from += kMaxTasks) {
    std::vector<Task> tasks;
    for (size_t i = from; i < std::min(from + kMaxTasks, std::size(texts)); ++i) {
      tasks.push_back(T(texts[i], "todo", texts[i]));
    }
    ASSERT_TRUE(store_->tasks().UpdateTasks("ws", "dev", tasks));
    auto listed = store_->tasks().ListTasks("ws");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    ASSERT_EQ((*listed)[0].Tasks.size(), tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
      const Task& got = (*listed)[0].Tasks[i];
      // A title is cleaned down to one line, so it is compared with its cleaned form; a detail has
      // to come back exactly as given.
      EXPECT_EQ(got.Title, sanitizeLine(tasks[i].Title, kMaxTaskTitle)) << from + i;
      EXPECT_EQ(got.Detail, tasks[i].Detail) << from + i;
    }
  }
}

TEST_F(TasksTest, DetailsCarryOverToTasksOfTheSameTitle) {
  ASSERT_TRUE(store_->tasks().UpdateTasks(
      "ws", "dev", {T("a", "todo", "first"), T("b", "todo", "bee"), T("a", "doing", "second")}));
  // The three ways a detail comes about: "a" has none and takes the stored one, "b" brings its
  // own, which wins, and "c" has no earlier task to take one from.
  auto r =
      store_->tasks().UpdateTasks("ws", "dev", {T("a", "done"), T("b", "todo", "new"), T("c")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Tasks[0].Detail, "second");  // the last of equal titles counts
  EXPECT_EQ(r->Tasks[1].Detail, "new");
  EXPECT_EQ(r->Tasks[2].Detail, "");
  // A detail cannot be cleared while the title stays.
  r = store_->tasks().UpdateTasks("ws", "dev", {T("b", "todo", "")});
  ASSERT_TRUE(r);
  // "new" comes from the second update, not "bee" from the first: the details are taken from the
  // list as last stored.
  EXPECT_EQ(r->Tasks[0].Detail, "new");
}

TEST_F(TasksTest, AnUnreadableFileIsSkippedAndReplaced) {
  // Written past the store to plant what an update would not produce. This one lacks the "---"
  // lines; below, the text file has valid front matter but the wrong extension, and dir.md has the
  // right extension but is a directory.
  Write("tasks/dev.md", "title: a\ndetail: old\n");
  Write("tasks/ops.md", "---\nagent: someone-else\ntasks:\n  - title: x\n    status: todo\n---\n");
  Write("tasks/notes.txt", "---\n---\n");
  fs::create_directory(Root() + "/tasks/dir.md");
  testing::LogCapture log;
  auto listed = store_->tasks().ListTasks("ws");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Agent, "ops");  // the file's name, not its front matter
  EXPECT_EQ(log.Count("store task list unreadable workspace=ws file=dev.md error=task list has no "
                      "front matter"),
            1u);

  auto r = store_->tasks().UpdateTasks("ws", "dev", {T("a")});
  ASSERT_TRUE(r);
  // The "detail: old" of the unreadable file is not carried over; the update goes ahead as if
  // there had been no list.
  EXPECT_EQ(r->Tasks[0].Detail, "");
  listed = store_->tasks().ListTasks("ws");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
}

TEST_F(TasksTest, SummariesOfFinishedAndClearedLists) {
  // RenderTasks leaves out agents that are not registered, so without this the summary would be
  // empty from the start.
  Register("dev");
  ASSERT_TRUE(store_->tasks().UpdateTasks("ws", "dev", {T("a", "doing"), T("b")}));
  auto text = store_->tasks().RenderTasks("ws");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "- dev: doing \"a\"; 1 to do (updated 2026-01-01 00:00 UTC)\n");

  ASSERT_TRUE(store_->tasks().UpdateTasks("ws", "dev", {T("a", "done"), T("b", "done")}));
  text = store_->tasks().RenderTasks("ws");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
  // A finished list drops out of the summary but keeps its file; only an update with no tasks
  // deletes it.
  EXPECT_TRUE(TaskFileExists("dev"));

  auto signal = store_->waits().changes("ws");
  ASSERT_TRUE(store_->tasks().UpdateTasks("ws", "dev", {}));
  EXPECT_TRUE(signal->raised());
  EXPECT_FALSE(TaskFileExists("dev"));
  ASSERT_TRUE(store_->tasks().UpdateTasks("ws", "dev", {}));  // nothing to delete is no error

  std::vector<Event> events = EventsOfKind("tasks");
  // One event per update, including the second clearing, which had nothing left to delete.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].Summary, "dev finished its tasks");
  EXPECT_EQ(events[2].Summary, "dev cleared its tasks");
  EXPECT_EQ(events[2].Body, "");
}

TEST_F(TasksTest, RenderTasksShowsOnlyRegisteredAgents) {
  Register("dev");
  ASSERT_TRUE(store_->tasks().UpdateTasks("ws", "dev", {T("a")}));
  // Moves the clock to 00:01:30, which is shown as 00:01, so the two lists can be told apart by
  // their times.
  now_ += 90;
  ASSERT_TRUE(store_->tasks().UpdateTasks("ws", "ghost", {T("b", "doing")}));
  auto listed = store_->tasks().ListTasks("ws");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  auto text = store_->tasks().RenderTasks("ws");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "- dev: 1 to do (updated 2026-01-01 00:00 UTC)\n");
  // Registering is enough to bring the stored list into the summary; its time stays that of the
  // update.
  Register("ghost");
  text = store_->tasks().RenderTasks("ws");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "- dev: 1 to do (updated 2026-01-01 00:00 UTC)\n"
            "- ghost: doing \"b\" (updated 2026-01-01 00:01 UTC)\n");
}

TEST_F(TasksTest, FindTask) {
  ASSERT_TRUE(store_->tasks().UpdateTasks("ws", "dev", {T("a", "todo", "one"), T("b", "doing")}));
  // The title must match exactly: neither case nor a leading space is forgiven. An agent without a
  // list is simply not found, while an unknown workspace is an error.
  struct Case {
    std::string agent, title;
    bool found;
    std::string detail;
  } cases[] = {
      {"dev", "a", true, "one"}, {"dev", "b", true, ""},  {"dev", "A", false, ""},
      {"dev", " a", false, ""},  {"ops", "a", false, ""},
  };
  for (const Case& c : cases) {
    auto r = store_->tasks().FindTask("ws", c.agent, c.title);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->found, c.found) << c.agent << "/" << c.title;
    EXPECT_EQ(r->task.Detail, c.detail);
  }
  auto missing = store_->tasks().FindTask("nope", "dev", "a");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kErrWorkspaceNotFound));
}

// ---- settings ----

TEST_F(TasksTest, TaskReminderAndClientSettings) {
  // With no row stored yet the reminder is off, and the settings text is empty rather than a JSON
  // object saying false.
  auto on = store_->tasks().TaskReminder("ws");
  ASSERT_TRUE(on);
  EXPECT_FALSE(*on);
  auto text = store_->tasks().RenderClientSettings("ws");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");

  testing::LogCapture log;
  auto signal = store_->waits().changes("ws");
  ASSERT_TRUE(store_->tasks().SetTaskReminder("ws", true, "human"));
  EXPECT_TRUE(signal->raised());
  text = store_->tasks().RenderClientSettings("ws");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"task_reminder\":true}\n");
  EXPECT_EQ(text->size(), 23u);
  ASSERT_TRUE(store_->tasks().SetTaskReminder("ws", false, "human"));
  on = store_->tasks().TaskReminder("ws");
  ASSERT_TRUE(on);
  EXPECT_FALSE(*on);
  EXPECT_EQ(log.Count("store set_task_reminder workspace=ws actor=human on=true"), 1u);
  EXPECT_EQ(log.Count("store set_task_reminder workspace=ws actor=human on=false"), 1u);

  std::vector<Event> events = EventsOfKind("settings");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Summary, "human switched the task list reminder on");
  EXPECT_EQ(events[1].Summary, "human switched the task list reminder off");
  EXPECT_EQ(events[0].Link, "view:settings");
  EXPECT_EQ(events[0].Agent, "human");

  // The value read is kept while the database stays open; one written there by other means
  // is read once the database was closed and opened again. Only the exact text "true" is on.
  for (const auto& [text, expect] : {std::pair{"true", true}, {"TRUE", false}, {"1", false}}) {
    {
      auto db = store_->workspaceDB("ws");
      ASSERT_TRUE(db);
      ASSERT_TRUE(writeSetting(**db, "task_reminder", text));
    }
    StoreTestAccess::CloseIdleDatabases(*store_, base::Duration::zero());
    // Without a real close the remembered value would answer: the first round would still see the
    // false set above instead of the "true" just written to the table.
    ASSERT_EQ(StoreTestAccess::OpenDatabases(*store_), 0u);
    on = store_->tasks().TaskReminder("ws");
    ASSERT_TRUE(on);
    EXPECT_EQ(*on, expect) << text;
  }

  auto missing = store_->tasks().SetTaskReminder("nope", true, "human");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kErrWorkspaceNotFound));
}

TEST_F(TasksTest, SettingsRows) {
  auto db = store_->workspaceDB("ws");
  ASSERT_TRUE(db);
  auto v = readSetting(**db, "k");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->found);
  ASSERT_TRUE(writeSetting(**db, "k", "1"));
  // The second write has to replace the row rather than add one or fail, and the quote in its
  // value has to survive the SQL.
  ASSERT_TRUE(writeSetting(**db, "k", "it's 2"));
  v = readSetting(**db, "k");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->found);
  EXPECT_EQ(v->value, "it's 2");
}

TEST_F(TasksTest, Approvers) {
  auto none = store_->tasks().Approvers("ws");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  testing::LogCapture log;
  auto signal = store_->waits().changes("ws");
  // Names are trimmed, empty ones dropped and repeats removed, with the first occurrence setting
  // the order: five entries leave lead and ops.
  ASSERT_TRUE(store_->tasks().SetApprovers("ws", {"lead", " lead ", "", "ops", "lead"}, "human"));
  // Unlike the reminder, the approvers do not wake those waiting for changes.
  EXPECT_FALSE(signal->raised());
  auto got = store_->tasks().Approvers("ws");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"lead", "ops"}));
  auto db = store_->workspaceDB("ws");
  ASSERT_TRUE(db);
  auto raw = readSetting(**db, "approvers");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->value, "[\"lead\",\"ops\"]");
  EXPECT_EQ(log.Count("store set_approvers workspace=ws actor=human approvers=lead,ops"), 1u);

  // The first case begins with a valid name, so it also shows that one bad name rejects the whole
  // list.
  struct Bad {
    std::vector<std::string> names;
    std::string error;
  } bad[] = {
      {{"lead", "team"}, "invalid approver \"team\": "},
      {{"Lead"}, "invalid approver \"Lead\": "},
  };
  for (const Bad& b : bad) {
    auto r = store_->tasks().SetApprovers("ws", b.names, "human");
    ASSERT_FALSE(r);
    const FileError* fe = base::As<FileError>(r.error());
    // base::As gives a null pointer for an error of another type, so the test has to stop here
    // before it reads the fields.
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->Status, 400);
    EXPECT_TRUE(fe->Message.starts_with(b.error)) << fe->Message;
  }
  got = store_->tasks().Approvers("ws");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);  // unchanged

  ASSERT_TRUE(store_->tasks().SetApprovers("ws", {" "}, "human"));
  raw = readSetting(**db, "approvers");
  ASSERT_TRUE(raw);
  // Clearing stores an empty array and keeps the row.
  EXPECT_EQ(raw->value, "[]");

  std::vector<Event> events = EventsOfKind("settings");
  // The two rejected calls in between posted no event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Summary, "human set the approvers to lead, ops");
  EXPECT_EQ(events[1].Summary, "human cleared the approvers");

  // An object, an array of numbers and a text that is no JSON. Each reads as no approvers, with a
  // log line instead of an error. The three log lines also show that the row is read at each call,
  // not remembered like the reminder.
  for (const char* value : {"{\"a\":1}", "[1]", "not json"}) {
    ASSERT_TRUE(writeSetting(**db, "approvers", value));
    got = store_->tasks().Approvers("ws");
    ASSERT_TRUE(got) << value;
    EXPECT_TRUE(got->empty()) << value;
  }
  EXPECT_EQ(log.Count("settings bad value workspace=ws key=approvers error="), 3u);
}

// ---- decisions ----

TEST_F(TasksTest, DecisionsNeedAnApproverAndAKnownWord) {
  // There are no approvers yet, but the first two cases complain about the decision, so the word
  // is checked before the approver. It must match exactly, in lower case.
  struct Case {
    std::string approver, decision, error;
  } cases[] = {
      {"lead", "maybe", "decision must be approved, declined or discuss"},
      {"lead", "Approved", "decision must be approved, declined or discuss"},
      {"lead", "approved", "\"lead\" is not an approver in this workspace"},
  };
  for (const Case& c : cases) {
    auto r = store_->tasks().DecideTask("ws", c.approver, "dev", "a", c.decision, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // From here on "lead" may decide, so its calls get past the approver check and fail on the title
  // and then on the owner's name.
  ASSERT_TRUE(store_->tasks().SetApprovers("ws", {"lead"}, "human"));
  auto r = store_->tasks().DecideTask("ws", "ops", "dev", "a", "approved", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "\"ops\" is not an approver in this workspace");
  r = store_->tasks().DecideTask("ws", "lead", "dev", " \t ", "declined", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the task title is missing");
  r = store_->tasks().DecideTask("ws", "lead", "Bad", "a", "declined", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("invalid recipient: ")) << r.error().message();
  // None of the refused decisions may have left a message with the owner.
  auto inbox = store_->messages().ListInbox("ws", "dev");
  ASSERT_TRUE(inbox);
  EXPECT_TRUE(inbox->empty());
}

TEST_F(TasksTest, DecisionsReachTheOwnerAsTaskMessages) {
  ASSERT_TRUE(store_->tasks().SetApprovers("ws", {"lead"}, "human"));
  ASSERT_TRUE(store_->tasks().UpdateTasks(
      "ws", "dev", {T("Write the parser", "doing", "line one\n\nline two\n")}));
  // The first title is trimmed before the lookup and so finds the task, whose detail is quoted
  // behind "> ". The second finds none and the third names no task at all; both are still
  // delivered, just without a detail. The comment comes last after an empty line, and an empty one
  // adds nothing.
  struct Case {
    std::string title, decision, comment, want;
  } cases[] = {
      {"  Write the parser ", "approved", "  go ahead \n",
       "approved: Write the parser\n\nYour detail for this task:\n> line one\n> \n> line two"
       "\n\ngo ahead"},
      {"Write   the\tparser", "declined", "",  // collapsed for the text, but no exact match
       "declined: Write the parser"},
      {"Something else", "discuss", "why?",
       "discuss: Something else\n\nThis is a request to discuss the item. Lay out what it "
       "involves, the options and your recommendation here in your own session, where it will be "
       "read; do not act on it yet, and do not answer by convoq message.\n\nwhy?"},
  };
  for (const Case& c : cases) {
    // Fetched anew in each round, as the one before was already raised by the previous decision.
    auto signal = store_->waits().changes("ws");
    auto id = store_->tasks().DecideTask("ws", "lead", "dev", c.title, c.decision, c.comment);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->size(), 26u);
    EXPECT_TRUE(signal->raised());
    auto inbox = store_->messages().ListInbox("ws", "dev");
    ASSERT_TRUE(inbox);
    ASSERT_FALSE(inbox->empty());
    // The earlier decisions are still in the inbox, so the one just sent is the last entry.
    const InboxMessage& m = inbox->back();
    EXPECT_EQ(m.ID, *id);
    EXPECT_EQ(m.Sender, "lead");
    EXPECT_EQ(m.Kind, "task");
    EXPECT_EQ(m.Priority, "normal");
    EXPECT_EQ(m.Content, c.want);
    // The message names the approver as its sender; the file also records the way it came in. The
    // line feeds in the pattern make it match a whole line.
    EXPECT_NE(Read("inbox/dev/" + *id + ".md").find("\nvia: admin\n"), std::string::npos);
  }
  std::vector<Event> events = EventsOfKind("message");
  // Setting the approvers and the list posted events of other kinds, so this leaves one for each
  // decision.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].Summary.starts_with("lead (via admin) → dev [task, normal]: approved: "))
      << events[0].Summary;
}

}  // namespace
}  // namespace palvero::store
