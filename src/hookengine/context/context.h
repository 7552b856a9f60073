#pragma once

// The workspace context an agent is shown: one record read from a mirrored snapshot (load.h)
// and the text made of it. The text is blocks between fixed begin and end marker lines and
// one-line bracketed banners; the hooks inject it and the gateway's join and sync tools return
// it, so an agent sees one format everywhere, and the hook's summary line finds the sections
// by their markers.
//
//   auto context = hookengine::LoadContext(state, "main", "bob");
//   if (!context) return context.error();
//   context->Stale = state.Stale;
//   std::string text = hookengine::FormatFull(*context);

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palvero::hookengine {

// The markers and banners the text is made of, for whoever looks for sections in it.
inline constexpr std::string_view kRulesBegin = "[palvero workspace rules begin]";
inline constexpr std::string_view kRulesEnd = "[palvero workspace rules end]";
inline constexpr std::string_view kOverviewBegin = "[palvero overview begin]";
inline constexpr std::string_view kOverviewEnd = "[palvero overview end]";
inline constexpr std::string_view kRosterBegin = "[palvero roster begin]";
inline constexpr std::string_view kRosterEnd = "[palvero roster end]";
inline constexpr std::string_view kTasksBegin = "[palvero tasks begin]";
inline constexpr std::string_view kTasksEnd = "[palvero tasks end]";
inline constexpr std::string_view kMemoriesBegin = "[palvero memories begin]";
inline constexpr std::string_view kMemoriesEnd = "[palvero memories end]";
inline constexpr std::string_view kInboxBegin = "[palvero inbox begin]";
inline constexpr std::string_view kInboxEnd = "[palvero inbox end]";
// The beginnings of the one-line banners.
inline constexpr std::string_view kWarningMark = "[palvero warning:";
inline constexpr std::string_view kSubagentMark = "[palvero subagent:";
inline constexpr std::string_view kNotesMark = "[palvero notes:";
inline constexpr std::string_view kNoticeMark = "[palvero: ";

// Whole lines of the text (without their line feed).
inline constexpr std::string_view kNoCacheWarning =
    "[palvero warning: server unavailable; no cached workspace content]";
inline constexpr std::string_view kStaleWarning =
    "[palvero warning: server unavailable; using cached workspace content]";
inline constexpr std::string_view kSubagentBanner =
    "[palvero subagent: another agent started you. palvero tools are not available to you; "
    "report what matters to the agent that started you, which keeps the convoq up to date]";

inline constexpr std::string_view kPriorityNormal = "normal";
inline constexpr std::string_view kPriorityUrgent = "urgent";
inline constexpr std::string_view kPriorityControl = "control";

struct Rule {
  std::string Path;     // the rule file's slash path in the snapshot ("rules/...")
  std::string Content;  // the whole file, heading included
};

// One message of the agent's inbox.
struct Message {
  std::string ID;
  std::string Sender;
  std::string Priority;  // "normal", "urgent" or "control", as the file says
  std::string Content;   // the body after the front matter
};

struct Context {
  std::string Workspace;
  std::string Agent;  // empty for a subagent's context
  std::vector<Rule> Rules;
  std::string Overview;
  std::string Roster;                       // the server's rendering of the member list
  std::string Tasks;                        // the server's rendering of every member's task list
  std::string Memories;                     // the memory index lines, without a trailing line feed
  int OlderMemories = 0;                    // memories the index leaves out
  int NewNotes = 0;                         // notes by other agents since the agent last caught up
  std::map<std::string, int> NewNoteTypes;  // of those, per type other than "note"
  std::vector<Message> Messages;            // the agent's inbox, oldest first
  bool Stale = false;    // the mirror was not brought up to date; cached content is shown
  bool NoCache = false;  // there is no mirrored content at all
  bool Subagent = false;
  bool TaskReminder = false;  // the workspace's task-list reminder setting
};

// Whether the message is one that must reach the agent at once ("urgent" or "control"; the
// test is case-sensitive).
bool IsUrgent(const Message& message);

// The whole context. With NoCache set, only the no-cache warning line.
std::string FormatFull(const Context& context);
// The inbox block of the urgent and control messages among these; empty when there is none.
std::string FormatUrgent(std::span<const Message> messages);
// One line naming how many new messages there are and from whom; empty for none.
std::string FormatNotice(std::span<const Message> messages);

}  // namespace palvero::hookengine
