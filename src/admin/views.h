#pragma once

// The records the admin views are made from and the functions that write them as HTML.
// They only render: reading the store is the handlers' work (handlers.h), so the views can be
// tested and measured on records alone.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin.h"
#include "base/time.h"
#include "files/records.h"
#include "html/html.h"
#include "html/markdown.h"
#include "store/agents.h"
#include "store/documents.h"
#include "store/events.h"
#include "store/messages.h"
#include "store/notes.h"
#include "store/tasks.h"

namespace palvero::admin {

// ---- texts shown as they are ----
inline constexpr std::string_view kTitle = "palvero admin";
inline constexpr std::string_view kNoWorkspaces = "No workspaces in the data directory.";
inline constexpr std::string_view kNoMessages = "No messages.";
inline constexpr std::string_view kNoScheduled = "No scheduled messages.";
inline constexpr std::string_view kNoAgents = "No agents.";
inline constexpr std::string_view kNoTaskLists = "No agent has published tasks.";
inline constexpr std::string_view kNoFiles = "No files.";
inline constexpr std::string_view kNoEvents = "No events.";
inline constexpr std::string_view kLoadingOlder = "loading older events…";
inline constexpr std::string_view kOpenArrow = "↗";
inline constexpr std::string_view kConflictLine1 =
    "This document changed after you opened it. Its current version is shown below; your text "
    "is in the editor.";
inline constexpr std::string_view kConflictLine2 = "Merge what you need, then save again.";
inline constexpr std::string_view kRuleHeadingPrefill = "# palvero workspace rule: release\n";

// The event kinds the console's kind filter offers, in its order.
inline constexpr std::string_view kConsoleKinds[] = {
    "message", "ack",      "note", "rule",      "document", "memory", "join",
    "leave",   "activity", "tool", "listening", "tasks",    "file",   "settings"};

// ---- helpers the views and handlers share ----

// An RFC 3339 time in the server's local time as "2026-12-20 14:05:09"; other text unchanged.
std::string Clock(std::string_view text);
// An event's time as "14:05:09" in the server's local time, whatever offset it carries, so
// that rows from the database (UTC) and from the live feed read alike.
std::string EventClock(base::Time t);
// The link of an event's open arrow; empty for an empty link.
std::string EventURL(std::string_view workspace, std::string_view link);
// The tree entry a document path belongs to.
std::string TreeKey(std::string_view path);
// "/admin/ws/<workspace escaped>/" + rest.
std::string WorkspaceURL(std::string_view workspace, std::string_view rest);
// The Content-Disposition value of a download: "attachment", the name as a quoted ASCII
// fallback and, when it differs, as UTF-8 in the extended form.
std::string ContentDisposition(std::string_view file_name);

// ---- records ----

struct PageData {
  std::vector<std::string> Workspaces;
  std::string Workspace;  // empty: none
  int Agents = 0;
  int Listening = 0;
  int64_t LatestEvent = 0;
  TailnetStatus Tailnet;
};

struct InboxCount {
  std::string Agent;
  size_t Count = 0;
};

struct TreeData {
  std::string Workspace;
  std::vector<std::string> Rules;
  std::vector<store::RecordSummary> Notes;
  std::vector<store::RecordSummary> Memories;
  std::vector<InboxCount> Inboxes;
  size_t Scheduled = 0;
};

struct DocData {
  std::string Workspace;
  store::Document Doc;
  std::string Rule;  // the rule's name when the document is a rule
  std::string Notice;
};

struct MessagesData {
  std::string Workspace;
  std::string Title;
  std::string Tree;
  std::vector<store::InboxMessage> Messages;
};

struct ScheduledData {
  std::string Workspace;
  std::vector<store::ScheduledMessage> Messages;
};

struct RosterData {
  std::string Workspace;
  std::vector<store::AgentRecord> Agents;
  std::map<std::string, store::TaskList> Tasks;
  std::vector<std::string> Approvers;
  std::map<std::string, bool> Outdated;
};

struct FileHome {
  std::string Home;
  std::vector<files::Info> Files;
  int64_t Size = 0;
};

struct FilesData {
  std::string Workspace;
  std::vector<FileHome> Homes;
  int64_t Total = 0;
  int64_t DefaultExpiry = 0;
  std::string Notice;
};

struct InviteData {
  std::string Workspace;
  std::vector<std::string> Servers;
  std::vector<std::string> Agents;
  std::string Server, Control, Agent, Inviter, Name, Label;
  std::string Invite, Link, Prompt, Error;
  bool Tailnet = false;
  bool Local = false;
  bool NewKey = false;
  bool LocalKey = false;
  std::string KeySource;  // "new", "local" or "paste"
  std::string KeyNote;
  // Where the key-minting credential is looked for, for the hint.
  std::string CredentialFile;
};

struct SettingsData {
  std::string Workspace;
  std::vector<std::string> Approvers;
  bool TaskReminder = false;
  std::vector<std::string> Agents;
  std::string Notice;
  InviteData Invite;
};

struct EditData {
  std::string Workspace;
  std::string Path;
  std::string Hash;
  std::string Content;
  std::string Current;
  bool Conflict = false;
};

struct FormData {
  std::string Workspace;
  std::vector<std::string> Agents;
  std::string Recipient;
};

struct EventView {
  store::Event Event;
  bool Live = false;
};

struct EventsPageData {
  std::string Workspace;
  std::vector<store::Event> Events;  // newest first
  std::string More;
};

// ---- views ----

std::string RenderPage(const PageData& d);
void RenderTree(html::Builder& b, const TreeData& d);
void RenderDoc(html::Builder& b, const DocData& d, const html::Markdown& md);
void RenderAlert(html::Builder& b, std::string_view text);
void RenderNotice(html::Builder& b, std::string_view text);
void RenderMessages(html::Builder& b, const MessagesData& d, const html::Markdown& md);
void RenderScheduled(html::Builder& b, const ScheduledData& d, const html::Markdown& md);
void RenderRoster(html::Builder& b, const RosterData& d);
// "tasks": the lists and, with approvers, the decision dialog.
void RenderTasks(html::Builder& b, const RosterData& d, const html::Markdown& md);
void RenderTaskLists(html::Builder& b, const RosterData& d, const html::Markdown& md);
void RenderFiles(html::Builder& b, const FilesData& d);
void RenderSettings(html::Builder& b, const SettingsData& d);
void RenderInvite(html::Builder& b, const InviteData& d);
void RenderEdit(html::Builder& b, const EditData& d, const html::Markdown& md);
// kind: "message", "note", "rule" or "memory".
void RenderNewForm(html::Builder& b, std::string_view kind, const FormData& d);
void RenderEvent(html::Builder& b, std::string_view workspace, const EventView& v,
                 const html::Markdown& md);
void RenderEventPage(html::Builder& b, const EventsPageData& d, const html::Markdown& md);

}  // namespace palvero::admin
