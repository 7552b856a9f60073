// The workspace's shared knowledge: the overview, the approved rules, the notes (written once)
// and the memories (edited optimistically on their content hash).

#include "store/notes.h"

#include <algorithm>
#include <functional>

#include "base/path.h"
#include "base/ulid.h"
#include "base/utf8.h"
#include "logging/logging.h"
#include "os/dir.h"
#include "os/file.h"
#include "store/core.h"
#include "store/disk.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/record_index.h"
#include "store/record_rules.h"
#include "workspace/atomic_file.h"
#include "workspace/frontmatter.h"

namespace palvero::store {
namespace {

// The path is relative to the workspace root. The same string names the file lock, the hash check,
// the landing and the event link, so they must all change together.
constexpr std::string_view kOverviewPath = "overview.md";
constexpr std::string_view kMarkdown = ".md";

constexpr std::string_view kErrOverviewNotUTF8 = "overview content is not valid UTF-8";
constexpr std::string_view kErrRuleNotUTF8 = "rule content is not valid UTF-8";
constexpr std::string_view kErrNoteNotUTF8 = "note content is not valid UTF-8";
constexpr std::string_view kErrMemoryNotUTF8 = "memory content is not valid UTF-8";
constexpr std::string_view kErrNoteTitle = "note title must be one line of at most 200 characters";
// Messages with a verb are formats whose arguments must come in the order of the verbs. Messages
// without one become the error text as they stand.
constexpr std::string_view kErrNoteType = "invalid note type %q";
constexpr std::string_view kErrSupersedes = "supersedes: %w";
constexpr std::string_view kErrGenerateNoteID = "generate note ID: %w";
constexpr std::string_view kErrGenerateMemoryID = "generate memory ID: %w";
constexpr std::string_view kErrRuleNotRegular = "%w: rule is not a regular file";
constexpr std::string_view kErrMemoryNotRegular = "%w: memory is not a regular file";
constexpr std::string_view kErrRecordNotRegular = "%w: record is not a regular file";
constexpr std::string_view kErrRecordNotUTF8 = "record content is not valid UTF-8";
constexpr std::string_view kErrRecordIDMismatch = "%w: record ID does not match filename";
constexpr std::string_view kErrRecordKind = "record kind %q does not match %q";
constexpr std::string_view kErrInspect = "inspect %s record %q: %w";
constexpr std::string_view kErrSince = "since must be a note ID or an RFC 3339 time: %q";
constexpr std::string_view kLogRecordSkipped = "store record skipped workspace=%s file=%q error=%v";

// Event kinds and summaries (the actor comes first).
constexpr std::string_view kEventDocument = "document";
constexpr std::string_view kEventRule = "rule";
constexpr std::string_view kEventNote = "note";
constexpr std::string_view kEventMemory = "memory";
// The spaces at the ends are part of the text, since Cat adds none: "ana", " deleted rule " and
// "style.md" give "ana deleted rule style.md".
constexpr std::string_view kUpdatedOverview = " updated the overview";
constexpr std::string_view kUpdatedRule = " updated rule ";
constexpr std::string_view kDeletedRule = " deleted rule ";
constexpr std::string_view kNoted = " noted: ";
constexpr std::string_view kAddedMemory = " added a memory: ";
constexpr std::string_view kDeletedMemory = " deleted memory ";

// Joins the parts in order with nothing between them. The views need to live only for the call,
// because the result owns its own copy.
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// The format must hold one %w, which receives kErrUnsafePath. An odd file type and an ID that
// disagrees with its filename therefore share one error kind that callers can test for.
base::Error NotRegular(std::string_view format) {
  return base::Errorf(format, base::Error(kErrUnsafePath));
}

// The record file <id>.md of an open records folder: a regular file, never a link, never a
// FIFO or device (refused before it is opened, so a read cannot block on one).
base::Result<Record> readRecordFile(int dir_fd, const std::string& dir, std::string_view folder,
                                    std::string_view kind, std::string_view id) {
  // The ID goes into the path as it stands, so every caller runs validateRecordID on it first. A
  // new caller must do the same.
  const std::string name = Cat({id, kMarkdown});
  const std::string path = base::JoinPath(dir, name);
  auto read = ReadRegularFileAt(dir_fd, name, path, kErrRecordNotRegular);
  if (!read) {
    // A missing file gets its own error, because the listings drop such an entry in silence while
    // they log other failures.
    if (base::IsNotExist(read.error())) return base::Error(kErrRecordNotFound);
    return read.error();
  }
  const std::string bytes = std::move(*read);
  if (!base::ValidUTF8(bytes)) return base::Error(std::string(kErrRecordNotUTF8));
  workspace::FrontmatterDocument doc = TRY(workspace::ParseFrontmatter(bytes));
  // An absent key and an empty value both read as an empty string, so the checks below treat them
  // alike.
  auto field = [&doc](const char* key) -> std::string {
    auto it = doc.fields.find(key);
    return it == doc.fields.end() ? std::string() : it->second;
  };
  const std::string file_id = field("id");
  // The filename is what identifies a record. A file without an "id" field is accepted, but one
  // named A.md whose front matter says B is refused, so a copied file cannot appear as a second
  // record with a conflicting ID.
  if (!file_id.empty() && file_id != id) return NotRegular(kErrRecordIDMismatch);
  const std::string file_kind = field("kind");
  // The folder decides which kind is expected. A file that names another kind is refused here, and
  // one that names none takes the expected kind.
  if (!file_kind.empty() && file_kind != kind) return base::Errorf(kErrRecordKind, file_kind, kind);

  Record r;
  r.ID = std::string(id);
  r.Path = Cat({folder, "/", name});
  r.Kind = std::string(kind);
  r.Author = field("author");
  r.CreatedAt = field("created_at");
  r.UpdatedBy = field("updated_by");
  r.UpdatedAt = field("updated_at");
  r.Title = field("title");
  r.Type = field("type");
  r.Supersedes = field("supersedes");
  // This must come before the body is moved into Content below, which leaves doc.body with no
  // dependable value.
  r.FirstLine = firstLine(doc.body);
  // The hash covers the whole file, front matter included, and not just the body. A changed
  // "updated_by" line thus changes the hash even when the text stays the same.
  r.Hash = contentHash(bytes);
  r.Content = std::move(doc.body);
  return r;
}

// The entry names of an open folder that may be records: not folders, ending in ".md".
// Entries that vanish while the folder is read are left out.
base::Result<std::vector<std::string>> RecordFileNames(int dir_fd, const std::string& dir) {
  std::vector<std::string> names;
  for (const os::DirEntry& e : TRY(os::ListDirAt(dir_fd, dir))) {
    // Links and other special entries still pass here. Record readers refuse them when they open
    // the file, while rules are read through links on purpose.
    if (e.type != os::FileType::kDir && e.name.ends_with(kMarkdown)) names.push_back(e.name);
  }
  return names;
}

// A file of a records folder that is no readable record: left out of the listing that met
// it, and logged once however many listings meet it.
void PassOver(Core& core, std::string_view workspace, std::string_view folder,
              const std::string& name, const base::Error& why) {
  const std::string entry = Cat({folder, "/", name});
  // The message is part of the key, so a file that later fails for a different reason counts as a
  // new case.
  if (core.logOnce().First(workspace, entry, why.message())) {
    logging::L_warn(kLogRecordSkipped, workspace, entry, why);
  }
}

}  // namespace

// Classifies one folder entry by the same rules that RecordsLocked applies to a whole folder. The
// result is a record, a passed-over file with its reason, or an untouched RecordEntry, which means
// the name is no part of the listing.
RecordEntry ReadRecordEntry(int dir_fd, const std::string& dir, std::string_view folder,
                            std::string_view kind, const std::string& name) {
  RecordEntry out;
  if (!name.ends_with(kMarkdown)) return out;
  // The listing leaves folders out; anything else of the name is its business.
  auto entry = os::Lstat(base::JoinPath(dir, name));
  if (!entry) {
    // Only a vanished file ends here. On other Lstat errors the code goes on, and readRecordFile
    // then meets the problem and supplies the reason that is kept.
    if (base::IsNotExist(entry.error())) return out;
  } else if (entry->type == os::FileType::kDir) {
    return out;
  }
  // Cuts the suffix off: "abc.md" gives "abc", and a file named just ".md" gives an empty ID,
  // which goes to the validation like any other. The view points into name.
  const std::string_view id = std::string_view(name).substr(0, name.size() - kMarkdown.size());
  if (auto valid = validateRecordID(id); !valid) {
    // A bad name is kept as passed over rather than ignored, so that whoever lists the folder can
    // report it.
    out.state = RecordEntry::State::kPassedOver;
    out.why = base::Errorf(kErrInspect, kind, name, valid.error());
    return out;
  }
  auto record = readRecordFile(dir_fd, dir, folder, kind, id);
  if (!record) {
    // Removed from outside since the folder was read: no longer part of the listing.
    if (base::Is(record.error(), kErrRecordNotFound)) return out;
    out.state = RecordEntry::State::kPassedOver;
    out.why = std::move(record).error();
    return out;
  }
  out.state = RecordEntry::State::kRecord;
  out.record = std::move(*record);
  return out;
}

// Makes the file-local PassOver available to other units, so that their skipped files share the
// same log-once record as the listings here.
void PassOverRecord(Core& core, std::string_view workspace, std::string_view folder,
                    const std::string& name, const base::Error& why) {
  PassOver(core, workspace, folder, name, why);
}

// ---- JSON forms ----

nlohmann::ordered_json RecordSummaryJSON(const RecordSummary& r) {
  // An ordered_json keeps keys in insertion order, so the order of these statements is the order
  // in the output.
  nlohmann::ordered_json j;
  j["id"] = r.ID;
  j["path"] = r.Path;
  j["kind"] = r.Kind;
  // Empty values are left out rather than written as "". A reader can count on id, path, kind and
  // hash being present and must treat the other keys as optional.
  auto optional = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  optional("author", r.Author);
  optional("created_at", r.CreatedAt);
  optional("updated_by", r.UpdatedBy);
  optional("updated_at", r.UpdatedAt);
  optional("title", r.Title);
  optional("type", r.Type);
  optional("supersedes", r.Supersedes);
  optional("first_line", r.FirstLine);
  j["hash"] = r.Hash;
  return j;
}

// Adds the body, without its front matter, after the summary keys. The "hash" covers the whole
// file, so hashing "content" does not reproduce it.
nlohmann::ordered_json RecordJSON(const Record& r) {
  nlohmann::ordered_json j = RecordSummaryJSON(r);
  j["content"] = r.Content;
  return j;
}

nlohmann::ordered_json RuleSummaryJSON(const RuleSummary& r) {
  nlohmann::ordered_json j;
  j["name"] = r.Name;
  j["path"] = r.Path;
  j["first_line"] = r.FirstLine;
  j["hash"] = r.Hash;
  return j;
}

// ---- since bounds ----

base::Result<std::string> NoteSince(std::string_view since) {
  // Turns the caller's text into a lower bound that can be compared with record IDs as a plain
  // string. An ID is tried first, then a time.
  const std::string_view text = base::TrimSpace(since);
  // The empty string sorts before every ID, so a blank "since" sets no limit.
  if (text.empty()) return std::string();
  // An ID is used as the bound without looking for its note, so it still works after that file has
  // been removed.
  if (validateRecordID(text)) return std::string(text);
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Errorf(kErrSince, text);
  // The text of a ULID starts with its timestamp, so comparing strings compares times first, to
  // the millisecond. A time for which no ULID can be made fails here.
  const base::Ulid bound = TRY(base::Ulid::FromTime(*t));
  return bound.String();
}

// ---- record readers ----

base::Result<std::vector<Record>> Notes::RecordsLocked(std::string_view workspace,
                                                       const std::string& root,
                                                       std::string_view folder,
                                                       std::string_view kind) {
  // The caller holds the workspace lock, as scanRecords does. A folder that cannot be opened is
  // returned as an error and does not turn into an empty list.
  const os::OpenedDir dir = TRY(OpenSafeDir(root, {folder}, false));
  const std::vector<std::string> names = TRY(RecordFileNames(dir.fd.get(), dir.path));
  std::vector<Record> records;
  records.reserve(names.size());
  auto pass_over = [&](const std::string& name, const base::Error& why) {
    PassOver(core_, workspace, folder, name, why);
  };
  for (const std::string& name : names) {
    const std::string_view id = std::string_view(name).substr(0, name.size() - kMarkdown.size());
    if (auto valid = validateRecordID(id); !valid) {
      // One bad file must not hide the others, so it is reported and the loop goes on. Only a
      // failure to open or list the folder ends the call.
      pass_over(name, base::Errorf(kErrInspect, kind, name, valid.error()));
      continue;
    }
    auto record = readRecordFile(dir.fd.get(), dir.path, folder, kind, id);
    if (!record) {
      // Removed from outside since the folder was read: no longer part of the listing.
      if (base::Is(record.error(), kErrRecordNotFound)) continue;
      pass_over(name, record.error());
      continue;
    }
    records.push_back(std::move(*record));
  }
  // A directory listing has no order to rely on. Sorting by ID gives the same sequence on each
  // call, lowest ID first.
  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) { return a.ID < b.ID; });
  return records;
}

