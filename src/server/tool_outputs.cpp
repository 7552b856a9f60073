#include "server/tool_outputs.h"

namespace palvero::server {
namespace {

using mcpsdk::kOptional;
using mcpsdk::Record;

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

}  // namespace

const Record<store::TaskList>& TaskListRecord() {
  static const auto* r = &NewRecord<store::TaskList>()
                              .Field("agent", &store::TaskList::Agent, "")
                              .Field("updated_at", &store::TaskList::UpdatedAt, "")
                              .Field("tasks", &store::TaskList::Tasks, TaskRecord(), "");
  return *r;
}

const Record<listNotesOutput>& ListNotesOutputRecord() {
  static const auto* r = &NewRecord<listNotesOutput>()
                              .Field("count", &listNotesOutput::count, "")
                              .Field("notes", &listNotesOutput::notes, SummaryRecord(), "");
  return *r;
}

const Record<listMemoriesOutput>& ListMemoriesOutputRecord() {
  static const auto* r =
      &NewRecord<listMemoriesOutput>()
           .Field("count", &listMemoriesOutput::count, "")
           .Field("memories", &listMemoriesOutput::memories, SummaryRecord(), "");
  return *r;
}

const Record<readRecordOutput>& ReadRecordOutputRecord() {
  static const auto* r =
      &NewRecord<readRecordOutput>().Field("record", &readRecordOutput::record, FullRecord(), "");
  return *r;
}

const Record<appendedNoteOutput>& AppendedNoteOutputRecord() {
  static const auto* r = &NewRecord<appendedNoteOutput>()
                              .Field("note_id", &appendedNoteOutput::note_id, "")
                              .Field("path", &appendedNoteOutput::path, "")
                              .Field("author", &appendedNoteOutput::author, "");
  return *r;
}

const Record<updatedFileOutput>& UpdatedFileOutputRecord() {
  static const auto* r = &NewRecord<updatedFileOutput>()
                              .Field("path", &updatedFileOutput::path, "")
                              .Field("hash", &updatedFileOutput::hash, "");
  return *r;
}

const Record<listRulesOutput>& ListRulesOutputRecord() {
  static const auto* r = &NewRecord<listRulesOutput>()
                              .Field("count", &listRulesOutput::count, "")
                              .Field("rules", &listRulesOutput::rules, RuleRecord(), "");
  return *r;
}

const Record<documentOutput>& DocumentOutputRecord() {
  static const auto* r = &NewRecord<documentOutput>()
                              .Field("path", &documentOutput::path, "")
                              .Field("content", &documentOutput::content, "")
                              .Field("hash", &documentOutput::hash, "");
  return *r;
}

const Record<listAgentsOutput>& ListAgentsOutputRecord() {
  static const auto* r =
      &NewRecord<listAgentsOutput>()
           .Field("count", &listAgentsOutput::count, "")
           .Field("agents", &listAgentsOutput::agents, AgentRecordRecord(), "")
           .Field("tasks", &listAgentsOutput::tasks, TaskListRecord(), "", kOptional);
  return *r;
}

const Record<searchOutput>& SearchOutputRecord() {
  static const auto* r = &NewRecord<searchOutput>()
                              .Field("count", &searchOutput::count, "")
                              .Field("hits", &searchOutput::hits, HitRecord(), "");
  return *r;
}

const Record<catchUpOutput>& CatchUpOutputRecord() {
  static const auto* r = &NewRecord<catchUpOutput>()
                              .Field("count", &catchUpOutput::count, "")
                              .Field("remaining", &catchUpOutput::remaining, "")
                              .Field("notes", &catchUpOutput::notes, FullRecord(), "");
  return *r;
}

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

const Record<listScheduledOutput>& ListScheduledOutputRecord() {
  static const auto* r =
      &NewRecord<listScheduledOutput>()
           .Field("count", &listScheduledOutput::count, "")
           .Field("messages", &listScheduledOutput::messages, ScheduledRecord(), "");
  return *r;
}

const Record<acknowledgedMessageOutput>& AcknowledgedMessageOutputRecord() {
  static const auto* r = &NewRecord<acknowledgedMessageOutput>()
                              .Field("message_id", &acknowledgedMessageOutput::message_id, "")
                              .Field("archived", &acknowledgedMessageOutput::archived, "");
  return *r;
}

const Record<waitOutput>& WaitOutputRecord() {
  static const auto* r = &NewRecord<waitOutput>()
                              .Field("count", &waitOutput::count, "")
                              .Field("messages", &waitOutput::messages, InboxRecord(), "")
                              .Field("timed_out", &waitOutput::timed_out, "");
  return *r;
}

}  // namespace palvero::server
