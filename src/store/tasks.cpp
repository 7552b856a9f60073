// Agents' task lists, the workspace settings of the task reminder and the approvers, and
// approvers' decisions on tasks.

#include "store/tasks.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "logging/logging.h"
#include "os/dir.h"
#include "os/file.h"
#include "store/agents.h"
#include "store/core.h"
#include "store/disk.h"
#include "store/errors.h"
#include "store/messages.h"
#include "store/record_rules.h"
#include "workspace/atomic_file.h"
#include "workspace/names.h"

namespace palvero::store {
namespace {

// Keeps each agent's task list in one Markdown file under "tasks": the YAML front matter holds the
// data, and the body below it is a rendering that is not parsed back. UpdateTasks cleans the new
// list, fills in stored details under the file's lock, then replaces or removes the file and
// announces the change; readers go through listTasksLocked under the workspace lock. Settings are
// rows in the workspace database, and the reminder is also cached in memory under reminder_mu_.
// DecideTask joins the two: it reads the approvers from the settings, looks up the task and posts
// the decision to its owner as a message, leaving the list itself unchanged.
constexpr std::string_view kTasksDir = "tasks";
constexpr std::string_view kMarkdown = ".md";

constexpr std::string_view kErrTooMany = "a task list holds at most %d tasks";
constexpr std::string_view kErrNoTitle = "task %d has no title";
constexpr std::string_view kErrTitleLong =
    "task %d: the title is longer than %d characters; shorten it and put the rest in its detail";
constexpr std::string_view kErrStatus = "task %q: status must be todo, doing or done";
constexpr std::string_view kErrDetailUTF8 = "task %q: the detail is not valid UTF-8";
constexpr std::string_view kErrDetailLong = "task %q: the detail is longer than %d characters";
constexpr std::string_view kErrNoFrontmatter = "task list has no front matter";
constexpr std::string_view kErrNotTerminated = "task list front matter is not terminated";
constexpr std::string_view kErrDecode = "decode task list: %w";
constexpr std::string_view kErrNotRegular = "%w: task list is not a regular file";
constexpr std::string_view kErrInvalidApprover = "invalid approver %q: %v";
constexpr std::string_view kErrDecision = "decision must be %s, %s or %s";
constexpr std::string_view kErrNotApprover = "%q is not an approver in this workspace";
constexpr std::string_view kErrTitleMissing = "the task title is missing";

constexpr std::string_view kEventTasks = "tasks";
constexpr std::string_view kEventSettings = "settings";
constexpr std::string_view kSummaryTasks = " tasks: ";
constexpr std::string_view kSummaryFinished = " finished its tasks";
constexpr std::string_view kSummaryCleared = " cleared its tasks";
constexpr std::string_view kSummaryReminder = " switched the task list reminder ";
constexpr std::string_view kSummaryApprovers = " set the approvers to ";
constexpr std::string_view kSummaryNoApprovers = " cleared the approvers";

constexpr std::string_view kLogUpdate = "store tasks_update workspace=%s agent=%s tasks=%d";
constexpr std::string_view kLogUnreadable =
    "store task list unreadable workspace=%s file=%s error=%v";
constexpr std::string_view kLogReminder = "store set_task_reminder workspace=%s actor=%s on=%t";
constexpr std::string_view kLogApprovers = "store set_approvers workspace=%s actor=%s approvers=%s";
constexpr std::string_view kLogBadSetting = "settings bad value workspace=%s key=%s error=%v";

constexpr std::string_view kTaskLine = "- [%s] %s";
constexpr std::string_view kWithDetail = " (with detail)";
// UpdateTasks cuts the leading "- ", agent and ": " off this line by length and drops its final
// line feed, so a change to the start or end of the format needs a change there too.
constexpr std::string_view kSummaryLine = "- %s: %s (updated %s)\n";
constexpr std::string_view kShortTimeLayout = "2006-01-02 15:04 UTC";

constexpr std::string_view kSelectSetting = "SELECT value FROM settings WHERE key = ?";
constexpr std::string_view kUpsertSetting =
    "INSERT INTO settings(key, value) VALUES (?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// TaskReminder compares the stored text with exactly this one; a missing row or any other value
// reads as off.
constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";

constexpr std::string_view kDecisionKind = "task";
constexpr std::string_view kDecisionPriority = "normal";
constexpr std::string_view kDecisionVia = "admin";
constexpr std::string_view kDiscussText =
    "This is a request to discuss the item. Lay out what it involves, the options and your "
    "recommendation here in your own session, where it will be read; do not act on it yet, and "
    "do not answer by convoq message.";
constexpr std::string_view kDetailHeading = "\n\nYour detail for this task:\n";
constexpr std::string_view kQuotePrefix = "> ";

// Runs of white space as one blank, the ends trimmed.
std::string CollapseSpace(std::string_view text) {
  // A blank is only noted when white space is met, and written when the next visible character
  // arrives. White space at the start is not noted and a pending blank at the end is not written,
  // so "  a \t b " becomes "a b".
  std::string out;
  bool blank = false;
  for (size_t pos = 0; pos < text.size();) {
    const base::DecodedRune d = base::DecodeRune(text, pos);
    if (base::IsSpace(d.rune)) {
      blank = !out.empty();
    } else {
      if (blank) out += ' ';
      blank = false;
      // Copies the source bytes of the character instead of encoding the decoded rune again.
      out.append(text.substr(pos, d.size));
    }
    pos += d.size;
  }
  return out;
}

// A YAML scalar as text; a missing or null node is the empty text.
std::string ScalarText(const YAML::Node& node, std::string_view key) {
  // The test for a missing node has to come first: looking up an absent key in a const node gives
  // an invalid node, and asking that for its type throws.
  if (!node || node.IsNull()) return "";
  if (!node.IsScalar())
    throw YAML::Exception(YAML::Mark::null_mark(), std::string(key) + " is not a text");
  return node.Scalar();
}

// Reports a wrong shape by throwing, as yaml-cpp does for bad syntax, so readTaskFile turns both
// into one decode error. An empty block, or one without tasks, gives a list without tasks.
// Statuses and lengths are taken as written; CleanTask's checks apply to incoming tasks only.
TaskList DecodeTaskList(std::string_view block) {
  TaskList out;
  const YAML::Node root = YAML::Load(std::string(block));
  if (!root || root.IsNull()) return out;
  if (!root.IsMap())
    throw YAML::Exception(YAML::Mark::null_mark(), "front matter is not a mapping");
  out.Agent = ScalarText(root["agent"], "agent");
  out.UpdatedAt = ScalarText(root["updated_at"], "updated_at");
  const YAML::Node tasks = root["tasks"];
  if (!tasks || tasks.IsNull()) return out;
  if (!tasks.IsSequence()) throw YAML::Exception(YAML::Mark::null_mark(), "tasks is not a list");
  for (const YAML::Node& item : tasks) {
    if (!item.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "a task is not a mapping");
    out.Tasks.push_back(Task{ScalarText(item["title"], "title"),
                             ScalarText(item["status"], "status"),
                             ScalarText(item["detail"], "detail")});
  }
  return out;
}

// The task list's front matter: every text double-quoted, so a title such as "null", "yes" or
// "- x" reads back as the same text.
base::Result<std::string> EncodeTaskList(const TaskList& list) {
  // The emitter reports trouble in two ways, by its state and by exceptions; both become an error
  // result, so nothing is thrown to UpdateTasks.
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "agent" << YAML::Value << YAML::DoubleQuoted << list.Agent;
    out << YAML::Key << "updated_at" << YAML::Value << YAML::DoubleQuoted << list.UpdatedAt;
    out << YAML::Key << "tasks" << YAML::Value << YAML::BeginSeq;
    for (const Task& t : list.Tasks) {
      out << YAML::BeginMap;
      out << YAML::Key << "title" << YAML::Value << YAML::DoubleQuoted << t.Title;
      out << YAML::Key << "status" << YAML::Value << YAML::DoubleQuoted << t.Status;
      // An empty detail is left out; ScalarText reads the missing key back as empty text, so the
      // round trip gives the same task.
      if (!t.Detail.empty()) {
        out << YAML::Key << "detail" << YAML::Value << YAML::DoubleQuoted << t.Detail;
      }
      out << YAML::EndMap;
    }
    out << YAML::EndSeq << YAML::EndMap;
    if (!out.good()) return base::Errorf("encode task list: %s", out.GetLastError());
    return std::string(out.c_str(), out.size());
  } catch (const std::exception& e) {
    return base::Errorf("encode task list: %s", e.what());
  }
}

// Validates and cleans one task (numbered from 1).
base::Result<Task> CleanTask(const Task& in, size_t number) {
  Task t;
  // Asking for one character more than the limit lets an overlong title still show as too long
  // below, so it is refused instead of being silently shortened.
  t.Title = sanitizeLine(in.Title, kMaxTaskTitle + 1);
  if (t.Title.empty()) return base::Errorf(kErrNoTitle, number);
  if (base::RuneCount(t.Title) > kMaxTaskTitle)
    return base::Errorf(kErrTitleLong, number, kMaxTaskTitle);
  t.Status = base::ToLowerASCII(base::TrimSpace(in.Status));
  if (t.Status.empty()) t.Status = std::string(kTaskTodo);
  if (t.Status != kTaskTodo && t.Status != kTaskDoing && t.Status != kTaskDone) {
    return base::Errorf(kErrStatus, t.Title);
  }
  // Line ends are made plain line feeds before the length is counted, so a "\r\n" counts as one
  // character. Inner line breaks stay, since a detail may span several lines.
  t.Detail = std::string(base::TrimSpace(base::ReplaceAll(in.Detail, "\r\n", "\n")));
  if (!base::ValidUTF8(t.Detail)) return base::Errorf(kErrDetailUTF8, t.Title);
  if (base::RuneCount(t.Detail) > kMaxTaskDetail) {
    return base::Errorf(kErrDetailLong, t.Title, kMaxTaskDetail);
  }
  return t;
}

std::string TaskPath(const std::string& dir, std::string_view agent) {
  return base::JoinPath(dir, std::string(agent) + std::string(kMarkdown));
}

}  // namespace