// Reads each record file anew under the workspace lock, whereas listRecords answers from the
// index.
base::Result<std::vector<RecordSummary>> Notes::scanRecords(std::string_view workspace,
                                                            std::string_view folder,
                                                            std::string_view kind) {
  // Declared outside the block so that the lock is released before the summaries are built.
  std::vector<Record> records;
  {
    auto lock = core_.LockWorkspace(workspace);
    const std::string root = TRY(core_.workspaceRoot(workspace));
    records = TRY(RecordsLocked(workspace, root, folder, kind));
  }
  std::vector<RecordSummary> out;
  out.reserve(records.size());
  // The cast moves just the summary part of each Record. Its Content stays behind and is freed
  // with the vector.
  for (Record& r : records) out.push_back(std::move(static_cast<RecordSummary&>(r)));
  return out;
}

// Finds the workspace's pair of folder indexes, or creates it on first use. indexes_mu_ guards the
// map alone; what is inside a RecordIndexes is guarded by its own mutex. The shared pointer lets
// callers go on using it after the map lock is gone.
std::shared_ptr<RecordIndexes> Notes::indexes(std::string_view workspace) {
  std::lock_guard lock(indexes_mu_);
  auto it = indexes_.find(workspace);
  if (it == indexes_.end()) {
    it = indexes_.emplace(std::string(workspace), std::make_shared<RecordIndexes>()).first;
  }
  return it->second;
}

