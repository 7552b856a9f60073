/*
 * Tests the escaping, the builder and the Markdown renderer. Where the exact bytes matter, the
 * output is compared as a string. Elsewhere it is parsed again and queried by XPath, so the checks
 * see the elements and values a parser finds, however they were spelled.
 */
#include "html/html.h"

#include <gtest/gtest.h>

#include <string>

#include "html/markdown.h"
#include "html/testing.h"

namespace palvero::html {
namespace {

using testing::Parsed;

// Escape does not recognise entities already in its input: "&amp;" gains a second "amp;", so
// escaping a text twice changes what the reader sees.
TEST(Escape, EveryMarkupCharacter) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b", "a &amp; b"},
      {R"(" onmouseover="x)", "&#34; onmouseover=&#34;x"},
      {"it's", "it&#39;s"},
      {"&amp;", "&amp;amp;"},
      {"ünïcode ✓", "ünïcode ✓"},
  };
  for (const Case& c : cases) EXPECT_EQ(Escape(c.in), c.want) << c.in;
}

// The quote and bracket at the start of the hostile string would end an attribute and open an img
// if either were written raw. Reading the same string back proves that escaping loses nothing.
TEST(Builder, TextAndAttributesStayText) {
  const std::string hostile = R"("><img src=x onerror=alert(1)>)";
  Builder b;
  {
    // The scope must stay a named variable: its destructor writes the div's end tag, so the output
    // is complete only after the block ends.
    auto div = b.In("div", {{"class", "row"}, {"data-agent", hostile}, {"hidden", "", false}});
    b.Elem("span", {{"title", hostile}}, hostile);
    b.Void("input", {{"type", "checkbox"}, {"checked", "", true}});
  }
  Parsed p(b.str());
  EXPECT_EQ(p.Count("//img"), 0u) << b.str();
  EXPECT_EQ(p.Attr("//div", "data-agent"), hostile);
  // An attribute switched off is absent, which the helper reports differently from the empty value
  // that "checked" has below.
  EXPECT_EQ(p.Attr("//div", "hidden"), "<none>");
  EXPECT_EQ(p.Text("//div/span"), hostile);
  EXPECT_EQ(p.Attr("//span", "title"), hostile);
  EXPECT_EQ(p.Attr("//input", "checked"), "");
}

// A browser drops the first line feed of a textarea's or pre's text; the builder gives it one
// to drop, so an editor opened on a text that starts with a blank line saves it unchanged.
TEST(Builder, TextareaKeepsALeadingBlankLine) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"textarea", "\n# Title\n", "<textarea>\n\n# Title\n</textarea>"},
      {"textarea", "", "<textarea>\n</textarea>"},
      {"pre", "\nx", "<pre>\n\nx</pre>"},
      {"div", "\nx", "<div>\nx</div>"},
  };
  for (const Case& c : cases) {
    Builder b;
    b.Elem(c.name, {}, c.text);
    EXPECT_EQ(b.str(), c.want) << c.name;
  }
}

// The link rows match only a non-empty href, so an anchor that remains with its target emptied
// still passes.
TEST(Markdown, ExtensionsAndSafeMode) {
  Markdown md;
  struct Case {
    std::string name, text, xpath, want;  // want "<count N>" counts the matches
  } cases[] = {
      {"heading", "# Title\n\nbody", "//h1", "Title"},
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |\n", "//table//td[2]", "2"},
      {"strikethrough", "~~gone~~", "//del", "gone"},
      {"autolink", "see www.example.com now", "//a", "www.example.com"},
      {"tasklist", "- [x] done\n- [ ] open\n", "//input[@type='checkbox']", "<count 2>"},
      {"raw script left out", "<script>alert(1)</script>\n\ntext", "//script", "<count 0>"},
      {"inline raw html left out", "a <b onclick=\"x()\">b</b>", "//b", "<count 0>"},
      {"onerror image left out", "<img src=x onerror=alert(1)>", "//img", "<count 0>"},
      {"javascript link dropped", "[click](javascript:alert(1))", "//a[@href!='']", "<count 0>"},
      {"vbscript link dropped", "[click](vbscript:msgbox)", "//a[@href!='']", "<count 0>"},
      {"safe link kept", "[site](https://example.com/a?b=1&c=2)", "//a/@href",
       "https://example.com/a?b=1&c=2"},
      {"markdown image with script URL", "![x](javascript:alert(1))", "//img[@src!='']",
       "<count 0>"},
  };
  for (const Case& c : cases) {
    SafeHtml out = md.Render(c.text);
    Parsed p(out.str());
    if (c.want.starts_with("<count ")) {
      // The prefix takes 7 characters and the closing bracket one more, so "<count 2>", 9 long,
      // yields substr(7, 1), which is "2".
      EXPECT_EQ(std::to_string(p.Count(c.xpath)), c.want.substr(7, c.want.size() - 8))
          << c.name << ": " << out.str();
    } else {
      EXPECT_EQ(p.Text(c.xpath), c.want) << c.name << ": " << out.str();
    }
  }
}

TEST(Markdown, InvalidUTF8StillRenders) {
  Markdown md;
  // The byte 0xff never occurs in valid UTF-8. The space after it also ends the hex escape, which
  // would otherwise take the "b" of "byte" as another digit.
  SafeHtml out = md.Render(std::string("bad \xff byte <x>"));
  Parsed p(out.str());
  EXPECT_EQ(p.Count("//x"), 0u);
  EXPECT_NE(out.str().find("byte"), std::string::npos);
}

}  // namespace
}  // namespace palvero::html
