#include "workspace/frontmatter.h"

#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace palvero::workspace {

namespace {

constexpr std::string_view kDelimiter = "---";
constexpr std::string_view kErrMissingClose = "%w: missing closing delimiter";
constexpr std::string_view kErrNotKeyValue = "line %d must be key: value";
constexpr std::string_view kErrInvalidKey = "line %d has invalid key %q";
constexpr std::string_view kErrDuplicateKey = "line %d duplicates key %q";
constexpr std::string_view kErrLineValue = "line %d: %w";
constexpr std::string_view kErrDoubleQuoted = "invalid double-quoted scalar";
constexpr std::string_view kErrSingleQuoted = "invalid single-quoted scalar";

bool IsDelimiterLine(std::string_view line) {
  return line == kDelimiter ||
         (line.size() == 4 && line.starts_with(kDelimiter) && line[3] == '\r');
}

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

base::Result<std::string> decodeYAMLScalar(std::string_view value) {
  if (value.empty()) return std::string();
  if (value.front() == '"') {
    // The escapes the binding writer produces (base::Quote), and no others.
    std::string out;
    if (!base::Unquote(value, out)) return base::Error(std::string(kErrDoubleQuoted));
    return out;
  }
  if (value.front() == '\'') {
    if (value.size() < 2 || value.back() != '\'') {
      return base::Error(std::string(kErrSingleQuoted));
    }
    return base::ReplaceAll(value.substr(1, value.size() - 2), "''", "'");
  }
  for (size_t i = 1; i < value.size(); ++i) {
    if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
      return std::string(base::TrimSpace(value.substr(0, i)));
    }
  }
  return std::string(base::TrimSpace(value));
}

base::Result<Fields> parseSimpleYAML(std::string_view block) {
  Fields fields;
  std::vector<std::string> lines = base::Split(base::ReplaceAll(block, "\r\n", "\n"), "\n");
  for (size_t n = 0; n < lines.size(); ++n) {
    int number = static_cast<int>(n + 1);
    std::string_view line = base::TrimSpace(lines[n]);
    if (line.empty() || line.front() == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return base::Errorf(kErrNotKeyValue, number);
    }
    std::string key(base::TrimSpace(line.substr(0, colon)));
    bool valid = !key.empty();
    for (char c : key) valid = valid && IsKeyChar(c);
    if (!valid) return base::Errorf(kErrInvalidKey, number, key);
    if (fields.contains(key)) return base::Errorf(kErrDuplicateKey, number, key);
    auto value = decodeYAMLScalar(base::TrimSpace(line.substr(colon + 1)));
    if (!value) return base::Errorf(kErrLineValue, number, value.error());
    fields.emplace(std::move(key), std::move(*value));
  }
  return fields;
}

base::Result<FrontmatterDocument> ParseFrontmatter(std::string_view document) {
  FrontmatterDocument doc;
  size_t first_end = document.find('\n');
  if (first_end == std::string_view::npos || !IsDelimiterLine(document.substr(0, first_end))) {
    doc.body = std::string(document);
    return doc;
  }
  size_t block_start = first_end + 1;
  size_t pos = block_start;
  while (true) {
    size_t end = document.find('\n', pos);
    std::string_view line =
        end == std::string_view::npos ? document.substr(pos) : document.substr(pos, end - pos);
    if (IsDelimiterLine(line)) {
      auto fields = parseSimpleYAML(document.substr(block_start, pos - block_start));
      if (!fields) {
        return base::Errorf("%w: %v", base::Error(ErrInvalidFrontmatter), fields.error().message());
      }
      doc.fields = std::move(*fields);
      if (end != std::string_view::npos) doc.body = std::string(document.substr(end + 1));
      return doc;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return base::Errorf(kErrMissingClose, base::Error(ErrInvalidFrontmatter));
}

}  // namespace palvero::workspace
