#pragma once

// The workspace store: every workspace's shared state below one data directory, reached
// through the one Store of the server process.
//
// Members in UpperCamel are the store's operations for the routes, tools and admin pages;
// members in lowerCamel are the server's internals that the store's own files share.
//
// Locks, outermost first: the store lock mu_ or the shared-file lock file_meta_.mu (never
// both), then the event feed's lock, then the database cache's lock. touch_mu_ and
// notify_mu_ are innermost and never held while another store lock is taken. A changing
// operation checks its inputs, takes mu_, resolves the workspace (workspaceRoot), checks the
// expected hash, writes, then raises the change signal (notify) and records its event (emit),
// both still under mu_; a failed operation does neither.
//
// Each operation's body lives in the file of its subject: store.cpp (this base),
// events.cpp (database and event feed), notify.cpp (change signal and waits), documents.cpp
// (document layer), and store_<subject>.cpp for the sections marked below.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/change_signal.h"
#include "base/error.h"
#include "base/time.h"
#include "base/timers.h"
#include "base/ulid.h"
#include "files/names.h"
#include "files/records.h"
#include "os/file.h"
#include "store/agents.h"
#include "store/documents.h"
#include "store/events.h"
#include "store/feed.h"
#include "store/messages.h"
#include "store/notes.h"
#include "store/tasks.h"
#include "store/waits.h"
#include "wsdb/wsdb.h"

namespace palvero::release {
struct Manifest;
}  // namespace palvero::release