// The caller must hold idx.mu and keep it for as long as it uses the returned reference, which
// points into idx. Any folder other than kNotesDir selects the memories index.
RecordFolderIndex& Notes::syncedLocked(RecordIndexes& idx, std::string_view workspace,
                                       const std::string& root, std::string_view folder) {
  RecordFolderIndex& f = folder == kNotesDir ? idx.notes : idx.memories;
  // Sync comes first, so that the report and the returned index rest on its result and not on the
  // state left by an earlier call.
  f.Sync(core_, watches_, workspace, root);
  f.ReportPassedOver(core_, workspace);
  return f;
}

// Answers from the folder index after bringing it up to date. Unlike scanRecords, it does not take
// the workspace lock itself; the mutex of this workspace's indexes makes listings take turns.
base::Result<std::vector<RecordSummary>> Notes::listRecords(std::string_view workspace,
                                                            std::string_view folder,
                                                            std::string_view kind) {
  const std::string root = TRY(core_.workspaceRoot(workspace));
  std::shared_ptr<RecordIndexes> idx = indexes(workspace);
  std::lock_guard lock(idx->mu);
  const RecordFolderIndex& f = syncedLocked(*idx, workspace, root, folder);
  // A folder that could not be read is reported as an error, so that it cannot be mistaken for an
  // empty one.
  if (f.folderError()) return *f.folderError();
  (void)kind;
  std::vector<RecordSummary> out;
  out.reserve(f.size());
  // Summaries are copied, not moved, because the index keeps its records for the next listing.
  for (const auto& [id, r] : f.records()) out.push_back(static_cast<const RecordSummary&>(r));
  return out;
}