// ---- formats ----

nlohmann::ordered_json TaskJSON(const Task& task) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["title"] = task.Title;
  out["status"] = task.Status;
  if (!task.Detail.empty()) out["detail"] = task.Detail;
  return out;
}

// The tasks keep the order of the list, and the ordered JSON type keeps the keys in the order they
// are set here.
nlohmann::ordered_json TaskListJSON(const TaskList& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["agent"] = list.Agent;
  out["updated_at"] = list.UpdatedAt;
  nlohmann::ordered_json tasks = nlohmann::ordered_json::array();
  for (const Task& t : list.Tasks) tasks.push_back(TaskJSON(t));
  out["tasks"] = std::move(tasks);
  return out;
}

// Makes the readable part of the file and the body of the change event. A detail is only hinted at
// here; its text is in the front matter.
std::string renderTaskBody(const std::vector<Task>& tasks) {
  std::string out;
  for (const Task& t : tasks) {
    out += base::Sprintf(kTaskLine, t.Status, t.Title);
    if (!t.Detail.empty()) out += kWithDetail;
    out += '\n';
  }
  return out;
}

// One line for each list with open work, for example: - ann: doing "A", "B"; 1 to do (updated
// 2024-05-01 12:30 UTC). A list that is empty or holds only done tasks gives no line, and
// UpdateTasks relies on that to tell open work from finished work.
std::string renderTasks(const std::vector<TaskList>& lists) {
  std::string out;
  for (const TaskList& list : lists) {
    int todo = 0;
    std::vector<std::string> doing;
    for (const Task& t : list.Tasks) {
      if (t.Status == kTaskTodo) ++todo;
      if (t.Status == kTaskDoing) doing.push_back(base::Sprintf("%q", t.Title));
    }
    if (todo == 0 && doing.empty()) continue;
    std::vector<std::string> parts;
    if (!doing.empty()) parts.push_back("doing " + base::Join(doing, ", "));
    if (todo > 0) parts.push_back(base::Sprintf("%d to do", todo));
    out +=
        base::Sprintf(kSummaryLine, list.Agent, base::Join(parts, "; "), shortTime(list.UpdatedAt));
  }
  return out;
}

