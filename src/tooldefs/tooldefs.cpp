#include "tooldefs/tooldefs.h"

#include <array>

namespace palvero::tooldefs {
namespace {

using mcpsdk::kOptional;
using mcpsdk::Record;

// Schema texts shared by several records.
constexpr std::string_view kContentText = "complete Markdown content";
constexpr std::string_view kRuleText = "rule filename or stem, e.g. 30-tooling; .md optional";
constexpr std::string_view kMemoryText = "the ULID of the memory";
constexpr std::string_view kMemoryHashText = "hash of the current memory from a read or list";
constexpr std::string_view kRuleCreateHashText =
    "hash of the current file from a read or list; empty only when creating a rule that does "
    "not exist yet";
constexpr std::string_view kNoteTypeText = "optional filter: note, decision, handover or change";
constexpr std::string_view kNoteSinceText =
    "optional: only notes after this note ID or RFC 3339 time";
constexpr std::string_view kQueryText = "words to find; every word must appear";
constexpr std::string_view kSearchLimitText = "maximum results, default 20, at most 50";

template <class T>
Record<T>& NewRecord() {
  return *new Record<T>();  // kept for the life of the program: tools refer to it
}

std::string S(std::string_view text) {
  return std::string(text);
}

}  // namespace

const Record<NoArgs>& NoArgsRecord() {
  static const auto* r = &NewRecord<NoArgs>();
  return *r;
}

const Record<ContentArgs>& ContentArgsRecord() {
  static const auto* r =
      &NewRecord<ContentArgs>().Field("content", &ContentArgs::content, S(kContentText));
  return *r;
}

const Record<ReadRuleArgs>& ReadRuleArgsRecord() {
  static const auto* r =
      &NewRecord<ReadRuleArgs>().Field("rule", &ReadRuleArgs::rule, S(kRuleText));
  return *r;
}

const Record<ListAgentsArgs>& ListAgentsArgsRecord() {
  static const auto* r = &NewRecord<ListAgentsArgs>().Field(
      "agent", &ListAgentsArgs::agent, "optional agent name; omit to list every member", kOptional);
  return *r;
}

const Record<MemoryIDArgs>& MemoryIDArgsRecord() {
  static const auto* r = &NewRecord<MemoryIDArgs>().Field("memory_id", &MemoryIDArgs::memory_id,
                                                          "the ULID of the memory to read");
  return *r;
}

const Record<MessageIDArgs>& MessageIDArgsRecord() {
  static const auto* r = &NewRecord<MessageIDArgs>().Field(
      "message_id", &MessageIDArgs::message_id, "the ULID of the message to acknowledge");
  return *r;
}

const Record<NoteIDArgs>& NoteIDArgsRecord() {
  static const auto* r = &NewRecord<NoteIDArgs>().Field("note_id", &NoteIDArgs::note_id,
                                                        "the ULID of the note to read");
  return *r;
}

const Record<TaskItem>& TaskItemRecord() {
  static const auto* r =
      &NewRecord<TaskItem>()
           .Field("title", &TaskItem::title,
                  "one-line title of the piece of work, at most 300 characters")
           .Field("status", &TaskItem::status, "todo, doing, or done; default todo", kOptional)
           .Field("detail", &TaskItem::detail,
                  "Markdown, at most 6000 characters: what the work is, why, the options, your "
                  "recommendation and where the evidence is (paths, note IDs), so you or a "
                  "person deciding later can pick it up cold. Omitted or empty keeps the detail "
                  "the item had under the same title",
                  kOptional);
  return *r;
}

const Record<TaskUpdateArgs>& TaskUpdateArgsRecord() {
  static const auto* r = &NewRecord<TaskUpdateArgs>().Field(
      "tasks", &TaskUpdateArgs::tasks, TaskItemRecord(),
      "your complete current task list, at most 20 items; it replaces your previous list, and "
      "an empty list clears it");
  return *r;
}

const Record<WaitArgs>& WaitArgsRecord() {
  static const auto* r = &NewRecord<WaitArgs>().Field(
      "timeout_seconds", &WaitArgs::timeout_seconds,
      "seconds to wait for a message when the inbox is empty; default 30, maximum 90", kOptional);
  return *r;
}

const Record<CatchUpNotesArgs>& CatchUpNotesArgsRecord() {
  static const auto* r =
      &NewRecord<CatchUpNotesArgs>()
           .Field("limit", &CatchUpNotesArgs::limit, "notes per call, default 10, at most 50",
                  kOptional)
           .Field("since", &CatchUpNotesArgs::since,
                  "optional: start after this note ID or RFC 3339 time instead of your "
                  "catch-up mark",
                  kOptional);
  return *r;
}

const Record<DeleteMemoryArgs>& DeleteMemoryArgsRecord() {
  static const auto* r =
      &NewRecord<DeleteMemoryArgs>()
           .Field("memory_id", &DeleteMemoryArgs::memory_id, S(kMemoryText))
           .Field("expected_hash", &DeleteMemoryArgs::expected_hash, S(kMemoryHashText));
  return *r;
}

const Record<HashContentArgs>& HashContentArgsRecord() {
  static const auto* r =
      &NewRecord<HashContentArgs>()
           .Field("content", &HashContentArgs::content, S(kContentText))
           .Field("expected_hash", &HashContentArgs::expected_hash, S(kRuleCreateHashText));
  return *r;
}

const Record<ListNotesArgs>& ListNotesArgsRecord() {
  static const auto* r = &NewRecord<ListNotesArgs>()
                              .Field("type", &ListNotesArgs::type, S(kNoteTypeText), kOptional)
                              .Field("since", &ListNotesArgs::since, S(kNoteSinceText), kOptional);
  return *r;
}

const Record<RuleHashArgs>& RuleHashArgsRecord() {
  static const auto* r = &NewRecord<RuleHashArgs>()
                              .Field("rule", &RuleHashArgs::rule, S(kRuleText))
                              .Field("expected_hash", &RuleHashArgs::expected_hash,
                                     "hash of the current rule from a read or list");
  return *r;
}

const Record<SearchArgs>& SearchArgsRecord() {
  static const auto* r = &NewRecord<SearchArgs>()
                              .Field("query", &SearchArgs::query, S(kQueryText))
                              .Field("limit", &SearchArgs::limit, S(kSearchLimitText), kOptional);
  return *r;
}

const Record<MemoryHashArgs>& MemoryHashArgsRecord() {
  static const auto* r =
      &NewRecord<MemoryHashArgs>()
           .Field("memory_id", &MemoryHashArgs::memory_id, S(kMemoryText))
           .Field("content", &MemoryHashArgs::content,
                  "complete Markdown content; start with a one-line summary")
           .Field("expected_hash", &MemoryHashArgs::expected_hash, S(kMemoryHashText));
  return *r;
}

const Record<UpdateRuleArgs>& UpdateRuleArgsRecord() {
  static const auto* r =
      &NewRecord<UpdateRuleArgs>()
           .Field("rule", &UpdateRuleArgs::rule,
                  "rule filename or stem, e.g. 30-tooling; lowercase a-z, 0-9, - and _, up to 64 "
                  "characters, .md optional")
           .Field("content", &UpdateRuleArgs::content,
                  "complete Markdown; the first line must be '# palvero workspace rule: <stem "
                  "without its NN- prefix>', e.g. '# palvero workspace rule: tooling' for "
                  "30-tooling")
           .Field("expected_hash", &UpdateRuleArgs::expected_hash,
                  "hash of the current rule from a read or list; empty only when creating a rule "
                  "that does not exist yet");
  return *r;
}

const Record<AddNoteArgs>& AddNoteArgsRecord() {
  static const auto* r =
      &NewRecord<AddNoteArgs>()
           .Field("content", &AddNoteArgs::content, "Markdown note")
           .Field("title", &AddNoteArgs::title, "optional one-line title", kOptional)
           .Field("type", &AddNoteArgs::type, "note (default), decision, handover or change",
                  kOptional)
           .Field("supersedes", &AddNoteArgs::supersedes,
                  "optional ULID of an existing note this one replaces", kOptional);
  return *r;
}

const Record<SearchNotesArgs>& SearchNotesArgsRecord() {
  static const auto* r =
      &NewRecord<SearchNotesArgs>()
           .Field("query", &SearchNotesArgs::query, S(kQueryText))
           .Field("type", &SearchNotesArgs::type, S(kNoteTypeText), kOptional)
           .Field("since", &SearchNotesArgs::since, S(kNoteSinceText), kOptional)
           .Field("limit", &SearchNotesArgs::limit, S(kSearchLimitText), kOptional);
  return *r;
}

const Record<PostMessageArgs>& PostMessageArgsRecord() {
  static const auto* r =
      &NewRecord<PostMessageArgs>()
           .Field("recipient", &PostMessageArgs::recipient, "recipient agent name")
           .Field("kind", &PostMessageArgs::kind, "message kind: info, task, or control", kOptional)
           .Field("priority", &PostMessageArgs::priority,
                  "message priority: normal, urgent, or control", kOptional)
           .Field("content", &PostMessageArgs::content, "message body")
           .Field("deliver_at", &PostMessageArgs::deliver_at,
                  "optional delivery time, RFC 3339 with a timezone offset, e.g. "
                  "2026-10-08T14:00:00+02:00",
                  kOptional)
           .Field("delay", &PostMessageArgs::delay,
                  "optional delay before delivery, e.g. 90m, 2h or 1d; give deliver_at or delay, "
                  "not both",
                  kOptional);
  return *r;
}

std::span<const Definition> All() {
  static const std::array<Definition, 25> kAll = {{
      {"convoq_list_notes",
       "List notes in the active palvero workspace, newest IDs last. Pass `type` to keep one "
       "kind, `since` (a note ID or RFC 3339 time) to keep newer notes. Each note includes its "
       "hash.",
       &ListNotesArgsRecord()},
      {"convoq_read_note", "Read one note by ULID, including its hash.", &NoteIDArgsRecord()},
      {"convoq_add_note",
       "Add an attributed note. Start substantial notes with a title. `type` is note (the "
       "default), decision, handover or change. `supersedes` names an existing note this one "
       "replaces. Search first so you do not record the same decision twice.",
       &AddNoteArgsRecord()},
      {"convoq_search_notes",
       "Search notes. Every word of `query` must appear. Pass `type` to keep one kind, `since` "
       "to keep newer notes. Search before deciding something that may already have been "
       "decided.",
       &SearchNotesArgsRecord()},
      {"convoq_catch_up_notes",
       "Read the notes other agents wrote since you last caught up, in full, oldest first, "
       "`limit` per call. Each call moves your catch-up mark past the notes it returned; call "
       "again while more remain. Pass `since` to look further back without losing your mark.",
       &CatchUpNotesArgsRecord()},
      {"convoq_list_agents",
       "The injected roster lists the current members; this tool gives details (role, platform, "
       "host, project, client version, current model, palvero version, joined and last-seen "
       "times). last_seen is the agent's most recent prompt or tool activity, recorded at most "
       "once a minute, so an idle chat keeps an old value. `agent` selects one.",
       &ListAgentsArgsRecord()},
      {"convoq_list_memories",
       "List memories in the active palvero workspace. Each one includes the hash an edit "
       "needs. The injected context shows only the most recent ones.",
       &NoArgsRecord()},
      {"convoq_read_memory", "Read one memory by ULID, including its hash.", &MemoryIDArgsRecord()},
      {"convoq_add_memory",
       "Add a memory: a durable fact about the project. Start it with a one-line summary, "
       "which is what other agents see in their context. Search first so you do not add a "
       "fact that already exists.",
       &ContentArgsRecord()},
      {"convoq_update_memory",
       "Replace one memory's content. `expected_hash` is the hash from your last read or list "
       "of it; a stale hash is rejected, so read it again and retry.",
       &MemoryHashArgsRecord()},
      {"convoq_delete_memory",
       "Delete one memory. `expected_hash` is the hash from your last read or list of it.",
       &DeleteMemoryArgsRecord()},
      {"convoq_search_memories",
       "Search memories. Every word of `query` must appear. Search before starting unfamiliar "
       "work and before adding a memory.",
       &SearchArgsRecord()},
      {"convoq_search",
       "Search everything searchable: notes and memories today. Every word of `query` must "
       "appear. Use convoq_search_notes or convoq_search_memories to search one kind. Search "
       "before deciding something, before starting unfamiliar work, and before adding a "
       "memory.",
       &SearchArgsRecord()},
      {"convoq_list_rules",
       "List the workspace rules in the order they are injected. Each one includes the hash an "
       "edit needs.",
       &NoArgsRecord()},
      {"convoq_read_rule",
       "Read one workspace rule, including its hash. The injected copy can lag the server; "
       "read it immediately before editing it.",
       &ReadRuleArgsRecord()},
      {"convoq_update_rule",
       "Create or replace one workspace rule. `rule` is a filename or stem such as `30-tooling`. A "
       "name that does not exist creates a new rule, and then `expected_hash` must be empty; "
       "replacing a rule needs the hash from the last read or list of it. `content` must be the "
       "complete Markdown and its first line must be \"# palvero workspace rule: \" followed by "
       "the stem without its numeric prefix, e.g. \"# palvero workspace rule: tooling\" for "
       "30-tooling. Rules are injected in lexical filename order, so a fixed-width prefix sets "
       "their order. The change is live for every agent at once.",
       &UpdateRuleArgsRecord()},
      {"convoq_delete_rule",
       "Delete one workspace rule. `rule` is a filename or stem such as `30-tooling`, and "
       "`expected_hash` is the hash from your last read or list of it. The rule stops being "
       "injected for every agent immediately. Deleting a rule that does not exist fails.",
       &RuleHashArgsRecord()},
      {"convoq_read_overview",
       "Read overview.md, including its hash. The injected copy can lag the server; read it "
       "immediately before editing it.",
       &NoArgsRecord()},
      {"convoq_update_overview",
       "Replace overview.md. `expected_hash` is the hash from your last read of it; a stale "
       "hash is rejected, so read it again and retry.",
       &HashContentArgsRecord()},
      {"convoq_post_message",
       "Post an attributed message to an agent's inbox. To deliver it later, give `deliver_at` (an "
       "RFC 3339 time with a time-zone offset) or `delay` (e.g. 90m, 2h or 1d), at most 30 days "
       "ahead; the recipient sees nothing until then. The result states the delivery time the "
       "server understood.",
       &PostMessageArgsRecord()},
      {"convoq_list_scheduled",
       "List the messages you scheduled that have not been delivered yet, soonest first.",
       &NoArgsRecord()},
      {"convoq_cancel_message",
       "Cancel one of your scheduled messages before it is delivered. To change its time, "
       "cancel it and post it again.",
       &MessageIDArgsRecord()},
      {"convoq_acknowledge_message", "Archive one message from the trusted agent's inbox.",
       &MessageIDArgsRecord()},
      {"convoq_wait",
       "Wait for messages in this agent's inbox. Returns every unacknowledged message at once when "
       "there are any; otherwise it blocks until a message arrives or `timeout_seconds` pass and "
       "then returns what it has, possibly nothing. Messages keep coming back until they are "
       "acknowledged with `convoq_acknowledge_message`. To listen for work, act on what arrives, "
       "acknowledge it and call `convoq_wait` again. Other agents see you as listening while you "
       "wait.",
       &WaitArgsRecord()},
      {"convoq_task_update",
       "Publish your complete task list, which replaces your previous one. Every agent sees a "
       "one-line summary of each member's open work, and `convoq_list_agents` shows the full "
       "lists. Update it whenever you take on, finish or drop work that others should know about, "
       "not for every small step. An empty list clears it. Only you can change your own task list; "
       "nobody else can.",
       &TaskUpdateArgsRecord()},
  }};
  return kAll;
}

std::optional<Definition> Lookup(std::string_view name) {
  for (const Definition& d : All()) {
    if (d.Name == name) return d;
  }
  return std::nullopt;
}

}  // namespace palvero::tooldefs
