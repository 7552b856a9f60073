// The 25 workspace tools of the MCP endpoint: each authorises the call, runs one or two store
// operations and answers with its reply text and output record.

#include "server/mcp_tools.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "logging/logging.h"
#include "mcpsdk/schema.h"
#include "mcpsdk/server.h"
#include "server/mcp_endpoint.h"
#include "store/events.h"
#include "store/store.h"
#include "tooldefs/tooldefs.h"

namespace palvero::server {

// ---- reply texts ----

namespace {

constexpr std::string_view kCaughtUp = "You are caught up: no new notes from other agents.";
constexpr std::string_view kMoreNotes = "\n\n%d more new notes; call convoq_catch_up_notes again.";
constexpr std::string_view kCaughtUpTail = "\n\nYou are caught up.";
constexpr std::string_view kNoMessages =
    "No messages arrived within %d seconds. Call convoq_wait again to keep listening.";
constexpr std::string_view kMessagesHead =
    "%d unacknowledged message(s). Acknowledge each with convoq_acknowledge_message once "
    "read.\n\n";
constexpr std::string_view kInboxBegin = "[palvero inbox begin]\n";
constexpr std::string_view kInboxMessage = "\n[message: %s]\nfrom: %s\npriority: %s\n%s\n";
constexpr std::string_view kInboxEnd = "\n[palvero inbox end]\n";
constexpr std::string_view kAgentDetails =
    " (host %s, %s/%s, %s %s, model %s, project %s, joined %s, last seen %s)";
constexpr std::string_view kTasksHead = "  tasks (updated %s):\n";
constexpr std::string_view kTaskLine = "  - [%s] %s\n";
constexpr std::string_view kTaskDetailIndent = "      ";
constexpr std::string_view kTasksCleared = "Your task list is cleared.";
constexpr std::string_view kTasksPublished = "Your task list is published:\n";
constexpr std::string_view kPosted = "Posted message %s to %s.";
constexpr std::string_view kScheduledPost =
    "Scheduled message %s to %s for %s (in %s). Cancel it with convoq_cancel_message.";

std::string OrUnknown(std::string_view text) {
  return std::string(text.empty() ? kUnknown : text);
}

std::string TrimTrailingNewlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

std::string recordText(const store::Record& record) {
  std::string out = base::Sprintf("[palvero %s: %s]\n", record.Kind, record.Path);
  out += base::Sprintf("id: %s\nhash: %s\n", record.ID, record.Hash);
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"title", &record.Title},           {"type", &record.Type},
      {"supersedes", &record.Supersedes}, {"author", &record.Author},
      {"created_at", &record.CreatedAt},  {"updated_by", &record.UpdatedBy},
      {"updated_at", &record.UpdatedAt},
  };
  for (const auto& [key, value] : fields) {
    if (!value->empty()) out += base::Sprintf("%s: %s\n", key, *value);
  }
  out += '\n';
  out += record.Content;
  return out;
}

std::string recordListText(std::string_view noun,
                           const std::vector<store::RecordSummary>& records) {
  std::string out = base::Sprintf("Found %d %s.\n", records.size(), noun);
  for (const store::RecordSummary& r : records) {
    out += base::Sprintf("- %s hash=%s", r.ID, r.Hash);
    if (!r.Type.empty()) out += base::Sprintf(" type=%s", r.Type);
    if (!r.Supersedes.empty()) out += base::Sprintf(" supersedes=%s", r.Supersedes);
    const std::string& when = r.UpdatedAt.empty() ? r.CreatedAt : r.UpdatedAt;
    out += base::Sprintf(" (%s, %s): %s\n", OrUnknown(r.Author), OrUnknown(when),
                         r.Title.empty() ? r.FirstLine : r.Title);
  }
  return TrimTrailingNewlines(std::move(out));
}

std::string ruleListText(const std::vector<store::RuleSummary>& rules) {
  std::string out = base::Sprintf("Found %d rules.\n", rules.size());
  for (const store::RuleSummary& r : rules) {
    out += base::Sprintf("- %s hash=%s: %s\n", r.Name, r.Hash, r.FirstLine);
  }
  return TrimTrailingNewlines(std::move(out));
}

std::string searchText(const std::vector<store::SearchHit>& hits) {
  std::string out = base::Sprintf("Found %d matches.\n", hits.size());
  for (const store::SearchHit& h : hits) {
    out += base::Sprintf("- %s %s hash=%s (%s, %s): %s\n  > %s\n", h.Kind, h.ID, h.Hash,
                         OrUnknown(h.Author), OrUnknown(h.Date), h.Title, h.Snippet);
  }
  return TrimTrailingNewlines(std::move(out));
}

std::string catchUpText(const std::vector<store::Record>& notes, int remaining) {
  if (notes.empty()) return std::string(kCaughtUp);
  std::string out;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += TrimTrailingNewlines(recordText(notes[i]));
  }
  out += remaining > 0 ? base::Sprintf(kMoreNotes, remaining) : std::string(kCaughtUpTail);
  return out;
}

std::string scheduledText(const std::vector<store::ScheduledMessage>& messages) {
  std::string out = base::Sprintf("Found %d scheduled messages.\n", messages.size());
  for (const store::ScheduledMessage& m : messages) {
    out += base::Sprintf("- %s to %s at %s [%s, %s]: %s\n", m.ID, m.Recipient, m.DeliverAt, m.Kind,
                         m.Priority, store::firstLine(m.Content));
  }
  return TrimTrailingNewlines(std::move(out));
}