// Takes no lock and does not check the ID; both are up to the caller. AddNote needs this form
// because it already holds the workspace lock when it reads the superseded note.
base::Result<Record> Notes::readRecordLocked(const std::string& root, std::string_view folder,
                                             std::string_view kind, std::string_view id) {
  const os::OpenedDir dir = TRY(OpenSafeDir(root, {folder}, false));
  return readRecordFile(dir.fd.get(), dir.path, folder, kind, id);
}

base::Result<Record> Notes::readRecord(std::string_view workspace, std::string_view folder,
                                       std::string_view kind, std::string_view id) {
  // The check comes before the lock and before any path is built, so a malformed ID never reaches
  // the file system.
  TRY(validateRecordID(id));
  auto lock = core_.LockWorkspace(workspace);
  const std::string root = TRY(core_.workspaceRoot(workspace));
  return readRecordLocked(root, folder, kind, id);
}

// ---- overview ----

base::Result<Document> Notes::ReadOverview(std::string_view workspace) {
  return documents_.ReadDocument(workspace, kOverviewPath);
}

// Replaces the overview in two stages: the hash check and the landing reservation happen under the
// file lock, and the write follows after the lock is released, held in place by the ticket.
base::Result<std::string> Notes::UpdateOverview(std::string_view workspace,
                                                std::string_view content,
                                                std::string_view expected_hash,
                                                std::string_view actor) {
  TRY(validateActor(actor));
  if (!base::ValidUTF8(content)) return base::Error(std::string(kErrOverviewNotUTF8));
  TRY(checkContentSize("overview", content));
  std::string target;
  LandingTicket ticket;
  {
    auto lock = core_.LockWorkspaceFile(workspace, kOverviewPath);
    const std::string root = TRY(core_.workspaceRoot(workspace));
    // The check and the reservation share one lock. Were it released between them, two writers who
    // hold the same expected hash could both pass the check.
    TRY(documents_.requireHash(workspace, kOverviewPath, expected_hash));
    target = base::JoinPath(root, kOverviewPath);
    ticket = core_.ReserveFileLanding(lock, kOverviewPath);
  }
  // The lambda captures locals and arguments by reference, so it must run before this function
  // returns. A failed write leaves through TRY, and no hash is returned.
  TRY(core_.WriteNewFile(ticket, target, content, 0644, 0755, [&] {
    core_.notify(workspace);
    core_.emitLinked(workspace, actor, kEventDocument, Cat({actor, kUpdatedOverview}), content,
                     kOverviewPath);
  }));
  // The hash is computed from the content just written, not from a new read, which could pick up a
  // later writer's text.
  return contentHash(content);
}