namespace palvero::store {

struct Via;  // the origin of a request (store/via.h)

// ---- Fixed errors. Operations wrap them with %w; callers match them with base::Is. ----

inline constexpr base::Sentinel ErrUnsafePath{"unsafe path"};
inline constexpr base::Sentinel ErrReadOnly{"document is read-only"};
inline constexpr base::Sentinel ErrEditConflict{"document changed since it was opened"};
inline constexpr base::Sentinel ErrWorkspaceNotFound{"workspace not found"};
inline constexpr base::Sentinel ErrRecordNotFound{"record not found"};
inline constexpr base::Sentinel ErrRuleNotFound{"rule not found"};
inline constexpr base::Sentinel ErrMessageNotFound{"message not found"};
inline constexpr base::Sentinel ErrNotSender{"only the sender can cancel a scheduled message"};
inline constexpr base::Sentinel ErrInvalidAgent{"invalid agent"};
inline constexpr base::Sentinel ErrAgentNameInUse{"agent name in use"};
inline constexpr base::Sentinel ErrAgentNotRegistered{"agent not registered"};
inline constexpr base::Sentinel errStoreClosed{"store closed"};

// A refused request: the HTTP status the routes answer with and the message, which is also
// the error's whole text. Found in an error chain with base::As<FileError>.
struct FileError : base::ErrorDetail {
  FileError(int status, std::string message) : Status(status), Message(std::move(message)) {}
  int Status;
  std::string Message;
};

template <class... A>
base::Error fileErrorf(int status, std::string_view format, const A&... args) {
  base::Error err = base::Errorf(format, args...);
  std::string message = err.message();
  return std::move(err).WithDetail(std::make_shared<FileError>(status, std::move(message)));
}

// ---- Record rules shared by every part of the store. ----

// One clean line: line feed, carriage return and tab become blanks, other control
// characters of U+0000-U+00FF are dropped, white-space runs become one blank, the ends are
// trimmed, and at most `limit` characters are kept (trimmed again). Invalid UTF-8 reads as
// U+FFFD.
std::string sanitizeLine(std::string_view text, size_t limit);

// Lower-case hex SHA-256 of the bytes exactly as stored.
std::string contentHash(std::string_view bytes);

// A ULID in canonical text (upper case), else ErrUnsafePath in "%w: invalid record ID".
base::Result<> validateRecordID(std::string_view id);

// An agent name that may act (a slug, not "team"), else "invalid trusted actor: %w".
base::Result<> validateActor(std::string_view actor);

// A record time: UTC, RFC 3339 with nanoseconds, trailing zeros dropped.
std::string recordTime(base::Time t);

// One "key: value" line of front matter. An omitEmpty field is left out when its value is
// empty; other fields are always written (an empty value as "").
struct frontmatterField {
  std::string_view key;
  std::string_view value;
  bool omitEmpty = false;
};

// "---\n", one line per field in the given order, "---\n", then the body unchanged. Each
// value is one YAML scalar that the flat front-matter reader reads back as the same text:
// plain when that is safe, single-quoted when a plain scalar is not allowed, double-quoted
// when a plain one would read as another type (numbers, booleans, null, times), for empty
// values, and for text with control characters. Fails on a bad or repeated key or a value
// that is not UTF-8.
base::Result<std::string> marshalFrontmatter(std::span<const frontmatterField> record,
                                             std::string_view body);
base::Result<std::string> marshalFrontmatter(std::initializer_list<frontmatterField> record,
                                             std::string_view body);
// A text-to-text map: in sorted key order, every field written.
base::Result<std::string> marshalFrontmatter(const std::map<std::string, std::string>& record,
                                             std::string_view body);

// Walks the folders `names` below root without following links, creating missing ones (mode
// 0755), and returns the innermost path (root for no names). A bad name fails with
// ErrUnsafePath in "%w: invalid directory component"; an entry that is not a real folder
// with ErrUnsafePath in "%w: %q is not a directory".
base::Result<std::string> ensureSafeDir(const std::string& root,
                                        std::span<const std::string_view> names);
base::Result<std::string> ensureSafeDir(const std::string& root,
                                        std::initializer_list<std::string_view> names);
// The same walk without creating anything: a missing entry gives the file system's
// not-exist error unchanged (base::IsNotExist).
base::Result<std::string> existingSafeDir(const std::string& root,
                                          std::span<const std::string_view> names);
base::Result<std::string> existingSafeDir(const std::string& root,
                                          std::initializer_list<std::string_view> names);

// ---- Types of the store's fields. ----

// Last touch of an agent kept in memory.
struct touchState {
  base::Time at;
  std::string model;
};

// Live activity of an agent.
struct liveState {
  std::string activity;
  base::Time lastToolAt;
};

// Client builds by platform name ("linux-amd64").
using clientBuildMap = std::map<std::string, release::Manifest>;

// The cache of client build manifests, read at most once per 10 seconds.
struct clientBuildCache {
  std::mutex mu;
  base::Time read;  // zero before the first read
  // A map, once made, is never changed: a new read replaces it whole.
  std::shared_ptr<const clientBuildMap> builds;
};

// The one lock of every shared file and upload of every workspace, and their limits.
struct fileState {
  std::mutex mu;
  int64_t maxFileSize = 0;
  int64_t quota = 0;
};

// Who is waiting for changes, as `listening` reports it.
struct listenState {
  bool listening = false;
  std::string wake;  // "monitor", "wait", or "" when not listening
};

inline constexpr base::Duration recheckInterval = std::chrono::seconds(5);
inline constexpr base::Duration listenStopDelay = std::chrono::seconds(3);
inline constexpr int64_t kMaxFileSize = int64_t{1} << 30;      // 1 GiB
inline constexpr int64_t kWorkspaceQuota = int64_t{10} << 30;  // 10 GiB

class Store;

// Builds the store for a data directory (empty: "data" under the working folder), made
// absolute and cleaned. Touches no file.
base::Result<std::unique_ptr<Store>> NewStore(std::string_view data_dir);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- store base ----

  const std::string& dataDir() const { return data_dir_; }
  // The store's clock: the system clock in the local offset.
  base::Time now() const { return now_(); }
  // A new record ID: strictly increasing within the process.
  std::string newID() { return new_id_(); }

  // The workspace names below "workspaces", sorted; none when the folder is missing.
  base::Result<std::vector<std::string>> ListWorkspaces();
  // The folder of a workspace, checked without following links; errStoreClosed after Close.
  base::Result<std::string> workspaceRoot(std::string_view name);
  // Sorted names of the regular ".md" files of one folder of a workspace; takes mu_.
  base::Result<std::vector<std::string>> listNames(std::string_view workspace,
                                                   std::string_view folder);

