// The document layer: any workspace document by its workspace-relative path, with
// optimistic saves on the content hash.

#include "store/documents.h"

#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "store/core.h"
#include "store/disk.h"
#include "store/errors.h"
#include "store/record_rules.h"
#include "workspace/atomic_file.h"
#include "workspace/frontmatter.h"
#include "workspace/names.h"

namespace palvero::store {
namespace {

constexpr std::string_view kOverview = "overview.md";
constexpr std::string_view kMarkdown = ".md";
// The rule's name follows directly, without its numeric prefix: "30-tooling.md" needs "# palvero
// workspace rule: tooling".
constexpr std::string_view kRuleHeading = "# palvero workspace rule: ";
constexpr std::string_view kContentNotUTF8 = "content is not valid UTF-8";
constexpr std::string_view kUpdated = " updated ";
// Counts the stem alone, so a file name with its ".md" may have 67 characters.
constexpr size_t kMaxRuleStem = 64;

std::string_view StripMarkdown(std::string_view name) {
  if (name.ends_with(kMarkdown)) name.remove_suffix(kMarkdown.size());
  return name;
}

// Strips one ".md" at most, so "<ID>.md.md" leaves "<ID>.md", which is no record ID. With
// md_required unset the bare ID is accepted too, as inbox and archive paths allow.
bool IsRecordFile(std::string_view name, bool md_required) {
  if (name.ends_with(kMarkdown)) {
    name.remove_suffix(kMarkdown.size());
  } else if (md_required) {
    return false;
  }
  return static_cast<bool>(validateRecordID(name));
}

}  // namespace

// ---- rule names and headings ----

base::Result<std::string> normalizeRuleName(std::string_view rule) {
  // Accepts "core" and "core.md" alike and gives "core.md" for both. Only one suffix goes, so
  // "core.md.md" fails on the dot that remains.
  std::string_view stem = rule;
  if (stem.size() >= kMarkdown.size() && stem.ends_with(kMarkdown)) {
    stem.remove_suffix(kMarkdown.size());
  }
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The empty test must come before stem[0] is read. The first character may not be "-" or "_",
  // though later ones may.
  bool ok = !stem.empty() && stem.size() <= kMaxRuleStem && lower_or_digit(stem[0]);
  for (size_t i = 1; ok && i < stem.size(); ++i) {
    ok = lower_or_digit(stem[i]) || stem[i] == '-' || stem[i] == '_';
  }
  if (!ok) return base::Errorf("%w: invalid rule name", base::Error(kErrUnsafePath));
  return std::string(stem) + std::string(kMarkdown);
}

base::Result<> validateRuleHeading(std::string_view file_name, std::string_view content) {
  const std::string_view stem = StripMarkdown(file_name);
  std::string_view heading = stem;
  const size_t dash = stem.find('-');
  // Only an all-digit prefix with something after the dash is dropped: "30-tooling" gives
  // "tooling", but "30-" and "3a-x" stay whole. The first dash decides, so "00-a-b" gives "a-b".
  if (dash != std::string_view::npos && dash > 0 && dash + 1 < stem.size()) {
    bool digits = true;
    for (size_t i = 0; i < dash; ++i) digits = digits && stem[i] >= '0' && stem[i] <= '9';
    if (digits) heading = stem.substr(dash + 1);
  }
  const std::string expected = std::string(kRuleHeading) + std::string(heading);
  // With no newline, find gives npos and the whole content is the first line. A trailing "\r" is
  // dropped next so CRLF text passes; the rest must match exactly, down to a trailing space.
  std::string_view first = content.substr(0, content.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (first != expected) return base::Errorf("rule content must begin with %q", expected);
  return base::Ok();
}

// ---- classification ----

DocumentKind classifyDocument(std::string_view path) {
  // Decides on the text alone, without looking at the disk. Empty parts count, so "rules//core.md"
  // has three parts and "/overview.md" two, and neither fits a known shape.
  const std::vector<std::string> parts = base::Split(path, "/");
  if (parts.size() == 1 && parts[0] == kOverview) return DocumentKind::kTop;
  if (parts.size() == 2) {
    if (parts[0] == "rules") {
      // normalizeRuleName also takes a bare stem, so the suffix is tested separately; otherwise
      // "rules/core" would count as a rule.
      return normalizeRuleName(parts[1]) && parts[1].ends_with(kMarkdown) ? DocumentKind::kRule
                                                                          : DocumentKind::kInvalid;
    }
    if (parts[0] == "memories" && IsRecordFile(parts[1], true)) return DocumentKind::kMemory;
    if (parts[0] == "notes" && IsRecordFile(parts[1], true)) return DocumentKind::kNote;
    return DocumentKind::kInvalid;
  }
  if (parts.size() == 3) {
    if (parts[0] == "inbox" && workspace::ValidateAgentSlug(parts[1]) &&
        IsRecordFile(parts[2], false)) {
      return DocumentKind::kInbox;
    }
    if (parts[0] == "archive" && parts[1] == "messages" && IsRecordFile(parts[2], false)) {
      return DocumentKind::kArchive;
    }
  }
  return DocumentKind::kInvalid;
}

// ---- reading ----

base::Result<std::string> Documents::readWorkspaceFileLocked(std::string_view workspace,
                                                             std::string_view path) {
  const std::string root = TRY(core_.workspaceRoot(workspace));
  std::vector<std::string> parts = base::Split(path, "/");
  const std::string name = parts.back();
  parts.pop_back();
  // These views point into parts, which must stay alive and unchanged through the walk. The file
  // name was copied out before pop_back destroyed its string.
  const std::vector<std::string_view> folders(parts.begin(), parts.end());
  // Nothing is created for a read. A missing folder gives the same not-exist kind of error as a
  // missing file, which the save treats as a document that is not there yet.
  const os::OpenedDir dir = TRY(OpenSafeDir(root, folders, false));
  return ReadRegularFileAt(dir.fd.get(), name, base::JoinPath(dir.path, name),
                           "%w: not a regular file");
}

base::Result<Document> Documents::ReadDocument(std::string_view workspace, std::string_view path) {
  const DocumentKind kind = classifyDocument(path);
  if (kind == DocumentKind::kInvalid)
    return base::Errorf("%w: %s", base::Error(kErrUnsafePath), path);
  auto lock = core_.LockWorkspace(workspace);
  const std::string bytes = TRY(readWorkspaceFileLocked(workspace, path));
  Document doc;
  doc.Path = std::string(path);
  // Hashes the raw bytes, front matter included, because a save compares its expected hash with
  // the whole file and not with Body.
  doc.Hash = contentHash(bytes);
  doc.Editable =
      kind == DocumentKind::kTop || kind == DocumentKind::kRule || kind == DocumentKind::kMemory;
  if (kind == DocumentKind::kTop || kind == DocumentKind::kRule) {
    doc.Body = bytes;
    return doc;
  }
  // Front matter that does not parse fails the read instead of coming back as body text.
  workspace::FrontmatterDocument fm = TRY(workspace::ParseFrontmatter(bytes));
  doc.Fields = std::move(fm.fields);
  doc.Body = std::move(fm.body);
  return doc;
}

// ---- saving ----

base::Result<> Documents::requireHash(std::string_view workspace, std::string_view path,
                                      std::string_view expected_hash) {
  auto current = readWorkspaceFileLocked(workspace, path);
  // Only a missing file may go on to the hash test. Any other read failure, such as a FIFO in its
  // place, is returned as itself and not as an edit conflict.
  if (!current && !base::IsNotExist(current.error())) return current.error();
  // An empty expected hash means "must not exist yet": it passes for a missing file and fails for
  // an existing one, while a non-empty hash fails once the file is gone.
  const bool ok = current ? contentHash(*current) == expected_hash : expected_hash.empty();
  if (!ok) {
    return base::Errorf("%w: %s changed since you read it; read it again and retry",
                        base::Error(kErrEditConflict), path);
  }
  return base::Ok();
}

base::Result<> Documents::SaveDocument(std::string_view workspace, std::string_view path,
                                       std::string_view content, std::string_view expected_hash,
                                       std::string_view actor) {
  TRY(SaveDocumentHash(workspace, path, content, expected_hash, actor));
  return base::Ok();
}

base::Result<std::string> Documents::SaveDocumentHash(std::string_view workspace,
                                                      std::string_view path,
                                                      std::string_view content,
                                                      std::string_view expected_hash,
                                                      std::string_view actor) {
  // The actor, path, encoding, size and heading are settled before the file's lock is taken and
  // before any folder is made.
  TRY(validateActor(actor));
  const DocumentKind kind = classifyDocument(path);
  if (kind == DocumentKind::kInvalid)
    return base::Errorf("%w: %s", base::Error(kErrUnsafePath), path);
  if (kind == DocumentKind::kNote || kind == DocumentKind::kInbox ||
      kind == DocumentKind::kArchive) {
    return base::Errorf("%w: %s", base::Error(kErrReadOnly), path);
  }
  if (!base::ValidUTF8(content)) return base::Error(std::string(kContentNotUTF8));
  // Measures the caller's content alone; the front matter added to a memory below is not counted.
  TRY(checkContentSize("", content));
  std::vector<std::string> parts = base::Split(path, "/");
  if (kind == DocumentKind::kRule) TRY(validateRuleHeading(parts.back(), content));

  std::string target;
  std::string bytes;
  // Declared outside the block because it is reserved under the lock but used by the write after
  // the lock is released.
  LandingTicket ticket;
  {
    // The check, and the new bytes made from what it read, see every earlier save of the
    // file in place: two saves from one version cannot both pass.
    auto lock = core_.LockWorkspaceFile(workspace, path);
    const std::string root = TRY(core_.workspaceRoot(workspace));
    auto current = readWorkspaceFileLocked(workspace, path);
    if (!current && !base::IsNotExist(current.error())) return current.error();
    const bool matches = current ? contentHash(*current) == expected_hash : expected_hash.empty();
    if (!matches) return base::Error(kErrEditConflict);

    if (kind == DocumentKind::kMemory) {
      // Stays empty for a memory that does not exist yet, so the lookups below give empty strings.
      std::map<std::string, std::string> old;
      if (current) old = TRY(workspace::ParseFrontmatter(*current)).fields;
      const std::string updated_at = RecordTime(core_.now());
      // Origin fields come from the stored file, never from the caller. Entries marked true are
      // left out when empty, so a new memory gets an empty id line but no author or created_at.
      // Content that starts with its own "---" block remains body text.
      bytes = TRY(marshalFrontmatter(
          {
              {"id", old["id"]},
              {"kind", "memory"},
              {"author", old["author"], true},
              {"created_at", old["created_at"], true},
              {"updated_by", actor, true},
              {"updated_at", updated_at, true},
          },
          content));
    } else {
      bytes = std::string(content);
    }

    const std::string name = parts.back();
    parts.pop_back();
    std::string dir = root;
    if (!parts.empty()) {
      std::vector<std::string_view> folders(parts.begin(), parts.end());
      // Folders are made only after the hash has matched, so a refused save leaves no new "rules"
      // folder behind.
      dir = TRY(ensureSafeDir(root, folders));
    }
    target = base::JoinPath(dir, name);
    ticket = core_.ReserveFileLanding(lock, path);
  }

  // Written and flushed without the workspace lock; in place, announced, under it.
  const std::string_view event_kind = kind == DocumentKind::kRule     ? "rule"
                                      : kind == DocumentKind::kMemory ? "memory"
                                                                      : "document";
  // The callback raises the change signal and then records the event. The event body is the
  // caller's content, without the front matter written to a memory file.
  TRY(core_.WriteNewFile(ticket, target, bytes, 0644, 0755, [&] {
    core_.notify(workspace);
    core_.emitLinked(workspace, actor, event_kind,
                     std::string(actor) + std::string(kUpdated) + std::string(path), content, path);
  }));
  // Computed from the bytes in memory, not from a new read of the file. For a memory it covers the
  // new front matter, so it differs from the hash of content alone.
  return contentHash(bytes);
}

}  // namespace palvero::store
