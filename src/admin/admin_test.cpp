/*
 * Checks the admin pages at two levels. The Routes tests send real requests through the fixture
 * and look at status, headers and body, and at what the store holds afterwards, so they cover
 * dispatch, the same-origin check and the response headers together. The Page and Helpers tests
 * call the rendering and formatting functions directly and need no fixture. Most tests run a table
 * of cases in which SCOPED_TRACE or a streamed message names the failing row. HTML is parsed and
 * queried by XPath, so a change of layout that keeps ids and attributes does not break them.
 */
#include "admin/admin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "admin/test_fixture.h"
#include "admin/views.h"
#include "store/notes.h"

namespace palvero::admin {
namespace {

class Routes : public AdminFixture {};

// The rows follow the order of checks in the dispatcher. "/admin/ws/alpha" yields one piece and
// stops there; a trailing slash adds an empty piece that matches no route. An unknown workspace is
// reported before an unknown action. Methods are compared exactly, so PUT and HEAD on tree, and
// GET on the POST-only save, give 404 rather than 405.
TEST_F(Routes, StatusesTextsAndSecurityHeaders) {
  struct Case {
    std::string method, path;
    int status;
    std::string want;  // the body starts with it; or the Location for a redirect
  } cases[] = {
      {"GET", "/admin", 301, "/admin/"},
      {"GET", "/admin/", 200, "<!DOCTYPE html>"},
      {"GET", "/admin/nothing", 404, "404 page not found"},
      {"GET", "/admin/ws/alpha", 404, "404 page not found"},
      {"GET", "/admin/ws/alpha/", 404, "404 page not found"},
      {"GET", "/admin/ws/alpha/bogus", 404, "404 page not found"},
      {"GET", "/admin/ws/missing/tree", 404, "workspace not found"},
      {"GET", "/admin/ws/Alpha/tree", 404, "workspace not found"},
      {"PUT", "/admin/ws/alpha/tree", 404, "404 page not found"},
      {"HEAD", "/admin/ws/alpha/tree", 404, ""},
      {"GET", "/admin/ws/alpha/save", 404, "404 page not found"},
      {"GET", "/admin/ws/alpha/tree", 200, "<div class=\"tree\">"},
      {"GET", "/admin/static/htmx.min.js", 200, ""},
      {"GET", "/admin/static/nope.js", 404, "404 page not found"},
      {"GET", "/favicon.ico", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    testing::RawReply r = Request(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    // The redirect also carries a short text body, so its row compares the Location header
    // instead.
    if (c.status == 301) {
      EXPECT_EQ(r.Header("Location"), c.want);
    } else {
      // An empty want matches every body, so those rows check only the status and the headers
      // below.
      EXPECT_TRUE(r.body.starts_with(c.want)) << r.body.substr(0, 200);
    }
    // Checked for every row, errors and the redirect included, because ServeHTTP sets these
    // headers before it dispatches.
    EXPECT_EQ(r.Header("Content-Security-Policy").find("script-src 'self'; style-src 'self'") !=
                  std::string::npos,
              true);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
  }
}

TEST_F(Routes, StaticFilesHaveTypesAndRevalidate) {
  struct Case {
    std::string path, type;
  } cases[] = {
      {"/admin/static/bootstrap.min.css", "text/css; charset=utf-8"},
      {"/admin/static/htmx.min.js", "text/javascript; charset=utf-8"},
      {"/admin/static/sse.js", "text/javascript; charset=utf-8"},
      {"/admin/static/admin.js", "text/javascript; charset=utf-8"},
      {"/admin/static/logo.png", "image/png"},
      {"/admin/static/apple-touch-icon.png", "image/png"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::RawReply r = Get(c.path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_FALSE(r.body.empty());
    const std::string tag = r.Header("ETag");
    ASSERT_FALSE(tag.empty());
    // Sending the tag back must give 304 with no body: the browser then keeps its copy.
    testing::RawReply again = Request("GET", c.path, {}, {{"If-None-Match", tag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
  }
  // A type and a tag would also fit the wrong bytes, so a known piece of text ties three of the
  // files to their names.
  EXPECT_NE(Get("/admin/static/htmx.min.js").body.find("htmx"), std::string::npos);
  EXPECT_NE(Get("/admin/static/sse.js").body.find("defineExtension('sse'"), std::string::npos);
  EXPECT_NE(Get("/admin/static/bootstrap.min.css").body.find("Bootstrap  v5.3.3"),
            std::string::npos);
}

// Another site open in the same browser may post a form here; only our own pages' requests
// (htmx's header, and our origin by the Origin header or by Sec-Fetch-Site) change anything.
TEST_F(Routes, ChangesOnlyFromOurOwnPages) {
  const std::string body = "content=forged";
  // The htmx header is required first, then a Sec-Fetch-Site other than same-origin refuses even a
  // matching Origin. With the htmx header alone, neither of the other two headers vouches for the
  // request, so it is refused too.
  struct Case {
    std::string name;
    std::vector<Header> headers;
    int status;
  } cases[] = {
      {"plain form post", {}, 403},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"htmx header alone", {{"HX-Request", "true"}}, 403},
      {"htmx header from another site",
       {{"HX-Request", "true"}, {"Sec-Fetch-Site", "cross-site"}},
       403},
      {"origin without htmx", {{"Origin", "ORIGIN"}}, 403},
      {"htmx from another origin", {{"HX-Request", "true"}, {"Origin", "http://evil.test"}}, 403},
      {"htmx from an opaque origin", {{"HX-Request", "true"}, {"Origin", "null"}}, 403},
      {"htmx with our origin but a cross-site fetch",
       {{"HX-Request", "true"}, {"Origin", "ORIGIN"}, {"Sec-Fetch-Site", "same-site"}},
       403},
      {"htmx with our origin", {{"HX-Request", "true"}, {"Origin", "ORIGIN"}}, 200},
      {"htmx same-site fetch", {{"HX-Request", "true"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
  };
  // Counts the accepted posts. Comparing it with the stored notes after every row catches a
  // request that is answered 403 but still writes; it relies on the workspace starting without
  // notes.
  size_t created = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ORIGIN stands for the test server's own origin and is filled in here, which is why the loop
    // takes the cases by non-const reference.
    for (auto& [k, v] : c.headers) {
      if (v == "ORIGIN") v = Origin();
    }
    testing::RawReply r = Request("POST", "/admin/ws/alpha/notes", body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) ++created;
    auto notes = store_->notes().ListNotes(kWs, "");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->size(), created);
  }
}

TEST_F(Routes, PageSelectsItsWorkspaceAndOpensItsStream) {
  ASSERT_TRUE(workspace::CreateWorkspaceSkeleton(data_, "beta"));
  // Two events in alpha and none in beta make the expected stream positions differ: after=2
  // against after=0. An unknown workspace in the query falls back to alpha.
  store_->events().emit(kWs, "ann", "note", "first", "");
  store_->events().emit(kWs, "ann", "note", "second", "");
  struct Case {
    std::string query, selected, stream;
  } cases[] = {
      {"", "alpha", "/admin/ws/alpha/events?after=2"},
      {"?ws=beta", "beta", "/admin/ws/beta/events?after=0"},
      {"?ws=nope", "alpha", "/admin/ws/alpha/events?after=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    testing::RawReply r = Get("/admin/" + c.query);
    ASSERT_EQ(r.status, 200);
    auto page = html::testing::Parsed::Page(r.body);
    EXPECT_EQ(page.Text("//title"), "palvero admin · " + c.selected);
    EXPECT_EQ(page.Attr("//select[@name='ws']/option[@selected]", "value"), c.selected);
    EXPECT_EQ(page.Attr("//body", "sse-connect"), c.stream);
    // The policy's script-src 'self' blocks inline scripts, so one on the page would silently not
    // run.
    EXPECT_EQ(page.Count("//script[not(@src)]"), 0u) << "no inline script";
    EXPECT_EQ(page.Attr("//nav[@id='tree']", "hx-get"), "/admin/ws/" + c.selected + "/tree");
    EXPECT_EQ(page.Attr("//section[@id='doc']", "hx-get"),
              "/admin/ws/" + c.selected + "/doc?path=overview.md");
  }
}

TEST(Page, WithoutWorkspacesOnlySaysSo) {
  auto page = html::testing::Parsed::Page(RenderPage({}));
  EXPECT_EQ(page.Text("//body/p"), std::string(kNoWorkspaces));
  EXPECT_EQ(page.Attr("//body", "sse-connect"), "<none>");
  EXPECT_EQ(page.Count("//button"), 0u);
}

TEST(Page, TailnetLine) {
  PageData d{{"alpha"}, "alpha", 3, 1, 0, {}};
  // The angle brackets in the warning come back as text only if the page escapes them; unescaped,
  // the parser would take them for a tag.
  d.Tailnet = {.Enabled = true,
               .Name = "palvero-box",
               .IPs = {"100.64.0.1"},
               .Connected = true,
               .Join = "tailnet://palvero-box",
               .Warnings = {"<no ACL>"}};
  auto page = html::testing::Parsed::Page(RenderPage(d));
  EXPECT_EQ(page.Text("//*[@id='counts']"), "3 agents · 1 listening");
  EXPECT_EQ(page.Text("//*[@id='tailnet']"),
            "tailnet palvero-box (100.64.0.1) tailnet://palvero-box <no ACL>");
  EXPECT_EQ(page.Text("//*[@id='tailnet']/code"), "tailnet://palvero-box");
  d.Tailnet.Connected = false;
  EXPECT_TRUE(html::testing::Parsed::Page(RenderPage(d))
                  .Text("//*[@id='tailnet']")
                  .starts_with("tailnet connecting"));
}

TEST(Helpers, TreeKeyEventURLAndClock) {
  // Only a path with a file below the agent's folder is shortened to a key; "inbox/ann" alone
  // stays as it is.
  EXPECT_EQ(TreeKey("inbox/ann/01J.md"), "inbox:ann");
  EXPECT_EQ(TreeKey("archive/messages/x.md"), "archive");
  EXPECT_EQ(TreeKey("notes/x.md"), "notes/x.md");
  EXPECT_EQ(TreeKey("inbox/ann"), "inbox/ann");
  struct Case {
    std::string ws, link, want;
  } urls[] = {
      {"alpha", "view:roster", "/admin/ws/alpha/roster"},
      {"alpha", "", ""},
      {"alpha", "message:01J AB", "/admin/ws/alpha/message?id=01J+AB"},
      {"alpha", "notes/a&b.md", "/admin/ws/alpha/doc?path=notes%2Fa%26b.md"},
  };
  // The & in a path must become %26, or the query would end at "notes/a" and open another
  // document.
  for (const Case& c : urls) EXPECT_EQ(EventURL(c.ws, c.link), c.want) << c.link;
  EXPECT_EQ(Clock("not a time"), "not a time");
  EXPECT_EQ(Clock(""), "");
}

// Times on one page read in one zone: the server's, whatever offset an event carries.
TEST(Helpers, TimesInTheServersZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards old serves only
  // to tell unset from set.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  // Tokyo is nine hours ahead, so 05:05:09Z reads 14:05:09. 06:05:09+01:00 is the same instant and
  // must read the same; fractions of a second are dropped.
  EXPECT_EQ(Clock("2026-12-20T05:05:09Z"), "2026-12-20 14:05:09");
  EXPECT_EQ(Clock("2026-12-20T05:05:09.123456Z"), "2026-12-20 14:05:09");
  EXPECT_EQ(Clock("2026-12-20T06:05:09+01:00"), "2026-12-20 14:05:09");
  base::Time utc = base::Time::FromUnix(1797743109);  // 2026-12-20T05:05:09Z
  EXPECT_EQ(EventClock(utc), "14:05:09");
  EXPECT_EQ(EventClock(utc.In(3600)), "14:05:09");
  // TZ belongs to the whole process, so it is put back for later tests. The checks above are
  // EXPECTs, which do not return early and skip this. An empty TZ would mean UTC, hence unsetenv
  // when there was none.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Characters that cannot stand in the quoted name become one underscore each, so the two-byte ï
// gives a single one. Only when that changes the name is filename* added with the exact UTF-8
// name, where a space is %20 and not +. A raw newline would end the header line.
TEST(Helpers, ContentDispositionForms) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a b.txt", "attachment; filename=\"a b.txt\""},
      {"plain.md", "attachment; filename=\"plain.md\""},
      {"naïve résumé.pdf",
       "attachment; filename=\"na_ve r_sum_.pdf\"; "
       "filename*=UTF-8''na%C3%AFve%20r%C3%A9sum%C3%A9.pdf"},
      {"say \"hi\".txt",
       "attachment; filename=\"say _hi_.txt\"; filename*=UTF-8''say%20%22hi%22.txt"},
      {"back\\slash", "attachment; filename=\"back_slash\"; filename*=UTF-8''back%5Cslash"},
      {"new\nline", "attachment; filename=\"new_line\"; filename*=UTF-8''new%0Aline"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentDisposition(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace palvero::admin