// ---- rules ----

base::Result<std::vector<std::string>> Notes::ListRules(std::string_view workspace) {
  return core_.listNames(workspace, kRulesDir);
}

base::Result<std::vector<RuleSummary>> Notes::ListRuleDetails(std::string_view workspace) {
  auto lock = core_.LockWorkspace(workspace);
  const std::string root = TRY(core_.workspaceRoot(workspace));
  auto dir = OpenSafeDir(root, {kRulesDir}, false);
  if (!dir) {
    // A workspace without a rules folder simply has no rules, so this gives an empty list. The
    // record listings return the error in the same case.
    if (base::IsNotExist(dir.error())) return std::vector<RuleSummary>{};
    return dir.error();
  }
  const std::vector<std::string> names = TRY(RecordFileNames(dir->fd.get(), dir->path));
  std::vector<RuleSummary> rules;
  for (const std::string& name : names) {
    // Files whose names are not acceptable rule names are left out without a log entry.
    if (!normalizeRuleName(name)) continue;
    // Rules are read through a link, as the operator may keep them elsewhere.
    const std::string content = TRY(os::ReadFile(base::JoinPath(dir->path, name)));
    // For "style.md" the Name is "style" while the Path keeps the suffix. The first line and the
    // hash come from the same read, so they describe the same version of the file.
    rules.push_back(RuleSummary{
        .Name = name.substr(0, name.size() - kMarkdown.size()),
        .Path = Cat({kRulesDir, "/", name}),
        .FirstLine = firstLine(content),
        .Hash = contentHash(content),
    });
  }
  std::sort(rules.begin(), rules.end(),
            [](const RuleSummary& a, const RuleSummary& b) { return a.Name < b.Name; });
  return rules;
}

base::Result<Document> Notes::ReadRule(std::string_view workspace, std::string_view rule) {
  // Only the normalized name goes into the path, never the caller's raw text.
  const std::string file = TRY(normalizeRuleName(rule));
  return documents_.ReadDocument(workspace, Cat({kRulesDir, "/", file}));
}

base::Result<std::string> Notes::UpdateRule(std::string_view workspace, std::string_view rule,
                                            std::string_view content,
                                            std::string_view expected_hash,
                                            std::string_view actor) {
  TRY(validateActor(actor));
  if (!base::ValidUTF8(content)) return base::Error(std::string(kErrRuleNotUTF8));
  TRY(checkContentSize("rule", content));
  const std::string file = TRY(normalizeRuleName(rule));
  // The heading is checked against the normalized file name, so normalization has to come first.
  // Nothing is locked yet, and a refused rule costs no wait.
  TRY(validateRuleHeading(file, content));
  const std::string rel = Cat({kRulesDir, "/", file});

  std::string target;
  LandingTicket ticket;
  {
    auto lock = core_.LockWorkspaceFile(workspace, rel);
    const std::string root = TRY(core_.workspaceRoot(workspace));
    // The hash is checked before ensureSafeDir, so a stale hash ends the update before the rules
    // folder is touched.
    TRY(documents_.requireHash(workspace, rel, expected_hash));
    const std::string dir = TRY(ensureSafeDir(root, {kRulesDir}));
    target = base::JoinPath(dir, file);
    ticket = core_.ReserveFileLanding(lock, rel);
  }
  TRY(core_.WriteNewFile(ticket, target, content, 0644, 0755, [&] {
    core_.notify(workspace);
    core_.emitLinked(workspace, actor, kEventRule, Cat({actor, kUpdatedRule, file}), content, rel);
  }));
  return contentHash(content);
}

