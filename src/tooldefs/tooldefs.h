#pragma once

// The workspace tools as agents see them: name, description and argument record of each of
// the 25 tools, in catalog order. The server registers its tools from this table and the
// client gateway lists it before it has reached a server, so both show the same schemas.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mcpsdk/schema.h"

namespace palvero::tooldefs {

// The wait tool's time-out in seconds: the default for 0 or less, and the most it waits.
inline constexpr int64_t WaitDefaultSeconds = 30;
inline constexpr int64_t WaitMaxSeconds = 90;

// ---- Argument records. Optional keys default to the empty value. ----

struct NoArgs {};

struct ContentArgs {
  std::string content;
};

struct ReadRuleArgs {
  std::string rule;
};

struct ListAgentsArgs {
  std::string agent;
};

struct MemoryIDArgs {
  std::string memory_id;
};

struct MessageIDArgs {
  std::string message_id;
};

struct NoteIDArgs {
  std::string note_id;
};

struct TaskItem {
  std::string title;
  std::string status;
  std::string detail;
};

struct TaskUpdateArgs {
  std::vector<TaskItem> tasks;
};

struct WaitArgs {
  int64_t timeout_seconds = 0;
};

struct CatchUpNotesArgs {
  int64_t limit = 0;
  std::string since;
};

struct DeleteMemoryArgs {
  std::string memory_id;
  std::string expected_hash;
};

struct HashContentArgs {
  std::string content;
  std::string expected_hash;
};

struct ListNotesArgs {
  std::string type;
  std::string since;
};

struct RuleHashArgs {
  std::string rule;
  std::string expected_hash;
};

struct SearchArgs {
  std::string query;
  int64_t limit = 0;
};

struct MemoryHashArgs {
  std::string memory_id;
  std::string content;
  std::string expected_hash;
};

struct UpdateRuleArgs {
  std::string rule;
  std::string content;
  std::string expected_hash;
};

struct AddNoteArgs {
  std::string content;
  std::string title;
  std::string type;
  std::string supersedes;
};

struct SearchNotesArgs {
  std::string query;
  std::string type;
  std::string since;
  int64_t limit = 0;
};

struct PostMessageArgs {
  std::string recipient;
  std::string kind;
  std::string priority;
  std::string content;
  std::string deliver_at;
  std::string delay;
};

// The descriptor tables of the records, built once for the life of the program.
const mcpsdk::Record<NoArgs>& NoArgsRecord();
const mcpsdk::Record<ContentArgs>& ContentArgsRecord();
const mcpsdk::Record<ReadRuleArgs>& ReadRuleArgsRecord();
const mcpsdk::Record<ListAgentsArgs>& ListAgentsArgsRecord();
const mcpsdk::Record<MemoryIDArgs>& MemoryIDArgsRecord();
const mcpsdk::Record<MessageIDArgs>& MessageIDArgsRecord();
const mcpsdk::Record<NoteIDArgs>& NoteIDArgsRecord();
const mcpsdk::Record<TaskItem>& TaskItemRecord();
const mcpsdk::Record<TaskUpdateArgs>& TaskUpdateArgsRecord();
const mcpsdk::Record<WaitArgs>& WaitArgsRecord();
const mcpsdk::Record<CatchUpNotesArgs>& CatchUpNotesArgsRecord();
const mcpsdk::Record<DeleteMemoryArgs>& DeleteMemoryArgsRecord();
const mcpsdk::Record<HashContentArgs>& HashContentArgsRecord();
const mcpsdk::Record<ListNotesArgs>& ListNotesArgsRecord();
const mcpsdk::Record<RuleHashArgs>& RuleHashArgsRecord();
const mcpsdk::Record<SearchArgs>& SearchArgsRecord();
const mcpsdk::Record<MemoryHashArgs>& MemoryHashArgsRecord();
const mcpsdk::Record<UpdateRuleArgs>& UpdateRuleArgsRecord();
const mcpsdk::Record<AddNoteArgs>& AddNoteArgsRecord();
const mcpsdk::Record<SearchNotesArgs>& SearchNotesArgsRecord();
const mcpsdk::Record<PostMessageArgs>& PostMessageArgsRecord();

// One row of the table. Input is the argument record the input schema is made from.
struct Definition {
  std::string_view Name;
  std::string_view Description;
  const mcpsdk::RecordType* Input = nullptr;
};

// The 25 definitions in catalog order.
std::span<const Definition> All();
// The row with that name, or nullopt.
std::optional<Definition> Lookup(std::string_view name);

}  // namespace palvero::tooldefs
