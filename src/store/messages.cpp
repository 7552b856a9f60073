// Messages, inbox and archive: posting, acknowledging and the readers.

#include "store/messages.h"

#include <algorithm>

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

std::string FieldOf(const workspace::Fields& fields, std::string_view key) {
  auto it = fields.find(std::string(key));
  return it == fields.end() ? std::string() : it->second;
}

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

base::Result<Messages::MessageClass> Messages::CheckNewMessage(std::string_view recipient,
                                                               std::string_view kind,
                                                               std::string_view priority,
                                                               std::string_view content,
                                                               std::string_view actor) {
  TRY(validateActor(actor));
  if (auto r = workspace::ValidateAgentSlug(recipient); !r) {
    return base::Errorf(kErrInvalidRecipient, r.error());
  }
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
  if (auto r = validateRecordID(id); !r) return base::Errorf(kErrGenerateID, r.error());
  return id;
}

base::Result<std::string> Messages::MessageBytes(std::string_view id, std::string_view sender,
                                                 std::string_view recipient, const MessageClass& c,
                                                 std::string_view created_at,
                                                 std::string_view deliver_at, std::string_view via,
                                                 std::string_view content) {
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
  const MessageClass c = TRY(CheckNewMessage(recipient, kind, priority, content, actor));
  const std::string summary = base::Sprintf(kEventPosted, SenderLabel(actor, via), recipient,
                                            c.kind, c.priority, firstLine(content));

  std::string id;
  std::string dir;
  std::string bytes;
  LandingTicket ticket;
  {
    auto lock = core_.LockWorkspace(workspace);
    const std::string root = TRY(core_.workspaceRoot(workspace));
    dir = TRY(ensureSafeDir(root, {kInboxDir, recipient}));
    id = TRY(CheckMessageID(core_.newID()));
    const std::string created_at = RecordTime(core_.now());
    bytes = TRY(MessageBytes(id, actor, recipient, c, created_at, "", via, content));
    ticket = core_.ReserveLanding(lock);
  }
  // Written and flushed without the workspace lock; the message lands in the order of its ID.
  TRY(core_.WriteNewFile(ticket, base::JoinPath(dir, id + ".md"), bytes, kMessageFileMode,
                         kMessageDirMode, [&] {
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
  TRY(validateActor(actor));
  TRY(validateRecordID(id));

  std::string inbox_dir;
  std::string archive;
  {
    auto lock = core_.LockWorkspace(workspace);
    const std::string root = TRY(core_.workspaceRoot(workspace));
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
    if (entry->type != os::FileType::kRegular) {
      return base::Errorf(kErrNotRegular, base::Error(kErrUnsafePath));
    }
    const std::string to = base::JoinPath(archive, file);
    auto existing = os::Lstat(to);
    if (existing) return base::Errorf(kErrArchiveExists, id);
    if (!base::IsNotExist(existing.error())) return existing.error();
    TRY(workspace::RetrySharing([&] { return os::Rename(from, to); }));

    core_.notify(workspace);
    core_.emitLinked(workspace, actor, kAckKind, base::Sprintf(kEventAck, actor, id), "",
                     std::string(kMessageLinkPrefix) + std::string(id));
  }
  // The move is flushed without the workspace lock, each folder once for every move that
  // came meanwhile; the call returns once it is on the disk.
  TRY(core_.FlushFolder(archive));
  return core_.FlushFolder(inbox_dir);
}

// ---- readers ----

base::Result<std::vector<InboxMessage>> Messages::ListInbox(std::string_view workspace,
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
  std::reverse(names.begin(), names.end());
  if (limit > 0 && static_cast<size_t>(limit) < names.size()) names.resize(limit);

  std::vector<InboxMessage> out;
  for (const std::string& name : names) {
    auto bytes = ReadMessageFile(base::JoinPath(*dir, name), false);
    if (!bytes) continue;
    auto doc = workspace::ParseFrontmatter(*bytes);
    if (!doc) continue;
    out.push_back(InboxMessageOf(name.substr(0, name.size() - 3), std::move(*doc)));
  }
  return out;
}

base::Result<std::string> Messages::FindMessage(std::string_view workspace, std::string_view id) {
  TRY(validateRecordID(id));
  auto lock = core_.LockWorkspace(workspace);
  const std::string root = TRY(core_.workspaceRoot(workspace));
  const std::string file = std::string(id) + ".md";
  auto regular = [](const std::string& path) {
    auto entry = os::Lstat(path);
    return entry && entry->type == os::FileType::kRegular;
  };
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