// Unlike an update, a deletion needs no landing ticket: the checks and the removal all happen
// while the file lock is held.
base::Result<> Notes::DeleteRule(std::string_view workspace, std::string_view rule,
                                 std::string_view expected_hash, std::string_view actor) {
  TRY(validateActor(actor));
  const std::string file = TRY(normalizeRuleName(rule));
  const std::string rel = Cat({kRulesDir, "/", file});

  auto lock = core_.LockWorkspaceFile(workspace, rel);
  const std::string root = TRY(core_.workspaceRoot(workspace));
  const std::string dir = TRY(ensureSafeDir(root, {kRulesDir}));
  const std::string path = base::JoinPath(dir, file);
  // Lstat describes the entry itself and not the target of a link. A rule kept as a link therefore
  // appears in ListRuleDetails but is refused here as not a regular file.
  auto entry = os::Lstat(path);
  if (!entry) {
    if (base::IsNotExist(entry.error())) {
      return base::Errorf("%w: %s", base::Error(kErrRuleNotFound), file);
    }
    return entry.error();
  }
  if (entry->type != os::FileType::kRegular) return NotRegular(kErrRuleNotRegular);
  // The hash check stands directly before the removal and under the same lock, so a caller who has
  // seen an older version cannot delete a newer one that was written through this store.
  TRY(documents_.requireHash(workspace, rel, expected_hash));
  TRY(os::Remove(path));
  core_.notify(workspace);
  // Content and path are empty because no file is left for the event to link to.
  core_.emitLinked(workspace, actor, kEventRule, Cat({actor, kDeletedRule, file}), "", "");
  return base::Ok();
}

// ---- notes ----

base::Result<std::string> Notes::AddNote(std::string_view workspace, const NoteInput& input,
                                         std::string_view actor) {
  TRY(validateActor(actor));
  if (!base::ValidUTF8(input.Content)) return base::Error(std::string(kErrNoteNotUTF8));
  TRY(checkContentSize("note", input.Content));
  // The limit counts characters, not bytes: 200 two-byte letters take 400 bytes and still count as
  // 200. A line break is refused wherever it stands, and an empty title passes.
  if (input.Title.find_first_of("\r\n") != std::string::npos ||
      base::RuneCount(input.Title) > kMaxNoteTitle) {
    return base::Error(std::string(kErrNoteTitle));
  }
  // An empty type falls back to kNoteKind, which must itself be in kNoteTypes or the check below
  // would refuse each untyped note.
  const std::string_view type = input.Type.empty() ? kNoteKind : std::string_view(input.Type);
  if (std::find(kNoteTypes.begin(), kNoteTypes.end(), type) == kNoteTypes.end()) {
    return base::Errorf(kErrNoteType, input.Type);
  }

  std::string dir;
  std::string id;
  std::string bytes;
  LandingTicket ticket;
  {
    auto lock = core_.LockWorkspace(workspace);
    const std::string root = TRY(core_.workspaceRoot(workspace));
    if (!input.Supersedes.empty()) {
      auto valid = validateRecordID(input.Supersedes);
      if (!valid) return base::Errorf(kErrSupersedes, valid.error());
      // The record is read only to prove that it exists and is readable as a note. The older note
      // is not changed; the link is stored in the new one alone.
      auto superseded = readRecordLocked(root, kNotesDir, kNoteKind, input.Supersedes);
      if (!superseded) return base::Errorf(kErrSupersedes, superseded.error());
    }
    dir = TRY(ensureSafeDir(root, {kNotesDir}));
    id = core_.newID();
    // The new ID must pass the same check that the readers apply. Otherwise a note could be
    // written that each listing passes over and ReadNote refuses.
    if (auto valid = validateRecordID(id); !valid) {
      return base::Errorf(kErrGenerateNoteID, valid.error());
    }
    const std::string created_at = RecordTime(core_.now());
    // The title and "supersedes" may be empty here. Readers take an empty field and an absent one
    // as the same thing, so neither case needs special handling.
    bytes = TRY(marshalFrontmatter(
        {
            {"id", id},
            {"kind", kNoteKind},
            {"author", actor},
            {"created_at", created_at},
            {"title", input.Title, true},
            {"type", type, true},
            {"supersedes", input.Supersedes, true},
        },
        input.Content));
    // The landing is reserved last, after the steps that can refuse the note, so a refused note
    // leaves no reservation behind.
    ticket = core_.ReserveLanding(lock);
  }
  // Notes are never changed after creation: a note the superseded one was checked against
  // stays what it was while this one is written.
  const std::string name = Cat({id, kMarkdown});
  TRY(core_.WriteNewFile(ticket, base::JoinPath(dir, name), bytes, 0644, 0755, [&] {
    core_.notify(workspace);
    core_.emitLinked(workspace, actor, kEventNote, Cat({actor, kNoted, firstLine(input.Content)}),
                     input.Content, Cat({kNotesDir, "/", name}));
  }));
  return id;
}