// The layout spells out "UTC" as fixed text, so the time is converted first:
// 2024-05-01T14:30:00+02:00 shows as 2024-05-01 12:30 UTC. A text that does not parse is shown
// unchanged, so a hand-edited stamp does not break the listing.
std::string shortTime(std::string_view time_text) {
  auto t = base::ParseRFC3339(time_text);
  if (!t) return std::string(time_text);
  return base::FormatLayout(t->UTC(), kShortTimeLayout);
}

// Line feeds at the end are dropped before the split, so they do not turn into extra lines with
// nothing but the prefix. Each line of the result ends with a line feed, the last one too.
std::string indent(std::string_view text, std::string_view prefix) {
  text = base::TrimRight(text, "\n");
  std::string out;
  for (const std::string& line : base::Split(text, "\n")) {
    out.append(prefix);
    out += line;
    out += '\n';
  }
  return out;
}

base::Result<TaskList> readTaskFile(const std::string& path) {
  const std::string data = TRY(ReadRegularFile(path, kErrNotRegular));
  // Files saved with Windows line ends are accepted, as the delimiters below are matched with
  // plain line feeds.
  const std::string text = base::ReplaceAll(data, "\r\n", "\n");
  constexpr std::string_view kOpen = "---\n";
  const std::string_view all = text;
  if (!all.starts_with(kOpen)) return base::Error(std::string(kErrNoFrontmatter));
  // From the opening line's own line feed, so an empty block closes at once.
  const size_t close = all.find("\n---\n", kOpen.size() - 1);
  if (close == std::string_view::npos) return base::Error(std::string(kErrNotTerminated));
  // The block keeps its own last line feed. In "---\na: 1\n---\n" close is 8, so the length is 8 +
  // 1 - 4 = 5, which is "a: 1\n"; for an empty block close is 3 and the length 0.
  const std::string_view block = all.substr(kOpen.size(), close + 1 - kOpen.size());
  try {
    return DecodeTaskList(block);
  } catch (const std::exception& e) {
    return base::Errorf(kErrDecode, base::Error(e.what()));
  }
}

