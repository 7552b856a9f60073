#include "gateway/file_tools.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "files/names.h"
#include "gateway/gateway.h"
#include "gateway/results.h"
#include "logging/names.h"
#include "os/file.h"
#include "tailnet/transport.h"

namespace palvero::gateway {
namespace {

using mcpsdk::Json;
using Names = std::optional<std::vector<std::string>>;

constexpr std::string_view kDescList =
    "List the workspace files you may read, with size, sha256, readers and expiry. Files are "
    "shared on demand, not mirrored: read one with convoq_read_file.";
constexpr std::string_view kDescSearch =
    "Find workspace files you may read whose path contains the query, ignoring case.";
constexpr std::string_view kDescRead =
    "Download a workspace file to a local file (verified by sha256), or return a small text file "
    "inline. Never replaces an existing local file unless overwrite is true.";
constexpr std::string_view kDescCreate =
    "Upload a new workspace file from a local file or inline text. Fails when the path exists "
    "(ignoring case); replace a file with convoq_update_file.";
constexpr std::string_view kDescUpdate =
    "Replace a workspace file's content (local_path or content) and/or change its readers or "
    "expiry. There are no versions: new content replaces the old.";
constexpr std::string_view kDescDelete = "Delete a workspace file.";

constexpr std::string_view kPropListPath = "optional path prefix, such as ~team/ or ";
// Any agent will do, as long as the example shows a reports folder in another agent's home.
constexpr std::string_view kExamplePrefix = "~builder/reports/";
constexpr std::string_view kPropScope =
    "mine: your home; shared: other agents' files shared with you; team: the team folder; all "
    "(default): everything you may read";
constexpr std::string_view kPropQuery = "text to find in file paths";
constexpr std::string_view kPropFilePath =
    "File path ~<home>/<path>. ~<your agent name>/... is your home: only you write or delete "
    "there, and others read a file only when you list them as readers. ~team/... is the shared "
    "folder: every agent reads, writes and deletes its files.";
constexpr std::string_view kPropSaveTo =
    "local file to write; relative paths resolve against the project root ";
constexpr std::string_view kPropSaveToMore =
    ". An existing folder or a path ending in a slash saves the file inside it under its own "
    "name. ";
constexpr std::string_view kPropOverwrite = "replace an existing local file";
constexpr std::string_view kPropInline =
    "return the content as text instead of saving it; only for UTF-8 text up to %d bytes";
constexpr std::string_view kPropLocalPath =
    "a local file to upload: any file on this machine, absolute or relative to the project root ";
constexpr std::string_view kPropContent =
    "the file's content as text, at most %d bytes; use local_path for larger or binary files";
constexpr std::string_view kPropReaders =
    "agent names allowed to read the file, or \"*\" for every agent; [] means the owner only. "
    "Omitted: owner only on create (team files: everyone), unchanged on update.";
constexpr std::string_view kPropExpires =
    "hours until the server deletes the file; 0 means never. Omitted: the workspace default "
    "(%d hours unless changed) on create, unchanged on update.";
constexpr std::string_view kPropNotify =
    "agent names to add to the readers and to send an inbox message saying you shared the file "
    "with them";
constexpr std::string_view kPropMessage = "text appended to the notify message";
constexpr std::string_view kPropExpectedHash =
    "the file's current sha256, from convoq_list_files or the last create/update result";

constexpr std::string_view kErrNotString = "%s must be a string";
constexpr std::string_view kErrNotBoolean = "%s must be a boolean";
constexpr std::string_view kErrNotHours = "%s must be a whole number of hours, 0 for never";
constexpr std::string_view kErrNotNames = "%s must be an array of agent names";
constexpr std::string_view kErrNul = "%s holds a NUL byte, which no file name may hold";
constexpr std::string_view kErrPathRequired = "path is required, such as ~team/notes.md";
constexpr std::string_view kErrBothSources = "pass local_path or content, not both";
constexpr std::string_view kErrContentType = "content must be a string";
constexpr std::string_view kErrContentSize =
    "content is %d bytes, more than the %d-byte inline limit; write it to a local file and pass "
    "local_path";
constexpr std::string_view kErrQuery = "query must be a non-empty string";
constexpr std::string_view kErrInlineAndSave = "pass inline or save_to, not both";
constexpr std::string_view kErrInlineHint =
    "; read it without inline to save it to a local file (optionally with save_to)";
constexpr std::string_view kErrNoSource = "pass local_path or content with the file's content";
constexpr std::string_view kErrHashRequired =
    "expected_hash is required: pass the file's current sha256";
constexpr std::string_view kErrNothing =
    "nothing to change: pass local_path or content for new content, or readers, expires_in or "
    "notify";

constexpr std::string_view kNoFiles = "no files (%s)\n";
constexpr std::string_view kFilesHead = "%d file(s) (%s):\n";
constexpr std::string_view kFileLine = "%s  %s  sha256=%s  owner=%s  readers=%s  expires=%s\n";
constexpr std::string_view kFileBlock =
    "size: %s\nsha256: %s\nowner: %s\nreaders: %s\nexpires: %s\nmodified: %s by %s\n";
constexpr std::string_view kMetaBlock = "owner: %s\nreaders: %s\nexpires: %s\nmodified: %s by %s\n";
constexpr std::string_view kInlineHead = "%s (%s, sha256 %s)\n";
constexpr std::string_view kSaved = "saved %s to %s\n";
constexpr std::string_view kSavedSize = "size: %s\nsha256: %s (verified)\n";
constexpr std::string_view kLabelContains = "path contains %q";
constexpr std::string_view kEveryone = "everyone (team folder)";
constexpr std::string_view kOwnerOnly = "owner only";
constexpr std::string_view kNever = "never";
constexpr std::string_view kExactBytes = "%s (%d bytes)";

constexpr std::string_view kErrStopping = "the palvero gateway is stopping";

constexpr std::string_view kLogRejected =
    "gateway file tool rejected conv=%s agent=unassigned tool=%s error=%v";
constexpr std::string_view kLogFailed =
    "gateway file tool conv=%s agent=%s tool=%s duration=%s error=%v";
constexpr std::string_view kLogDone = "gateway file tool conv=%s agent=%s tool=%s duration=%s";

// ---- schemas ----

Json Prop(std::string_view type, std::string_view description) {
  Json p = Json::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

Json NamesProp(std::string_view description) {
  Json p = Prop("array", description);
  p["items"] = Json{{"type", "string"}};
  return p;
}

Json Schema(std::vector<std::pair<std::string, Json>> props, std::vector<std::string> required) {
  Json s = Json::object();
  s["type"] = "object";
  Json properties = Json::object();
  for (auto& [name, p] : props) properties[name] = std::move(p);
  s["properties"] = std::move(properties);
  if (!required.empty()) s["required"] = required;
  s["additionalProperties"] = true;
  return s;
}

mcpsdk::Tool Record(std::string_view name, std::string_view description, Json schema) {
  mcpsdk::Tool t;
  t.name = std::string(name);
  t.description = std::string(description);
  t.input_schema = std::move(schema);
  return t;
}

// ---- argument readers: an absent key and null are "not given"; texts are trimmed ----

const Json* Given(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Result<std::string> Text(const Json& args, std::string_view key) {
  const Json* v = Given(args, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return base::Errorf(kErrNotString, key);
  return std::string(base::TrimSpace(v->get<std::string>()));
}

// A text that names a local file: no NUL byte, which the system would take as its end.
base::Result<std::string> LocalText(const Json& args, std::string_view key) {
  std::string text = TRY(Text(args, key));
  if (text.find('\0') != std::string::npos) return base::Errorf(kErrNul, key);
  return text;
}

base::Result<bool> Boolean(const Json& args, std::string_view key) {
  const Json* v = Given(args, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) return base::Errorf(kErrNotBoolean, key);
  return v->get<bool>();
}

base::Result<std::optional<int64_t>> Hours(const Json& args, std::string_view key) {
  const Json* v = Given(args, key);
  if (v == nullptr) return std::optional<int64_t>();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  // Numbers arrive as a JSON reader gives them: whole ones as integers, others as doubles.
  if (v->is_number()) {
    const double d = v->get<double>();
    if (d >= 0 && d <= kMax && std::floor(d) == d) {
      return std::optional<int64_t>(static_cast<int64_t>(d));
    }
  }
  return base::Errorf(kErrNotHours, key);
}

base::Result<Names> AgentNames(const Json& args, std::string_view key) {
  const Json* v = Given(args, key);
  if (v == nullptr) return Names();
  if (!v->is_array()) return base::Errorf(kErrNotNames, key);
  std::vector<std::string> names;
  for (const Json& item : *v) {
    if (!item.is_string()) return base::Errorf(kErrNotNames, key);
    std::string name(base::TrimSpace(item.get<std::string>()));
    if (name.empty()) return base::Errorf(kErrNotNames, key);
    names.push_back(std::move(name));
  }
  return Names(std::move(names));
}

base::Result<files::Path> FilePath(const Json& args) {
  const std::string text = TRY(Text(args, "path"));
  if (text.empty()) return base::Error(std::string(kErrPathRequired));
  return files::ParsePath(text, false);
}

base::Result<transfer::Upload> UploadArgs(const Json& args, const files::Path& path) {
  transfer::Upload up;
  up.Path = path.String();
  up.Readers = TRY(AgentNames(args, "readers"));
  up.ExpiresIn = TRY(Hours(args, "expires_in"));
  if (Names notify = TRY(AgentNames(args, "notify"))) up.Notify = std::move(*notify);
  up.Message = TRY(Text(args, "message"));
  return up;
}

// Where new content comes from: a local file, inline text, or nothing.
struct Source {
  std::string local;                 // the resolved local path; empty for none
  std::optional<std::string> bytes;  // inline content, untrimmed
  bool given() const { return !local.empty() || bytes.has_value(); }
};

std::string Resolve(const std::string& root, const std::string& path) {
  return base::IsAbsPath(path) ? base::CleanPath(path) : base::JoinPath(root, path);
}

base::Result<Source> ContentSource(const Json& args, const std::string& root) {
  const std::string local = TRY(LocalText(args, "local_path"));
  const bool has_content = args.is_object() && args.contains("content");
  Source s;
  if (!local.empty()) {
    if (has_content) return base::Error(std::string(kErrBothSources));
    s.local = Resolve(root, local);
    return s;
  }
  if (!has_content) return s;
  const Json& content = args["content"];
  if (!content.is_string()) return base::Error(std::string(kErrContentType));
  std::string bytes = content.get<std::string>();
  if (static_cast<int64_t>(bytes.size()) > files::InlineMax) {
    return base::Errorf(kErrContentSize, bytes.size(), files::InlineMax);
  }
  s.bytes = std::move(bytes);
  return s;
}

base::Result<files::Info> Send(std::stop_token stop, const transfer::Client& c, const Source& s,
                               const transfer::Upload& up) {
  if (!s.local.empty()) return c.UploadFile(stop, s.local, up);
  return c.UploadBytes(stop, *s.bytes, up);
}

// ---- reply texts ----

std::string SizeText(int64_t size) {
  const std::string text = files::FormatSize(size);
  if (size < 1024) return text;
  return base::Sprintf(kExactBytes, text, size);
}

std::string ReadersText(std::string_view path, const std::vector<std::string>& readers) {
  if (path.starts_with("~team/")) return std::string(kEveryone);
  if (readers.empty()) return std::string(kOwnerOnly);
  return base::Join(readers, ",");
}

std::string ExpiryText(const std::string& expires) {
  return expires.empty() ? std::string(kNever) : expires;
}

std::string FileBlock(const files::Info& f) {
  return base::Sprintf(kFileBlock, SizeText(f.Size), f.SHA256, f.Owner,
                       ReadersText(f.Path, f.Readers), ExpiryText(f.Expires), f.Modified,
                       f.UploadedBy);
}

// What the server says of a file besides its content; nothing when it cannot be told.
std::string MetaBlock(std::stop_token stop, const transfer::Client& c, const std::string& path) {
  auto found = c.Lookup(stop, path);
  if (!found || !found->has_value()) return "";
  const files::Info& f = **found;
  return base::Sprintf(kMetaBlock, f.Owner, ReadersText(f.Path, f.Readers), ExpiryText(f.Expires),
                       f.Modified, f.UploadedBy);
}

std::string Notified(const transfer::Upload& up) {
  if (up.Notify.empty()) return "";
  return "notified: " + base::Join(up.Notify, ", ") + "\n";
}

std::string ListReply(const std::vector<files::Info>& list, const std::string& label) {
  if (list.empty()) return base::Sprintf(kNoFiles, label);
  std::string out = base::Sprintf(kFilesHead, list.size(), label);
  for (const files::Info& f : list) {
    out += base::Sprintf(kFileLine, f.Path, SizeText(f.Size), f.SHA256, f.Owner,
                         ReadersText(f.Path, f.Readers), ExpiryText(f.Expires));
  }
  return out;
}

// ---- the tools ----

base::Result<std::string> ListFiles(std::stop_token stop, const transfer::Client& c,
                                    const Json& args) {
  const std::string prefix = TRY(Text(args, "path"));
  if (!prefix.empty()) TRY(files::ParsePath(prefix, true));
  const files::Scope scope = TRY(files::ParseScope(TRY(Text(args, "scope"))));
  auto list = TRY(c.List(stop, prefix, scope, ""));
  std::string label = "scope " + scope;
  if (!prefix.empty()) label += ", prefix " + prefix;
  return ListReply(list, label);
}

base::Result<std::string> SearchFiles(std::stop_token stop, const transfer::Client& c,
                                      const Json& args) {
  const std::string query = TRY(Text(args, "query"));
  if (query.empty()) return base::Error(std::string(kErrQuery));
  auto list = TRY(c.List(stop, "", files::kScopeAll, query));
  return ListReply(list, base::Sprintf(kLabelContains, query));
}

base::Result<std::string> ReadFile(std::stop_token stop, const transfer::Client& c,
                                   const Json& args, const std::string& root,
                                   const std::string& save_dir) {
  const files::Path path = TRY(FilePath(args));
  const std::string save_to = TRY(LocalText(args, "save_to"));
  const bool overwrite = TRY(Boolean(args, "overwrite"));
  const bool as_text = TRY(Boolean(args, "inline"));
  const std::string shared = path.String();
  if (as_text) {
    if (!save_to.empty()) return base::Error(std::string(kErrInlineAndSave));
    auto read = c.ReadText(stop, shared);
    if (!read) {
      if (base::As<transfer::InlineError>(read.error()) != nullptr) {
        return base::Error(read.error().message() + std::string(kErrInlineHint));
      }
      return std::move(read).error();
    }
    return base::Sprintf(kInlineHead, shared, SizeText(read->File.Size), read->File.SHA256) +
           MetaBlock(stop, c, shared) + "content:\n" + read->Text;
  }
  std::string target;
  if (!save_to.empty()) {
    // A trailing backslash is a folder's mark as an application on Windows writes it; here it
    // would be part of the name.
    const bool marked = save_to.ends_with('/') || save_to.ends_with('\\');
    const std::string resolved = Resolve(root, std::string(base::TrimRight(save_to, "\\")));
    auto st = os::Stat(resolved);
    const bool folder = marked || (st && st->type == os::FileType::kDir);
    target = folder ? base::JoinPath(resolved, base::BaseName(path.Rel)) : resolved;
  } else {
    target = base::JoinPath(save_dir, path.Home, path.Rel);
  }
  auto got = TRY(c.Download(stop, shared, target, overwrite));
  return base::Sprintf(kSaved, shared, target) +
         base::Sprintf(kSavedSize, SizeText(got.Size), got.SHA256) + MetaBlock(stop, c, shared);
}

base::Result<std::string> CreateFile(std::stop_token stop, const transfer::Client& c,
                                     const Json& args, const std::string& root) {
  const files::Path path = TRY(FilePath(args));
  const transfer::Upload up = TRY(UploadArgs(args, path));
  const Source source = TRY(ContentSource(args, root));
  if (!source.given()) return base::Error(std::string(kErrNoSource));
  const files::Info info = TRY(Send(stop, c, source, up));
  return "created " + info.Path + "\n" + FileBlock(info) + Notified(up);
}

base::Result<std::string> UpdateFile(std::stop_token stop, const transfer::Client& c,
                                     const Json& args, const std::string& root) {
  const files::Path path = TRY(FilePath(args));
  transfer::Upload up = TRY(UploadArgs(args, path));
  up.ExpectedHash = TRY(Text(args, "expected_hash"));
  if (up.ExpectedHash.empty()) return base::Error(std::string(kErrHashRequired));
  const Source source = TRY(ContentSource(args, root));
  if (source.given()) {
    const files::Info info = TRY(Send(stop, c, source, up));
    return "updated " + info.Path + "\n" + FileBlock(info) + Notified(up);
  }
  // A message alone changes nothing.
  if (!up.Readers && !up.ExpiresIn && up.Notify.empty()) {
    return base::Error(std::string(kErrNothing));
  }
  const files::Info info = TRY(c.Patch(stop, up.Path,
                                       {.ExpectedHash = up.ExpectedHash,
                                        .Readers = up.Readers,
                                        .ExpiresIn = up.ExpiresIn,
                                        .Notify = up.Notify,
                                        .Message = up.Message}));
  return "changed " + info.Path + "\n" + FileBlock(info) + Notified(up);
}

base::Result<std::string> DeleteFile(std::stop_token stop, const transfer::Client& c,
                                     const Json& args) {
  const files::Path path = TRY(FilePath(args));
  const std::string hash = TRY(Text(args, "expected_hash"));
  if (hash.empty()) return base::Error(std::string(kErrHashRequired));
  TRY(c.Delete(stop, path.String(), hash));
  return "deleted " + path.String() + "\n";
}

}  // namespace

std::vector<FileTool> fileTools(const std::string& project_root) {
  const std::string root = project_root;
  const std::string save_dir = base::JoinPath(root, ".palvero", "files");
  const std::string default_save = base::JoinPath(save_dir, "<home>", "<path>");

  const Json list_path = Prop("string", std::string(kPropListPath) + std::string(kExamplePrefix));
  Json scope = Prop("string", kPropScope);
  scope["enum"] = Json::array({"all", "mine", "shared", "team"});
  const Json query = Prop("string", kPropQuery);
  const Json path = Prop("string", kPropFilePath);
  const Json save_to =
      Prop("string", std::string(kPropSaveTo) + root + std::string(kPropSaveToMore) +
                         "Default: " + default_save + ".");
  const Json overwrite = Prop("boolean", kPropOverwrite);
  const Json as_text = Prop("boolean", base::Sprintf(kPropInline, files::InlineMax));
  const Json local_path = Prop("string", std::string(kPropLocalPath) + root);
  const Json content = Prop("string", base::Sprintf(kPropContent, files::InlineMax));
  const Json readers = NamesProp(kPropReaders);
  Json expires = Prop("integer", base::Sprintf(kPropExpires, files::DefaultExpiryHours));
  expires["minimum"] = 0;
  const Json notify = NamesProp(kPropNotify);
  const Json message = Prop("string", kPropMessage);
  const Json expected_hash = Prop("string", kPropExpectedHash);

  std::vector<FileTool> tools;
  tools.push_back(
      {Record(kListFilesTool, kDescList, Schema({{"path", list_path}, {"scope", scope}}, {})),
       ListFiles});
  tools.push_back(
      {Record(kSearchFilesTool, kDescSearch, Schema({{"query", query}}, {"query"})), SearchFiles});
  tools.push_back(
      {Record(kReadFileTool, kDescRead,
              Schema({{"path", path},
                      {"save_to", save_to},
                      {"overwrite", overwrite},
                      {"inline", as_text}},
                     {"path"})),
       [root, save_dir](std::stop_token stop, const transfer::Client& c, const Json& args) {
         return ReadFile(stop, c, args, root, save_dir);
       }});
  tools.push_back({Record(kCreateFileTool, kDescCreate,
                          Schema({{"path", path},
                                  {"local_path", local_path},
                                  {"content", content},
                                  {"readers", readers},
                                  {"expires_in", expires},
                                  {"notify", notify},
                                  {"message", message}},
                                 {"path"})),
                   [root](std::stop_token stop, const transfer::Client& c, const Json& args) {
                     return CreateFile(stop, c, args, root);
                   }});
  tools.push_back({Record(kUpdateFileTool, kDescUpdate,
                          Schema({{"path", path},
                                  {"expected_hash", expected_hash},
                                  {"local_path", local_path},
                                  {"content", content},
                                  {"readers", readers},
                                  {"expires_in", expires},
                                  {"notify", notify},
                                  {"message", message}},
                                 {"path", "expected_hash"})),
                   [root](std::stop_token stop, const transfer::Client& c, const Json& args) {
                     return UpdateFile(stop, c, args, root);
                   }});
  tools.push_back({Record(kDeleteFileTool, kDescDelete,
                          Schema({{"path", path}, {"expected_hash", expected_hash}},
                                 {"path", "expected_hash"})),
                   DeleteFile});
  return tools;
}

// Each call: the caller, the agent its conversation joined as and the binding, then the tool
// with a file client of its own.
void Gateway::addFileTools() {
  std::vector<std::pair<mcpsdk::Tool, mcpsdk::ToolHandler>> batch;
  std::weak_ptr<Gateway> weak = weak_from_this();
  for (FileTool& t : fileTools(project_root_)) {
    const std::string name = t.tool.name;
    batch.emplace_back(std::move(t.tool), [weak, name, run = std::move(t.run)](
                                              const mcpsdk::ToolCall& call, mcpsdk::ToolDone done) {
      auto self = weak.lock();
      if (!self) return done(mcpsdk::ToolResult::Failure(std::string(kErrStopping)));
      done(self->runFileTool(name, run, call));
    });
  }
  addTools(std::move(batch));
}

mcpsdk::ToolResult Gateway::runFileTool(const std::string& tool, const FileToolFunc& run,
                                        const mcpsdk::ToolCall& call) {
  const auto start = std::chrono::steady_clock::now();
  auto who = caller(call);
  if (!who) return toolFailure(who.error());
  const std::string& conv = who->caller.ConversationID;
  const std::string short_conv = logging::ShortConversationID(conv);
  auto assigned = resolveAssigned(conv);
  if (!assigned) {
    convLog(conv).first.Warn(kLogRejected, short_conv, tool, assigned.error());
    return toolFailure(assigned.error());
  }
  const std::string& agent = assigned->agent;
  const transfer::Client files{.HTTP = transport_,
                               .Server = assigned->binding.Server,
                               .Workspace = assigned->binding.Workspace,
                               .Agent = agent,
                               .ClientHome = client_home_};
  const logging::Scoped log =
      logging::ConversationLogger(logging::AgentLogName(assigned->binding.Workspace, agent));
  auto reply = run(call.stop(), files, who->arguments);
  const std::string took = base::FormatDuration(std::chrono::steady_clock::now() - start);
  if (!reply) {
    log.Warn(kLogFailed, short_conv, agent, tool, took, reply.error());
    return toolFailure(reply.error());
  }
  log.Info(kLogDone, short_conv, agent, tool, took);
  return textResult(std::move(*reply));
}

}  // namespace palvero::gateway
