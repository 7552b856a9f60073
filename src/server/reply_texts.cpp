// The reply texts of the workspace tools: one plain text per call, written for the calling
// model, beside the call's structured output.

#include "server/reply_texts.h"

#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "store/events.h"

namespace palvero::server {

namespace {

// Turns store records and lists into the plain text of a reply, without reading the store or
// changing its input. Listings share one shape: a line with the count, then a line or block for
// each entry, and most drop the trailing newlines at the end. Missing values are either left out
// or shown as unknown, depending on whether the line has a fixed place for them. The short
// confirmations fill one template each, and those that may carry a hash go through writeText.
constexpr std::string_view kCaughtUp = "You are caught up: no new notes from other agents.";
constexpr std::string_view kMoreNotes = "\n\n%d more new notes; call convoq_catch_up_notes again.";
constexpr std::string_view kCaughtUpTail = "\n\nYou are caught up.";
constexpr std::string_view kNoMessages =
    "No messages arrived within %d seconds. Call convoq_wait again to keep listening.";
// Takes the number of messages. The blank line at its end sets the instruction apart from the
// inbox block.
constexpr std::string_view kMessagesHead =
    "%d unacknowledged message(s). Acknowledge each with convoq_acknowledge_message once "
    "read.\n\n";
constexpr std::string_view kInboxBegin = "[palvero inbox begin]\n";
// Filled in the order id, sender, priority, content. Its leading newline puts a blank line between
// messages.
constexpr std::string_view kInboxMessage = "\n[message: %s]\nfrom: %s\npriority: %s\n%s\n";
constexpr std::string_view kInboxEnd = "\n[palvero inbox end]\n";
// Nine placeholders, filled by position in AgentListText; a change here needs the same change in
// that call.
constexpr std::string_view kAgentDetails =
    " (host %s, %s/%s, %s %s, model %s, project %s, joined %s, last seen %s)";
constexpr std::string_view kTasksHead = "  tasks (updated %s):\n";
constexpr std::string_view kTaskLine = "  - [%s] %s\n";
constexpr std::string_view kTaskDetailIndent = "      ";
constexpr std::string_view kTasksCleared = "Your task list is cleared.";
constexpr std::string_view kTasksPublished = "Your task list is published:\n";
constexpr std::string_view kPosted = "Posted message %s to %s.";
constexpr std::string_view kAddedNote = "Added note %s (id %s).";
constexpr std::string_view kAddedMemoryVerb = "Added memory %s at";
constexpr std::string_view kUpdated = "Updated";
constexpr std::string_view kDeletedMemory = "Deleted memory %s.";
constexpr std::string_view kDeleted = "Deleted %s.";
// The blank line ends the header, so the body starts after the hash at a known place.
constexpr std::string_view kDocumentText = "[palvero %s: %s]\nhash: %s\n\n%s";
constexpr std::string_view kCancelled = "Cancelled scheduled message %s.";
constexpr std::string_view kAcknowledged = "Acknowledged message %s.";
constexpr std::string_view kScheduledPost =
    "Scheduled message %s to %s for %s (in %s). Cancel it with convoq_cancel_message.";

// For values with a fixed place in a line, where an empty string would leave a gap such as "(, )".
std::string OrUnknown(std::string_view text) {
  return std::string(text.empty() ? kUnknown : text);
}

// Removes newlines at the end and nothing else: spaces there stay, and so do blank lines inside
// the text.
std::string TrimTrailingNewlines(std::string_view text) {
  return std::string(base::TrimRight(text, "\n"));
}

}  // namespace

// Writes a header of key and value lines, a blank line, then the content unchanged. Kind, path, id
// and hash are written even if empty.
std::string recordText(const store::Record& record) {
  std::string out = base::Sprintf("[palvero %s: %s]\n", record.Kind, record.Path);
  out += base::Sprintf("id: %s\nhash: %s\n", record.ID, record.Hash);
  // Holds pointers to the record's strings, so nothing is copied; the order of the table is the
  // order of the lines.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"title", &record.Title},           {"type", &record.Type},
      {"supersedes", &record.Supersedes}, {"author", &record.Author},
      {"created_at", &record.CreatedAt},  {"updated_by", &record.UpdatedBy},
      {"updated_at", &record.UpdatedAt},
  };
  for (const auto& [key, value] : fields) {
    // An empty optional field gives no line at all, so a note that was never updated shows no
    // updated_by or updated_at.
    if (!value->empty()) out += base::Sprintf("%s: %s\n", key, *value);
  }
  out += '\n';
  out += record.Content;
  return out;
}