std::string writeText(std::string_view verb, std::string_view path, std::string_view hash) {
  if (hash.empty()) return base::Sprintf("%s %s.", verb, path);
  return base::Sprintf("%s %s.\nhash: %s", verb, path, hash);
}

std::string formatWaitResult(const std::vector<store::InboxMessage>& messages, int64_t seconds) {
  if (messages.empty()) return base::Sprintf(kNoMessages, seconds);
  std::string out = base::Sprintf(kMessagesHead, messages.size());
  out += kInboxBegin;
  for (const store::InboxMessage& m : messages) {
    out +=
        base::Sprintf(kInboxMessage, m.ID, m.Sender, m.Priority, TrimTrailingNewlines(m.Content));
  }
  out += kInboxEnd;
  return out;
}

std::string liveStatus(const store::AgentRecord& agent) {
  std::vector<std::string> parts;
  if (!agent.Activity.empty()) {
    parts.push_back(base::Sprintf("%s since %s", agent.Activity, OrUnknown(agent.ActivityAt)));
  }
  if (!agent.LastTool.empty()) {
    parts.push_back(
        base::Sprintf("last tool %s at %s", agent.LastTool, OrUnknown(agent.LastToolAt)));
  }
  if (agent.Listening) parts.push_back("listening via " + agent.Wake);
  if (parts.empty()) return "";
  return " " + base::Join(parts, ", ");
}

std::string agentListText(const std::vector<store::AgentRecord>& agents,
                          const std::map<std::string, store::TaskList>& tasks, bool one_agent) {
  std::string out = base::Sprintf("Found %d agents.\n", agents.size());
  for (const store::AgentRecord& a : agents) {
    out += "- " + a.Name;
    if (!a.Role.empty()) out += ": " + a.Role;
    out += base::Sprintf(kAgentDetails, OrUnknown(a.Host), OrUnknown(a.OS), OrUnknown(a.Arch),
                         OrUnknown(a.Client), OrUnknown(a.ClientVersion), OrUnknown(a.Model),
                         OrUnknown(a.Project), OrUnknown(a.JoinedAt), OrUnknown(a.LastSeen));
    out += liveStatus(a);
    out += '\n';
    auto list = tasks.find(a.Name);
    if (list == tasks.end() || list->second.Tasks.empty()) continue;
    out += base::Sprintf(kTasksHead, store::shortTime(list->second.UpdatedAt));
    for (const store::Task& t : list->second.Tasks) {
      out += base::Sprintf(kTaskLine, t.Status, t.Title);
      if (one_agent && !t.Detail.empty()) out += store::indent(t.Detail, kTaskDetailIndent);
    }
  }
  return out;
}

std::string taskUpdateText(const store::TaskList& list) {
  if (list.Tasks.empty()) return std::string(kTasksCleared);
  return std::string(kTasksPublished) + store::renderTaskBody(list.Tasks);
}

std::string postedText(std::string_view id, std::string_view recipient) {
  return base::Sprintf(kPosted, id, recipient);
}

std::string scheduledPostText(std::string_view id, std::string_view recipient,
                              std::string_view deliver_at, base::Duration until) {
  using std::chrono::minutes;
  const base::Duration rounded =
      std::chrono::duration_cast<minutes>(until + std::chrono::seconds(30));
  return base::Sprintf(kScheduledPost, id, recipient, deliver_at, base::FormatDuration(rounded));
}

int64_t waitSeconds(int64_t requested) {
  if (requested <= 0) return tooldefs::WaitDefaultSeconds;
  return std::min(requested, tooldefs::WaitMaxSeconds);
}

int storeLimit(int64_t requested) {
  return static_cast<int>(std::clamp<int64_t>(requested, INT_MIN, INT_MAX));
}

// ---- output records ----

