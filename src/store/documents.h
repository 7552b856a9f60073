#pragma once

// A workspace document read by its workspace-relative path, and the kinds of path the
// document layer knows.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::store {

enum documentKind {
  docInvalid = 0,
  docTop = 1,      // "overview.md"
  docRule = 2,     // "rules/<rule name>.md"
  docMemory = 3,   // "memories/<ID>.md"
  docNote = 4,     // "notes/<ID>.md"
  docInbox = 5,    // "inbox/<agent>/<ID>[.md]"
  docArchive = 6,  // "archive/messages/<ID>[.md]"
};

struct Document {
  std::string Path;                           // as passed in
  std::map<std::string, std::string> Fields;  // front matter; empty for overview and rules
  std::string Body;                           // after the front matter; the whole file for
                                              // overview and rules
  std::string Hash;                           // content hash of the whole file
  bool Editable = false;                      // overview, rules and memories
};

// The kind of a workspace-relative path ("/"-separated); docInvalid for anything else,
// including empty parts, backslashes and "..".
documentKind classifyDocument(std::string_view path);

// A rule's stem or file name to its file name (stem and ".md").
base::Result<std::string> normalizeRuleName(std::string_view rule);
// The content must begin with the heading line of the rule's file name.
base::Result<> validateRuleHeading(std::string_view file_name, std::string_view content);

}  // namespace palvero::store
