#include "html/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <string>

namespace palvero::html {
namespace {

constexpr std::array<const char*, 4> kExtensions = {"table", "strikethrough", "autolink",
                                                    "tasklist"};
// Safe mode is cmark's default: never add CMARK_OPT_UNSAFE here.
constexpr int kOptions = CMARK_OPT_DEFAULT;

std::once_flag registered;

}  // namespace

Markdown::Markdown() {
  // The extension registry is global to the library; filling it once keeps later lookups
  // read-only, so renders on several threads never race on it.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

SafeHtml Markdown::Render(std::string_view text) const {
  cmark_parser* parser = cmark_parser_new(kOptions);
  if (parser == nullptr) return SafeHtml(Escape(text));
  for (const char* name : kExtensions) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser, ext);
    }
  }
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(parser);
  std::string out;
  bool ok = false;
  if (doc != nullptr) {
    char* rendered = cmark_render_html(doc, kOptions, cmark_parser_get_syntax_extensions(parser));
    if (rendered != nullptr) {
      out = rendered;
      ok = true;
      std::free(rendered);
    }
    cmark_node_free(doc);
  }
  cmark_parser_free(parser);
  if (!ok) return SafeHtml(Escape(text));
  return SafeHtml(std::move(out));
}

}  // namespace palvero::html