// Sets the content alone. AddNote then gives the note its default type and checks it like any
// other.
base::Result<std::string> Notes::AppendNote(std::string_view workspace, std::string_view content,
                                            std::string_view actor) {
  NoteInput input;
  input.Content = std::string(content);
  return AddNote(workspace, input, actor);
}

base::Result<std::vector<RecordSummary>> Notes::ListNotes(std::string_view workspace,
                                                          std::string_view note_type) {
  return ListNotesSince(workspace, note_type, "");
}

base::Result<std::vector<RecordSummary>> Notes::ListNotesSince(std::string_view workspace,
                                                               std::string_view note_type,
                                                               std::string_view since) {
  // The bound is worked out first, so a malformed "since" fails before the folder is looked at.
  const std::string bound = TRY(NoteSince(since));
  std::vector<RecordSummary> notes = TRY(listRecords(workspace, kNotesDir, kNoteKind));
  // With no type and no bound there is nothing to filter, so the list is returned as it is.
  if (note_type.empty() && bound.empty()) return notes;
  // The comparison is strict. With notes A, B and C in ID order, since B returns only C, so a
  // caller can pass the last ID it has seen without getting that note again. An empty bound lets
  // every ID through.
  std::erase_if(notes, [&](const RecordSummary& n) {
    return !(n.ID > bound && NoteTypeMatches(note_type, n.Type));
  });
  return notes;
}

base::Result<std::vector<RecordSummary>> Notes::ListNewestNotes(std::string_view workspace,
                                                                size_t limit) {
  // This listing reads the folder directly under the workspace lock and does not use the index.
  // The result is newest first, the reverse of RecordsLocked.
  std::vector<RecordSummary> out;
  auto lock = core_.LockWorkspace(workspace);
  const std::string root = TRY(core_.workspaceRoot(workspace));
  const os::OpenedDir dir = TRY(OpenSafeDir(root, {kNotesDir}, false));
  std::vector<std::string> names = TRY(RecordFileNames(dir.fd.get(), dir.path));
  // Every name is an ID and ".md": name order is ID order. Only the newest files are read.
  std::sort(names.begin(), names.end(), std::greater<>());
  for (const std::string& name : names) {
    // The limit counts accepted notes, not files tried. With a limit of 2 and an unreadable newest
    // file, the second and third newest are returned. A limit of 0 reads no file, but a folder
    // that cannot be opened still gives an error.
    if (out.size() >= limit) break;
    const std::string_view id = std::string_view(name).substr(0, name.size() - kMarkdown.size());
    if (auto valid = validateRecordID(id); !valid) {
      PassOver(core_, workspace, kNotesDir, name,
               base::Errorf(kErrInspect, kNoteKind, name, valid.error()));
      continue;
    }
    auto record = readRecordFile(dir.fd.get(), dir.path, kNotesDir, kNoteKind, id);
    if (!record) {
      // Removed from outside since the folder was read: no longer part of the listing.
      if (!base::Is(record.error(), kErrRecordNotFound)) {
        PassOver(core_, workspace, kNotesDir, name, record.error());
      }
      continue;
    }
    out.push_back(std::move(static_cast<RecordSummary&>(*record)));
  }
  return out;
}

base::Result<Record> Notes::ReadNote(std::string_view workspace, std::string_view id) {
  return readRecord(workspace, kNotesDir, kNoteKind, id);
}

// ---- memories ----

base::Result<std::string> Notes::CreateMemory(std::string_view workspace, std::string_view content,
                                              std::string_view actor) {
  // Shares the whole creation path with CreateMemoryHashed and drops the hash, for callers that
  // need just the ID.
  NewMemory memory = TRY(CreateMemoryHashed(workspace, content, actor));
  return std::move(memory.ID);
}