std::string recordListText(std::string_view noun,
                           const std::vector<store::RecordSummary>& records) {
  // A listing of every note is long: its lines are appended into room reserved once.
  std::string out = base::Sprintf("Found %d %s.\n", records.size(), noun);
  // Returns a view instead of building a string as OrUnknown does, which saves a copy for each
  // entry. The view points into the record or at the constant, and both outlive its use here.
  auto or_unknown = [](const std::string& text) -> std::string_view {
    return text.empty() ? kUnknown : std::string_view(text);
  };
  // The last change if there was one, otherwise the creation time.
  auto when = [](const store::RecordSummary& r) -> const std::string& {
    return r.UpdatedAt.empty() ? r.CreatedAt : r.UpdatedAt;
  };
  // An untitled record is described by its first line.
  auto about = [](const store::RecordSummary& r) -> const std::string& {
    return r.Title.empty() ? r.FirstLine : r.Title;
  };
  size_t size = out.size();
  for (const store::RecordSummary& r : records) {
    // The 40 covers the fixed characters of a line. With every optional part present they come to
    // 34: 2 + 6 + 6 + 12 for the dash and the three labels, 2 + 2 + 3 for the brackets and comma,
    // 1 for the newline. A longer label needs a larger number, or the string may have to grow
    // while appending.
    size += 40 + r.ID.size() + r.Hash.size() + r.Type.size() + r.Supersedes.size() +
            or_unknown(r.Author).size() + or_unknown(when(r)).size() + about(r).size();
  }
  out.reserve(size);
  for (const store::RecordSummary& r : records) {
    out.append("- ").append(r.ID).append(" hash=").append(r.Hash);
    if (!r.Type.empty()) out.append(" type=").append(r.Type);
    if (!r.Supersedes.empty()) out.append(" supersedes=").append(r.Supersedes);
    out.append(" (").append(or_unknown(r.Author)).append(", ").append(or_unknown(when(r)));
    // Each entry ends in a newline; the loop below removes the last one in place, which also
    // covers a list without records.
    out.append("): ").append(about(r)).append("\n");
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string ruleListText(const std::vector<store::RuleSummary>& rules) {
  std::string out = base::Sprintf("Found %d rules.\n", rules.size());
  for (const store::RuleSummary& r : rules) {
    // One line for each rule; with no rules the text is just "Found 0 rules."
    out += base::Sprintf("- %s hash=%s: %s\n", r.Name, r.Hash, r.FirstLine);
  }
  return TrimTrailingNewlines(std::move(out));
}

std::string searchText(const std::vector<store::SearchHit>& hits) {
  std::string out = base::Sprintf("Found %d matches.\n", hits.size());
  for (const store::SearchHit& h : hits) {
    // Two lines for each hit: the facts and title first, then the snippet, indented behind a ">".
    out += base::Sprintf("- %s %s hash=%s (%s, %s): %s\n  > %s\n", h.Kind, h.ID, h.Hash,
                         OrUnknown(h.Author), OrUnknown(h.Date), h.Title, h.Snippet);
  }
  return TrimTrailingNewlines(std::move(out));
}

std::string catchUpText(const std::vector<store::Record>& notes, int remaining) {
  // Decided by the notes alone: with an empty batch the remaining count is not looked at.
  if (notes.empty()) return std::string(kCaughtUp);
  std::string out;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) out += "\n\n";
    // Trimming each record first makes the separator exactly one blank line, whatever newlines the
    // content ended with.
    out += TrimTrailingNewlines(recordText(notes[i]));
  }
  // With 3 remaining the text asks for another call; with 0 it says the agent is caught up, so a
  // caller can loop until that line appears.
  out += remaining > 0 ? base::Sprintf(kMoreNotes, remaining) : std::string(kCaughtUpTail);
  return out;
}

std::string scheduledText(const std::vector<store::ScheduledMessage>& messages) {
  std::string out = base::Sprintf("Found %d scheduled messages.\n", messages.size());
  for (const store::ScheduledMessage& m : messages) {
    // Shows the first line of the content, so a long message still takes one line of the list.
    out += base::Sprintf("- %s to %s at %s [%s, %s]: %s\n", m.ID, m.Recipient, m.DeliverAt, m.Kind,
                         m.Priority, store::firstLine(m.Content));
  }
  return TrimTrailingNewlines(std::move(out));
}

// Adds the hash on a line of its own, or leaves that line out when there is none: "Updated
// rules/a.md." then stands alone.
std::string writeText(std::string_view verb, std::string_view path, std::string_view hash) {
  if (hash.empty()) return base::Sprintf("%s %s.", verb, path);
  return base::Sprintf("%s %s.\nhash: %s", verb, path, hash);
}

// The seconds appear in the text just when no message arrived; otherwise the count takes their
// place.
std::string formatWaitResult(const std::vector<store::InboxMessage>& messages, int64_t seconds) {
  if (messages.empty()) return base::Sprintf(kNoMessages, seconds);
  std::string out = base::Sprintf(kMessagesHead, messages.size());
  out += kInboxBegin;
  for (const store::InboxMessage& m : messages) {
    // The content's trailing newlines are cut because the template supplies its own.
    out +=
        base::Sprintf(kInboxMessage, m.ID, m.Sender, m.Priority, TrimTrailingNewlines(m.Content));
  }
  out += kInboxEnd;
  return out;
}

