// A stand-in for the context library until it is in this tree; see renderer.h.

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "hookengine/renderer.h"
#include "workspace/frontmatter.h"

namespace palvero::hookengine {
namespace {

base::Result<std::string> ReadOptional(const mirror::State& state, std::string_view name) {
  auto bytes = state.ReadFile(name);
  // Only a missing file becomes empty text; other read errors reach the caller, so an unreadable
  // file is not mistaken for an absent one.
  if (!bytes && base::IsNotExist(bytes.error())) return std::string();
  return bytes;
}

base::Result<std::vector<std::string>> ListOptional(const mirror::State& state,
                                                    std::string_view prefix) {
  auto names = state.ListFiles(prefix);
  // A missing folder counts as an empty one, so an agent without an inbox folder still loads.
  if (!names && base::IsNotExist(names.error())) return std::vector<std::string>();
  return names;
}

// Drops line feeds at the end only; spaces stay, and a text of nothing but line feeds becomes
// empty.
std::string Trimmed(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return std::string(text);
}

// Writes the begin and end marks even when there are no messages.
std::string Inbox(std::span<const Message> messages) {
  std::string out = std::string(kInboxBegin) + "\n";
  for (const Message& m : messages) {
    out += "\n[message: " + m.ID + "]\nfrom: " + m.Sender + "\npriority: " + m.Priority + "\n" +
           Trimmed(m.Content) + "\n";
  }
  return out + "\n[palvero inbox end]\n";
}

}  // namespace

bool IsUrgent(const Message& message) {
  return message.Priority == "urgent" || message.Priority == "control";
}

std::string FormatFull(const Context& c) {
  // This outranks every other field: none of the context's content is rendered.
  if (c.NoCache) return "[palvero warning: server unavailable; no cached workspace content]\n";
  std::string out;
  if (c.Stale) out += "[palvero warning: server unavailable; using cached workspace content]\n\n";
  out += "[palvero workspace: " + c.Workspace + "]\n";
  out += c.Subagent ? "[palvero subagent: another agent started you]\n\n"
                    : "[palvero agent: " + c.Agent + "]\n\n";
  out += std::string(kRulesBegin) + "\n";
  for (const Rule& r : c.Rules) out += "\n[file: " + r.Path + "]\n" + Trimmed(r.Content) + "\n";
  out += "\n[palvero workspace rules end]\n\n";
  out += std::string(kOverviewBegin) + "\n[source: overview.md]\n" + Trimmed(c.Overview) +
         "\n[palvero overview end]\n\n";
  if (c.NewNotes > 0) {
    std::vector<std::string> parts;
    // The map yields the types sorted by name. Plain notes are not in it, so the parts may add up
    // to less than the total: three new notes, one of them of type "decision", give "3 new notes"
    // with "(1 decision)".
    for (const auto& [type, n] : c.NewNoteTypes) {
      parts.push_back(base::Sprintf("%d %s%s", n, type, n == 1 ? "" : "s"));
    }
    out += base::Sprintf(
        "%s %d new %s from other agents since you last caught up%s; read them with "
        "convoq_catch_up_notes]\n\n",
        kNotesMark, c.NewNotes, c.NewNotes == 1 ? "note" : "notes",
        parts.empty() ? "" : " (" + base::Join(parts, ", ") + ")");
  }
  if (!c.Subagent) out += Inbox(c.Messages);
  // The blocks above end in differing numbers of line feeds; trimming first leaves exactly one at
  // the end.
  return Trimmed(out) + "\n";
}

std::string FormatUrgent(std::span<const Message> messages) {
  std::vector<Message> urgent;
  for (const Message& m : messages) {
    if (IsUrgent(m)) urgent.push_back(m);
  }
  // Returns empty text when nothing is urgent, since Inbox would still write its marks around
  // nothing.
  return urgent.empty() ? "" : Inbox(urgent);
}

std::string FormatNotice(std::span<const Message> messages) {
  if (messages.empty()) return "";
  std::vector<std::string> senders;
  for (const Message& m : messages) {
    // Names each sender once, in order of first appearance, while the count covers all messages:
    // bob, ann, bob gives 3 messages from "bob, ann".
    if (std::find(senders.begin(), senders.end(), m.Sender) == senders.end()) {
      senders.push_back(m.Sender);
    }
  }
  return base::Sprintf("%s%d new convoq messages from %s; read when convenient]\n", kNoticeMark,
                       messages.size(), base::Join(senders, ", "));
}

// The first failed read or parse passed through TRY ends the load with its error, so no partial
// context is returned. Stale, NoCache and Subagent keep their defaults here.
base::Result<Context> LoadContext(const mirror::State& state, std::string_view workspace,
                                  std::string_view agent) {
  Context c;
  c.Workspace = workspace;
  c.Agent = agent;
  for (const std::string& path : TRY(ListOptional(state, "rules"))) {
    if (!path.ends_with(".md")) continue;
    std::string content = TRY(state.ReadFile(path));
    // One rule without the heading fails the whole load instead of being left out silently.
    if (!content.starts_with("# palvero workspace rule: ")) {
      return base::Error("workspace rule is missing the required palvero heading: " + path);
    }
    c.Rules.push_back({path, content});
  }
  c.Overview = TRY(ReadOptional(state, "overview.md"));
  // Settings that do not parse, or a reminder value that is not a boolean, leave the reminder off
  // without failing the load.
  if (auto settings = base::json::Parse(TRY(ReadOptional(state, "settings.json")));
      settings && settings->is_object() && settings->contains("task_reminder") &&
      (*settings)["task_reminder"].is_boolean()) {
    c.TaskReminder = (*settings)["task_reminder"].get<bool>();
  }
  // Notes and messages are chosen per agent, so without one only the shared parts are filled.
  if (agent.empty()) return c;
  std::string mark;
  if (std::string catchup = TRY(ReadOptional(state, "catchup/" + std::string(agent) + ".md"));
      !catchup.empty()) {
    mark = TRY(workspace::ParseFrontmatter(catchup)).fields["note"];
  }
  for (const std::string& path : TRY(ListOptional(state, "notes"))) {
    std::string base = path.substr(path.find_last_of('/') + 1);
    // Names are compared as text, without the extension, so they must sort in the order the notes
    // were made. With the mark "n2", "n2.md" is skipped and "n3.md" is new, but "n10.md" would
    // count as old. An empty mark lets every named note through.
    if (!base.ends_with(".md") || base.substr(0, base.size() - 3) <= mark) continue;
    auto doc = TRY(workspace::ParseFrontmatter(TRY(state.ReadFile(path))));
    if (doc.fields["author"] == agent) continue;
    ++c.NewNotes;
    // Untyped and plain notes count in the total only.
    if (const std::string& type = doc.fields["type"]; !type.empty() && type != "note") {
      ++c.NewNoteTypes[type];
    }
  }
  for (const std::string& path : TRY(ListOptional(state, "inbox/" + std::string(agent)))) {
    if (!path.ends_with(".md")) continue;
    auto doc = TRY(workspace::ParseFrontmatter(TRY(state.ReadFile(path))));
    c.Messages.push_back(
        {doc.fields["id"], doc.fields["sender"], doc.fields["priority"], std::move(doc.body)});
  }
  return c;
}

}  // namespace palvero::hookengine
