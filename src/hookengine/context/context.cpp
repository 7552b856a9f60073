#include "hookengine/context/context.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace palvero::hookengine {
namespace {

constexpr std::string_view kWorkspaceBanner = "[palvero workspace: %s]";
constexpr std::string_view kAgentBanner = "[palvero agent: %s]";
constexpr std::string_view kRuleFile = "[file: %s]";
constexpr std::string_view kOverviewSource = "[source: overview.md]";
constexpr std::string_view kOlderMemories = "%d older memories; find them with convoq_search";
constexpr std::string_view kNotesLine =
    "[palvero notes: %d new %s from other agents since you last caught up%s; read them with "
    "convoq_catch_up_notes]";
constexpr std::string_view kNoteTypeCount = "%d %s";
constexpr std::string_view kMessageHeader = "[message: %s]\nfrom: %s\npriority: %s\n";
constexpr std::string_view kNotice = "[palvero: %d new convoq %s from %s; read when convenient]\n";

// Content is shown without its trailing line feeds, so every block ends the same way
// whatever the file's last bytes.
std::string_view TrimNewlines(std::string_view s) {
  return base::TrimRight(s, "\n");
}

void Line(std::string& out, std::string_view text) {
  out.append(text);
  out += '\n';
}

// A block between its markers, left out when the content is empty.
void OptionalBlock(std::string& out, std::string_view begin, std::string_view content,
                   std::string_view end) {
  content = TrimNewlines(content);
  if (content.empty()) return;
  Line(out, begin);
  Line(out, content);
  Line(out, end);
  out += '\n';
}

std::string formatNewNotes(int count, const std::map<std::string, int>& types) {
  std::string detail;
  if (!types.empty()) {
    std::vector<std::string> parts;
    for (const auto& [type, n] : types) {
      parts.push_back(base::Sprintf(kNoteTypeCount, n, n == 1 ? type : type + "s"));
    }
    detail = " (" + base::Join(parts, ", ") + ")";
  }
  return base::Sprintf(kNotesLine, count, count == 1 ? "note" : "notes", detail);
}

std::string formatInbox(std::span<const Message> messages) {
  std::string out;
  Line(out, kInboxBegin);
  for (const Message& m : messages) {
    out += '\n';
    out += base::Sprintf(kMessageHeader, m.ID, m.Sender, m.Priority);
    Line(out, TrimNewlines(m.Content));
  }
  out += '\n';
  Line(out, kInboxEnd);
  return out;
}

}  // namespace

bool IsUrgent(const Message& message) {
  return message.Priority == kPriorityUrgent || message.Priority == kPriorityControl;
}

std::string FormatFull(const Context& c) {
  if (c.NoCache) return std::string(kNoCacheWarning) + "\n";
  std::string out;
  if (c.Stale) {
    Line(out, kStaleWarning);
    out += '\n';
  }
  Line(out, base::Sprintf(kWorkspaceBanner, c.Workspace));
  Line(out, c.Subagent ? std::string(kSubagentBanner) : base::Sprintf(kAgentBanner, c.Agent));
  out += '\n';

  std::vector<const Rule*> rules;
  rules.reserve(c.Rules.size());
  for (const Rule& r : c.Rules) rules.push_back(&r);
  std::stable_sort(rules.begin(), rules.end(),
                   [](const Rule* a, const Rule* b) { return a->Path < b->Path; });
  Line(out, kRulesBegin);
  for (const Rule* r : rules) {
    out += '\n';
    Line(out, base::Sprintf(kRuleFile, r->Path));
    Line(out, TrimNewlines(r->Content));
  }
  out += '\n';
  Line(out, kRulesEnd);
  out += '\n';

  // The overview block stays even when the overview is empty, so the agent learns where the
  // overview lives.
  Line(out, kOverviewBegin);
  Line(out, kOverviewSource);
  Line(out, TrimNewlines(c.Overview));
  Line(out, kOverviewEnd);
  out += '\n';

  OptionalBlock(out, kRosterBegin, c.Roster, kRosterEnd);
  OptionalBlock(out, kTasksBegin, c.Tasks, kTasksEnd);
  if (!TrimNewlines(c.Memories).empty()) {
    std::string index(TrimNewlines(c.Memories));
    if (c.OlderMemories > 0) index += "\n" + base::Sprintf(kOlderMemories, c.OlderMemories);
    OptionalBlock(out, kMemoriesBegin, index, kMemoriesEnd);
  }
  if (c.NewNotes > 0) {
    Line(out, formatNewNotes(c.NewNotes, c.NewNoteTypes));
    out += '\n';
  }
  if (!c.Subagent) out += formatInbox(c.Messages);

  out.resize(TrimNewlines(out).size());
  out += '\n';
  return out;
}

std::string FormatUrgent(std::span<const Message> messages) {
  std::vector<Message> urgent;
  for (const Message& m : messages) {
    if (IsUrgent(m)) urgent.push_back(m);
  }
  if (urgent.empty()) return "";
  std::string out = formatInbox(urgent);
  out.resize(TrimNewlines(out).size());
  out += '\n';
  return out;
}

std::string FormatNotice(std::span<const Message> messages) {
  if (messages.empty()) return "";
  std::vector<std::string> senders;
  for (const Message& m : messages) {
    if (std::find(senders.begin(), senders.end(), m.Sender) == senders.end()) {
      senders.push_back(m.Sender);
    }
  }
  const int count = static_cast<int>(messages.size());
  return base::Sprintf(kNotice, count, count == 1 ? "message" : "messages",
                       base::Join(senders, ", "));
}

}  // namespace palvero::hookengine