  // ---- workspace database and event feed ----

  // The workspace's open database, opened and migrated on first use and cached.
  base::Result<std::shared_ptr<wsdb::DB>> workspaceDB(std::string_view workspace);
  // Closes every cached database; later workspaceDB calls fail.
  base::Result<> closeDBs();
  // Feed states made from now on write their events to the databases.
  void EnablePersistence();
  // Drains and stops the event writers, then closes the databases. Later calls of the store
  // fail with errStoreClosed; events are still numbered, kept in memory and sent to live
  // readers. A second call does nothing.
  base::Result<> Close();
  // Records an event with its kind's default link. Never fails towards the caller.
  void emit(std::string_view workspace, std::string_view agent, std::string_view kind,
            std::string_view summary, std::string_view body);
  void emitLinked(std::string_view workspace, std::string_view agent, std::string_view kind,
                  std::string_view summary, std::string_view body, std::string_view link);
  // A live reader's queue (64 events; events that find it full are dropped for it).
  EventSubscription SubscribeEvents(std::string_view workspace);
  // Events below beforeID (0: no bound) that match the filter, newest first, at most limit.
  base::Result<std::vector<Event>> EventsBefore(std::string_view workspace, int64_t beforeID,
                                                const EventFilter& filter, int limit);
  // Events above afterID, oldest first: at most the newest 1000 of them, as the ring holds.
  base::Result<std::vector<Event>> EventsAfter(std::string_view workspace, int64_t afterID);

  // ---- change signal, long poll and listening ----

  // The workspace's current change signal; made when there is none.
  std::shared_ptr<base::ChangeSignal> changes(std::string_view workspace);
  // Raises the workspace's change signal. Never fails.
  void notify(std::string_view workspace);
  // How many times the workspace's change signal was raised in this process: a result built
  // at one generation reflects every signalled change up to it.
  uint64_t changeGeneration(std::string_view workspace);
  // Registers one waiter; the returned function removes it (further calls do nothing).
  std::function<void()> listen(std::string_view workspace, std::string_view agent,
                               std::string_view wake);
  listenState listening(std::string_view workspace, std::string_view agent);
  // Blocks until done() returns true (true), the time-out (the result of one last done()),
  // or the stop (false). done runs on this thread with no store lock held: at once, after
  // every change signal of the workspace and at least every recheckInterval.
  bool Wait(std::stop_token stop, std::string_view workspace, std::string_view agent,
            std::string_view wake, base::Duration timeout, const std::function<bool()>& done);
  // Wait without a thread: the same rules, with each done() run through `run` (the store's
  // own pool when empty) and the result given once to `finish`, on whichever thread ends the
  // wait. A stop of `stop` or Cancel ends it with false; a done() in progress is let finish
  // first, so done and finish never overlap. `run` must run every task it is given (an
  // executor that drops tasks, such as one that ends with its request, would leave the wait
  // parked and its agent listening): leave it empty unless that holds. `finish` runs on the
  // check's thread, the store's timer thread or the thread that calls Cancel, with no store
  // lock held; it should hand heavy work off. Parked waits end with false when the store goes.
  std::shared_ptr<PendingWait> WaitAsync(std::stop_token stop, std::string workspace,
                                         std::string agent, std::string wake,
                                         base::Duration timeout, std::function<bool()> done,
                                         std::function<void(bool)> finish, Executor run = {});
  // Called by listen when an agent's first waiter comes and its last one leaves.
  void listenStarted(std::string_view workspace, std::string_view agent, std::string_view wake);
  void listenStopped(std::string_view workspace, std::string_view agent);

  // ---- document layer ----

  base::Result<Document> ReadDocument(std::string_view workspace, std::string_view path);
  // The bytes of a regular file named by a workspace-relative path; the caller holds mu_.
  base::Result<std::string> readWorkspaceFileLocked(std::string_view workspace,
                                                    std::string_view path);
  base::Result<> SaveDocument(std::string_view workspace, std::string_view path,
                              std::string_view content, std::string_view expectedHash,
                              std::string_view actor);
  // SaveDocument that returns the content hash of the bytes it wrote, within the same hold of
  // mu_ as the write (a later writer's version is never reported).
  base::Result<std::string> saveDocumentHash(std::string_view workspace, std::string_view path,
                                             std::string_view content,
                                             std::string_view expectedHash, std::string_view actor);
  // The file must have the expected hash (or be missing with an empty one); caller holds mu_.
  base::Result<> requireHash(std::string_view workspace, std::string_view path,
                             std::string_view expectedHash);

