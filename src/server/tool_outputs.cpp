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

const Record<ListNotesOutput>& ListNotesOutputRecord() {
  static const auto* r = &NewRecord<ListNotesOutput>()
                              .Field("count", &ListNotesOutput::count, "")
                              .Field("notes", &ListNotesOutput::notes, SummaryRecord(), "");
  return *r;
}

const Record<ListMemoriesOutput>& ListMemoriesOutputRecord() {
  static const auto* r =
      &NewRecord<ListMemoriesOutput>()
           .Field("count", &ListMemoriesOutput::count, "")
           .Field("memories", &ListMemoriesOutput::memories, SummaryRecord(), "");
  return *r;
}

const Record<ReadRecordOutput>& ReadRecordOutputRecord() {
  static const auto* r =
      &NewRecord<ReadRecordOutput>().Field("record", &ReadRecordOutput::record, FullRecord(), "");
  return *r;
}

const Record<AppendedNoteOutput>& AppendedNoteOutputRecord() {
  static const auto* r = &NewRecord<AppendedNoteOutput>()
                              .Field("note_id", &AppendedNoteOutput::note_id, "")
                              .Field("path", &AppendedNoteOutput::path, "")
                              .Field("author", &AppendedNoteOutput::author, "");
  return *r;
}

const Record<UpdatedFileOutput>& UpdatedFileOutputRecord() {
  static const auto* r = &NewRecord<UpdatedFileOutput>()
                              .Field("path", &UpdatedFileOutput::path, "")
                              .Field("hash", &UpdatedFileOutput::hash, "");
  return *r;
}

const Record<ListRulesOutput>& ListRulesOutputRecord() {
  static const auto* r = &NewRecord<ListRulesOutput>()
                              .Field("count", &ListRulesOutput::count, "")
                              .Field("rules", &ListRulesOutput::rules, RuleRecord(), "");
  return *r;
}

const Record<DocumentOutput>& DocumentOutputRecord() {
  static const auto* r = &NewRecord<DocumentOutput>()
                              .Field("path", &DocumentOutput::path, "")
                              .Field("content", &DocumentOutput::content, "")
                              .Field("hash", &DocumentOutput::hash, "");
  return *r;
}

const Record<ListAgentsOutput>& ListAgentsOutputRecord() {
  static const auto* r =
      &NewRecord<ListAgentsOutput>()
           .Field("count", &ListAgentsOutput::count, "")
           .Field("agents", &ListAgentsOutput::agents, AgentRecordRecord(), "")
           .Field("tasks", &ListAgentsOutput::tasks, TaskListRecord(), "", kOptional);
  return *r;
}

const Record<SearchOutput>& SearchOutputRecord() {
  static const auto* r = &NewRecord<SearchOutput>()
                              .Field("count", &SearchOutput::count, "")
                              .Field("hits", &SearchOutput::hits, HitRecord(), "");
  return *r;
}

const Record<CatchUpOutput>& CatchUpOutputRecord() {
  static const auto* r = &NewRecord<CatchUpOutput>()
                              .Field("count", &CatchUpOutput::count, "")
                              .Field("remaining", &CatchUpOutput::remaining, "")
                              .Field("notes", &CatchUpOutput::notes, FullRecord(), "");
  return *r;
}

const Record<PostedMessageOutput>& PostedMessageOutputRecord() {
  static const auto* r = &NewRecord<PostedMessageOutput>()
                              .Field("message_id", &PostedMessageOutput::message_id, "")
                              .Field("recipient", &PostedMessageOutput::recipient, "")
                              .Field("sender", &PostedMessageOutput::sender, "")
                              .Field("kind", &PostedMessageOutput::kind, "")
                              .Field("priority", &PostedMessageOutput::priority, "")
                              .Field("deliver_at", &PostedMessageOutput::deliver_at, "", kOptional);
  return *r;
}

const Record<ListScheduledOutput>& ListScheduledOutputRecord() {
  static const auto* r =
      &NewRecord<ListScheduledOutput>()
           .Field("count", &ListScheduledOutput::count, "")
           .Field("messages", &ListScheduledOutput::messages, ScheduledRecord(), "");
  return *r;
}

const Record<AcknowledgedMessageOutput>& AcknowledgedMessageOutputRecord() {
  static const auto* r = &NewRecord<AcknowledgedMessageOutput>()
                              .Field("message_id", &AcknowledgedMessageOutput::message_id, "")
                              .Field("archived", &AcknowledgedMessageOutput::archived, "");
  return *r;
}

const Record<WaitOutput>& WaitOutputRecord() {
  static const auto* r = &NewRecord<WaitOutput>()
                              .Field("count", &WaitOutput::count, "")
                              .Field("messages", &WaitOutput::messages, InboxRecord(), "")
                              .Field("timed_out", &WaitOutput::timed_out, "");
  return *r;
}

}  // namespace palvero::server
