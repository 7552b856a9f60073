/*
 * Reads and writes the file that binds a project folder to a server and a workspace, and keeps
 * that file's folder out of git. Writing validates the binding, makes the server canonical, takes
 * the lock, adds the git exclude line and only then replaces the file. Reading applies the same
 * validation, so a hand-edited file meets the same rules. The git part follows root/.git, and the
 * commondir file of a linked worktree, to the exclude file, which it changes under a lock of its
 * own.
 */
#include "workspace/binding.h"

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "logging/logging.h"
#include "os/file.h"
#include "workspace/atomic_file.h"
#include "workspace/frontmatter.h"
#include "workspace/names.h"
#include "workspace/path_lock.h"

namespace palvero::workspace {

namespace {

constexpr std::string_view kBindingDir = ".palvero";
constexpr std::string_view kBindingFile = "workspace.yaml";
constexpr std::string_view kErrParse = "parse workspace binding: %w";
constexpr std::string_view kErrKeyCount =
    "workspace binding must contain only server and workspace";
constexpr std::string_view kErrKeys = "workspace binding requires server and workspace";
constexpr std::string_view kErrServerEmpty = "binding server is empty";
constexpr std::string_view kErrServer = "invalid binding server: %w";
constexpr std::string_view kErrWorkspace = "invalid binding workspace: %w";
constexpr std::string_view kErrEmptyGitdir = "empty gitdir in .git file";
constexpr std::string_view kLogWritten =
    "workspace binding written project=%s workspace=%s server=%s";

// Creates one folder; an existing one is fine.
base::Result<> MakeDir(const std::string& path, mode_t mode) {
  auto made = os::Mkdir(path, mode);
  if (made || base::IsExist(made.error())) return base::Ok();
  return made;
}

std::string JoinTo(std::string_view base_dir, std::string_view path) {
  return base::IsAbsPath(path) ? base::CleanPath(path) : base::JoinPath(base_dir, path);
}

// The folder whose info/exclude git reads: a linked worktree's git folder names the main
// repository's folder in its "commondir" file, relative to itself.
base::Result<std::string> CommonGitDirectory(const std::string& git_dir) {
  auto text = os::ReadFile(base::JoinPath(git_dir, "commondir"));
  if (!text) {
    // No commondir file means that this folder is itself the common one. Other read errors are
    // passed on, since guessing here could put the line into a file git does not read.
    if (base::IsNotExist(text.error())) return git_dir;
    return text.error();
  }
  std::string_view common = base::TrimSpace(*text);
  if (common.empty()) return git_dir;
  return JoinTo(git_dir, common);
}

bool HasExcludeLine(std::string_view content) {
  // Line ends and surrounding blanks do not count, so "  .palvero/  \r\n" is a match. The rest
  // must be equal: ".palvero" without the slash is a different line.
  for (const std::string& line : base::Split(base::ReplaceAll(content, "\r\n", "\n"), "\n")) {
    if (base::TrimSpace(line) == kGitExcludeLine) return true;
  }
  return false;
}

}  // namespace

std::string BindingPath(std::string_view root) {
  return base::JoinPath(root, kBindingDir, kBindingFile);
}

base::Result<> validateBinding(const Binding& binding) {
  // Comes before the URL rules so that a blank server gets a message of its own.
  if (base::TrimSpace(binding.Server).empty()) return base::Error(std::string(kErrServerEmpty));
  if (auto s = ValidateServer(binding.Server); !s) return base::Errorf(kErrServer, s.error());
  if (auto w = ValidateSlug(binding.Workspace); !w) return base::Errorf(kErrWorkspace, w.error());
  return base::Ok();
}

std::string BindingContent(const Binding& binding) {
  return "server: " + base::Quote(binding.Server) +
         "\nworkspace: " + base::Quote(binding.Workspace) + "\n";
}

base::Result<Binding> ParseBinding(std::string_view content) {
  auto fields = parseSimpleYAML(content);
  if (!fields) return base::Errorf(kErrParse, fields.error());
  // With exactly two fields and both names found below, there is no room for an unknown key. A
  // file with only "server" fails here; one with "server" and "name" fails at the lookup.
  if (fields->size() != 2) return base::Error(std::string(kErrKeyCount));
  auto server = fields->find("server");
  auto workspace = fields->find("workspace");
  if (server == fields->end() || workspace == fields->end()) {
    return base::Error(std::string(kErrKeys));
  }
  // The server stays as the file spells it; only WriteBinding replaces it by the canonical form.
  Binding binding{server->second, workspace->second};
  TRY(validateBinding(binding));
  return binding;
}

base::Result<Binding> ReadBinding(std::string_view root) {
  std::string content = TRY(os::ReadFile(BindingPath(root)));
  return ParseBinding(content);
}

base::Result<> WriteBinding(std::string_view root, const Binding& binding) {
  TRY(validateBinding(binding));
  auto canonical = ValidateServer(binding.Server);
  if (!canonical) return base::Errorf(kErrServer, canonical.error());
  Binding stored{*canonical, binding.Workspace};

  std::string path = BindingPath(root);
  // The folder must exist before the lock is taken, because the lock file lies beside the binding.
  // A refused binding has returned by now and leaves no folder.
  TRY(MakeDir(base::DirName(path), 0700));
  PathLock lock = TRY(AcquirePathLock(path));
  // Runs before the write, so a failure here means that no new binding is written. It takes the
  // exclude file's lock while the binding's lock is held; code that needs both should keep this
  // order.
  TRY(EnsureGitExclude(root));
  TRY(AtomicWriteFile(path, BindingContent(stored), 0600, 0700));
  logging::L_info(kLogWritten, root, stored.Workspace, DisplayServerURL(stored.Server));
  return base::Ok();
}

base::Result<std::optional<std::string>> gitDirectory(std::string_view root) {
  std::string dot_git = base::JoinPath(root, ".git");
  auto st = os::Stat(dot_git);
  if (!st) {
    if (base::IsNotExist(st.error())) return std::optional<std::string>();
    return st.error();
  }
  if (st->type == os::FileType::kDir) return std::optional<std::string>(dot_git);
  std::string text = TRY(os::ReadFile(dot_git));
  std::string_view trimmed = base::TrimSpace(text);
  // The prefix has seven characters. A .git file without it counts as no git folder, while a
  // prefix with nothing behind it is an error.
  if (trimmed.size() < 7 || !base::EqualFoldASCII(trimmed.substr(0, 7), "gitdir:")) {
    return std::optional<std::string>();
  }
  std::string_view dir = base::TrimSpace(trimmed.substr(7));
  if (dir.empty()) return base::Error(std::string(kErrEmptyGitdir));
  return std::optional<std::string>(JoinTo(root, dir));
}

base::Result<> EnsureGitExclude(std::string_view root) {
  std::optional<std::string> git_dir = TRY(gitDirectory(root));
  if (!git_dir) return base::Ok();
  std::string common = TRY(CommonGitDirectory(*git_dir));
  std::string info = base::JoinPath(common, "info");
  std::string path = base::JoinPath(info, "exclude");
  TRY(MakeDir(info, 0755));
  // Held from the read to the write, so that two processes binding at once neither add the line
  // twice nor drop each other's change.
  PathLock lock = TRY(AcquirePathLock(path));

  std::string content;
  if (auto existing = os::ReadFile(path)) {
    content = std::move(*existing);
  } else if (!base::IsNotExist(existing.error())) {
    // Going on with empty content after a failed read would replace the user's own exclude lines
    // with this single one.
    return existing.error();
  }
  if (HasExcludeLine(content)) return base::Ok();
  // Without the added line break, a last line "*.log" would become "*.log.palvero/" and both
  // patterns would be lost.
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += kGitExcludeLine;
  content += '\n';
  return AtomicWriteFile(path, content, 0644, 0755);
}

}  // namespace palvero::workspace