  // ---- notes, memories, rules and overview ----

  base::Result<Document> ReadOverview(std::string_view workspace);
  // Replaces the overview; returns the content hash of the bytes written.
  base::Result<std::string> UpdateOverview(std::string_view workspace, std::string_view content,
                                           std::string_view expectedHash, std::string_view actor);
  // The names (with ".md") of the regular ".md" files in "rules", sorted.
  base::Result<std::vector<std::string>> ListRules(std::string_view workspace);
  // The valid rules with their first lines and hashes, sorted by name.
  base::Result<std::vector<RuleSummary>> ListRuleDetails(std::string_view workspace);
  // By stem or file name.
  base::Result<Document> ReadRule(std::string_view workspace, std::string_view rule);
  // Replaces a rule, or creates it when the expected hash is empty; returns the new hash.
  base::Result<std::string> UpdateRule(std::string_view workspace, std::string_view rule,
                                       std::string_view content, std::string_view expectedHash,
                                       std::string_view actor);
  base::Result<> DeleteRule(std::string_view workspace, std::string_view rule,
                            std::string_view expectedHash, std::string_view actor);
  // Writes a new note and returns its ID.
  base::Result<std::string> AddNote(std::string_view workspace, const NoteInput& input,
                                    std::string_view actor);
  base::Result<std::string> AppendNote(std::string_view workspace, std::string_view content,
                                       std::string_view actor);
  // The notes of a type ("" for all; "note" also takes notes without a type), by ID.
  base::Result<std::vector<RecordSummary>> ListNotes(std::string_view workspace,
                                                     std::string_view noteType);
  // The same, only notes above the bound that since gives (NoteSince).
  base::Result<std::vector<RecordSummary>> ListNotesSince(std::string_view workspace,
                                                          std::string_view noteType,
                                                          std::string_view since);
  base::Result<Record> ReadNote(std::string_view workspace, std::string_view id);
  // Writes a new memory and returns its ID.
  base::Result<std::string> CreateMemory(std::string_view workspace, std::string_view content,
                                         std::string_view actor);
  // Replaces a memory's body through the document layer; returns the hash of the bytes it
  // wrote (never a later writer's).
  base::Result<std::string> UpdateMemory(std::string_view workspace, std::string_view id,
                                         std::string_view content, std::string_view expectedHash,
                                         std::string_view actor);
  base::Result<> DeleteMemory(std::string_view workspace, std::string_view id,
                              std::string_view expectedHash, std::string_view actor);
  base::Result<std::vector<RecordSummary>> ListMemories(std::string_view workspace);
  base::Result<Record> ReadMemory(std::string_view workspace, std::string_view id);

  // The summaries of every record of "notes" (kind "note") or "memories" (kind "memory"), by
  // ID. A missing folder gives the not-exist error.
  base::Result<std::vector<RecordSummary>> listRecords(std::string_view workspace,
                                                       std::string_view folder,
                                                       std::string_view kind);
  base::Result<Record> readRecord(std::string_view workspace, std::string_view folder,
                                  std::string_view kind, std::string_view id);
  // root is the workspace folder; the caller holds mu_.
  base::Result<Record> readRecordLocked(const std::string& root, std::string_view folder,
                                        std::string_view kind, std::string_view id);
  // Every full record of the folder, by ID, read under one hold of mu_; the caller holds it.
  base::Result<std::vector<Record>> recordsLocked(const std::string& root, std::string_view folder,
                                                  std::string_view kind);

  // ---- search and catch-up ----

