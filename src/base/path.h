#pragma once

// Lexical path operations on "/"-separated paths, with the usual cleaning rules: repeated
// separators collapse, "." elements go, ".." removes the element before it (and stays at the
// start of a relative path), a trailing separator goes, an empty result is ".".

#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::base {

std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c,
                     std::string_view d);
// All but the last element, cleaned ("." when there is none).
std::string DirName(std::string_view path);
// The last element after trailing separators are removed ("." for empty, "/" for root).
std::string BaseName(std::string_view path);
bool IsAbsPath(std::string_view path);

}  // namespace palvero::base
