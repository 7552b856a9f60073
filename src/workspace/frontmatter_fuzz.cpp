// Feeds arbitrary documents to the front-matter reader. Whatever it accepts must read back the
// same from the form our writers produce (double-quoted values); whatever it refuses must be
// an invalid-front-matter error.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "workspace/frontmatter.h"

using palvero::workspace::ErrInvalidFrontmatter;
using palvero::workspace::ParseFrontmatter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)palvero::workspace::decodeYAMLScalar(input);
  auto doc = ParseFrontmatter(input);
  if (!doc) {
    if (!palvero::base::Is(doc.error(), ErrInvalidFrontmatter)) abort();
    return 0;
  }
  if (doc->fields.empty()) return 0;
  std::string rewritten = "---\n";
  for (const auto& [key, value] : doc->fields) {
    rewritten += key + ": " + palvero::base::Quote(value) + "\n";
  }
  rewritten += "---\n" + doc->body;
  auto again = ParseFrontmatter(rewritten);
  if (!again || again->fields != doc->fields || again->body != doc->body) abort();
  return 0;
}