  // Notes and memories holding every word of the query, newest first. kinds: "all", "notes"
  // or "memories" (anything else finds nothing); noteType filters notes only; limit 0 or
  // less means 20, more than 50 means 50.
  base::Result<std::vector<SearchHit>> SearchSince(std::string_view workspace,
                                                   std::string_view kinds, std::string_view query,
                                                   std::string_view noteType,
                                                   std::string_view since, int limit);
  // Every full record of the folder by ID; none when the folder is missing.
  base::Result<std::vector<Record>> allRecords(std::string_view workspace, std::string_view folder,
                                               std::string_view kind);
  // The next batch of other agents' notes after the agent's mark (or after since), and the
  // mark moved forward past them. The mark never moves back.
  base::Result<CatchUp> CatchUpNotes(std::string_view workspace, std::string_view agent,
                                     std::string_view since, int limit);

  // ---- messages ----

  // Writes a new message into the recipient's inbox and returns its ID. via names the route
  // of a message posted on the actor's behalf ("admin"), or is empty.
  base::Result<std::string> postMessage(std::string_view workspace, std::string_view recipient,
                                        std::string_view kind, std::string_view priority,
                                        std::string_view content, std::string_view actor,
                                        std::string_view via);
  // Moves a message of the actor's own inbox, byte for byte, into the archive.
  base::Result<> AcknowledgeMessage(std::string_view workspace, std::string_view id,
                                    std::string_view actor);
  // The agent's unacknowledged messages in posting order; empty when it has no inbox.
  base::Result<std::vector<InboxMessage>> ListInbox(std::string_view workspace,
                                                    std::string_view agent);
  // The agents that have an inbox folder, sorted.
  base::Result<std::vector<std::string>> ListInboxAgents(std::string_view workspace);
  // Archived messages, newest first; at most limit when limit is above 0.
  base::Result<std::vector<InboxMessage>> ListArchive(std::string_view workspace, int limit);
  // "inbox/<agent>/<ID>.md" or "archive/messages/<ID>.md".
  base::Result<std::string> FindMessage(std::string_view workspace, std::string_view id);

  // ---- scheduled messages ----

  // Keeps the message in "scheduled" until deliver; with the zero time or one not after the
  // store's clock it is posted at once. Returns the ID.
  base::Result<std::string> ScheduleMessage(std::string_view workspace, std::string_view recipient,
                                            std::string_view kind, std::string_view priority,
                                            std::string_view content, std::string_view actor,
                                            base::Time deliver);
  // The workspace's scheduled messages, earliest delivery first; only the sender's when the
  // sender is not empty.
  base::Result<std::vector<ScheduledMessage>> ListScheduled(std::string_view workspace,
                                                            std::string_view sender);
  // Deletes a scheduled message; a non-empty sender must be the message's.
  base::Result<> CancelScheduled(std::string_view workspace, std::string_view id,
                                 std::string_view sender, std::string_view actor);
  // Delivers every due message of every workspace; returns the earliest delivery time still
  // ahead (the zero time when none).
  base::Result<base::Time> DeliverDue(base::Time now);
  // One workspace's delivery pass under mu_. A message that cannot be read or delivered is
  // logged and left in "scheduled" for the next pass; the others are delivered.
  base::Result<base::Time> deliverDueIn(std::string_view workspace, base::Time now);
  // Delivery passes until the stop: after each pass it sleeps until the next delivery time
  // (at most schedulerIdle) or until a scheduling wakes it.
  void RunScheduler(std::stop_token stop);
  // The scheduled messages of a workspace, earliest first; the caller holds mu_.
  base::Result<std::vector<ScheduledMessage>> scheduledLocked(std::string_view workspace);

  // ---- agent registry ----