// A key without a row is not an error: found stays false, which lets callers tell an unset key
// from one stored as empty text.
base::Result<SettingValue> readSetting(wsdb::DB& db, std::string_view key) {
  SettingValue out;
  TRY(db.Query(kSelectSetting, {key}, [&](const wsdb::Row& row) -> base::Result<> {
    out.value = row.Text(0);
    out.found = true;
    return base::Ok();
  }));
  return out;
}

base::Result<> writeSetting(wsdb::DB& db, std::string_view key, std::string_view value) {
  return db.Exec(kUpsertSetting, {key, value});
}

// ---- task lists ----

base::Result<TaskList> Tasks::UpdateTasks(std::string_view workspace, std::string_view agent,
                                          std::vector<Task> tasks) {
  // The agent's name becomes a file name below, so it is checked before any path is built from it.
  if (auto ok = workspace::ValidateAgentSlug(agent); !ok) {
    return base::Errorf("%w: %v", base::Error(kErrInvalidAgent), ok.error());
  }
  if (tasks.size() > kMaxTasks) return base::Errorf(kErrTooMany, kMaxTasks);
  TaskList list;
  list.Agent = std::string(agent);
  list.Tasks.reserve(tasks.size());
  // Tasks are numbered from 1 for the error texts. The first bad task rejects the whole list,
  // before the lock is taken or anything on disk is touched.
  for (size_t i = 0; i < tasks.size(); ++i) list.Tasks.push_back(TRY(CleanTask(tasks[i], i + 1)));

  std::string body;
  std::string summary(agent);
  {
    // The list's change starts from the last one in place (the details it keeps come from
    // there) and is put in place in the workspace's order.
    const std::string file = std::string(kTasksDir) + "/" + std::string(agent) + ".md";
    auto lock = core_.LockWorkspaceFile(workspace, file);
    const std::string root = TRY(core_.workspaceRoot(workspace));
    const std::string dir = TRY(ensureSafeDir(root, {kTasksDir}));
    const std::string path = TaskPath(dir, agent);
    // An empty detail means "keep the stored one", matched by the exact cleaned title. A renamed
    // task therefore loses its detail unless it is sent again, and sending an empty detail does
    // not erase one. A missing or unreadable file is no obstacle: there is nothing to carry over
    // and the new list replaces it.
    if (auto stored = readTaskFile(path); stored) {
      for (Task& t : list.Tasks) {
        if (!t.Detail.empty()) continue;
        for (const Task& old : stored->Tasks) {
          if (old.Title == t.Title) t.Detail = old.Detail;  // the last of equal titles counts
        }
      }
    }
    // Read under the lock, so stamps are taken in the same order as the changes they belong to. It
    // must also come before renderTasks, which prints it.
    list.UpdatedAt = base::FormatRFC3339(core_.now().UTC());
    body = renderTaskBody(list.Tasks);

    if (std::string line = renderTasks({list}); !line.empty()) {
      line.pop_back();  // its "\n"
      summary += kSummaryTasks;
      // For agent "ann" the cut is 2 + 3 + 2 = 7 characters, the length of "- ann: ". The summary
      // then reads: ann tasks: doing "A"; 1 to do (updated ...).
      summary += std::string_view(line).substr(2 + agent.size() + 2);  // "- ", agent, ": "
    } else if (!list.Tasks.empty()) {
      summary += kSummaryFinished;
    } else {
      summary += kSummaryCleared;
    }
    // Shared by both ways out. The removal calls it directly; the write hands it to WriteNewFile,
    // so that a list that could not be encoded is not announced.
    auto announce = [&] {
      core_.notify(workspace);
      core_.emit(workspace, agent, kEventTasks, summary, body);
    };
    // An empty list is stored as no file at all. A file that is already gone counts as removed, so
    // clearing twice succeeds and is announced both times.
    if (list.Tasks.empty()) {
      // A removal has nothing to flush: done under the lock, as before.
      if (auto removed = os::Remove(path); !removed && !base::IsNotExist(removed.error())) {
        return removed.error();
      }
      announce();
    } else {
      // Encoding can fail, so it is done before a place in the landing order is reserved.
      const std::string front = TRY(EncodeTaskList(list));
      // The place is reserved while the lock is still held, which ties the landing order to the
      // order in which the changes were made. The lock is then released, so the slower write does
      // not keep others waiting.
      LandingTicket ticket = core_.ReserveFileLanding(lock, file);
      lock.unlock();
      TRY(core_.WriteNewFile(ticket, path, "---\n" + front + "\n---\n" + body, 0644, 0755,
                             announce));
    }
  }
  logging::L_info(kLogUpdate, workspace, agent, list.Tasks.size());
  return list;
}

