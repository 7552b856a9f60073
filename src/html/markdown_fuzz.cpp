// Markdown from agents, rendered for the admin pages: whatever the text, the HTML holds only
// the elements and attributes Markdown itself makes, and no link or image of a scheme that
// runs or reads something (javascript:, vbscript:, file:, data: other than images).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "html/markdown.h"

namespace {

using palvero::html::Markdown;

constexpr std::string_view kTags[] = {
    "p",          "h1",    "h2",    "h3",    "h4", "h5", "h6", "em",  "strong",
    "a",          "img",   "code",  "pre",   "ul", "ol", "li", "hr",  "br",
    "blockquote", "table", "thead", "tbody", "tr", "th", "td", "del", "input"};
constexpr std::string_view kAttrs[] = {"href", "src",     "alt",      "title", "align",
                                       "type", "checked", "disabled", "start", "class"};

[[noreturn]] void Fail(std::string_view what, std::string_view html) {
  std::fprintf(stderr, "unsafe markup (%.*s) in:\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(html.size()), html.data());
  std::abort();
}

bool OneOf(std::string_view name, const std::string_view* begin, const std::string_view* end) {
  for (const std::string_view* p = begin; p != end; ++p) {
    if (*p == name) return true;
  }
  return false;
}

// An attribute value as the browser reads it: character references decoded, tabs and line
// ends dropped (as URL parsing drops them), leading blanks gone, lower case.
std::string AsURL(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '&') {
      const size_t semi = v.find(';', i);
      if (semi == std::string_view::npos) Fail("unterminated character reference", v);
      std::string_view ref = v.substr(i + 1, semi - i - 1);
      unsigned long code = 0;
      if (ref == "amp")
        code = '&';
      else if (ref == "lt")
        code = '<';
      else if (ref == "gt")
        code = '>';
      else if (ref == "quot")
        code = '"';
      else if (ref.starts_with("#x") || ref.starts_with("#X"))
        code = std::strtoul(std::string(ref.substr(2)).c_str(), nullptr, 16);
      else if (ref.starts_with("#"))
        code = std::strtoul(std::string(ref.substr(1)).c_str(), nullptr, 10);
      else
        Fail("unknown character reference", v);
      c = code < 0x80 ? static_cast<char>(code) : '?';
      i = semi;
    }
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (out.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

void CheckURL(std::string_view value, std::string_view html) {
  const std::string url = AsURL(value);
  for (std::string_view bad : {"javascript:", "vbscript:", "file:"}) {
    if (url.starts_with(bad)) Fail(bad, html);
  }
  if (url.starts_with("data:") && !url.starts_with("data:image/png") &&
      !url.starts_with("data:image/gif") && !url.starts_with("data:image/jpeg") &&
      !url.starts_with("data:image/webp")) {
    Fail("data:", html);
  }
}

// cmark writes every tag as "<name" and " attr=\"value\"" pieces (values escaped, so never a
// quote inside) ending in ">" or " />"; comments only for the raw HTML it leaves out.
void CheckHTML(std::string_view html) {
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i).starts_with("<!--")) {
      const size_t end = html.find("-->", i);
      if (end == std::string_view::npos) Fail("unterminated comment", html);
      i = end + 3;
      continue;
    }
    ++i;
    if (i < html.size() && html[i] == '/') ++i;
    size_t n = i;
    while (n < html.size() &&
           ((html[n] >= 'a' && html[n] <= 'z') || (html[n] >= '0' && html[n] <= '9')))
      ++n;
    const std::string_view tag = html.substr(i, n - i);
    if (!OneOf(tag, std::begin(kTags), std::end(kTags))) Fail("element", html);
    i = n;
    for (;;) {
      while (i < html.size() && html[i] == ' ') ++i;
      if (i < html.size() && html[i] == '>') break;
      if (html.substr(i).starts_with("/>")) break;
      size_t eq = html.find("=\"", i);
      if (eq == std::string_view::npos) Fail("attribute", html);
      const std::string_view name = html.substr(i, eq - i);
      if (!OneOf(name, std::begin(kAttrs), std::end(kAttrs))) Fail("attribute", html);
      const size_t close = html.find('"', eq + 2);
      if (close == std::string_view::npos) Fail("attribute value", html);
      if (name == "href" || name == "src") CheckURL(html.substr(eq + 2, close - eq - 2), html);
      i = close + 1;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Markdown md;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckHTML(md.Render(text).str());
  return 0;
}
