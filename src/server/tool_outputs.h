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

struct listNotesOutput {
  int64_t count = 0;
  std::vector<store::RecordSummary> notes;
};

struct listMemoriesOutput {
  int64_t count = 0;
  std::vector<store::RecordSummary> memories;
};

struct readRecordOutput {
  store::Record record;
};

struct appendedNoteOutput {
  std::string note_id;
  std::string path;
  std::string author;
};

struct updatedFileOutput {
  std::string path;
  std::string hash;  // empty after a delete
};

struct listRulesOutput {
  int64_t count = 0;
  std::vector<store::RuleSummary> rules;
};

struct documentOutput {
  std::string path;
  std::string content;
  std::string hash;
};

struct listAgentsOutput {
  int64_t count = 0;
  std::vector<store::AgentRecord> agents;
  std::vector<store::TaskList> tasks;  // left out when empty
};

struct searchOutput {
  int64_t count = 0;
  std::vector<store::SearchHit> hits;
};

struct catchUpOutput {
  int64_t count = 0;
  int64_t remaining = 0;
  std::vector<store::Record> notes;
};

struct postedMessageOutput {
  std::string message_id;
  std::string recipient;
  std::string sender;
  std::string kind;
  std::string priority;
  std::string deliver_at;  // left out when delivered now
};

struct listScheduledOutput {
  int64_t count = 0;
  std::vector<store::ScheduledMessage> messages;
};

struct acknowledgedMessageOutput {
  std::string message_id;
  bool archived = false;
};

struct waitOutput {
  int64_t count = 0;
  std::vector<store::InboxMessage> messages;
  bool timed_out = false;
};

// The tables of the outputs; the task-update tool answers with the task list itself.
const mcpsdk::Record<store::TaskList>& TaskListRecord();
const mcpsdk::Record<listNotesOutput>& ListNotesOutputRecord();
const mcpsdk::Record<listMemoriesOutput>& ListMemoriesOutputRecord();
const mcpsdk::Record<readRecordOutput>& ReadRecordOutputRecord();
const mcpsdk::Record<appendedNoteOutput>& AppendedNoteOutputRecord();
const mcpsdk::Record<updatedFileOutput>& UpdatedFileOutputRecord();
const mcpsdk::Record<listRulesOutput>& ListRulesOutputRecord();
const mcpsdk::Record<documentOutput>& DocumentOutputRecord();
const mcpsdk::Record<listAgentsOutput>& ListAgentsOutputRecord();
const mcpsdk::Record<searchOutput>& SearchOutputRecord();
const mcpsdk::Record<catchUpOutput>& CatchUpOutputRecord();
const mcpsdk::Record<postedMessageOutput>& PostedMessageOutputRecord();
const mcpsdk::Record<listScheduledOutput>& ListScheduledOutputRecord();
const mcpsdk::Record<acknowledgedMessageOutput>& AcknowledgedMessageOutputRecord();
const mcpsdk::Record<waitOutput>& WaitOutputRecord();

}  // namespace palvero::server