// The caller holds the workspace lock, as ListTasks does. One unreadable file costs only its own
// list: it is logged and skipped, and the others are still returned.
base::Result<std::vector<TaskList>> Tasks::listTasksLocked(std::string_view workspace) {
  const std::string root = TRY(core_.workspaceRoot(workspace));
  auto dir = existingSafeDir(root, {kTasksDir});
  if (!dir) {
    // A missing folder counts as no lists; other errors are passed on.
    if (base::IsNotExist(dir.error())) return std::vector<TaskList>{};
    return dir.error();
  }
  std::vector<std::string> files;
  for (const os::DirEntry& e : TRY(os::ListDir(*dir))) {
    if (e.type == os::FileType::kRegular && e.name.ends_with(kMarkdown)) files.push_back(e.name);
  }
  std::vector<TaskList> out;
  for (const std::string& file : files) {
    auto list = readTaskFile(base::JoinPath(*dir, file));
    if (!list) {
      // Listing may run often, so the warning goes through logOnce, keyed by workspace, file and
      // error text.
      if (core_.logOnce().First(workspace, file, list.error().message())) {
        logging::L_warn(kLogUnreadable, workspace, file, list.error());
      }
      continue;
    }
    // The file's name says whose list it is, whatever the front matter says.
    list->Agent = file.substr(0, file.size() - kMarkdown.size());
    out.push_back(std::move(*list));
  }
  // Sorted by agent and not by file name, as the two can differ: "a-b.md" comes before "a.md"
  // because "-" sorts before ".", while agent "a" comes before "a-b".
  std::sort(out.begin(), out.end(),
            [](const TaskList& a, const TaskList& b) { return a.Agent < b.Agent; });
  return out;
}

base::Result<std::vector<TaskList>> Tasks::ListTasks(std::string_view workspace) {
  auto lock = core_.LockWorkspace(workspace);
  return listTasksLocked(workspace);
}

// Both names must match exactly, and the first of equal titles is returned. No match is not an
// error but a default FoundTask, so callers must look at found.
base::Result<FoundTask> Tasks::FindTask(std::string_view workspace, std::string_view agent,
                                        std::string_view title) {
  const std::vector<TaskList> lists = TRY(ListTasks(workspace));
  for (const TaskList& list : lists) {
    if (list.Agent != agent) continue;
    for (const Task& t : list.Tasks) {
      if (t.Title == title) return FoundTask{t, true};
    }
  }
  return FoundTask{};
}

