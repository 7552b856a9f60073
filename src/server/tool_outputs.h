#pragma once

// The structured outputs of the workspace tools: each tool's output record, and the tables
// that give its JSON form and its schema.

#include <cstdint>
#include <string>
#include <vector>

#include "mcpsdk/schema.h"
#include "store/agents.h"
#include "store/messages.h"
#include "store/notes.h"
#include "store/tasks.h"

namespace palvero::server {

struct ListNotesOutput {
  int64_t count = 0;
  std::vector<store::RecordSummary> notes;
};

struct ListMemoriesOutput {
  int64_t count = 0;
  std::vector<store::RecordSummary> memories;
};

struct ReadRecordOutput {
  store::Record record;
};

struct AppendedNoteOutput {
  std::string note_id;
  std::string path;
  std::string author;
};

struct UpdatedFileOutput {
  std::string path;
  std::string hash;  // empty after a delete
};

struct ListRulesOutput {
  int64_t count = 0;
  std::vector<store::RuleSummary> rules;
};

struct DocumentOutput {
  std::string path;
  std::string content;
  std::string hash;
};

struct ListAgentsOutput {
  int64_t count = 0;
  std::vector<store::AgentRecord> agents;
  std::vector<store::TaskList> tasks;  // left out when empty
};

struct SearchOutput {
  int64_t count = 0;
  std::vector<store::SearchHit> hits;
};

struct CatchUpOutput {
  int64_t count = 0;
  int64_t remaining = 0;
  std::vector<store::Record> notes;
};

struct PostedMessageOutput {
  std::string message_id;
  std::string recipient;
  std::string sender;
  std::string kind;
  std::string priority;
  std::string deliver_at;  // left out when delivered now
};

struct ListScheduledOutput {
  int64_t count = 0;
  std::vector<store::ScheduledMessage> messages;
};

struct AcknowledgedMessageOutput {
  std::string message_id;
  bool archived = false;
};

struct WaitOutput {
  int64_t count = 0;
  std::vector<store::InboxMessage> messages;
  bool timed_out = false;
};

// The tables of the outputs; the task-update tool answers with the task list itself.
const mcpsdk::Record<store::TaskList>& TaskListRecord();
const mcpsdk::Record<ListNotesOutput>& ListNotesOutputRecord();
const mcpsdk::Record<ListMemoriesOutput>& ListMemoriesOutputRecord();
const mcpsdk::Record<ReadRecordOutput>& ReadRecordOutputRecord();
const mcpsdk::Record<AppendedNoteOutput>& AppendedNoteOutputRecord();
const mcpsdk::Record<UpdatedFileOutput>& UpdatedFileOutputRecord();
const mcpsdk::Record<ListRulesOutput>& ListRulesOutputRecord();
const mcpsdk::Record<DocumentOutput>& DocumentOutputRecord();
const mcpsdk::Record<ListAgentsOutput>& ListAgentsOutputRecord();
const mcpsdk::Record<SearchOutput>& SearchOutputRecord();
const mcpsdk::Record<CatchUpOutput>& CatchUpOutputRecord();
const mcpsdk::Record<PostedMessageOutput>& PostedMessageOutputRecord();
const mcpsdk::Record<ListScheduledOutput>& ListScheduledOutputRecord();
const mcpsdk::Record<AcknowledgedMessageOutput>& AcknowledgedMessageOutputRecord();
const mcpsdk::Record<WaitOutput>& WaitOutputRecord();

}  // namespace palvero::server