namespace {

using mcpsdk::kOptional;
using mcpsdk::Output;
using mcpsdk::Record;
using mcpsdk::ToolCall;
using mcpsdk::ToolResult;

template <class T>
Record<T>& NewRecord() {
  return *new Record<T>();  // kept for the life of the program: tools refer to it
}

// The keys of a note or memory, on the summary or the full record.
template <class T>
Record<T>& AddSummaryFields(Record<T>& r) {
  auto f = [](std::string store::RecordSummary::*m) { return static_cast<std::string T::*>(m); };
  return r.Field("id", f(&store::RecordSummary::ID), "")
      .Field("path", f(&store::RecordSummary::Path), "")
      .Field("kind", f(&store::RecordSummary::Kind), "")
      .Field("author", f(&store::RecordSummary::Author), "", kOptional)
      .Field("created_at", f(&store::RecordSummary::CreatedAt), "", kOptional)
      .Field("updated_by", f(&store::RecordSummary::UpdatedBy), "", kOptional)
      .Field("updated_at", f(&store::RecordSummary::UpdatedAt), "", kOptional)
      .Field("title", f(&store::RecordSummary::Title), "", kOptional)
      .Field("type", f(&store::RecordSummary::Type), "", kOptional)
      .Field("supersedes", f(&store::RecordSummary::Supersedes), "", kOptional)
      .Field("first_line", f(&store::RecordSummary::FirstLine), "", kOptional)
      .Field("hash", f(&store::RecordSummary::Hash), "");
}

const Record<store::RecordSummary>& SummaryRecord() {
  static const auto* r = &AddSummaryFields(NewRecord<store::RecordSummary>());
  return *r;
}

const Record<store::Record>& FullRecord() {
  static const auto* r =
      &AddSummaryFields(NewRecord<store::Record>()).Field("content", &store::Record::Content, "");
  return *r;
}

const Record<store::RuleSummary>& RuleRecord() {
  static const auto* r = &NewRecord<store::RuleSummary>()
                              .Field("name", &store::RuleSummary::Name, "")
                              .Field("path", &store::RuleSummary::Path, "")
                              .Field("first_line", &store::RuleSummary::FirstLine, "")
                              .Field("hash", &store::RuleSummary::Hash, "");
  return *r;
}

const Record<store::SearchHit>& HitRecord() {
  static const auto* r = &NewRecord<store::SearchHit>()
                              .Field("kind", &store::SearchHit::Kind, "")
                              .Field("id", &store::SearchHit::ID, "")
                              .Field("title", &store::SearchHit::Title, "")
                              .Field("author", &store::SearchHit::Author, "", kOptional)
                              .Field("date", &store::SearchHit::Date, "", kOptional)
                              .Field("snippet", &store::SearchHit::Snippet, "")
                              .Field("hash", &store::SearchHit::Hash, "");
  return *r;
}

const Record<store::InboxMessage>& InboxRecord() {
  static const auto* r = &NewRecord<store::InboxMessage>()
                              .Field("id", &store::InboxMessage::ID, "")
                              .Field("sender", &store::InboxMessage::Sender, "")
                              .Field("recipient", &store::InboxMessage::Recipient, "")
                              .Field("kind", &store::InboxMessage::Kind, "")
                              .Field("priority", &store::InboxMessage::Priority, "")
                              .Field("created_at", &store::InboxMessage::CreatedAt, "", kOptional)
                              .Field("content", &store::InboxMessage::Content, "");
  return *r;
}

const Record<store::ScheduledMessage>& ScheduledRecord() {
  static const auto* r = &NewRecord<store::ScheduledMessage>()
                              .Field("id", &store::ScheduledMessage::ID, "")
                              .Field("sender", &store::ScheduledMessage::Sender, "")
                              .Field("recipient", &store::ScheduledMessage::Recipient, "")
                              .Field("kind", &store::ScheduledMessage::Kind, "")
                              .Field("priority", &store::ScheduledMessage::Priority, "")
                              .Field("created_at", &store::ScheduledMessage::CreatedAt, "")
                              .Field("deliver_at", &store::ScheduledMessage::DeliverAt, "")
                              .Field("content", &store::ScheduledMessage::Content, "");
  return *r;
}

// The agent record's table: the owner and the name always, every other field when set.
const Record<store::AgentRecord>& AgentRecordRecord() {
  static const auto* r = [] {
    auto* out = &NewRecord<store::AgentRecord>();
    for (const store::AgentField& f : store::kAgentFields) {
      const mcpsdk::Presence presence = f.always ? mcpsdk::kRequired : kOptional;
      if (f.flag) {
        out->Field(std::string(f.key), f.flag, "", presence);
      } else {
        out->Field(std::string(f.key), f.text, "", presence);
      }
    }
    return out;
  }();
  return *r;
}

const Record<store::Task>& TaskRecord() {
  static const auto* r = &NewRecord<store::Task>()
                              .Field("title", &store::Task::Title, "")
                              .Field("status", &store::Task::Status, "")
                              .Field("detail", &store::Task::Detail, "", kOptional);
  return *r;
}

const Record<store::TaskList>& TaskListRecord() {
  static const auto* r = &NewRecord<store::TaskList>()
                              .Field("agent", &store::TaskList::Agent, "")
                              .Field("updated_at", &store::TaskList::UpdatedAt, "")
                              .Field("tasks", &store::TaskList::Tasks, TaskRecord(), "");
  return *r;
}

struct listNotesOutput {
  int64_t count = 0;
  std::vector<store::RecordSummary> notes;
};
const Record<listNotesOutput>& ListNotesOutputRecord() {
  static const auto* r = &NewRecord<listNotesOutput>()
                              .Field("count", &listNotesOutput::count, "")
                              .Field("notes", &listNotesOutput::notes, SummaryRecord(), "");
  return *r;
}

struct listMemoriesOutput {
  int64_t count = 0;
  std::vector<store::RecordSummary> memories;
};
const Record<listMemoriesOutput>& ListMemoriesOutputRecord() {
  static const auto* r =
      &NewRecord<listMemoriesOutput>()
           .Field("count", &listMemoriesOutput::count, "")
           .Field("memories", &listMemoriesOutput::memories, SummaryRecord(), "");
  return *r;
}

struct readRecordOutput {
  store::Record record;
};
const Record<readRecordOutput>& ReadRecordOutputRecord() {
  static const auto* r =
      &NewRecord<readRecordOutput>().Field("record", &readRecordOutput::record, FullRecord(), "");
  return *r;
}

struct appendedNoteOutput {
  std::string note_id;
  std::string path;
  std::string author;
};
const Record<appendedNoteOutput>& AppendedNoteOutputRecord() {
  static const auto* r = &NewRecord<appendedNoteOutput>()
                              .Field("note_id", &appendedNoteOutput::note_id, "")
                              .Field("path", &appendedNoteOutput::path, "")
                              .Field("author", &appendedNoteOutput::author, "");
  return *r;
}

struct updatedFileOutput {
  std::string path;
  std::string hash;  // empty after a delete
};
const Record<updatedFileOutput>& UpdatedFileOutputRecord() {
  static const auto* r = &NewRecord<updatedFileOutput>()
                              .Field("path", &updatedFileOutput::path, "")
                              .Field("hash", &updatedFileOutput::hash, "");
  return *r;
}

struct listRulesOutput {
  int64_t count = 0;
  std::vector<store::RuleSummary> rules;
};
const Record<listRulesOutput>& ListRulesOutputRecord() {
  static const auto* r = &NewRecord<listRulesOutput>()
                              .Field("count", &listRulesOutput::count, "")
                              .Field("rules", &listRulesOutput::rules, RuleRecord(), "");
  return *r;
}

struct documentOutput {
  std::string path;
  std::string content;
  std::string hash;
};
const Record<documentOutput>& DocumentOutputRecord() {
  static const auto* r = &NewRecord<documentOutput>()
                              .Field("path", &documentOutput::path, "")
                              .Field("content", &documentOutput::content, "")
                              .Field("hash", &documentOutput::hash, "");
  return *r;
}

struct listAgentsOutput {
  int64_t count = 0;
  std::vector<store::AgentRecord> agents;
  std::vector<store::TaskList> tasks;  // left out when empty
};
const Record<listAgentsOutput>& ListAgentsOutputRecord() {
  static const auto* r =
      &NewRecord<listAgentsOutput>()
           .Field("count", &listAgentsOutput::count, "")
           .Field("agents", &listAgentsOutput::agents, AgentRecordRecord(), "")
           .Field("tasks", &listAgentsOutput::tasks, TaskListRecord(), "", kOptional);
  return *r;
}

struct searchOutput {
  int64_t count = 0;
  std::vector<store::SearchHit> hits;
};
const Record<searchOutput>& SearchOutputRecord() {
  static const auto* r = &NewRecord<searchOutput>()
                              .Field("count", &searchOutput::count, "")
                              .Field("hits", &searchOutput::hits, HitRecord(), "");
  return *r;
}

struct catchUpOutput {
  int64_t count = 0;
  int64_t remaining = 0;
  std::vector<store::Record> notes;
};
const Record<catchUpOutput>& CatchUpOutputRecord() {
  static const auto* r = &NewRecord<catchUpOutput>()
                              .Field("count", &catchUpOutput::count, "")
                              .Field("remaining", &catchUpOutput::remaining, "")
                              .Field("notes", &catchUpOutput::notes, FullRecord(), "");
  return *r;
}

struct postedMessageOutput {
  std::string message_id;
  std::string recipient;
  std::string sender;
  std::string kind;
  std::string priority;
  std::string deliver_at;  // left out when delivered now
};
const Record<postedMessageOutput>& PostedMessageOutputRecord() {
  static const auto* r = &NewRecord<postedMessageOutput>()
                              .Field("message_id", &postedMessageOutput::message_id, "")
                              .Field("recipient", &postedMessageOutput::recipient, "")
                              .Field("sender", &postedMessageOutput::sender, "")
                              .Field("kind", &postedMessageOutput::kind, "")
                              .Field("priority", &postedMessageOutput::priority, "")
                              .Field("deliver_at", &postedMessageOutput::deliver_at, "", kOptional);
  return *r;
}

struct listScheduledOutput {
  int64_t count = 0;
  std::vector<store::ScheduledMessage> messages;
};
const Record<listScheduledOutput>& ListScheduledOutputRecord() {
  static const auto* r =
      &NewRecord<listScheduledOutput>()
           .Field("count", &listScheduledOutput::count, "")
           .Field("messages", &listScheduledOutput::messages, ScheduledRecord(), "");
  return *r;
}

struct acknowledgedMessageOutput {
  std::string message_id;
  bool archived = false;
};
const Record<acknowledgedMessageOutput>& AcknowledgedMessageOutputRecord() {
  static const auto* r = &NewRecord<acknowledgedMessageOutput>()
                              .Field("message_id", &acknowledgedMessageOutput::message_id, "")
                              .Field("archived", &acknowledgedMessageOutput::archived, "");
  return *r;
}

struct waitOutput {
  int64_t count = 0;
  std::vector<store::InboxMessage> messages;
  bool timed_out = false;
};
const Record<waitOutput>& WaitOutputRecord() {
  static const auto* r = &NewRecord<waitOutput>()
                              .Field("count", &waitOutput::count, "")
                              .Field("messages", &waitOutput::messages, InboxRecord(), "")
                              .Field("timed_out", &waitOutput::timed_out, "");
  return *r;
}

// ---- handlers ----

std::atomic<documentReader> memory_reader{nullptr};

constexpr std::string_view kErrUnknownTool = "unknown remote tool %s";
constexpr std::string_view kErrRecordMismatch =
    "remote tool %s: argument record differs from the tool table";
constexpr std::string_view kErrAgentNotListed = "agent %q is not registered in this workspace";
constexpr std::string_view kLogMemoryReadFailed =
    "mcp add_memory read failed workspace=%s memory_id=%s error=%v";

constexpr std::string_view kAddedNote = "Added note %s (id %s).";
constexpr std::string_view kAddedMemoryVerb = "Added memory %s at";
constexpr std::string_view kUpdated = "Updated";
constexpr std::string_view kDeletedMemory = "Deleted memory %s.";
constexpr std::string_view kDeletedRule = "Deleted %s.";
constexpr std::string_view kDocumentText = "[palvero %s: %s]\nhash: %s\n\n%s";
constexpr std::string_view kRuleKind = "rule";
constexpr std::string_view kOverviewKind = "overview";
constexpr std::string_view kCancelled = "Cancelled scheduled message %s.";
constexpr std::string_view kAcknowledged = "Acknowledged message %s.";

constexpr std::string_view kNotesPrefix = "notes/";
constexpr std::string_view kMemoriesPrefix = "memories/";
constexpr std::string_view kRulesPrefix = "rules/";
constexpr std::string_view kMarkdownSuffix = ".md";
constexpr std::string_view kOverviewPath = "overview.md";
constexpr std::string_view kWakeWait = "wait";
constexpr std::string_view kSearchAll = "all";
constexpr std::string_view kSearchNotes = "notes";
constexpr std::string_view kSearchMemories = "memories";

template <class Out>
Output<Out> Reply(std::string text, Out value) {
  return Output<Out>{ToolResult::Text(std::move(text)), std::move(value)};
}

std::string NotePath(std::string_view id) {
  return std::string(kNotesPrefix) + std::string(id) + std::string(kMarkdownSuffix);
}

std::string MemoryPath(std::string_view id) {
  return std::string(kMemoriesPrefix) + std::string(id) + std::string(kMarkdownSuffix);
}

// "rules/" and the file name the store used for the rule.
base::Result<std::string> RulePath(std::string_view rule) {
  return std::string(kRulesPrefix) + TRY(store::normalizeRuleName(rule));
}

// The table's row for a tool; the record must be the one the table names, so that the
// server and the gateway's catalog show the same input schema.
template <class In>
base::Result<mcpsdk::Tool> TableTool(std::string_view name, const Record<In>& in) {
  auto def = tooldefs::Lookup(name);
  if (!def) return base::Errorf(kErrUnknownTool, name);
  if (def->Input != &in) return base::Errorf(kErrRecordMismatch, name);
  mcpsdk::Tool tool;
  tool.name = std::string(def->Name);
  tool.description = std::string(def->Description);
  return tool;
}

// A tool whose handler returns at once.
template <class In, class Out, class F>
base::Result<> Add(mcpsdk::Server& server, std::string_view name, const Record<In>& in,
                   const Record<Out>& out, F fn) {
  mcpsdk::Tool tool = TRY(TableTool(name, in));
  mcpsdk::AddSyncTool(server, std::move(tool), in, out, std::move(fn));
  return base::Ok();
}

base::Result<Output<searchOutput>> runSearch(store::Store& store, const ToolCall& call,
                                             std::string_view kinds, std::string_view note_type,
                                             std::string_view since, std::string_view query,
                                             int64_t limit) {
  trustedRequest who = TRY(authorize(store, call));
  std::vector<store::SearchHit> hits = TRY(
      store.notes().SearchSince(who.workspace, kinds, query, note_type, since, storeLimit(limit)));
  std::string text = searchText(hits);
  return Reply(std::move(text), searchOutput{static_cast<int64_t>(hits.size()), std::move(hits)});
}

// The wait tool: parked on the store's thread-free wait, answered from its finish callback.
void waitTool(store::Store& store, const ToolCall& call, tooldefs::WaitArgs args,
              mcpsdk::OutputDone<waitOutput> done) {
  auto who = authorize(store, call);
  if (!who) return done(std::move(who).error());
  const int64_t seconds = waitSeconds(args.timeout_seconds);

  // Written by the checks and read by the finish callback; the store never runs them at the
  // same time.
  struct lastCheck {
    std::vector<store::InboxMessage> messages;
    std::optional<base::Error> error;
  };
  auto last = std::make_shared<lastCheck>();
  auto check = [&store, last, ws = who->workspace, agent = who->actor]() {
    auto inbox = store.messages().ListInbox(ws, agent);
    if (!inbox) {
      last->messages.clear();
      last->error = std::move(inbox).error();
      return true;
    }
    last->error.reset();
    last->messages = std::move(*inbox);
    return !last->messages.empty();
  };
  auto finish = [last, seconds, done = std::move(done)](bool arrived) {
    if (last->error) return done(*last->error);
    std::string text = formatWaitResult(last->messages, seconds);
    waitOutput out{static_cast<int64_t>(last->messages.size()), std::move(last->messages),
                   !arrived};
    done(Reply(std::move(text), std::move(out)));
  };
  // No executor of our own: the store's pool runs every check it is given.
  store.waits().WaitAsync(call.stop(), who->workspace, who->actor, std::string(kWakeWait),
                          std::chrono::seconds(seconds), std::move(check), std::move(finish));
}

}  // namespace

