// Scheduled messages: the delivery-time grammar, scheduling, listing, cancelling, the delivery
// pass and the scheduler task.

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "logging/logging.h"
#include "os/dir.h"
#include "os/file.h"
#include "os/move.h"
#include "store/core.h"
#include "store/disk.h"
#include "store/errors.h"
#include "store/messages.h"
#include "store/record_rules.h"
#include "workspace/atomic_file.h"
#include "workspace/frontmatter.h"
#include "workspace/names.h"

namespace palvero::store {
namespace {

constexpr std::string_view kErrBothGiven = "give deliver_at or delay, not both";
constexpr std::string_view kErrDeliverAt =
    "deliver_at must be an RFC 3339 time with a timezone offset, e.g. "
    "2026-10-08T14:00:00+02:00: %w";
constexpr std::string_view kErrTooFar = "a message can be scheduled at most %d days ahead";
constexpr std::string_view kErrInvalidDelay = "invalid delay %q";
constexpr std::string_view kErrDelayDuration = "delay must be a duration such as 90m, 2h or 1d: %q";
constexpr std::string_view kErrDeliverMessage = "deliver scheduled message %s: %w";

constexpr std::string_view kEventScheduled = "%s → %s [%s, %s] scheduled for %s: %s";
constexpr std::string_view kEventCancelled = "%s cancelled the scheduled message %s to %s";
constexpr std::string_view kEventDelivered = "%s → %s [%s, %s] delivered as scheduled: %s";

constexpr std::string_view kLogUnreadable =
    "scheduled message unreadable workspace=%s id=%s error=%v";
constexpr std::string_view kLogDelivered =
    "store scheduled_delivery workspace=%s sender=%s recipient=%s message_id=%s";
constexpr std::string_view kLogWorkspaceFailed = "scheduled delivery failed workspace=%s error=%v";
constexpr std::string_view kLogPassFailed = "scheduled delivery failed error=%v";

constexpr base::Duration kDay = std::chrono::hours(24);
// Dividing two durations gives a plain number, rounded down to whole days. It is used in the error
// text; the limit itself is compared as a duration.
constexpr int64_t kMaxScheduleDays = kMaxScheduleAhead / kDay;

// A missing field and an empty one look the same to the caller.
std::string FieldOf(const workspace::Fields& fields, std::string_view key) {
  auto it = fields.find(std::string(key));
  return it == fields.end() ? std::string() : it->second;
}

// The delivery time of a message; the zero time when it does not parse, so it is due at once.
base::Time DeliveryTime(const ScheduledMessage& m) {
  auto t = base::ParseRFC3339(m.DeliverAt);
  return t ? *t : base::Time();
}

// The scheduled messages of the folder, earliest delivery first. A file that cannot be read
// fails the whole listing unless skip_unreadable is set (the delivery pass), where it is
// logged and left out like one with broken front matter.
base::Result<std::vector<ScheduledMessage>> ReadScheduled(const std::string& dir,
                                                          std::string_view workspace,
                                                          bool skip_unreadable) {
  std::vector<std::string> names;
  for (const os::DirEntry& e : TRY(os::ListDir(dir))) {
    if (e.type == os::FileType::kDir || !e.name.ends_with(".md")) continue;
    // The name without ".md" must be a record ID. Anything else in the folder is passed over
    // without a log line, in a listing as in a delivery pass.
    if (!validateRecordID(std::string_view(e.name).substr(0, e.name.size() - 3))) continue;
    names.push_back(e.name);
  }

  std::vector<ScheduledMessage> out;
  for (const std::string& name : names) {
    const std::string id = name.substr(0, name.size() - 3);
    auto bytes = ReadMessageFile(base::JoinPath(dir, name), true);
    if (!bytes) {
      if (!skip_unreadable) return bytes.error();
      logging::L_warn(kLogUnreadable, workspace, id, bytes.error());
      continue;
    }
    auto doc = workspace::ParseFrontmatter(*bytes);
    // Unlike a failed read, broken front matter never fails the listing: the message is logged and
    // left out in both modes.
    if (!doc) {
      logging::L_warn(kLogUnreadable, workspace, id, doc.error());
      continue;
    }
    ScheduledMessage m;
    // The ID comes from the file name and not from the front matter, because cancelling and
    // delivering build the path from it again.
    m.ID = id;
    m.Sender = FieldOf(doc->fields, "sender");
    m.Recipient = FieldOf(doc->fields, "recipient");
    m.Kind = FieldOf(doc->fields, "kind");
    m.Priority = FieldOf(doc->fields, "priority");
    m.CreatedAt = FieldOf(doc->fields, "created_at");
    m.DeliverAt = FieldOf(doc->fields, "deliver_at");
    m.Content = std::move(doc->body);
    out.push_back(std::move(m));
  }
  // By the instants, not the texts: a fraction or another offset changes the text order.
  std::vector<std::pair<base::Time, size_t>> order;
  // Each time is parsed once and sorted with its index. "2026-01-01T01:00:00+01:00" is midnight
  // UTC and so comes before "2026-01-01T00:30:00Z", though its text sorts after it. A time that
  // does not parse is the zero time and comes first; equal times keep the order in which they were
  // read.
  order.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) order.emplace_back(DeliveryTime(out[i]), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ScheduledMessage> sorted;
  sorted.reserve(out.size());
  // Each index occurs once, so no message is moved from twice.
  for (const auto& [t, i] : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

}  // namespace

// ordered_json keeps the keys in the order they are set here.
nlohmann::ordered_json ScheduledMessageJSON(const ScheduledMessage& m) {
  nlohmann::ordered_json j;
  j["id"] = m.ID;
  j["sender"] = m.Sender;
  j["recipient"] = m.Recipient;
  j["kind"] = m.Kind;
  j["priority"] = m.Priority;
  j["created_at"] = m.CreatedAt;
  j["deliver_at"] = m.DeliverAt;
  j["content"] = m.Content;
  return j;
}

// ---- delivery times ----

base::Result<base::Duration> parseDelay(std::string_view delay) {
  // Only a text ending in "d" is read as whole days of 24 hours: "2d" is 48 hours. All other texts
  // go to ParseDuration.
  if (!delay.empty() && delay.back() == 'd') {
    int64_t days = 0;
    if (!base::ParseInt(delay.substr(0, delay.size() - 1), days) || days < 0) {
      return base::Errorf(kErrInvalidDelay, delay);
    }
    // More days than a Duration can hold give the largest Duration instead of overflowing in the
    // product below. ParseDelivery then refuses it as too far ahead.
    if (days > base::Duration::max() / kDay) return base::Duration::max();
    return days * kDay;
  }
  auto d = base::ParseDuration(delay);
  // A negative duration parses but is refused with the same message, as a delivery cannot lie
  // before the call.
  if (!d || d->count() < 0) return base::Errorf(kErrDelayDuration, delay);
  return *d;
}

base::Result<base::Time> ParseDelivery(std::string_view deliver_at, std::string_view delay,
                                       base::Time now) {
  // Trimmed first, so a value of blanks alone counts as not given and does not clash with the
  // other one.
  deliver_at = base::TrimSpace(deliver_at);
  delay = base::TrimSpace(delay);
  if (!deliver_at.empty() && !delay.empty()) return base::Error(std::string(kErrBothGiven));
  base::Time when;
  if (!deliver_at.empty()) {
    auto t = base::ParseRFC3339(deliver_at);
    if (!t) return base::Errorf(kErrDeliverAt, t.error());
    when = *t;
  } else if (!delay.empty()) {
    const base::Duration d = TRY(parseDelay(delay));
    // Checked before adding, so a huge delay cannot wrap around.
    if (d > kMaxScheduleAhead) return base::Errorf(kErrTooFar, kMaxScheduleDays);
    when = now.Add(d);
  } else {
    // The zero time means "deliver now". It also stands for a time that is not after now, so a
    // delay of 0s and a past deliver_at end the same way, without an error.
    return base::Time();
  }
  if (!(when > now)) return base::Time();
  // Needed for deliver_at, which has not been checked against the limit yet. Exactly
  // kMaxScheduleAhead is still allowed.
  if (when.Sub(now) > kMaxScheduleAhead) return base::Errorf(kErrTooFar, kMaxScheduleDays);
  return when;
}

// ---- scheduling, listing, cancelling ----

base::Result<std::string> Messages::ScheduleMessage(std::string_view workspace,
                                                    std::string_view recipient,
                                                    std::string_view kind,
                                                    std::string_view priority,
                                                    std::string_view content,
                                                    std::string_view actor, base::Time deliver) {
  // The clock is read again, since the time may have been ahead when it was parsed and have passed
  // by now. Such a message is posted directly and never enters the scheduled folder.
  if (deliver.IsZero() || !(deliver > core_.now())) {
    return postMessage(workspace, recipient, kind, priority, content, actor, "");
  }
  // Checked before the lock is taken and the folder prepared, so a refused message leaves nothing
  // behind.
  const MessageClass c = TRY(CheckNewMessage(recipient, kind, priority, content, actor));

  const std::string when = base::FormatRFC3339(deliver);
  std::string dir;
  std::string id;
  std::string bytes;
  LandingTicket ticket;
  {
    // The lock covers choosing the ID and creation time, building the bytes and reserving the
    // landing. The file is written after the block, with the ticket carrying the reservation over.
    auto lock = core_.LockWorkspace(workspace);
    const std::string root = TRY(core_.workspaceRoot(workspace));
    dir = TRY(ensureSafeDir(root, {kScheduledDir}));
    id = TRY(CheckMessageID(core_.newID()));
    const std::string created_at = RecordTime(core_.now());
    bytes = TRY(MessageBytes(id, actor, recipient, c, created_at, when, "", content));
    ticket = core_.ReserveLanding(lock);
  }
  TRY(core_.WriteNewFile(ticket, base::JoinPath(dir, id + ".md"), bytes, kMessageFileMode,
                         kMessageDirMode, [&] {
                           // Nothing the recipient can see has changed yet: no change signal.
                           core_.emit(workspace, actor, kMessageKind,
                                      base::Sprintf(kEventScheduled, actor, recipient, c.kind,
                                                    c.priority, when, firstLine(content)),
                                      content);
                         }));
  // The scheduler may be asleep until a later message or for its idle time, and this message may
  // be due sooner. It is woken only after the write has succeeded, so the pass it starts can find
  // the file.
  schedule_wake_.Post();
  return id;
}

// The caller must hold the workspace lock, as ListScheduled and CancelScheduled do; it is not
// taken here.
base::Result<std::vector<ScheduledMessage>> Messages::scheduledLocked(std::string_view workspace) {
  const std::string root = TRY(core_.workspaceRoot(workspace));
  auto dir = existingSafeDir(root, {kScheduledDir});
  if (!dir) {
    // No folder means that nothing is scheduled, which is an empty list and not an error.
    if (base::IsNotExist(dir.error())) return std::vector<ScheduledMessage>{};
    return dir.error();
  }
  return ReadScheduled(*dir, workspace, false);
}

base::Result<std::vector<ScheduledMessage>> Messages::ListScheduled(std::string_view workspace,
                                                                    std::string_view sender) {
  auto lock = core_.LockWorkspace(workspace);
  std::vector<ScheduledMessage> all = TRY(scheduledLocked(workspace));
  // An empty sender asks for the messages of all senders.
  if (sender.empty()) return all;
  std::vector<ScheduledMessage> own;
  for (ScheduledMessage& m : all) {
    if (m.Sender == sender) own.push_back(std::move(m));
  }
  return own;
}

base::Result<> Messages::CancelScheduled(std::string_view workspace, std::string_view id,
                                         std::string_view sender, std::string_view actor) {
  // The ID becomes part of a path below, so it is checked first.
  TRY(validateRecordID(id));
  // Held from the reading to the removal. A delivery pass takes the same lock for its moves, so it
  // cannot deliver the message between the lookup and the removal.
  auto lock = core_.LockWorkspace(workspace);
  // The whole folder is read to find one message, so another file that cannot be read fails the
  // cancelling too.
  const std::vector<ScheduledMessage> all = TRY(scheduledLocked(workspace));
  auto it =
      std::find_if(all.begin(), all.end(), [&](const ScheduledMessage& m) { return m.ID == id; });
  if (it == all.end()) return base::Error(kErrMessageNotFound);
  // With an empty sender the check is skipped, and a message of any sender can be cancelled.
  if (!sender.empty() && sender != it->Sender) return base::Error(kErrNotSender);
  const std::string root = TRY(core_.workspaceRoot(workspace));
  TRY(os::Remove(base::JoinPath(root, kScheduledDir, std::string(id) + ".md")));
  core_.emit(workspace, actor, kMessageKind,
             base::Sprintf(kEventCancelled, actor, id, it->Recipient), "");
  return base::Ok();
}

// ---- delivery ----

base::Result<base::Time> Messages::deliverDueIn(std::string_view workspace, base::Time now) {
  // Becomes the earliest delivery still ahead in this workspace, and stays the zero time when
  // there is none.
  base::Time next;
  // Declared outside the locked block because the flushing after it needs both this path and the
  // set of folders.
  std::string scheduled_dir;
  std::set<std::string> folders;  // the folders messages moved into and out of
  {
    auto lock = core_.LockWorkspace(workspace);
    const std::string root = TRY(core_.workspaceRoot(workspace));
    auto dir = existingSafeDir(root, {kScheduledDir});
    if (!dir) {
      if (base::IsNotExist(dir.error())) return base::Time();
      return dir.error();
    }
    scheduled_dir = *dir;
    // One bad message must not hold back the others: each failure is logged and its file left
    // for the next pass.
    const std::vector<ScheduledMessage> all = TRY(ReadScheduled(*dir, workspace, true));
    for (const ScheduledMessage& m : all) {
      const base::Time t = DeliveryTime(m);
      // A message due exactly at now is delivered in this pass.
      if (t > now) {
        if (next.IsZero() || t < next) next = t;
        continue;
      }
      std::string inbox;
      // The lambda gives TRY a function of its own to return from, so an error ends the work on
      // this message and not the whole pass.
      auto moved = [&]() -> base::Result<> {
        // The recipient was read from a file that can be edited by hand, and it names a folder in
        // the next step.
        if (auto r = workspace::ValidateAgentSlug(m.Recipient); !r) {
          return base::Errorf(kErrInvalidRecipient, r.error());
        }
        inbox = TRY(ensureSafeDir(root, {kInboxDir, m.Recipient}));
        return workspace::RetrySharing([&] {
          // The file moves unchanged and keeps its name, so the message has the same ID in the
          // inbox as it had while scheduled.
          return os::Rename(base::JoinPath(*dir, m.ID + ".md"),
                            base::JoinPath(inbox, m.ID + ".md"));
        });
      }();
      if (!moved) {
        logging::L_warn(kLogWorkspaceFailed, workspace,
                        base::Errorf(kErrDeliverMessage, m.ID, moved.error()));
        // A message that failed does not count towards the returned time, although it is overdue.
        // Otherwise the scheduler would start the next pass at once, over and over; this way it is
        // tried again when the next pass comes for another reason.
        continue;
      }
      folders.insert(inbox);
      core_.emitLinked(workspace, m.Sender, kMessageKind,
                       base::Sprintf(kEventDelivered, m.Sender, m.Recipient, m.Kind, m.Priority,
                                     firstLine(m.Content)),
                       m.Content, std::string(kMessageLinkPrefix) + m.ID);
      logging::L_info(kLogDelivered, workspace, m.Sender, m.Recipient, m.ID);
    }
    // One change signal for the workspace, however many messages were moved, and none when nothing
    // was.
    if (!folders.empty()) core_.notify(workspace);
  }
  // The moves are flushed without the workspace lock, each folder once for every change that
  // came meanwhile. A move a crash takes back leaves the message scheduled, to be delivered
  // on the next pass: never lost.
  if (!folders.empty()) folders.insert(scheduled_dir);
  for (const std::string& folder : folders) {
    if (auto flushed = core_.FlushFolder(folder); !flushed) {
      logging::L_warn(kLogWorkspaceFailed, workspace, flushed.error());
    }
  }
  return next;
}

base::Result<base::Time> Messages::DeliverDue(base::Time now) {
  const std::vector<std::string> names = TRY(core_.ListWorkspaces());
  base::Time earliest;
  for (const std::string& ws : names) {
    auto next = deliverDueIn(ws, now);
    if (!next) {
      // A failing workspace is logged and the others still get their messages. Only a failure to
      // list the workspaces is returned as an error.
      logging::L_warn(kLogWorkspaceFailed, ws, next.error());
      continue;
    }
    // The zero time means that nothing is waiting there, so it must not win as the smallest.
    if (!next->IsZero() && (earliest.IsZero() || *next < earliest)) earliest = *next;
  }
  return earliest;
}

void Messages::RunScheduler(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto next = DeliverDue(core_.now());
    if (!next) logging::L_warn(kLogPassFailed, next.error());
    // The sleep when nothing is waiting, and also after a failed pass, which is then tried again
    // after this time instead of at once.
    base::Duration sleep = kSchedulerIdle;
    if (next && !next->IsZero()) {
      // A time that passed during the deliveries would give a negative sleep, so it becomes zero
      // and the next pass starts at once. A time far ahead is cut to kSchedulerIdle; the pass
      // after it finds nothing due and sleeps again.
      sleep = std::clamp(next->Sub(core_.now()), base::Duration::zero(), kSchedulerIdle);
    }
    // The wait ends when the time is up, when ScheduleMessage posts or when a stop is requested;
    // only the last one leaves the loop.
    if (schedule_wake_.Wait(stop, sleep) == base::WakeSignal::WaitResult::kStopped) return;
  }
}

}  // namespace palvero::store