  // Registers, refreshes (same owner) or, with takeover, replaces the agent's record. refresh
  // asks that the name be registered already and held by the caller.
  base::Result<> RegisterAgent(std::string_view workspace, AgentRecord incoming, bool takeover,
                               bool refresh);
  // Deletes the record when the caller owns it; removed is false (no error) when there is no
  // record or it belongs to another owner.
  base::Result<bool> UnregisterAgent(std::string_view workspace, std::string_view name,
                                     std::string_view clientID, std::string_view projectKey);
  // Deletes the record without an owner check (the admin pages).
  base::Result<> RemoveAgent(std::string_view workspace, std::string_view name);
  // The agent was seen: LastSeen (and Model when given) of an existing record, written at
  // most once a minute unless the model changes. Never fails.
  void TouchAgent(std::string_view workspace, std::string_view name, std::string_view model);
  // The route of the agent's request, written when it changed. Never fails.
  void NoteAgentVia(std::string_view workspace, std::string_view name, const Via& via);
  // The records sorted by name, quiet "working" agents shown "idle", listening state filled.
  base::Result<std::vector<AgentRecord>> ListAgents(std::string_view workspace);
  // The snapshot's "roster.md".
  base::Result<std::string> RenderRoster(std::string_view workspace);
  // The record as listings show it: "working" becomes "idle" after workingTimeout of quiet.
  AgentRecord settleActivity(AgentRecord record) const;

  // The agents folder of a workspace, created when missing.
  base::Result<std::string> agentsDir(std::string_view workspace);
  // Records the last touch of an agent in memory; takes touch_mu_ (allowed inside mu_).
  void markTouched(std::string_view workspace, std::string_view name, std::string_view model,
                   base::Time at);
  base::Result<std::vector<AgentRecord>> listAgentsLocked(std::string_view workspace);
  base::Result<> deleteAgentRecordLocked(std::string_view workspace, std::string_view name,
                                         const std::string& path, std::string_view action);

  // ---- tasks, settings and approvals ----

  // Replaces the agent's task list (an empty one deletes it) and returns it as stored.
  base::Result<TaskList> UpdateTasks(std::string_view workspace, std::string_view agent,
                                     std::vector<Task> tasks);
  // Every task list of the workspace, sorted by agent.
  base::Result<std::vector<TaskList>> ListTasks(std::string_view workspace);
  base::Result<std::vector<TaskList>> listTasksLocked(std::string_view workspace);
  // The first task of the agent's list with exactly that title; found false when none.
  struct foundTask {
    Task task;
    bool found = false;
  };
  base::Result<foundTask> FindTask(std::string_view workspace, std::string_view agent,
                                   std::string_view title);
  // The snapshot's "tasks.md": the summaries of the registered agents' lists.
  base::Result<std::string> RenderTasks(std::string_view workspace);
  base::Result<bool> TaskReminder(std::string_view workspace);
  base::Result<> SetTaskReminder(std::string_view workspace, bool on, std::string_view actor);
  // The snapshot's "settings.json", or "" when the reminder is off.
  base::Result<std::string> RenderClientSettings(std::string_view workspace);
  base::Result<std::vector<std::string>> Approvers(std::string_view workspace);
  // Bad names fail with a FileError of status 400 before anything is stored.
  base::Result<> SetApprovers(std::string_view workspace, const std::vector<std::string>& names,
                              std::string_view actor);
  // An approver's decision on an owner's task, posted to the owner as a task message; returns
  // the message ID.
  base::Result<std::string> DecideTask(std::string_view workspace, std::string_view approver,
                                       std::string_view owner, std::string_view title,
                                       std::string_view decision, std::string_view comment);

  // ---- client builds ----

  // The usable builds below "clients" by platform; read at most once per 10 seconds, under
  // the cache lock, so concurrent callers wait for one read. Never fails.
  std::shared_ptr<const clientBuildMap> ClientBuilds();

  // ---- shared files ----

  // One workspace prepared for file work.
  struct fileSpace {
    std::string name;
    std::string root;  // the workspace folder
    std::string dir;   // root/files
    std::shared_ptr<wsdb::DB> db;
    // root/.convoq/uploads
    std::string uploadsDir() const;
  };
  // One row of the files table, in column order.
  struct fileRow {
    std::string Path;     // DiskRel of the name: "home/rel"
    std::string CaseKey;  // Path lower-cased
    std::string Owner;
    std::vector<std::string> Readers;
    int64_t Size = 0;
    std::string SHA256;
    int64_t DiskSize = 0;
    int64_t DiskMtime = 0;  // nanoseconds since 1970
    std::string Created;
    std::string Modified;
    std::string Expires;  // "" for never
    std::string UploadedBy;
    bool operator==(const fileRow&) const = default;
  };
  // A message telling an agent that a file was shared with it.
  struct fileNotice {
    std::string recipient;
    std::string content;
  };
  // A file opened for reading, to be read without the shared-file lock.
  struct openedFile {
    os::UniqueFd fd;
    files::Info info;
  };