void setMemoryReaderForTesting(documentReader read) {
  memory_reader.store(read);
}

base::Result<> addRemoteTools(mcpsdk::Server& server, store::Store& store) {
  using namespace tooldefs;
  store::Store* s = &store;

  // ---- notes ----
  TRY(Add(
      server, "convoq_list_notes", ListNotesArgsRecord(), ListNotesOutputRecord(),
      [s](const ToolCall& call, const ListNotesArgs& a) -> base::Result<Output<listNotesOutput>> {
        trustedRequest who = TRY(authorize(*s, call));
        std::vector<store::RecordSummary> notes =
            TRY(s->notes().ListNotesSince(who.workspace, a.type, a.since));
        std::string text = recordListText("notes", notes);
        return Reply(std::move(text),
                     listNotesOutput{static_cast<int64_t>(notes.size()), std::move(notes)});
      }));
  TRY(Add(server, "convoq_read_note", NoteIDArgsRecord(), ReadRecordOutputRecord(),
          [s](const ToolCall& call, const NoteIDArgs& a) -> base::Result<Output<readRecordOutput>> {
            trustedRequest who = TRY(authorize(*s, call));
            store::Record note = TRY(s->notes().ReadNote(who.workspace, a.note_id));
            std::string text = recordText(note);
            return Reply(std::move(text), readRecordOutput{std::move(note)});
          }));
  TRY(Add(
      server, "convoq_add_note", AddNoteArgsRecord(), AppendedNoteOutputRecord(),
      [s](const ToolCall& call, const AddNoteArgs& a) -> base::Result<Output<appendedNoteOutput>> {
        trustedRequest who = TRY(authorize(*s, call));
        store::NoteInput input{a.content, a.title, a.type, a.supersedes};
        std::string id = TRY(s->notes().AddNote(who.workspace, input, who.actor));
        std::string path = NotePath(id);
        std::string text = base::Sprintf(kAddedNote, path, id);
        return Reply(std::move(text), appendedNoteOutput{id, path, who.actor});
      }));
  TRY(Add(server, "convoq_search_notes", SearchNotesArgsRecord(), SearchOutputRecord(),
          [s](const ToolCall& call, const SearchNotesArgs& a) {
            return runSearch(*s, call, kSearchNotes, a.type, a.since, a.query, a.limit);
          }));
  TRY(Add(
      server, "convoq_catch_up_notes", CatchUpNotesArgsRecord(), CatchUpOutputRecord(),
      [s](const ToolCall& call, const CatchUpNotesArgs& a) -> base::Result<Output<catchUpOutput>> {
        trustedRequest who = TRY(authorize(*s, call));
        store::CatchUp batch =
            TRY(s->notes().CatchUpNotes(who.workspace, who.actor, a.since, storeLimit(a.limit)));
        std::string text = catchUpText(batch.Notes, batch.Remaining);
        return Reply(std::move(text), catchUpOutput{static_cast<int64_t>(batch.Notes.size()),
                                                    batch.Remaining, std::move(batch.Notes)});
      }));

  // ---- agents ----
  TRY(Add(
      server, "convoq_list_agents", ListAgentsArgsRecord(), ListAgentsOutputRecord(),
      [s](const ToolCall& call, const ListAgentsArgs& a) -> base::Result<Output<listAgentsOutput>> {
        trustedRequest who = TRY(authorize(*s, call));
        std::vector<store::AgentRecord> agents = TRY(s->agents().ListAgents(who.workspace));
        const bool one = !a.agent.empty();
        if (one) {
          std::erase_if(agents, [&a](const store::AgentRecord& r) { return r.Name != a.agent; });
          if (agents.empty()) return base::Errorf(kErrAgentNotListed, a.agent);
        }
        std::vector<store::TaskList> lists = TRY(s->tasks().ListTasks(who.workspace));
        std::map<std::string, store::TaskList> by_agent;
        for (store::TaskList& list : lists) {
          std::string agent = list.Agent;
          by_agent.emplace(std::move(agent), std::move(list));
        }
        std::string text = agentListText(agents, by_agent, one);
        listAgentsOutput out;
        for (const store::AgentRecord& r : agents) {
          auto list = by_agent.find(r.Name);
          if (list == by_agent.end()) continue;
          store::TaskList shown = list->second;
          if (!one) {
            for (store::Task& t : shown.Tasks) t.Detail.clear();
          }
          out.tasks.push_back(std::move(shown));
        }
        out.count = static_cast<int64_t>(agents.size());
        out.agents = std::move(agents);
        return Reply(std::move(text), std::move(out));
      }));

  // ---- memories ----
  TRY(Add(server, "convoq_list_memories", NoArgsRecord(), ListMemoriesOutputRecord(),
          [s](const ToolCall& call, const NoArgs&) -> base::Result<Output<listMemoriesOutput>> {
            trustedRequest who = TRY(authorize(*s, call));
            std::vector<store::RecordSummary> memories =
                TRY(s->notes().ListMemories(who.workspace));
            std::string text = recordListText("memories", memories);
            return Reply(std::move(text), listMemoriesOutput{static_cast<int64_t>(memories.size()),
                                                             std::move(memories)});
          }));
  TRY(Add(
      server, "convoq_read_memory", MemoryIDArgsRecord(), ReadRecordOutputRecord(),
      [s](const ToolCall& call, const MemoryIDArgs& a) -> base::Result<Output<readRecordOutput>> {
        trustedRequest who = TRY(authorize(*s, call));
        store::Record memory = TRY(s->notes().ReadMemory(who.workspace, a.memory_id));
        std::string text = recordText(memory);
        return Reply(std::move(text), readRecordOutput{std::move(memory)});
      }));
  TRY(Add(
      server, "convoq_add_memory", ContentArgsRecord(), UpdatedFileOutputRecord(),
      [s](const ToolCall& call, const ContentArgs& a) -> base::Result<Output<updatedFileOutput>> {
        trustedRequest who = TRY(authorize(*s, call));
        std::string id = TRY(s->notes().CreateMemory(who.workspace, a.content, who.actor));
        std::string path = MemoryPath(id);
        // The memory is written: a failed read only costs the hash. Failing the call here
        // would have the agent retry and store the memory twice.
        std::string hash;
        documentReader read = memory_reader.load();
        auto doc =
            read ? read(*s, who.workspace, path) : s->documents().ReadDocument(who.workspace, path);
        if (doc) {
          hash = doc->Hash;
        } else {
          logging::L_warn(kLogMemoryReadFailed, who.workspace, id, doc.error());
        }
        std::string text = writeText(base::Sprintf(kAddedMemoryVerb, id), path, hash);
        return Reply(std::move(text), updatedFileOutput{path, hash});
      }));
  TRY(Add(server, "convoq_update_memory", MemoryHashArgsRecord(), UpdatedFileOutputRecord(),
          [s](const ToolCall& call,
              const MemoryHashArgs& a) -> base::Result<Output<updatedFileOutput>> {
            trustedRequest who = TRY(authorize(*s, call));
            std::string hash = TRY(s->notes().UpdateMemory(who.workspace, a.memory_id, a.content,
                                                           a.expected_hash, who.actor));
            std::string path = MemoryPath(a.memory_id);
            std::string text = writeText(kUpdated, path, hash);
            return Reply(std::move(text), updatedFileOutput{path, hash});
          }));
  TRY(Add(server, "convoq_delete_memory", DeleteMemoryArgsRecord(), UpdatedFileOutputRecord(),
          [s](const ToolCall& call,
              const DeleteMemoryArgs& a) -> base::Result<Output<updatedFileOutput>> {
            trustedRequest who = TRY(authorize(*s, call));
            TRY(s->notes().DeleteMemory(who.workspace, a.memory_id, a.expected_hash, who.actor));
            return Reply(base::Sprintf(kDeletedMemory, a.memory_id),
                         updatedFileOutput{MemoryPath(a.memory_id), ""});
          }));

  // ---- search ----
  TRY(Add(server, "convoq_search_memories", SearchArgsRecord(), SearchOutputRecord(),
          [s](const ToolCall& call, const SearchArgs& a) {
            return runSearch(*s, call, kSearchMemories, "", "", a.query, a.limit);
          }));
  TRY(Add(server, "convoq_search", SearchArgsRecord(), SearchOutputRecord(),
          [s](const ToolCall& call, const SearchArgs& a) {
            return runSearch(*s, call, kSearchAll, "", "", a.query, a.limit);
          }));

  // ---- rules and overview ----
  TRY(Add(server, "convoq_list_rules", NoArgsRecord(), ListRulesOutputRecord(),
          [s](const ToolCall& call, const NoArgs&) -> base::Result<Output<listRulesOutput>> {
            trustedRequest who = TRY(authorize(*s, call));
            std::vector<store::RuleSummary> rules = TRY(s->notes().ListRuleDetails(who.workspace));
            std::string text = ruleListText(rules);
            return Reply(std::move(text),
                         listRulesOutput{static_cast<int64_t>(rules.size()), std::move(rules)});
          }));
  TRY(Add(server, "convoq_read_rule", ReadRuleArgsRecord(), DocumentOutputRecord(),
          [s](const ToolCall& call, const ReadRuleArgs& a) -> base::Result<Output<documentOutput>> {
            trustedRequest who = TRY(authorize(*s, call));
            store::Document doc = TRY(s->notes().ReadRule(who.workspace, a.rule));
            std::string path = TRY(RulePath(a.rule));
            std::string text = base::Sprintf(kDocumentText, kRuleKind, path, doc.Hash, doc.Body);
            return Reply(std::move(text), documentOutput{path, doc.Body, doc.Hash});
          }));
  TRY(Add(server, "convoq_update_rule", UpdateRuleArgsRecord(), UpdatedFileOutputRecord(),
          [s](const ToolCall& call,
              const UpdateRuleArgs& a) -> base::Result<Output<updatedFileOutput>> {
            trustedRequest who = TRY(authorize(*s, call));
            std::string hash = TRY(s->notes().UpdateRule(who.workspace, a.rule, a.content,
                                                         a.expected_hash, who.actor));
            std::string path = TRY(RulePath(a.rule));
            std::string text = writeText(kUpdated, path, hash);
            return Reply(std::move(text), updatedFileOutput{path, hash});
          }));
  TRY(Add(
      server, "convoq_delete_rule", RuleHashArgsRecord(), UpdatedFileOutputRecord(),
      [s](const ToolCall& call, const RuleHashArgs& a) -> base::Result<Output<updatedFileOutput>> {
        trustedRequest who = TRY(authorize(*s, call));
        TRY(s->notes().DeleteRule(who.workspace, a.rule, a.expected_hash, who.actor));
        std::string path = TRY(RulePath(a.rule));
        return Reply(base::Sprintf(kDeletedRule, path), updatedFileOutput{path, ""});
      }));
  TRY(Add(server, "convoq_read_overview", NoArgsRecord(), DocumentOutputRecord(),
          [s](const ToolCall& call, const NoArgs&) -> base::Result<Output<documentOutput>> {
            trustedRequest who = TRY(authorize(*s, call));
            store::Document doc = TRY(s->documents().ReadDocument(who.workspace, kOverviewPath));
            std::string text =
                base::Sprintf(kDocumentText, kOverviewKind, kOverviewPath, doc.Hash, doc.Body);
            return Reply(std::move(text),
                         documentOutput{std::string(kOverviewPath), doc.Body, doc.Hash});
          }));
  TRY(Add(server, "convoq_update_overview", HashContentArgsRecord(), UpdatedFileOutputRecord(),
          [s](const ToolCall& call,
              const HashContentArgs& a) -> base::Result<Output<updatedFileOutput>> {
            trustedRequest who = TRY(authorize(*s, call));
            std::string hash = TRY(
                s->notes().UpdateOverview(who.workspace, a.content, a.expected_hash, who.actor));
            std::string text = writeText(kUpdated, kOverviewPath, hash);
            return Reply(std::move(text), updatedFileOutput{std::string(kOverviewPath), hash});
          }));

  // ---- messages ----
  TRY(Add(server, "convoq_post_message", PostMessageArgsRecord(), PostedMessageOutputRecord(),
          [s](const ToolCall& call,
              const PostMessageArgs& a) -> base::Result<Output<postedMessageOutput>> {
            trustedRequest who = TRY(authorize(*s, call));
            const base::Time now = s->now();
            base::Time deliver = TRY(store::ParseDelivery(a.deliver_at, a.delay, now));
            std::string id = TRY(s->messages().ScheduleMessage(
                who.workspace, a.recipient, a.kind, a.priority, a.content, who.actor, deliver));
            postedMessageOutput out;
            out.message_id = id;
            out.recipient = a.recipient;
            out.sender = who.actor;
            out.kind = a.kind.empty() ? std::string(store::kKindInfo) : a.kind;
            out.priority = a.priority.empty() ? std::string(store::kPriorityNormal) : a.priority;
            std::string text;
            if (deliver.IsZero()) {
              text = postedText(id, a.recipient);
            } else {
              out.deliver_at = base::FormatRFC3339(deliver);
              text = scheduledPostText(id, a.recipient, out.deliver_at, deliver.Sub(now));
            }
            return Reply(std::move(text), std::move(out));
          }));
  TRY(Add(server, "convoq_list_scheduled", NoArgsRecord(), ListScheduledOutputRecord(),
          [s](const ToolCall& call, const NoArgs&) -> base::Result<Output<listScheduledOutput>> {
            trustedRequest who = TRY(authorize(*s, call));
            std::vector<store::ScheduledMessage> messages =
                TRY(s->messages().ListScheduled(who.workspace, who.actor));
            std::string text = scheduledText(messages);
            return Reply(std::move(text), listScheduledOutput{static_cast<int64_t>(messages.size()),
                                                              std::move(messages)});
          }));
  TRY(Add(server, "convoq_cancel_message", MessageIDArgsRecord(), AcknowledgedMessageOutputRecord(),
          [s](const ToolCall& call,
              const MessageIDArgs& a) -> base::Result<Output<acknowledgedMessageOutput>> {
            trustedRequest who = TRY(authorize(*s, call));
            TRY(s->messages().CancelScheduled(who.workspace, a.message_id, who.actor, who.actor));
            return Reply(base::Sprintf(kCancelled, a.message_id),
                         acknowledgedMessageOutput{a.message_id, false});
          }));
  TRY(Add(server, "convoq_acknowledge_message", MessageIDArgsRecord(),
          AcknowledgedMessageOutputRecord(),
          [s](const ToolCall& call,
              const MessageIDArgs& a) -> base::Result<Output<acknowledgedMessageOutput>> {
            trustedRequest who = TRY(authorize(*s, call));
            TRY(s->messages().AcknowledgeMessage(who.workspace, a.message_id, who.actor));
            return Reply(base::Sprintf(kAcknowledged, a.message_id),
                         acknowledgedMessageOutput{a.message_id, true});
          }));
  {
    mcpsdk::Tool tool = TRY(TableTool("convoq_wait", WaitArgsRecord()));
    mcpsdk::AddTool(server, std::move(tool), WaitArgsRecord(), WaitOutputRecord(),
                    [s](const ToolCall& call, WaitArgs a, mcpsdk::OutputDone<waitOutput> done) {
                      waitTool(*s, call, a, std::move(done));
                    });
  }

  // ---- tasks ----
  TRY(Add(
      server, "convoq_task_update", TaskUpdateArgsRecord(), TaskListRecord(),
      [s](const ToolCall& call, const TaskUpdateArgs& a) -> base::Result<Output<store::TaskList>> {
        trustedRequest who = TRY(authorize(*s, call));
        std::vector<store::Task> tasks;
        tasks.reserve(a.tasks.size());
        for (const TaskItem& item : a.tasks)
          tasks.push_back(store::Task{item.title, item.status, item.detail});
        store::TaskList stored =
            TRY(s->tasks().UpdateTasks(who.workspace, who.actor, std::move(tasks)));
        std::string text = taskUpdateText(stored);
        return Reply(std::move(text), std::move(stored));
      }));
  return base::Ok();
}

}  // namespace palvero::server
