#pragma once

// Agents' task lists (one file per agent below "tasks"), their one-line summaries for the
// snapshot's "tasks.md", the workspace settings kept in the database's settings table (the
// task reminder and the approvers), and approvers' decisions on tasks.

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wsdb/wsdb.h"

namespace palvero::store {

inline constexpr std::string_view kTaskTodo = "todo";
inline constexpr std::string_view kTaskDoing = "doing";
inline constexpr std::string_view kTaskDone = "done";

inline constexpr size_t kMaxTasks = 20;
inline constexpr size_t kMaxTaskTitle = 300;
inline constexpr size_t kMaxTaskDetail = 6000;

// Keys of the settings table owned by the task lists and approvals.
inline constexpr std::string_view kSettingTaskReminder = "task_reminder";
inline constexpr std::string_view kSettingApprovers = "approvers";

inline constexpr std::string_view kDecisionApproved = "approved";
inline constexpr std::string_view kDecisionDeclined = "declined";
inline constexpr std::string_view kDecisionDiscuss = "discuss";

struct Task {
  std::string Title;   // one line of 1 to 300 characters
  std::string Status;  // "todo", "doing" or "done"
  std::string Detail;  // at most 6000 characters; left out when empty

  bool operator==(const Task&) const = default;
};

struct TaskList {
  std::string Agent;
  std::string UpdatedAt;  // RFC 3339 in UTC to the second
  std::vector<Task> Tasks;

  bool operator==(const TaskList&) const = default;
};

// The content of the snapshot's "settings.json".
struct ClientSettings {
  bool TaskReminder = false;  // "task_reminder", left out when false
};

// {"title", "status", "detail" (when not empty)}.
nlohmann::ordered_json TaskJSON(const Task& task);
// {"agent", "updated_at", "tasks"}.
nlohmann::ordered_json TaskListJSON(const TaskList& list);

// One line per task: "- [status] title", " (with detail)" when it has one, "\n".
std::string renderTaskBody(const std::vector<Task>& tasks);
// One line per list that has "doing" or "todo" tasks:
// "- agent: doing "a", "b"; 3 to do (updated 2026-12-20 01:02 UTC)\n".
std::string renderTasks(const std::vector<TaskList>& lists);
// The front matter of a task file; the body is not read. A read error comes back unchanged.
base::Result<TaskList> readTaskFile(const std::string& path);
// An RFC 3339 time as "2026-12-20 01:02 UTC"; a text that does not parse unchanged.
std::string shortTime(std::string_view time_text);
// Every line of the text (trailing line feeds dropped) behind the prefix, each ending in "\n".
std::string indent(std::string_view text, std::string_view prefix);

// A row of the settings table: found false (and no error) when there is none.
struct SettingValue {
  std::string value;
  bool found = false;
};
base::Result<SettingValue> readSetting(wsdb::DB& db, std::string_view key);
// Inserts or replaces the row.
base::Result<> writeSetting(wsdb::DB& db, std::string_view key, std::string_view value);

// The first task of an agent's list with exactly that title; found false when none.
struct FoundTask {
  Task task;
  bool found = false;
};

class Core;
class Agents;
struct AgentRecord;
class Messages;

class Tasks {
 public:
  Tasks(Core& core, Agents& agents, Messages& messages)
      : core_(core), agents_(agents), messages_(messages) {}
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // ---- task lists ----

  // Replaces the agent's task list (an empty one deletes it) and returns it as stored.
  base::Result<TaskList> UpdateTasks(std::string_view workspace, std::string_view agent,
                                     std::vector<Task> tasks);
  // Every task list of the workspace, sorted by agent.
  base::Result<std::vector<TaskList>> ListTasks(std::string_view workspace);
  base::Result<FoundTask> FindTask(std::string_view workspace, std::string_view agent,
                                   std::string_view title);
  // The snapshot's "tasks.md": the summaries of the registered agents' lists; the second
  // form takes the agents from a listing the caller made already (the roster's).
  base::Result<std::string> RenderTasks(std::string_view workspace);
  base::Result<std::string> RenderTasks(std::string_view workspace,
                                        const std::vector<AgentRecord>& agents);

  // ---- settings and approvals ----

  base::Result<bool> TaskReminder(std::string_view workspace);
  base::Result<> SetTaskReminder(std::string_view workspace, bool on, std::string_view actor);
  // The snapshot's "settings.json", or "" when the reminder is off.
  base::Result<std::string> RenderClientSettings(std::string_view workspace);
  base::Result<std::vector<std::string>> Approvers(std::string_view workspace);
  // Bad names fail with a FileError of status 400 before anything is stored.
  base::Result<> SetApprovers(std::string_view workspace, const std::vector<std::string>& names,
                              std::string_view actor);
  // An approver's decision on an owner's task, posted to the owner as a task message; returns
  // the message ID.
  base::Result<std::string> DecideTask(std::string_view workspace, std::string_view approver,
                                       std::string_view owner, std::string_view title,
                                       std::string_view decision, std::string_view comment);

 private:
  base::Result<std::vector<TaskList>> listTasksLocked(std::string_view workspace);

  Core& core_;
  Agents& agents_;
  Messages& messages_;

  // The task reminder as last read, per workspace, while its database stays the one it was
  // read from: every package of every change asks for it, and a read from the database waits
  // behind the event being written there.
  struct Reminder {
    std::weak_ptr<wsdb::DB> db;
    bool on = false;
  };
  std::mutex reminder_mu_;  // guards the two below
  std::map<std::string, Reminder, std::less<>> reminders_;
  uint64_t reminder_sets_ = 0;  // reminders set so far: a read older than a set is not kept
};

}  // namespace palvero::store
