#pragma once

// Messages between the agents of a workspace: one Markdown file with front matter each,
// posted into the recipient's inbox ("inbox/<agent>/<ID>.md"), moved unchanged into
// "archive/messages" when acknowledged, or kept in "scheduled" until their delivery time.

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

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
nlohmann::ordered_json inboxMessageJSON(const InboxMessage& m);
// Keys in field order, none left out.
nlohmann::ordered_json scheduledMessageJSON(const ScheduledMessage& m);

inline constexpr std::string_view kKindInfo = "info";
inline constexpr std::string_view kKindTask = "task";
inline constexpr std::string_view kKindControl = "control";
inline constexpr std::string_view kPriorityNormal = "normal";
inline constexpr std::string_view kPriorityUrgent = "urgent";
inline constexpr std::string_view kPriorityControl = "control";
// The only via label in use: a decision given on the admin pages.
inline constexpr std::string_view kViaAdmin = "admin";

// The latest delivery time, counted from now (exactly this far is allowed).
inline constexpr base::Duration maxScheduleAhead = std::chrono::hours(24 * 30);
// The longest sleep of the scheduler, so files placed by hand are seen within it.
inline constexpr base::Duration schedulerIdle = std::chrono::seconds(60);

// The delivery time of a message from the post tool's "deliver_at" or "delay" (both trimmed;
// at most one given): an RFC 3339 time with an offset, which it keeps, or now plus a delay.
// The zero time means deliver now: nothing given, or a time that is not after now. More
// than maxScheduleAhead after now is an error.
base::Result<base::Time> ParseDelivery(std::string_view deliver_at, std::string_view delay,
                                       base::Time now);
// "<N>d" for N whole days (N >= 0), else a non-negative duration ("90m", "1h30m", "0"). A day
// count too large for a duration gives Duration::max(), which is beyond every limit.
base::Result<base::Duration> parseDelay(std::string_view delay);

// ---- Internals shared by the store's message files. ----

// A message's kind and priority after the defaults ("info", "normal").
struct messageClass {
  std::string kind;
  std::string priority;
};
// The checks of a new message that need no disk, in their order: actor, recipient, kind,
// priority, UTF-8 content.
base::Result<messageClass> checkNewMessage(std::string_view recipient, std::string_view kind,
                                           std::string_view priority, std::string_view content,
                                           std::string_view actor);

inline constexpr std::string_view kInboxDir = "inbox";
inline constexpr std::string_view kArchiveDir = "archive";
inline constexpr std::string_view kMessagesDir = "messages";
inline constexpr std::string_view kScheduledDir = "scheduled";
inline constexpr std::string_view kMessageKind = "message";  // the event kind
inline constexpr std::string_view kMessageLinkPrefix = "message:";
inline constexpr std::string_view kErrInvalidRecipient = "invalid recipient: %w";
inline constexpr std::string_view kErrGenerateID = "generate message ID: %w";
inline constexpr mode_t kMessageFileMode = 0644;
inline constexpr mode_t kMessageDirMode = 0755;

struct dirEntry {
  std::string name;
  mode_t mode = 0;  // as lstat gives it
};
// The entries of a folder, each examined without following a link.
base::Result<std::vector<dirEntry>> readDirEntries(const std::string& path);
// The bytes of a message file, which must be a regular file (a link is followed only when
// follow is set); never blocks on a pipe.
base::Result<std::string> readMessageFile(const std::string& path, bool follow);
// The mode of an entry, not following a link; a missing one gives the not-exist error.
base::Result<mode_t> lstatMode(const std::string& path);
// The sender as event summaries show it: the actor, or "actor (via label)".
std::string senderLabel(std::string_view actor, std::string_view via);
// A freshly drawn ID, checked; "generate message ID: %w" when it fails the check.
base::Result<std::string> checkMessageID(std::string id);
// The message file: front matter in its fixed key order, then the content unchanged.
base::Result<std::string> messageBytes(std::string_view id, std::string_view sender,
                                       std::string_view recipient, const messageClass& c,
                                       std::string_view created_at, std::string_view deliver_at,
                                       std::string_view via, std::string_view content);

}  // namespace palvero::store
