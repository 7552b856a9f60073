/*
 * Turns the files of one mirrored snapshot into a Context, or into just the agent's messages. Both
 * entry points first check that the snapshot folder exists, because the readers below them take a
 * missing file or folder as empty. After that the parts are read one by one, and the first error
 * other than a missing file ends the load through TRY. Memories, notes and messages are markdown
 * records with front matter and share ReadRecord, while the overview, roster and tasks are passed
 * on as plain text. Notes are filtered by name before they are opened, which keeps the cost down
 * in a workspace with many of them.
 */
#include "hookengine/context/load.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "os/file.h"
#include "snapshot/snapshot.h"
#include "workspace/frontmatter.h"

namespace palvero::hookengine {
namespace {

constexpr std::string_view kErrRuleHeading =
    "workspace rule is missing the required palvero heading: %s";
// Front-matter failures name the file, since the parser's own text does not.
constexpr std::string_view kErrFrontmatter = "%s: %w";
// The cause is wrapped with %w, so a caller can still recognise a missing folder with
// base::IsNotExist.
constexpr std::string_view kErrSnapshot = "read mirrored snapshot %q: %w";
constexpr std::string_view kErrSnapshotNotFolder = "mirrored snapshot %q is not a folder";

constexpr std::string_view kRulesDir = "rules";
constexpr std::string_view kOverviewFile = "overview.md";
constexpr std::string_view kRosterFile = "roster.md";
constexpr std::string_view kTasksFile = "tasks.md";
constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kSettingTaskReminder = "task_reminder";
constexpr std::string_view kMemoriesDir = "memories";
constexpr std::string_view kNotesDir = "notes";
// Ends in a slash because the agent's name is appended to it, as in "inbox/bob".
constexpr std::string_view kInboxDir = "inbox/";
constexpr std::string_view kMarkdown = ".md";
// Notes of this type count as new but are not listed by type.
constexpr std::string_view kPlainNote = "note";
constexpr std::string_view kMemoryLine = "- %s: %s (%s, %s)";

// Missing files read as empty, so a snapshot folder that is gone (pruned, or moved aside as
// damaged) must fail the load rather than read as a workspace with nothing in it.
base::Result<> CheckSnapshot(const mirror::State& state) {
  auto info = os::Lstat(state.Path);
  if (!info) return base::Errorf(kErrSnapshot, state.Path, info.error());
  if (info->type != os::FileType::kDir) return base::Errorf(kErrSnapshotNotFolder, state.Path);
  return base::Ok();
}

// A file's content, or nothing when it is missing.
base::Result<std::optional<std::string>> ReadOptional(const mirror::State& state,
                                                      std::string_view name) {
  // Only "does not exist" becomes an empty optional; any other failure, such as a folder where a
  // file should be, goes back to the caller.
  auto content = state.ReadFile(name);
  if (!content) {
    if (base::IsNotExist(content.error())) return std::optional<std::string>();
    return std::move(content).error();
  }
  return std::optional<std::string>(std::move(*content));
}

// For texts where a missing file and an empty one mean the same. The catch-up file uses
// ReadOptional instead, since an empty text there would still go to the front-matter parser.
base::Result<std::string> ReadText(const mirror::State& state, std::string_view name) {
  std::optional<std::string> content = TRY(ReadOptional(state, name));
  return content ? std::move(*content) : std::string();
}

// The files below a folder of the snapshot, sorted; none when the folder is missing.
base::Result<std::vector<std::string>> ListOptional(const mirror::State& state,
                                                    std::string_view prefix) {
  auto paths = state.ListFiles(prefix);
  if (!paths) {
    if (base::IsNotExist(paths.error())) return std::vector<std::string>();
    return std::move(paths).error();
  }
  return std::move(*paths);
}

// Paths come from a listing, so a file that is missing by now is an error here, unlike in
// ReadOptional.
base::Result<workspace::FrontmatterDocument> ReadRecord(const mirror::State& state,
                                                        const std::string& path) {
  const std::string content = TRY(state.ReadFile(path));
  auto doc = workspace::ParseFrontmatter(content);
  if (!doc) return base::Errorf(kErrFrontmatter, path, doc.error());
  return std::move(*doc);
}

// A missing key and an empty value look the same to callers, which lets an empty updated_at fall
// back to created_at.
std::string Field(const workspace::Fields& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

// The first line of the body that is not blank, trimmed.
std::string firstTextLine(std::string_view body) {
  size_t start = 0;
  // The bound is <= so that start may equal the size: an empty body, or one ending in a line feed,
  // gets one last empty line. Past that, start becomes size + 1 and the loop ends before substr
  // could throw. For "\n \t\r\n  Summary.  \r\n" the first two lines trim to nothing and the third
  // gives "Summary.".
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = base::TrimSpace(body.substr(start, end - start));
    if (!line.empty()) return std::string(line);
    start = end + 1;
  }
  return "";
}

// The first `limit` code points of s (an invalid byte counts as one).
std::string CutRunes(std::string s, size_t limit) {
  size_t pos = 0;
  // pos moves by whole code points, so the cut never splits one: 150 two-byte letters with a limit
  // of 100 stop at byte 200. A shorter text ends the loop early and keeps its length.
  for (size_t n = 0; n < limit && pos < s.size(); ++n) pos += base::DecodeRune(s, pos).size;
  s.resize(pos);
  return s;
}

// What one index line needs, kept apart from the final text because the entries are sorted by date
// before they are formatted.
struct memoryLine {
  std::string id;
  std::string line;
  std::string author;
  std::string date;
};

// Every memory file has to be read, since its date is in the front matter and not in its name.
base::Result<> loadMemories(const mirror::State& state, Context& c) {
  const std::vector<std::string> paths = TRY(ListOptional(state, kMemoriesDir));
  std::vector<memoryLine> entries;
  for (const std::string& path : paths) {
    if (!path.ends_with(kMarkdown)) continue;
    const workspace::FrontmatterDocument doc = TRY(ReadRecord(state, path));
    memoryLine e{Field(doc.fields, "id"), CutRunes(firstTextLine(doc.body), kMemoryLineLimit),
                 Field(doc.fields, "author"), Field(doc.fields, "updated_at")};
    if (e.date.empty()) e.date = Field(doc.fields, "created_at");
    entries.push_back(std::move(e));
  }
  // Dates are RFC 3339 texts of one form, so the greatest text is the newest.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const memoryLine& a, const memoryLine& b) { return a.date > b.date; });
  // With 25 memories, 20 are kept and 5 counted as older; with 3, all are kept and none are older.
  const size_t kept = std::min(entries.size(), static_cast<size_t>(memoryIndexLimit));
  c.OlderMemories = static_cast<int>(entries.size() - kept);
  std::vector<std::string> lines;
  lines.reserve(kept);
  for (size_t i = 0; i < kept; ++i) {
    const memoryLine& e = entries[i];
    lines.push_back(base::Sprintf(kMemoryLine, e.id, e.line, e.author, e.date));
  }
  // No memories give an empty text, for which FormatFull prints no block.
  c.Memories = base::Join(lines, "\n");
  return base::Ok();
}

// Notes are named by time-ordered identifiers, so a name after the agent's catch-up mark is a
// note written since; only those are read.
base::Result<> loadNewNotes(const mirror::State& state, std::string_view agent, Context& c) {
  // Stays empty when the agent has no catch-up file or the file has no note field. Every name is
  // greater than an empty text, so all notes then count as unread.
  std::string mark;
  if (std::optional<std::string> catchup = TRY(ReadOptional(state, snapshot::CatchUpPath(agent)))) {
    auto doc = workspace::ParseFrontmatter(*catchup);
    if (!doc) return base::Errorf(kErrFrontmatter, snapshot::CatchUpPath(agent), doc.error());
    mark = Field(doc->fields, "note");
  }
  const std::vector<std::string> paths = TRY(ListOptional(state, kNotesDir));
  for (const std::string& path : paths) {
    // The mark is a bare identifier, so the folder and the ending are removed before comparing.
    const std::string name = base::BaseName(path);
    if (!name.ends_with(kMarkdown)) continue;
    // The marked note itself is not new, hence <=: with mark 01B, notes 01A and 01B are skipped
    // and 01C is read. Skipping comes before ReadRecord, so an old damaged note cannot fail the
    // load.
    if (std::string_view(name).substr(0, name.size() - kMarkdown.size()) <= mark) continue;
    const workspace::FrontmatterDocument doc = TRY(ReadRecord(state, path));
    // The author is in the front matter, so the agent's own notes are read and then left out of
    // both counts.
    if (Field(doc.fields, "author") == agent) continue;
    ++c.NewNotes;
    const std::string type = Field(doc.fields, "type");
    // The counts by type may add up to less than NewNotes: a note, two decisions and a handover
    // give 4 new notes, but decision 2 and handover 1.
    if (!type.empty() && type != kPlainNote) ++c.NewNoteTypes[type];
  }
  return base::Ok();
}

base::Result<std::vector<Message>> ReadInbox(const mirror::State& state, std::string_view agent) {
  std::vector<Message> messages;
  // Without this the folder would be "inbox/", which holds the messages of every agent.
  if (agent.empty()) return messages;
  const std::vector<std::string> paths =
      TRY(ListOptional(state, std::string(kInboxDir) + std::string(agent)));
  for (const std::string& path : paths) {
    if (!path.ends_with(kMarkdown)) continue;
    workspace::FrontmatterDocument doc = TRY(ReadRecord(state, path));
    // Messages keep the sorted order of the listing. The body is moved, not copied, which is why
    // doc is not const.
    messages.push_back({Field(doc.fields, "id"), Field(doc.fields, "sender"),
                        Field(doc.fields, "priority"), std::move(doc.body)});
  }
  return messages;
}

}  // namespace

// Reads no rules, memories or notes, so damage in those does not stop an agent's messages.
base::Result<std::vector<Message>> LoadMessages(const mirror::State& state,
                                                std::string_view agent) {
  TRY(CheckSnapshot(state));
  return ReadInbox(state, agent);
}

base::Result<Context> LoadContext(const mirror::State& state, std::string_view workspace,
                                  std::string_view agent) {
  TRY(CheckSnapshot(state));
  Context c;
  c.Workspace = std::string(workspace);
  c.Agent = std::string(agent);

  // The listing reaches into subfolders, so rules/sub/deploy.md is a rule as well and needs the
  // heading.
  const std::vector<std::string> rules = TRY(ListOptional(state, kRulesDir));
  for (const std::string& path : rules) {
    if (!path.ends_with(kMarkdown)) continue;
    std::string content = TRY(state.ReadFile(path));
    // One rule without the heading fails the whole load, and the error names the file.
    if (!content.starts_with(kRuleHeading)) return base::Errorf(kErrRuleHeading, path);
    c.Rules.push_back({path, std::move(content)});
  }

  c.Overview = TRY(ReadText(state, kOverviewFile));
  c.Roster = TRY(ReadText(state, kRosterFile));
  c.Tasks = TRY(ReadText(state, kTasksFile));

  // A settings file that does not decode leaves the reminder off rather than failing the
  // context.
  const std::string settings = TRY(ReadText(state, kSettingsFile));
  if (!settings.empty()) {
    // The text may be valid JSON but not an object, such as [true]; it must be an object before a
    // key is looked up.
    if (auto json = base::json::Parse(settings); json && json->is_object()) {
      auto it = json->find(std::string(kSettingTaskReminder));
      // Only a real boolean counts; the string "yes" leaves the reminder off.
      if (it != json->end() && it->is_boolean()) c.TaskReminder = it->get<bool>();
    }
  }

  TRY(loadMemories(state, c));
  // Without an agent there is no mark to compare with and no inbox to open, so both parts keep
  // their empty defaults.
  if (!agent.empty()) {
    TRY(loadNewNotes(state, agent, c));
    c.Messages = TRY(ReadInbox(state, agent));
  }
  return c;
}

}  // namespace palvero::hookengine
