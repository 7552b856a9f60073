#pragma once

// For tests: a page or fragment read back with libxml2's HTML parser and queried with XPath,
// so that tests check the document a browser builds rather than substrings of the bytes.

#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace palvero::html::testing {

class Parsed {
 public:
  explicit Parsed(std::string_view markup) {
    // A fragment parses as the body of a document; the wrapper makes the encoding explicit.
    std::string doc = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>";
    doc.append(markup);
    doc += "</body></html>";
    doc_.reset(htmlReadMemory(
        doc.data(), static_cast<int>(doc.size()), nullptr, "utf-8",
        HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER | HTML_PARSE_NONET));
  }
  // Whole pages keep their own head.
  static Parsed Page(std::string_view markup) {
    Parsed p;
    p.doc_.reset(htmlReadMemory(
        markup.data(), static_cast<int>(markup.size()), nullptr, "utf-8",
        HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER | HTML_PARSE_NONET));
    return p;
  }

  bool ok() const { return doc_ != nullptr; }

  // The text content of every node the expression selects, in document order.
  std::vector<std::string> Texts(const std::string& xpath) const {
    std::vector<std::string> out;
    Eval(xpath, [&](xmlNodePtr n) {
      xmlChar* content = xmlNodeGetContent(n);
      out.emplace_back(content ? reinterpret_cast<const char*>(content) : "");
      xmlFree(content);
    });
    return out;
  }
  size_t Count(const std::string& xpath) const { return Texts(xpath).size(); }
  // The first selected node's text with its white-space runs made one space and trimmed;
  // "<none>" when nothing is selected.
  std::string Text(const std::string& xpath) const {
    std::vector<std::string> all = Texts(xpath);
    if (all.empty()) return "<none>";
    std::string out;
    bool space = false;
    for (char c : all.front()) {
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        space = !out.empty();
        continue;
      }
      if (space) out += ' ';
      space = false;
      out += c;
    }
    return out;
  }
  // An attribute of the first selected element; "<none>" when there is no such element or
  // attribute.
  std::string Attr(const std::string& xpath, const std::string& name) const {
    std::string out = "<none>";
    bool first = true;
    Eval(xpath, [&](xmlNodePtr n) {
      if (!first) return;
      first = false;
      xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name.c_str()));
      if (v) out = reinterpret_cast<const char*>(v);
      xmlFree(v);
    });
    return out;
  }

 private:
  Parsed() = default;
  template <class F>
  void Eval(const std::string& xpath, F&& each) const {
    if (!doc_) return;
    std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(
        xmlXPathNewContext(doc_.get()), xmlXPathFreeContext);
    if (!ctx) return;
    std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), ctx.get()),
        xmlXPathFreeObject);
    if (!result || !result->nodesetval) return;
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) each(result->nodesetval->nodeTab[i]);
  }
  struct FreeDoc {
    void operator()(xmlDocPtr d) const { xmlFreeDoc(d); }
  };
  std::unique_ptr<xmlDoc, FreeDoc> doc_;
};

}  // namespace palvero::html::testing
