#pragma once

// The reply texts of the workspace tools: one plain text per call, written for the calling
// model, beside the call's structured output. Pure functions of the store's records.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "store/agents.h"
#include "store/messages.h"
#include "store/notes.h"
#include "store/tasks.h"

namespace palvero::server {

inline constexpr std::string_view kUnknown = "unknown";

// One note or memory: header, ID and hash, the set front-matter fields, an empty line and
// the content exactly as stored.
std::string recordText(const store::Record& record);
// "Found N <noun>." and one line per record; `noun` is the plural, whatever the count.
std::string recordListText(std::string_view noun, const std::vector<store::RecordSummary>& records);
std::string ruleListText(const std::vector<store::RuleSummary>& rules);
std::string searchText(const std::vector<store::SearchHit>& hits);
std::string catchUpText(const std::vector<store::Record>& notes, int remaining);
std::string scheduledText(const std::vector<store::ScheduledMessage>& messages);
// "<verb> <path>." with a second line "hash: <hash>" when the hash is not empty.
std::string writeText(std::string_view verb, std::string_view path, std::string_view hash);
std::string formatWaitResult(const std::vector<store::InboxMessage>& messages, int64_t seconds);
// " working since ..., last tool ... at ..., listening via wait", or "" when nothing is known.
std::string liveStatus(const store::AgentRecord& agent);
// The list-agents text; task details only when `one_agent` (a single agent was asked for).
std::string AgentListText(const std::vector<store::AgentRecord>& agents,
                          const std::map<std::string, store::TaskList>& tasks, bool one_agent);
std::string TaskUpdateText(const store::TaskList& list);
std::string PostedText(std::string_view id, std::string_view recipient);
// "Added note <path> (id <id>)."
std::string AddedNoteText(std::string_view path, std::string_view id);
// The writeText of "Added memory <id> at".
std::string AddedMemoryText(std::string_view id, std::string_view path, std::string_view hash);
// The writeText of "Updated".
std::string UpdatedText(std::string_view path, std::string_view hash);
std::string DeletedMemoryText(std::string_view id);
// "Deleted <path>."
std::string DeletedText(std::string_view path);
// A whole document: header with its kind and path, its hash, an empty line and the body.
std::string DocumentText(std::string_view kind, std::string_view path, std::string_view hash,
                         std::string_view body);
std::string CancelledText(std::string_view id);
std::string AcknowledgedText(std::string_view id);
// `until` is the time from now to delivery, shown rounded to the nearest minute.
std::string ScheduledPostText(std::string_view id, std::string_view recipient,
                              std::string_view deliver_at, base::Duration until);

}  // namespace palvero::server