  // The files the agent may read, in the scope ("" for all), whose lower-cased name starts
  // with prefix and contains query; sorted by name.
  base::Result<std::vector<files::Info>> ListFiles(std::string_view workspace,
                                                   std::string_view agent, std::string_view scope,
                                                   std::string_view prefix, std::string_view query);
  // Every file, for the admin pages.
  base::Result<std::vector<files::Info>> AllFiles(std::string_view workspace);
  // The agent "" skips the agent and read checks (the admin pages).
  base::Result<openedFile> OpenFile(std::string_view workspace, std::string_view agent,
                                    const files::Path& name);
  base::Result<files::Info> PatchFile(std::string_view workspace, std::string_view agent,
                                      const files::Path& name, const files::Patch& patch);
  base::Result<> DeleteFile(std::string_view workspace, std::string_view agent,
                            const files::Path& name, std::string_view expectedHash);
  // Deletion from the admin pages: no agent, write-right or hash check.
  base::Result<> RemoveFile(std::string_view workspace, const files::Path& name,
                            std::string_view actor);
  base::Result<int64_t> FileDefaultExpiry(std::string_view workspace);
  base::Result<> SetFileDefaultExpiry(std::string_view workspace, int64_t hours,
                                      std::string_view actor);
  // Removes expired files and stale uploads every interval until the stop; the first sweep
  // runs one interval after the start.
  void RunFileSweep(std::stop_token stop, base::Duration interval);

  // Internals of the shared files (store_files.cpp); Locked ones run under file_meta_.mu.
  std::mutex& fileLock() { return file_meta_.mu; }
  base::Result<fileSpace> getFileSpace(std::string_view workspace);
  // The row of the name (found by its case key, refreshed from the disk), or none.
  base::Result<std::optional<fileRow>> lookupLocked(const fileSpace& space,
                                                    const files::Path& name);
  base::Result<std::optional<fileRow>> refreshRowLocked(const fileSpace& space, fileRow row);
  base::Result<> expireLocked(const fileSpace& space, const fileRow& row);
  base::Result<> removeFileLocked(const fileSpace& space, const fileRow& row);
  base::Result<> reconcileLocked(const fileSpace& space);
  base::Result<std::vector<fileRow>> currentFilesLocked(const fileSpace& space);
  base::Result<std::vector<fileRow>> lockedFiles(std::string_view workspace);
  base::Result<> removeFile(std::string_view workspace, std::string_view actor,
                            const files::Path& name, std::string_view expectedHash);
  // Passes when the files, the open uploads other than exceptUpload and size - freed fit in
  // the quota.
  base::Result<> checkQuotaLocked(const fileSpace& space, int64_t size, int64_t freed,
                                  std::string_view exceptUpload = {});
  // The setting "files.default_expiry_hours"; 48 when absent or unusable.
  base::Result<int64_t> defaultExpiryHours(wsdb::DB& db);
  // Posts each notice as an "info" message from the actor; failures are logged and skipped.
  void sendNotices(std::string_view workspace, std::string_view actor,
                   const std::vector<fileNotice>& notices);
  void sweepFiles();
  base::Result<> sweepWorkspaceFiles(std::string_view workspace);
  base::Result<> removeStaleUploadsLocked(const fileSpace& space);

  // ---- uploads ----

  base::Result<files::UploadState> StartUpload(std::string_view workspace, std::string_view agent,
                                               const files::UploadStart& request);
  base::Result<files::UploadState> UploadProgress(std::string_view workspace,
                                                  std::string_view agent, std::string_view id);
  base::Result<files::UploadState> WriteUploadChunk(std::string_view workspace,
                                                    std::string_view agent, std::string_view id,
                                                    int64_t offset, std::string_view bytes);
  // The content hash is taken without the lock; a failed notice never fails the completion.
  base::Result<files::Info> CompleteUpload(std::string_view workspace, std::string_view agent,
                                           std::string_view id);

