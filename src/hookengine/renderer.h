#pragma once

// The workspace context the hooks inject: the record read from a mirrored snapshot and the
// text made of it, which the hooks share with the gateway's join and sync tools. The hook
// engine reaches it only through this header.
//
// Until the context library is in this tree, a small stand-in of the same names is here
// (renderer_standin.cpp): the hooks' decisions depend only on what it reads (the inbox, the
// reminder setting, whether anything failed), never on the bytes of the text.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mirror/mirror.h"

namespace palvero::hookengine {

inline constexpr std::string_view kRulesBegin = "[palvero workspace rules begin]";
inline constexpr std::string_view kOverviewBegin = "[palvero overview begin]";
inline constexpr std::string_view kRosterBegin = "[palvero roster begin]";
inline constexpr std::string_view kTasksBegin = "[palvero tasks begin]";
inline constexpr std::string_view kMemoriesBegin = "[palvero memories begin]";
inline constexpr std::string_view kInboxBegin = "[palvero inbox begin]";
inline constexpr std::string_view kWarningMark = "[palvero warning:";
inline constexpr std::string_view kSubagentMark = "[palvero subagent:";
inline constexpr std::string_view kNotesMark = "[palvero notes:";
inline constexpr std::string_view kNoticeMark = "[palvero: ";

struct Rule {
  std::string Path;
  std::string Content;
};

struct Message {
  std::string ID;
  std::string Sender;
  std::string Priority;
  std::string Content;
};

struct Context {
  std::string Workspace;
  std::string Agent;
  std::vector<Rule> Rules;
  std::string Overview;
  std::string Roster;
  std::string Tasks;
  std::string Memories;
  int OlderMemories = 0;
  int NewNotes = 0;
  std::map<std::string, int> NewNoteTypes;
  std::vector<Message> Messages;
  bool Stale = false;
  bool NoCache = false;
  bool Subagent = false;
  bool TaskReminder = false;
};

bool IsUrgent(const Message& message);
std::string FormatFull(const Context& context);
std::string FormatUrgent(std::span<const Message> messages);
std::string FormatNotice(std::span<const Message> messages);
base::Result<Context> LoadContext(const mirror::State& state, std::string_view workspace,
                                  std::string_view agent);

}  // namespace palvero::hookengine
