#pragma once

// The strict reader of the flat "key: value" block that starts workspace records, also used
// for the project binding. No nesting, lists or types: every value is a text.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::workspace {

// Every error of ParseFrontmatter matches this sentinel.
inline constexpr base::Sentinel ErrInvalidFrontmatter{"invalid frontmatter"};

using Fields = std::map<std::string, std::string>;

struct FrontmatterDocument {
  Fields fields;
  std::string body;
};

// Splits a document into its front matter (between a first line "---" and the next line
// "---", either optionally ending in a carriage return) and the body after it. A document
// without that first line is all body.
base::Result<FrontmatterDocument> ParseFrontmatter(std::string_view document);
// Reads the lines of a block; blank lines and "#" comments are skipped, indentation ignored.
base::Result<Fields> parseSimpleYAML(std::string_view block);
// A plain, single-quoted or double-quoted value.
base::Result<std::string> decodeYAMLScalar(std::string_view value);

}  // namespace palvero::workspace
