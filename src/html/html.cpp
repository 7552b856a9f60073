/*
 * Builds HTML by appending to one string in the order of the calls. Text and attribute values pass
 * through a single escaping loop, while element names, attribute names and inserted markup are
 * copied unchanged. The builder keeps no record of open elements, so the caller must close them in
 * the right order.
 */
#include "html/html.h"

namespace palvero::html {
namespace {

// Copies plain runs in one piece: start is the first byte not yet written, and a character that
// needs an entity first flushes the run before it. For "a & b" this appends "a ", the entity, then
// " b" after the loop.
void AppendEscaped(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&#34;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      default:
        // Continues the for loop, not the switch, so the flush below runs only for an escaped
        // character.
        continue;
    }
    out.append(text.substr(start, i - start));
    out.append(entity);
    start = i + 1;
  }
  out.append(text.substr(start));
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

void Builder::AppendAttrs(Attrs attrs) {
  for (const Attr& a : attrs) {
    if (!a.on) continue;
    out_ += ' ';
    out_.append(a.name);
    out_ += "=\"";
    AppendEscaped(out_, a.value);
    out_ += '"';
  }
}

Builder& Builder::Open(std::string_view name, Attrs attrs) {
  out_ += '<';
  out_.append(name);
  AppendAttrs(attrs);
  out_ += '>';
  return *this;
}

Builder& Builder::Close(std::string_view name) {
  out_ += "</";
  out_.append(name);
  out_ += '>';
  return *this;
}

Builder& Builder::Void(std::string_view name, Attrs attrs) {
  return Open(name, attrs);
}

Builder& Builder::Elem(std::string_view name, Attrs attrs, std::string_view text) {
  Open(name, attrs);
  // A parser drops one line feed right after these start tags, so a text that begins with a
  // blank line would lose it (and an editor would save the document without it).
  if (name == "textarea" || name == "pre") out_ += '\n';
  AppendEscaped(out_, text);
  return Close(name);
}

Builder& Builder::Text(std::string_view text) {
  AppendEscaped(out_, text);
  return *this;
}

Builder& Builder::Insert(const SafeHtml& markup) {
  out_ += markup.str();
  return *this;
}

Builder& Builder::Doctype() {
  out_ += "<!DOCTYPE html>\n";
  return *this;
}

}  // namespace palvero::html
