#pragma once

// The checks every name passes before it reaches the disk: names come from the server (a
// package) or from callers (ReadFile, ListFiles) and must stay inside their snapshot folder.

#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::mirror {

// A clean relative slash path: valid UTF-8, no NUL, no "\" or ":", no empty, "." or ".."
// element, no leading or trailing "/", and equal to its cleaned form.
base::Result<> validateMirrorPath(std::string_view name);
// The name checked and joined to the root; refused when it would leave the root.
base::Result<std::string> safeLocalPath(std::string_view root, std::string_view name);
// The root, when it exists, and every existing element of `path` below it must not be a link.
base::Result<> rejectSymlinks(std::string_view root, std::string_view path);

}  // namespace palvero::mirror
