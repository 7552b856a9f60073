#pragma once

// Small text helpers the standard library lacks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace palvero::base {

// ASCII white space (space, \t, \n, \v, \f, \r) removed from both ends. For Unicode white
// space use TrimSpace of utf8.h.
std::string_view TrimASCII(std::string_view s);
// s without the characters of `cutset` at both ends, or at its end only.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Splits at every occurrence of sep; an empty s gives one empty element.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits around runs of ASCII white space; no empty elements.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
bool Contains(std::string_view s, std::string_view part);
// Whole decimal numbers with an optional sign; false on anything else or overflow.
bool ParseInt(std::string_view s, int64_t& out);
bool ParseUint(std::string_view s, uint64_t& out);

}  // namespace palvero::base