// Joins the parts that are known with commas and puts a space in front. With none it returns an
// empty string, so the caller can append the result without a check.
std::string liveStatus(const store::AgentRecord& agent) {
  std::vector<std::string> parts;
  if (!agent.Activity.empty()) {
    parts.push_back(base::Sprintf("%s since %s", agent.Activity, OrUnknown(agent.ActivityAt)));
  }
  if (!agent.LastTool.empty()) {
    parts.push_back(
        base::Sprintf("last tool %s at %s", agent.LastTool, OrUnknown(agent.LastToolAt)));
  }
  // The wake method is named just while the agent is listening.
  if (agent.Listening) parts.push_back("listening via " + agent.Wake);
  if (parts.empty()) return "";
  return " " + base::Join(parts, ", ");
}

std::string AgentListText(const std::vector<store::AgentRecord>& agents,
                          const std::map<std::string, store::TaskList>& tasks, bool one_agent) {
  std::string out = base::Sprintf("Found %d agents.\n", agents.size());
  for (const store::AgentRecord& a : agents) {
    out += "- " + a.Name;
    if (!a.Role.empty()) out += ": " + a.Role;
    // The order must match the placeholders of kAgentDetails; all nine are strings, so a swap
    // would go unnoticed.
    out += base::Sprintf(kAgentDetails, OrUnknown(a.Host), OrUnknown(a.OS), OrUnknown(a.Arch),
                         OrUnknown(a.Client), OrUnknown(a.ClientVersion), OrUnknown(a.Model),
                         OrUnknown(a.Project), OrUnknown(a.JoinedAt), OrUnknown(a.LastSeen));
    out += liveStatus(a);
    out += '\n';
    auto list = tasks.find(a.Name);
    // An agent without a list and one with an empty list look the same: no tasks heading is
    // written.
    if (list == tasks.end() || list->second.Tasks.empty()) continue;
    out += base::Sprintf(kTasksHead, store::shortTime(list->second.UpdatedAt));
    for (const store::Task& t : list->second.Tasks) {
      out += base::Sprintf(kTaskLine, t.Status, t.Title);
      // Details are shown when a single agent was asked for; in the full list they would swamp the
      // other agents.
      if (one_agent && !t.Detail.empty()) out += store::indent(t.Detail, kTaskDetailIndent);
    }
  }
  // Unlike the other listings, this text keeps its final newline.
  return out;
}

std::string TaskUpdateText(const store::TaskList& list) {
  // Publishing an empty list is how an agent clears its tasks, so it gets its own sentence.
  if (list.Tasks.empty()) return std::string(kTasksCleared);
  return std::string(kTasksPublished) + store::renderTaskBody(list.Tasks);
}

std::string PostedText(std::string_view id, std::string_view recipient) {
  return base::Sprintf(kPosted, id, recipient);
}

std::string AddedNoteText(std::string_view path, std::string_view id) {
  return base::Sprintf(kAddedNote, path, id);
}

std::string AddedMemoryText(std::string_view id, std::string_view path, std::string_view hash) {
  // The id becomes part of the verb: for id "m1" and path "memories/m1.md" the result is "Added
  // memory m1 at memories/m1.md." with the hash on the next line.
  return writeText(base::Sprintf(kAddedMemoryVerb, id), path, hash);
}

std::string UpdatedText(std::string_view path, std::string_view hash) {
  return writeText(kUpdated, path, hash);
}

std::string DeletedMemoryText(std::string_view id) {
  // Names the id; DeletedText names the path instead.
  return base::Sprintf(kDeletedMemory, id);
}

std::string DeletedText(std::string_view path) {
  return base::Sprintf(kDeleted, path);
}

std::string DocumentText(std::string_view kind, std::string_view path, std::string_view hash,
                         std::string_view body) {
  return base::Sprintf(kDocumentText, kind, path, hash, body);
}

std::string CancelledText(std::string_view id) {
  return base::Sprintf(kCancelled, id);
}

std::string AcknowledgedText(std::string_view id) {
  return base::Sprintf(kAcknowledged, id);
}

std::string ScheduledPostText(std::string_view id, std::string_view recipient,
                              std::string_view deliver_at, base::Duration until) {
  using std::chrono::minutes;
  // Adding 30 seconds before the cast, which cuts towards zero, rounds to the nearest minute: 89
  // seconds become 119 and give 1 minute, 90 become 120 and give 2. Less than 30 seconds gives 0.
  const base::Duration rounded =
      std::chrono::duration_cast<minutes>(until + std::chrono::seconds(30));
  return base::Sprintf(kScheduledPost, id, recipient, deliver_at, base::FormatDuration(rounded));
}

}  // namespace palvero::server
