#pragma once

// Messages between the agents of a workspace: one Markdown file with front matter each,
// posted into the recipient's inbox ("inbox/<agent>/<ID>.md"), moved unchanged into
// "archive/messages" when acknowledged, or kept in "scheduled" until their delivery time,
// when the scheduler delivers them.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/change_signal.h"
#include "base/error.h"
#include "base/time.h"

namespace palvero::store {

// A message as the inbox and archive listings return it. A missing front-matter key gives
// an empty text.
struct InboxMessage {
  std::string ID;
  std::string Sender;
  std::string Recipient;
  std::string Kind;
  std::string Priority;
  std::string CreatedAt;
  std::string Content;

  bool operator==(const InboxMessage&) const = default;
};

// A message waiting in "scheduled". ID is the file name without ".md"; the other texts are
// the front-matter values as written.
struct ScheduledMessage {
  std::string ID;
  std::string Sender;
  std::string Recipient;
  std::string Kind;
  std::string Priority;
  std::string CreatedAt;
  std::string DeliverAt;
  std::string Content;

  bool operator==(const ScheduledMessage&) const = default;
};

// Keys in field order; "created_at" left out when empty.
nlohmann::ordered_json InboxMessageJSON(const InboxMessage& m);
// Keys in field order, none left out.
nlohmann::ordered_json ScheduledMessageJSON(const ScheduledMessage& m);

inline constexpr std::string_view kKindInfo = "info";
inline constexpr std::string_view kKindTask = "task";
inline constexpr std::string_view kKindControl = "control";
inline constexpr std::string_view kPriorityNormal = "normal";
inline constexpr std::string_view kPriorityUrgent = "urgent";
inline constexpr std::string_view kPriorityControl = "control";
// The only via label in use: a decision given on the admin pages.
inline constexpr std::string_view kViaAdmin = "admin";

// The latest delivery time, counted from now (exactly this far is allowed).
inline constexpr base::Duration kMaxScheduleAhead = std::chrono::hours(24 * 30);
// The longest sleep of the scheduler, so files placed by hand are seen within it.
inline constexpr base::Duration kSchedulerIdle = std::chrono::seconds(60);

// The delivery time of a message from the post tool's "deliver_at" or "delay" (both trimmed;
// at most one given): an RFC 3339 time with an offset, which it keeps, or now plus a delay.
// The zero time means deliver now: nothing given, or a time that is not after now. More
// than kMaxScheduleAhead after now is an error.
base::Result<base::Time> ParseDelivery(std::string_view deliver_at, std::string_view delay,
                                       base::Time now);
// "<N>d" for N whole days (N >= 0), else a non-negative duration ("90m", "1h30m", "0"). A day
// count too large for a duration gives Duration::max(), which is beyond every limit.
base::Result<base::Duration> parseDelay(std::string_view delay);

inline constexpr std::string_view kInboxDir = "inbox";
inline constexpr std::string_view kArchiveDir = "archive";
inline constexpr std::string_view kMessagesDir = "messages";
inline constexpr std::string_view kScheduledDir = "scheduled";

class Core;
class FolderWatches;

class Messages {
 public:
  // Inboxes are answered from memory, kept current by the watch over their folders.
  Messages(Core& core, FolderWatches& watches) : core_(core), watches_(watches) {}
  Messages(const Messages&) = delete;
  Messages& operator=(const Messages&) = delete;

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
  // The same list, shared: the one object until the inbox changes (by the store or on disk),
  // so what is made from it (a reply's part) can be made once per change and kept by that
  // object's address.
  base::Result<std::shared_ptr<const std::vector<InboxMessage>>> Inbox(std::string_view workspace,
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
  // Delivery passes until the stop: after each pass it sleeps until the next delivery time
  // (at most kSchedulerIdle) or until a scheduling wakes it.
  void RunScheduler(std::stop_token stop);

 private:
  friend struct ScanAccess;
  struct InboxIndex;

  // The agent's inbox index, made empty on first use.
  std::shared_ptr<InboxIndex> inboxIndex(std::string_view workspace, std::string_view agent);
  // ListInbox from reading every message file: the reference of the index.
  base::Result<std::vector<InboxMessage>> scanInbox(std::string_view workspace,
                                                    std::string_view agent);

  static constexpr std::string_view kMessageKind = "message";  // the event kind
  static constexpr std::string_view kMessageLinkPrefix = "message:";
  static constexpr std::string_view kErrInvalidRecipient = "invalid recipient: %w";
  static constexpr std::string_view kErrGenerateID = "generate message ID: %w";
  static constexpr mode_t kMessageFileMode = 0644;
  static constexpr mode_t kMessageDirMode = 0755;

  // A message's kind and priority after the defaults ("info", "normal").
  struct MessageClass {
    std::string kind;
    std::string priority;
  };
  // The checks of a new message that need no disk, in their order: actor, recipient, kind,
  // priority, UTF-8 content.
  static base::Result<MessageClass> CheckNewMessage(std::string_view recipient,
                                                    std::string_view kind,
                                                    std::string_view priority,
                                                    std::string_view content,
                                                    std::string_view actor);
  // The sender as event summaries show it: the actor, or "actor (via label)".
  static std::string SenderLabel(std::string_view actor, std::string_view via);
  // A freshly drawn ID, checked; "generate message ID: %w" when it fails the check.
  static base::Result<std::string> CheckMessageID(std::string id);
  // The message file: front matter in its fixed key order, then the content unchanged.
  static base::Result<std::string> MessageBytes(std::string_view id, std::string_view sender,
                                                std::string_view recipient, const MessageClass& c,
                                                std::string_view created_at,
                                                std::string_view deliver_at, std::string_view via,
                                                std::string_view content);

  // One workspace's delivery pass under the store lock. A message that cannot be read or
  // delivered is logged and left in "scheduled" for the next pass; the others are delivered.
  base::Result<base::Time> deliverDueIn(std::string_view workspace, base::Time now);
  // The scheduled messages of a workspace, earliest first; the caller holds the store lock.
  base::Result<std::vector<ScheduledMessage>> scheduledLocked(std::string_view workspace);

  Core& core_;
  FolderWatches& watches_;
  std::mutex inboxes_mu_;  // guards inboxes_; innermost but for the watch lock
  std::map<std::string, std::shared_ptr<InboxIndex>, std::less<>> inboxes_;  // "<ws>/<agent>"
  base::WakeSignal schedule_wake_;  // wakes the message scheduler early
};

}  // namespace palvero::store