// Builds the file under the workspace lock and writes it afterwards under the ticket, as AddNote
// does. It also returns a hash, because memories, unlike notes, can be edited later.
base::Result<NewMemory> Notes::CreateMemoryHashed(std::string_view workspace,
                                                  std::string_view content,
                                                  std::string_view actor) {
  TRY(validateActor(actor));
  if (!base::ValidUTF8(content)) return base::Error(std::string(kErrMemoryNotUTF8));
  TRY(checkContentSize("memory", content));

  std::string dir;
  std::string id;
  std::string bytes;
  LandingTicket ticket;
  {
    auto lock = core_.LockWorkspace(workspace);
    const std::string root = TRY(core_.workspaceRoot(workspace));
    dir = TRY(ensureSafeDir(root, {kMemoriesDir}));
    id = core_.newID();
    if (auto valid = validateRecordID(id); !valid) {
      return base::Errorf(kErrGenerateMemoryID, valid.error());
    }
    const std::string created_at = RecordTime(core_.now());
    // The update fields start out empty, since nobody has edited the memory yet.
    bytes = TRY(marshalFrontmatter(
        {
            {"id", id},
            {"kind", kMemoryKind},
            {"author", actor, true},
            {"created_at", created_at, true},
            {"updated_by", "", true},
            {"updated_at", "", true},
        },
        content));
    ticket = core_.ReserveLanding(lock);
  }
  const std::string name = Cat({id, kMarkdown});
  TRY(core_.WriteNewFile(ticket, base::JoinPath(dir, name), bytes, 0644, 0755, [&] {
    core_.notify(workspace);
    core_.emitLinked(workspace, actor, kEventMemory, Cat({actor, kAddedMemory, firstLine(content)}),
                     content, Cat({kMemoriesDir, "/", name}));
  }));
  // This hashes the file's full bytes, not the caller's content, to agree with readRecordFile.
  // ReadMemory reports the same hash for as long as the file is unchanged.
  return NewMemory{id, contentHash(bytes)};
}

// Checks only the ID, because it becomes part of the path. The content, expected hash and actor
// are handed on unchanged to SaveDocumentHash.
base::Result<std::string> Notes::UpdateMemory(std::string_view workspace, std::string_view id,
                                              std::string_view content,
                                              std::string_view expected_hash,
                                              std::string_view actor) {
  TRY(validateRecordID(id));
  // The hash comes from the save itself: a read afterwards could see another writer's version.
  return documents_.SaveDocumentHash(workspace, Cat({kMemoriesDir, "/", id, kMarkdown}), content,
                                     expected_hash, actor);
}

base::Result<> Notes::DeleteMemory(std::string_view workspace, std::string_view id,
                                   std::string_view expected_hash, std::string_view actor) {
  TRY(validateActor(actor));
  TRY(validateRecordID(id));
  const std::string name = Cat({id, kMarkdown});

  const std::string rel = Cat({kMemoriesDir, "/", name});
  auto lock = core_.LockWorkspaceFile(workspace, rel);
  const std::string root = TRY(core_.workspaceRoot(workspace));
  // A missing folder means that the memory is missing too, so both cases give the same
  // kErrRecordNotFound.
  auto dir = existingSafeDir(root, {kMemoriesDir});
  if (!dir) {
    if (base::IsNotExist(dir.error())) return base::Error(kErrRecordNotFound);
    return dir.error();
  }
  const std::string path = base::JoinPath(*dir, name);
  auto entry = os::Lstat(path);
  if (!entry) {
    if (base::IsNotExist(entry.error())) return base::Error(kErrRecordNotFound);
    return entry.error();
  }
  // A link or other special entry is refused before its hash is compared, so the deletion applies
  // to regular files alone.
  if (entry->type != os::FileType::kRegular) return NotRegular(kErrMemoryNotRegular);
  // As with rules, the comparison and the removal stay under one file lock, so the version that
  // was checked is the one that goes, as far as writers using this lock are concerned.
  TRY(documents_.requireHash(workspace, rel, expected_hash));
  TRY(os::Remove(path));
  core_.notify(workspace);
  core_.emitLinked(workspace, actor, kEventMemory, Cat({actor, kDeletedMemory, id}), "", "");
  return base::Ok();
}

// Served from the memories index, so the summaries come without their content; ReadMemory gives
// the full record.
base::Result<std::vector<RecordSummary>> Notes::ListMemories(std::string_view workspace) {
  return listRecords(workspace, kMemoriesDir, kMemoryKind);
}

base::Result<Record> Notes::ReadMemory(std::string_view workspace, std::string_view id) {
  return readRecord(workspace, kMemoriesDir, kMemoryKind, id);
}

}  // namespace palvero::store
