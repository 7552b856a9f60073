#pragma once

// Markdown to HTML with cmark-gfm: tables, strikethrough, autolinks and task lists on top of
// CommonMark, in cmark's safe mode, which leaves raw HTML out and drops links and images of
// unsafe schemes (javascript:, vbscript:, file:, most data:).

#include <string_view>

#include "html/html.h"

namespace palvero::html {

class Markdown {
 public:
  Markdown();
  // The rendered HTML; on a conversion failure the escaped text itself. Safe to call from
  // several threads at once.
  SafeHtml Render(std::string_view text) const;
};

}  // namespace palvero::html
