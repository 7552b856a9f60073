#pragma once

// The escaping HTML builder the admin pages are made with. Element and attribute names come
// from our own code; every text and attribute value is escaped on the way in, so nothing a
// workspace holds reaches a page as markup. The only way to put markup in as it is, is a
// SafeHtml, which only the builder itself and the Markdown renderer make.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace palvero::html {

// Text escaped for element content and for quoted attribute values: & < > " '.
std::string Escape(std::string_view text);

// Markup that is safe to insert as it is.
class SafeHtml {
 public:
  SafeHtml() = default;
  const std::string& str() const { return html_; }
  bool empty() const { return html_.empty(); }

 private:
  friend class Builder;
  friend class Markdown;
  explicit SafeHtml(std::string html) : html_(std::move(html)) {}
  std::string html_;
};

// One attribute. An attribute whose `on` is false is left out, so that boolean attributes
// ("checked", "selected") and optional ones need no branch at the call site.
struct Attr {
  std::string_view name;
  std::string_view value;
  bool on = true;
};
using Attrs = std::initializer_list<Attr>;

class Builder {
 public:
  // <name attrs...>; names come from our code, never from a workspace.
  Builder& Open(std::string_view name, Attrs attrs = {});
  Builder& Close(std::string_view name);
  // <name attrs...> with no content and no end tag (input, meta, link, br).
  Builder& Void(std::string_view name, Attrs attrs = {});
  // <name attrs...>text</name>; the text of a textarea or pre reads back exactly as given.
  Builder& Elem(std::string_view name, Attrs attrs, std::string_view text);
  Builder& Text(std::string_view text);
  Builder& Insert(const SafeHtml& markup);
  // The document type line of a whole page.
  Builder& Doctype();

  // An element closed when the scope ends.
  class Scope {
   public:
    Scope(Builder& b, std::string_view name) : b_(b), name_(name) {}
    ~Scope() { b_.Close(name_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Builder& b_;
    std::string_view name_;
  };
  [[nodiscard]] Scope In(std::string_view name, Attrs attrs = {}) {
    Open(name, attrs);
    return Scope(*this, name);
  }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  SafeHtml TakeSafe() { return SafeHtml(std::move(out_)); }

 private:
  void AppendAttrs(Attrs attrs);
  std::string out_;
};

}  // namespace palvero::html