  // Deletes the upload's record, then its staged bytes; failures are logged, never returned.
  void removeUpload(const fileSpace& space, std::string_view id);
  struct completed {
    files::Info info;
    std::vector<fileNotice> notices;
  };
  base::Result<completed> completeLocked(const fileSpace& space, std::string_view agent,
                                         std::string_view id, std::string_view contentHash);

  // ---- agent activity ----

  // An activity report of the agent's hooks: "prompt", "stop" or "tool=" and a name. Unknown
  // reports and bad names are ignored. Never fails.
  void RecordActivity(std::string_view workspace, std::string_view agent, std::string_view report);
  // The activity last reported ("" when unknown), from memory or else from the record.
  std::string AgentActivity(std::string_view workspace, std::string_view agent);
  // The two halves of AgentActivity: the activity reported to this process, if any, and the
  // one in the agent's record ("" when none).
  std::optional<std::string> liveActivity(std::string_view workspace, std::string_view agent);
  std::string recordedActivity(std::string_view workspace, std::string_view agent);
  // recordedActivity of every agent that has a record, in one hold of mu_; an agent missing
  // from the map has none (its activity is "").
  base::Result<std::map<std::string, std::string, std::less<>>> recordedActivities(
      std::string_view workspace);

 private:
  friend base::Result<std::unique_ptr<Store>> NewStore(std::string_view data_dir);
  friend struct StoreTestAccess;
  class asyncWaiter;

  explicit Store(std::string data_dir);

  // Event feed internals (events.cpp); the feed lock is held where the name says Locked.
  workspaceEvents& spaceLocked(std::string_view workspace);
  void startWriterLocked(std::string_view workspace, workspaceEvents& space);
  void writeEvents(std::string workspace, std::shared_ptr<wsdb::DB> db,
                   std::shared_ptr<EventQueue> queue);
  // Where a read is answered: the database, or a copy of the ring.
  struct eventSourceResult {
    std::shared_ptr<wsdb::DB> db;
    std::deque<Event> ring;
  };
  eventSourceResult eventSource(std::string_view workspace);
  void listenStopFired(const std::string& workspace, const std::string& agent, uint64_t generation);
  // Waits (notify.cpp).
  void forgetWait(uint64_t id);
  void endWaits();

  // Fields of the store, in this order.
  const std::string data_dir_;
  std::mutex mu_;  // the store lock: every file-backed record of every workspace
  std::function<base::Time()> now_;
  base::UlidGenerator id_gen_;
  std::function<std::string()> new_id_;

  std::mutex touch_mu_;                        // guards touched_, live_
  std::map<std::string, touchState> touched_;  // "ws/agent"
  std::map<std::string, liveState> live_;      // "ws/agent"

  std::mutex notify_mu_;  // guards changed_, generations_, listeners_, listener_seq_
  std::unordered_map<std::string, std::shared_ptr<base::ChangeSignal>> changed_;
  std::unordered_map<std::string, uint64_t> generations_;  // raises of notify per workspace
  std::map<std::string, std::map<uint64_t, std::string>> listeners_;  // "ws/agent" -> wake
  uint64_t listener_seq_ = 0;

  eventFeed events_;
  workspaceDBs dbs_;
  clientBuildCache client_builds_;
  fileState file_meta_;
  base::WakeSignal schedule_wake_;  // wakes the message scheduler early

  // Set when Close starts: later calls fail with errStoreClosed.
  std::atomic<bool> closed_{false};
  // The intervals of waits and listening events (tests shorten them).
  base::Duration recheck_interval_ = recheckInterval;
  base::Duration listen_stop_delay_ = listenStopDelay;
  // Parked asynchronous waits, so that the store can end them before it goes.
  std::mutex waits_mu_;
  uint64_t wait_seq_ = 0;
  std::unordered_map<uint64_t, std::weak_ptr<asyncWaiter>> waits_;
  // Declared last so that they stop first: their callbacks use the fields above.
  base::TaskPool checks_{4};
  base::TimerQueue timers_;
};

}  // namespace palvero::store