base::Result<std::string> Tasks::RenderTasks(std::string_view workspace) {
  return RenderTasks(workspace, TRY(agents_.ListAgents(workspace)));
}

// Takes the agents from a caller that already has them, which saves listing them again. Lists of
// agents that are not among them are left out of the text, but their files stay.
base::Result<std::string> Tasks::RenderTasks(std::string_view workspace,
                                             const std::vector<AgentRecord>& agents) {
  const std::vector<TaskList> lists = TRY(ListTasks(workspace));
  std::set<std::string, std::less<>> registered;
  for (const AgentRecord& a : agents) registered.insert(a.Name);
  std::vector<TaskList> shown;
  for (const TaskList& list : lists) {
    if (registered.contains(list.Agent)) shown.push_back(list);
  }
  return renderTasks(shown);
}

// ---- settings ----

base::Result<bool> Tasks::TaskReminder(std::string_view workspace) {
  std::shared_ptr<wsdb::DB> db = TRY(core_.workspaceDB(workspace));
  uint64_t sets = 0;
  {
    std::lock_guard lock(reminder_mu_);
    // A cached answer counts only for the same open database. The entry holds a weak reference, so
    // it does not keep the database open, and once that database has been closed and opened again
    // the pointers differ and the value is read afresh.
    if (auto it = reminders_.find(workspace);
        it != reminders_.end() && it->second.db.lock() == db) {
      return it->second.on;
    }
    sets = reminder_sets_;
  }
  const SettingValue v = TRY(readSetting(*db, kSettingTaskReminder));
  const bool on = v.found && v.value == kTrue;
  std::lock_guard lock(reminder_mu_);
  // Keeps the value only if no reminder was set during the read. If sets was 4 and a setter has
  // since made it 5, the value may be old and is returned but not cached. The counter is shared by
  // all workspaces, so a change elsewhere can also prevent caching; that costs just one more read.
  if (reminder_sets_ == sets) reminders_[std::string(workspace)] = Reminder{db, on};
  return on;
}

base::Result<> Tasks::SetTaskReminder(std::string_view workspace, bool on, std::string_view actor) {
  std::shared_ptr<wsdb::DB> db = TRY(core_.workspaceDB(workspace));
  const base::Result<> written = writeSetting(*db, kSettingTaskReminder, on ? kTrue : kFalse);
  {
    // Forgotten once written (or not): the next read takes it from the database, and a read
    // that began before this point keeps nothing.
    std::lock_guard lock(reminder_mu_);
    ++reminder_sets_;
    if (auto it = reminders_.find(workspace); it != reminders_.end()) reminders_.erase(it);
  }
  // The result is checked only after the cache entry is dropped, so a failed write leaves no
  // cached value behind either. Nothing is announced in that case.
  TRY(written);
  core_.notify(workspace);
  core_.emit(workspace, actor, kEventSettings,
             std::string(actor) + std::string(kSummaryReminder) + (on ? "on" : "off"), "");
  logging::L_info(kLogReminder, workspace, actor, on);
  return base::Ok();
}

// Gives empty text while the reminder is off, so callers must not expect a JSON object every time.
base::Result<std::string> Tasks::RenderClientSettings(std::string_view workspace) {
  const ClientSettings settings{TRY(TaskReminder(workspace))};
  if (!settings.TaskReminder) return std::string();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["task_reminder"] = true;
  return base::json::Write(out, {.trailing_newline = true});
}

// An unset key or a JSON null means no approvers. A value of the wrong shape is logged and also
// gives none, with names read so far thrown away: ["ann", 3] yields an empty list, not "ann".
// DecideTask then refuses everyone until the setting is stored again.
base::Result<std::vector<std::string>> Tasks::Approvers(std::string_view workspace) {
  std::shared_ptr<wsdb::DB> db = TRY(core_.workspaceDB(workspace));
  const SettingValue v = TRY(readSetting(*db, kSettingApprovers));
  std::vector<std::string> names;
  if (!v.found) return names;
  auto parsed = base::json::Parse(v.value);
  if (parsed && parsed->is_null()) return names;
  bool ok = parsed && parsed->is_array();
  if (ok) {
    for (const auto& item : *parsed) {
      if (!item.is_string()) {
        ok = false;
        break;
      }
      names.push_back(item.get<std::string>());
    }
  }
  if (!ok) {
    const base::Error err = parsed ? base::Error("not a JSON array of texts") : parsed.error();
    logging::L_warn(kLogBadSetting, workspace, kSettingApprovers, err);
    return std::vector<std::string>{};
  }
  return names;
}

