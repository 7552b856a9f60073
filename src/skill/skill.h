#pragma once

// The skill file: a fixed Markdown text that the client puts into each agent application's
// skills folder, so that the agent can look up how the workspace works and what it must not
// do. "palvero-client skill" prints the same text.

#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::skill {

inline constexpr std::string_view kFolder = "palvero";
inline constexpr std::string_view kFileName = "SKILL.md";

// The skill text, UTF-8 with line feeds.
std::string_view Text();
// skills folder/palvero/SKILL.md
std::string FilePath(std::string_view skills_dir);
// Writes the file (0644; a missing folder is made 0700) and returns its path.
base::Result<std::string> Write(std::string_view skills_dir);
// Removes the file (a missing one is no error), and its folder when that is left empty.
base::Result<> Remove(std::string_view skills_dir);
// Writes the file unless it already holds the text byte for byte; true when it wrote.
base::Result<bool> Sync(std::string_view skills_dir);

}  // namespace palvero::skill
