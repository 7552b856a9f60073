// Messages, inbox and archive: posting, acknowledging and the readers.

#include "store/messages.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "logging/logging.h"
#include "os/dir.h"
#include "os/file.h"
#include "os/move.h"
#include "store/core.h"
#include "store/disk.h"
#include "store/errors.h"
#include "store/folder_watches.h"
#include "store/record_rules.h"
#include "workspace/atomic_file.h"
#include "workspace/frontmatter.h"
#include "workspace/names.h"

namespace palvero::store {
namespace {

constexpr std::string_view kErrInvalidKind = "invalid message kind %q";
constexpr std::string_view kErrInvalidPriority = "invalid message priority %q";
constexpr std::string_view kErrContentNotUTF8 = "message content is not valid UTF-8";
constexpr std::string_view kErrNotRegular = "%w: message is not a regular file";
constexpr std::string_view kErrArchiveExists = "archive message %q already exists";

constexpr std::string_view kEventPosted = "%s → %s [%s, %s]: %s";
constexpr std::string_view kSenderVia = "%s (via %s)";
constexpr std::string_view kEventAck = "%s acknowledged message %s";
constexpr std::string_view kAckKind = "ack";

constexpr std::string_view kLogPosted =
    "store post_message workspace=%s actor=%s recipient=%s message_id=%s priority=%s via=%s";
constexpr std::string_view kLogInboxUnreadable =
    "store inbox message unreadable workspace=%s agent=%s file=%s error=%v";

constexpr std::string_view kArchivePrefix = "archive/messages/";
constexpr std::string_view kInboxPrefix = "inbox/";

bool OneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// A missing field and an empty one both read as the empty string, so callers cannot tell them
// apart.
std::string FieldOf(const workspace::Fields& fields, std::string_view key) {
  auto it = fields.find(std::string(key));
  return it == fields.end() ? std::string() : it->second;
}

// Nothing is validated here: a record without a sender or with an unknown kind still becomes a
// message, with the fields as they were found.
InboxMessage InboxMessageOf(std::string id, workspace::FrontmatterDocument doc) {
  InboxMessage m;
  m.ID = std::move(id);
  m.Sender = FieldOf(doc.fields, "sender");
  m.Recipient = FieldOf(doc.fields, "recipient");
  m.Kind = FieldOf(doc.fields, "kind");
  m.Priority = FieldOf(doc.fields, "priority");
  m.CreatedAt = FieldOf(doc.fields, "created_at");
  m.Content = std::move(doc.body);
  return m;
}

}  // namespace

// ---- shared helpers of the message files ----

std::string Messages::SenderLabel(std::string_view actor, std::string_view via) {
  if (via.empty()) return std::string(actor);
  return base::Sprintf(kSenderVia, actor, via);
}

// Runs before any lock is taken or folder is made, so a refused message leaves no trace on the
// disk. The result holds the kind and priority to store, with the defaults filled in.
base::Result<Messages::MessageClass> Messages::CheckNewMessage(std::string_view recipient,
                                                               std::string_view kind,
                                                               std::string_view priority,
                                                               std::string_view content,
                                                               std::string_view actor) {
  TRY(validateActor(actor));
  if (auto r = workspace::ValidateAgentSlug(recipient); !r) {
    return base::Errorf(kErrInvalidRecipient, r.error());
  }
  // The defaults go in before the checks below, so an empty kind passes as kKindInfo, and the
  // record and the event both carry the filled-in value instead of an empty one.
  MessageClass c{std::string(kind.empty() ? kKindInfo : kind),
                 std::string(priority.empty() ? kPriorityNormal : priority)};
  if (!OneOf(c.kind, {kKindInfo, kKindTask, kKindControl})) {
    return base::Errorf(kErrInvalidKind, c.kind);
  }
  if (!OneOf(c.priority, {kPriorityNormal, kPriorityUrgent, kPriorityControl})) {
    return base::Errorf(kErrInvalidPriority, c.priority);
  }
  if (!base::ValidUTF8(content)) return base::Error(std::string(kErrContentNotUTF8));
  TRY(checkContentSize("message", content));
  return c;
}

base::Result<std::string> Messages::CheckMessageID(std::string id) {
  // A generated ID is checked as well, because it becomes the name of the message file.
  if (auto r = validateRecordID(id); !r) return base::Errorf(kErrGenerateID, r.error());
  return id;
}

base::Result<std::string> Messages::MessageBytes(std::string_view id, std::string_view sender,
                                                 std::string_view recipient, const MessageClass& c,
                                                 std::string_view created_at,
                                                 std::string_view deliver_at, std::string_view via,
                                                 std::string_view content) {
  // The sender is stored as the bare actor, with via in a field of its own; the joined form from
  // SenderLabel goes into the event summary. An immediate post passes an empty deliver_at.
  return marshalFrontmatter(
      {
          {"id", id},
          {"sender", sender},
          {"recipient", recipient},
          {"kind", c.kind},
          {"priority", c.priority},
          {"created_at", created_at},
          {"deliver_at", deliver_at, true},
          {"via", via, true},
      },
      content);
}

// The ordered type keeps the keys in the order they are set here, so moving a line changes the
// output. An empty created_at is left out, while the other fields appear even when they are empty.
nlohmann::ordered_json InboxMessageJSON(const InboxMessage& m) {
  nlohmann::ordered_json j;
  j["id"] = m.ID;
  j["sender"] = m.Sender;
  j["recipient"] = m.Recipient;
  j["kind"] = m.Kind;
  j["priority"] = m.Priority;
  if (!m.CreatedAt.empty()) j["created_at"] = m.CreatedAt;
  j["content"] = m.Content;
  return j;
}

// ---- posting ----

base::Result<std::string> Messages::postMessage(std::string_view workspace,
                                                std::string_view recipient, std::string_view kind,
                                                std::string_view priority, std::string_view content,
                                                std::string_view actor, std::string_view via) {
  // Everything that needs no lock is done first: the checks, then the event summary, which takes
  // just the first line of the content.
  const MessageClass c = TRY(CheckNewMessage(recipient, kind, priority, content, actor));
  const std::string summary = base::Sprintf(kEventPosted, SenderLabel(actor, via), recipient,
                                            c.kind, c.priority, firstLine(content));

  std::string id;
  std::string dir;
  std::string bytes;
  LandingTicket ticket;
  {
    // This hold covers finding the inbox, making the ID, stamping the time and reserving the
    // landing, but not the slow file write.
    auto lock = core_.LockWorkspace(workspace);
    const std::string root = TRY(core_.workspaceRoot(workspace));
    dir = TRY(ensureSafeDir(root, {kInboxDir, recipient}));
    id = TRY(CheckMessageID(core_.newID()));
    const std::string created_at = RecordTime(core_.now());
    bytes = TRY(MessageBytes(id, actor, recipient, c, created_at, "", via, content));
    // Reserved in the same hold that made the ID: with the lock dropped in between, another post
    // could get a later ID and still an earlier place in the landing order. It is the last step
    // here, so a failure above returns with nothing reserved.
    ticket = core_.ReserveLanding(lock);
  }
  // Written and flushed without the workspace lock; the message lands in the order of its ID.
  TRY(core_.WriteNewFile(ticket, base::JoinPath(dir, id + ".md"), bytes, kMessageFileMode,
                         kMessageDirMode, [&] {
                           // Handed over as a callback because the file does not exist yet when
                           // the landing is reserved, and a reader told at that point would find
                           // nothing. The event gets the whole content beside its one-line
                           // summary, and a link made from the ID.
                           core_.notify(workspace);
                           core_.emitLinked(workspace, actor, kMessageKind, summary, content,
                                            std::string(kMessageLinkPrefix) + id);
                         }));
  // After the workspace lock: a log record opens, appends to and closes its file, and every
  // other post would wait for that.
  logging::L_info(kLogPosted, workspace, actor, recipient, id, c.priority, via);
  return id;
}

// ---- acknowledging ----

base::Result<> Messages::AcknowledgeMessage(std::string_view workspace, std::string_view id,
                                            std::string_view actor) {
  // Both values become parts of paths below, the actor as a folder and the ID as a file name, so
  // they are checked before either is used.
  TRY(validateActor(actor));
  TRY(validateRecordID(id));

  std::string inbox_dir;
  std::string archive;
  {
    auto lock = core_.LockWorkspace(workspace);
    const std::string root = TRY(core_.workspaceRoot(workspace));
    // The inbox is looked up under the actor's own name, so an agent can acknowledge just the
    // messages addressed to it. A missing inbox is not an error of its own: it means the message
    // is not there.
    auto inbox = existingSafeDir(root, {kInboxDir, actor});
    if (!inbox) {
      if (base::IsNotExist(inbox.error())) return base::Error(kErrMessageNotFound);
      return inbox.error();
    }
    inbox_dir = *inbox;
    archive = TRY(ensureSafeDir(root, {kArchiveDir, kMessagesDir}));
    const std::string file = std::string(id) + ".md";
    const std::string from = base::JoinPath(inbox_dir, file);
    auto entry = os::Lstat(from);
    if (!entry) {
      if (base::IsNotExist(entry.error())) return base::Error(kErrMessageNotFound);
      return entry.error();
    }
    // The entry itself was looked at, not what a link points to, so a link or a folder named like
    // a message is refused instead of being moved into the archive.
    if (entry->type != os::FileType::kRegular) {
      return base::Errorf(kErrNotRegular, base::Error(kErrUnsafePath));
    }
    const std::string to = base::JoinPath(archive, file);
    // A POSIX rename replaces an existing target silently, so the archive is checked first, under
    // the same lock as the move. Finding nothing is the one good outcome: an existing entry is
    // refused, and any other error is returned because it leaves the question open.
    auto existing = os::Lstat(to);
    if (existing) return base::Errorf(kErrArchiveExists, id);
    if (!base::IsNotExist(existing.error())) return existing.error();
    // This move is the acknowledgement: inbox/tester/ID.md becomes archive/messages/ID.md, with
    // the content untouched.
    TRY(workspace::RetrySharing([&] { return os::Rename(from, to); }));

    core_.notify(workspace);
    core_.emitLinked(workspace, actor, kAckKind, base::Sprintf(kEventAck, actor, id), "",
                     std::string(kMessageLinkPrefix) + std::string(id));
  }
  // The move is flushed without the workspace lock, each folder once for every move that
  // came meanwhile; the call returns once it is on the disk.
  TRY(core_.FlushFolder(archive));
  // The archive goes first, so that the new entry is on the disk before the removal of the old one
  // is forced there; the other way round, a crash in between could lose both. If a flush fails the
  // move has still happened, and a repeated call answers that the message is not found.
  return core_.FlushFolder(inbox_dir);
}

// ---- readers ----

// One agent's inbox parsed and kept: read whole once, then only the entries that the
// folder's watch names again.
struct Messages::InboxIndex {
  std::mutex mu;  // guards the fields below
  // Letting go of this pointer ends the watch, as the destructor of Folder takes it out of
  // FolderWatches.
  std::shared_ptr<FolderWatches::Folder> watched;
  // The workspace root that the watch was made for; Inbox starts over when it differs.
  std::string root;
  // Sorted by file name, which gives the list its order.
  std::map<std::string, InboxMessage, std::less<>> messages;  // by file name
  std::map<std::string, base::Error, std::less<>> passed;     // by file name
  // The list as handed out; made again only after a change.
  std::shared_ptr<const std::vector<InboxMessage>> list;
};

namespace {

// One entry of an inbox folder as the listing reads it: gone (missing, not a regular file),
// the message, or why it is passed over.
struct InboxEntry {
  // At most one of the two is set. With both empty the entry is gone, and the caller keeps nothing
  // under its name.
  std::optional<InboxMessage> message;
  std::optional<base::Error> why;
};

// A full read passes known_regular as true, since the listing has just told the type. A name from
// the watch may by now be missing or replaced by a link, so it is looked at first. Callers pass
// names ending in ".md", which makes cutting off the last three characters valid: "a.md" gives the
// ID "a".
InboxEntry ReadInboxEntry(const std::string& dir, const std::string& name, bool known_regular) {
  InboxEntry out;
  const std::string path = base::JoinPath(dir, name);
  if (!known_regular) {
    auto entry = os::Lstat(path);
    if (!entry || entry->type != os::FileType::kRegular) return out;
  }
  auto bytes = ReadMessageFile(path, false);
  if (!bytes) {
    // A file that disappeared before it could be read, say because it was acknowledged, is gone
    // and not a problem to report.
    if (!base::IsNotExist(bytes.error())) out.why = std::move(bytes).error();
    return out;
  }
  auto doc = workspace::ParseFrontmatter(*bytes);
  if (!doc) {
    out.why = std::move(doc).error();
    return out;
  }
  // The file name is the ID that acknowledging looks for, whatever the front matter says.
  out.message = InboxMessageOf(name.substr(0, name.size() - 3), std::move(*doc));
  return out;
}

}  // namespace

// This lock covers just the map lookup. Reading an inbox happens under the index's own lock, so a
// slow read of one inbox does not hold up the others. Callers asking for the same inbox share one
// index.
std::shared_ptr<Messages::InboxIndex> Messages::inboxIndex(std::string_view workspace,
                                                           std::string_view agent) {
  std::string key = std::string(workspace) + "/" + std::string(agent);
  std::lock_guard lock(inboxes_mu_);
  auto it = inboxes_.find(key);
  if (it == inboxes_.end()) {
    it = inboxes_.emplace(std::move(key), std::make_shared<InboxIndex>()).first;
  }
  return it->second;
}

// Brings the kept index up to date and returns its list. Take either asks for a full read or names
// the entries to read again; with neither, the list from last time is returned as it is. The
// vector is never altered once handed out, since a change makes a new one, so a caller may go on
// using it after the lock is released.
base::Result<std::shared_ptr<const std::vector<InboxMessage>>> Messages::Inbox(
    std::string_view workspace, std::string_view agent) {
  if (auto r = workspace::ValidateAgentSlug(agent); !r) {
    return base::Errorf("%w: %v", base::Error(kErrInvalidAgent), r.error());
  }
  const std::string root = TRY(core_.workspaceRoot(workspace));
  std::shared_ptr<InboxIndex> idx = inboxIndex(workspace, agent);
  // Held for the whole refresh: Take hands over each change once, so a second caller coming in
  // halfway would see no changes and return a stale list.
  std::lock_guard lock(idx->mu);
  // On the first call, or after the workspace root changed, a new watch replaces the old one. Its
  // first Take asks for a rescan, which also clears the messages read from the old root.
  if (!idx->watched || idx->root != root) {
    idx->watched = watches_.Watch(root, {std::string(kInboxDir), std::string(agent)});
    idx->root = root;
  }
  FolderWatches::Changes changes = watches_.Take(*idx->watched);
  std::optional<std::string> dir;
  // The changes just taken are no longer held by the watch. If the folder cannot be opened they
  // would be lost, so the next call is made to read everything.
  auto open = [&]() -> base::Result<> {
    auto found = existingSafeDir(root, {kInboxDir, agent});
    if (!found) {
      watches_.Invalidate(*idx->watched);
      idx->list.reset();
      return found.error();
    }
    dir = std::move(*found);
    return base::Ok();
  };
  if (changes.rescan) {
    // Armed before the folder is read: a change made while it is read is seen next time.
    watches_.Arm(*idx->watched);
    // Cleared and not merged, so that messages whose files are gone do not stay in the index.
    idx->messages.clear();
    idx->passed.clear();
    idx->list.reset();
    if (auto opened = open(); !opened) {
      // A missing inbox stays empty until the folders above it tell otherwise.
      if (!base::IsNotExist(opened.error())) return opened.error();
      idx->list = std::make_shared<const std::vector<InboxMessage>>();
      return idx->list;
    }
    auto entries = os::ListDir(*dir);
    if (!entries) {
      // The index is already empty and the watch is armed. Without this, the next call would see
      // no changes and report an empty inbox as if it had been read.
      watches_.Invalidate(*idx->watched);
      return entries.error();
    }
    for (const os::DirEntry& e : *entries) {
      // Names of unfinished writes, such as ".ID.md.tmp-0123", do not end in ".md" and are passed
      // over here.
      if (e.type != os::FileType::kRegular || !e.name.ends_with(".md")) continue;
      InboxEntry entry = ReadInboxEntry(*dir, e.name, true);
      if (entry.message) idx->messages.emplace(e.name, std::move(*entry.message));
      if (entry.why) idx->passed.emplace(e.name, std::move(*entry.why));
    }
  } else {
    for (const std::string& name : changes.names) {
      if (!name.ends_with(".md")) continue;
      // The folder is opened at the first message name and then reused, so a call with no changed
      // messages does not look it up at all.
      if (!dir) {
        if (auto opened = open(); !opened) {
          if (!base::IsNotExist(opened.error())) return opened.error();
          // The old entries are still in the index here, but open has already called Invalidate,
          // so the next call clears them before it builds a list.
          idx->list = std::make_shared<const std::vector<InboxMessage>>();
          return idx->list;
        }
      }
      // Removed from both maps before the new read, because emplace would keep an existing entry.
      // An acknowledged message thus ends up in neither map, and a repaired file moves from passed
      // to messages.
      idx->messages.erase(name);
      idx->passed.erase(name);
      idx->list.reset();
      InboxEntry entry = ReadInboxEntry(*dir, name, false);
      if (entry.message) idx->messages.emplace(name, std::move(*entry.message));
      if (entry.why) idx->passed.emplace(name, std::move(*entry.why));
    }
  }
  // One message that cannot be read is left out (and logged once), never the whole inbox.
  for (const auto& [name, why] : idx->passed) {
    const std::string entry = std::string(kInboxPrefix) + std::string(agent) + "/" + name;
    // The reason is part of the key, so a file that later fails in another way is logged again.
    // Entries in passed come by here on every call, and LogOnce keeps them quiet.
    if (core_.logOnce().First(workspace, entry, why.message())) {
      logging::L_warn(kLogInboxUnreadable, workspace, agent, name, why);
    }
  }
  // The messages are copied just when something has reset the list; otherwise the earlier one is
  // shared.
  if (!idx->list) {
    std::vector<InboxMessage> list;
    list.reserve(idx->messages.size());
    for (const auto& [name, m] : idx->messages) list.push_back(m);
    idx->list = std::make_shared<const std::vector<InboxMessage>>(std::move(list));
  }
  return idx->list;
}

base::Result<std::vector<InboxMessage>> Messages::ListInbox(std::string_view workspace,
                                                            std::string_view agent) {
  // The caller gets a copy of its own, at the cost of copying every message; Inbox hands out the
  // shared list.
  std::shared_ptr<const std::vector<InboxMessage>> inbox = TRY(Inbox(workspace, agent));
  return *inbox;
}

// Reads the inbox straight from the disk, without the index or its watch. The workspace lock is
// held throughout, so no acknowledgement can move a file between the listing and its read.
base::Result<std::vector<InboxMessage>> Messages::scanInbox(std::string_view workspace,
                                                            std::string_view agent) {
  if (auto r = workspace::ValidateAgentSlug(agent); !r) {
    return base::Errorf("%w: %v", base::Error(kErrInvalidAgent), r.error());
  }
  auto lock = core_.LockWorkspace(workspace);
  const std::string root = TRY(core_.workspaceRoot(workspace));
  auto dir = existingSafeDir(root, {kInboxDir, agent});
  if (!dir) {
    if (base::IsNotExist(dir.error())) return std::vector<InboxMessage>{};
    return dir.error();
  }
  std::vector<std::string> names;
  for (const os::DirEntry& e : TRY(os::ListDir(*dir))) {
    if (e.type == os::FileType::kRegular && e.name.ends_with(".md")) names.push_back(e.name);
  }

  std::vector<InboxMessage> out;
  // One message that cannot be read is left out (and logged once), never the whole inbox.
  auto pass_over = [&](const std::string& name, const base::Error& why) {
    const std::string entry = std::string(kInboxPrefix) + std::string(agent) + "/" + name;
    if (core_.logOnce().First(workspace, entry, why.message())) {
      logging::L_warn(kLogInboxUnreadable, workspace, agent, name, why);
    }
  };
  for (const std::string& name : names) {
    auto bytes = ReadMessageFile(base::JoinPath(*dir, name), false);
    if (!bytes) {
      // A file removed by hand after the listing is dropped without a warning.
      if (!base::IsNotExist(bytes.error())) pass_over(name, bytes.error());
      continue;
    }
    auto doc = workspace::ParseFrontmatter(*bytes);
    if (!doc) {
      pass_over(name, doc.error());
      continue;
    }
    // The file name is the ID that acknowledging looks for, whatever the front matter says.
    out.push_back(InboxMessageOf(name.substr(0, name.size() - 3), std::move(*doc)));
  }
  return out;
}

base::Result<std::vector<std::string>> Messages::ListInboxAgents(std::string_view workspace) {
  auto lock = core_.LockWorkspace(workspace);
  const std::string root = TRY(core_.workspaceRoot(workspace));
  auto dir = existingSafeDir(root, {kInboxDir});
  if (!dir) {
    if (base::IsNotExist(dir.error())) return std::vector<std::string>{};
    return dir.error();
  }
  std::vector<std::string> names;
  for (std::string& name : os::NamesOf(TRY(os::ListDir(*dir)), os::FileType::kDir)) {
    // Folders whose names are no valid agent slugs are left out. An agent with an empty inbox is
    // still listed, since the folders are not opened.
    if (workspace::ValidateAgentSlug(name)) names.push_back(std::move(name));
  }
  return names;
}

base::Result<std::vector<InboxMessage>> Messages::ListArchive(std::string_view workspace,
                                                              int limit) {
  auto lock = core_.LockWorkspace(workspace);
  const std::string root = TRY(core_.workspaceRoot(workspace));
  auto dir = existingSafeDir(root, {kArchiveDir, kMessagesDir});
  if (!dir) {
    if (base::IsNotExist(dir.error())) return std::vector<InboxMessage>{};
    return dir.error();
  }
  std::vector<std::string> names;
  for (const os::DirEntry& e : TRY(os::ListDir(*dir))) {
    if (e.type == os::FileType::kRegular && e.name.ends_with(".md")) names.push_back(e.name);
  }
  // The order is turned round before the cut, so the limit keeps the end of the listing: A, B, C
  // with a limit of 2 gives C, B.
  std::reverse(names.begin(), names.end());
  // Zero or a negative limit means no limit. The cut is made before reading, which saves opening
  // the other files, and it counts files and not messages: with a limit of 10 and two unreadable
  // files among them, eight come back.
  if (limit > 0 && static_cast<size_t>(limit) < names.size()) names.resize(limit);

  std::vector<InboxMessage> out;
  for (const std::string& name : names) {
    auto bytes = ReadMessageFile(base::JoinPath(*dir, name), false);
    // Unlike the inbox readers, this one passes over unreadable files without logging them.
    if (!bytes) continue;
    auto doc = workspace::ParseFrontmatter(*bytes);
    if (!doc) continue;
    out.push_back(InboxMessageOf(name.substr(0, name.size() - 3), std::move(*doc)));
  }
  return out;
}

// Returns the path relative to the workspace root, with forward slashes, and goes by file names
// alone without reading any content. Acknowledging moves files under the same lock, so a message
// cannot slip from an inbox to the archive between the two searches.
base::Result<std::string> Messages::FindMessage(std::string_view workspace, std::string_view id) {
  TRY(validateRecordID(id));
  auto lock = core_.LockWorkspace(workspace);
  const std::string root = TRY(core_.workspaceRoot(workspace));
  const std::string file = std::string(id) + ".md";
  auto regular = [](const std::string& path) {
    auto entry = os::Lstat(path);
    return entry && entry->type == os::FileType::kRegular;
  };
  // If the inbox folder cannot be opened, for whatever reason, the archive is still searched; a
  // failure to list it once opened ends the call.
  if (auto inbox = existingSafeDir(root, {kInboxDir})) {
    for (const std::string& agent : os::NamesOf(TRY(os::ListDir(*inbox)), os::FileType::kDir)) {
      if (!workspace::ValidateAgentSlug(agent)) continue;
      if (regular(base::JoinPath(*inbox, agent, file))) {
        return std::string(kInboxPrefix) + agent + "/" + file;
      }
    }
  }
  if (auto archive = existingSafeDir(root, {kArchiveDir, kMessagesDir})) {
    if (regular(base::JoinPath(*archive, file))) return std::string(kArchivePrefix) + file;
  }
  return base::Errorf("%w: %s", base::Error(kErrMessageNotFound), id);
}

}  // namespace palvero::store