base::Result<> Tasks::SetApprovers(std::string_view workspace,
                                   const std::vector<std::string>& names, std::string_view actor) {
  // Blanks are trimmed, empty names and repeats dropped, and the first order kept: " ann ", "bob",
  // "ann" becomes "ann", "bob". One invalid name rejects the whole call before the database is
  // opened, so the earlier approvers stay in force.
  std::vector<std::string> cleaned;
  for (const std::string& raw : names) {
    const std::string name(base::TrimSpace(raw));
    if (name.empty() || std::find(cleaned.begin(), cleaned.end(), name) != cleaned.end()) continue;
    if (auto ok = workspace::ValidateAgentSlug(name); !ok) {
      return fileErrorf(400, kErrInvalidApprover, name, ok.error());
    }
    cleaned.push_back(name);
  }
  std::shared_ptr<wsdb::DB> db = TRY(core_.workspaceDB(workspace));
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const std::string& name : cleaned) array.push_back(name);
  TRY(writeSetting(*db, kSettingApprovers, base::json::Write(array)));
  const std::string summary =
      cleaned.empty()
          ? std::string(actor) + std::string(kSummaryNoApprovers)
          : std::string(actor) + std::string(kSummaryApprovers) + base::Join(cleaned, ", ");
  core_.emit(workspace, actor, kEventSettings, summary, "");
  logging::L_info(kLogApprovers, workspace, actor, base::Join(cleaned, ","));
  return base::Ok();
}

// ---- decisions ----

base::Result<std::string> Tasks::DecideTask(std::string_view workspace, std::string_view approver,
                                            std::string_view owner, std::string_view title,
                                            std::string_view decision, std::string_view comment) {
  // The decision is compared as it stands, without the trimming and lowering that CleanTask gives
  // a status.
  if (decision != kDecisionApproved && decision != kDecisionDeclined &&
      decision != kDecisionDiscuss) {
    return base::Errorf(kErrDecision, kDecisionApproved, kDecisionDeclined, kDecisionDiscuss);
  }
  // Read from the database for each decision, so a change of approvers counts from the next call.
  const std::vector<std::string> approvers = TRY(Approvers(workspace));
  if (std::find(approvers.begin(), approvers.end(), approver) == approvers.end()) {
    return base::Errorf(kErrNotApprover, approver);
  }
  // The lookup uses the title trimmed only at its ends, since stored titles are matched exactly;
  // the collapsed form is for the message, where it keeps the first line in one piece. A title
  // that matches no task still produces a message, just without a quoted detail.
  const FoundTask task = TRY(FindTask(workspace, owner, base::TrimSpace(title)));
  const std::string shown = CollapseSpace(title);
  if (shown.empty()) return base::Error(std::string(kErrTitleMissing));

  std::string text(decision);
  text += ": ";
  text += shown;
  if (decision == kDecisionDiscuss) {
    text += "\n\n";
    text += kDiscussText;
  }
  if (task.found && !task.task.Detail.empty()) {
    // Each line of the detail gets the quote prefix, so "a\nb" becomes "> a\n> b" and stays
    // distinct from the approver's own comment, which follows unquoted after an empty line.
    const std::string quoted = indent(task.task.Detail, kQuotePrefix);
    text += kDetailHeading;
    text += base::TrimRight(quoted, "\n");
  }
  if (const std::string_view note = base::TrimSpace(comment); !note.empty()) {
    text += "\n\n";
    text += note;
  }
  // The message goes to the task's owner with the approver as sender, and its result is returned
  // as it is. The workspace lock taken by ListTasks during the lookup has been released by now.
  return messages_.postMessage(workspace, owner, kDecisionKind, kDecisionPriority, text, approver,
                               kDecisionVia);
}

}  // namespace palvero::store
