#pragma once

// The project binding: a small file inside a project folder that names the workspace server
// and the workspace every client process of that project works with.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::workspace {

struct Binding {
  std::string Server;     // canonical server URL
  std::string Workspace;  // workspace slug
  friend bool operator==(const Binding&, const Binding&) = default;
};

// The line that keeps the whole ".palvero" folder out of version control.
inline constexpr std::string_view kGitExcludeLine = ".palvero/";

// root/.palvero/workspace.yaml
std::string BindingPath(std::string_view root);
// A missing file gives the file system's not-found error unchanged (base::IsNotExist): the
// project is not bound.
base::Result<Binding> ReadBinding(std::string_view root);
// Writes the binding with the canonical server URL, under the binding's path lock, after
// making sure the git exclude line is there.
base::Result<> WriteBinding(std::string_view root, const Binding& binding);
// Adds the exclude line to the repository's exclude file when it lacks it. In a linked
// worktree that is the common git folder's file, the one git reads.
base::Result<> EnsureGitExclude(std::string_view root);
// The git folder named by root/.git (a folder, or a file "gitdir: <path>"); nullopt when the
// project has none.
base::Result<std::optional<std::string>> gitDirectory(std::string_view root);

// The binding file's text and its reader, without the file.
std::string BindingContent(const Binding& binding);
base::Result<Binding> ParseBinding(std::string_view content);
base::Result<> validateBinding(const Binding& binding);

}  // namespace palvero::workspace
