#include <string>

#include "admin/views.h"
#include "http/escape.h"

namespace palvero::admin {
namespace {

// htmx may neither evaluate script text, nor add a style element, nor copy style attributes
// from an element to its replacement as it settles a swap: the content security policy
// refuses all three, and nothing here needs them.
constexpr std::string_view kHtmxConfig =
    R"({"includeIndicatorStyles":false,"allowEval":false,"allowScriptTags":false,)"
    R"("selfRequestsOnly":true,"attributesToSettle":["class","width","height"]})";

void Head(html::Builder& b, const PageData& d) {
  auto head = b.In("head");
  b.Void("meta", {{"charset", "utf-8"}});
  b.Void("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}});
  b.Void("meta", {{"name", "htmx-config"}, {"content", kHtmxConfig}});
  std::string title(kTitle);
  if (!d.Workspace.empty()) title += " · " + d.Workspace;
  b.Elem("title", {}, title);
  b.Void("link", {{"rel", "icon"}, {"href", "/admin/static/favicon.ico"}});
  b.Void("link", {{"rel", "apple-touch-icon"}, {"href", "/admin/static/apple-touch-icon.png"}});
  b.Void("link", {{"rel", "stylesheet"}, {"href", "/admin/static/bootstrap.min.css"}});
  b.Void("link", {{"rel", "stylesheet"}, {"href", "/admin/static/admin.css"}});
  b.Elem("script", {{"src", "/admin/static/htmx.min.js"}}, "");
  b.Elem("script", {{"src", "/admin/static/sse.js"}}, "");
  b.Elem("script", {{"src", "/admin/static/admin.js"}}, "");
}

void TopBar(html::Builder& b, const PageData& d) {
  auto nav = b.In("nav", {{"class", "navbar bg-body-tertiary border-bottom px-3 py-2 gap-3"}});
  {
    auto brand = b.In("span", {{"class", "navbar-brand d-flex align-items-center gap-2"}});
    b.Void("img", {{"src", "/admin/static/logo.png"}, {"alt", ""}, {"class", "logo"}});
    b.Text(kTitle);
  }
  if (d.Workspaces.empty()) return;
  {
    auto form = b.In(
        "form",
        {{"id", "ws-form"}, {"class", "d-flex gap-2"}, {"method", "get"}, {"action", "/admin/"}});
    auto select = b.In("select", {{"id", "ws-select"},
                                  {"name", "ws"},
                                  {"class", "form-select form-select-sm"},
                                  {"aria-label", "workspace"}});
    for (const std::string& ws : d.Workspaces) {
      b.Elem("option", {{"value", ws}, {"selected", "", ws == d.Workspace}}, ws);
    }
  }
  b.Elem("span", {{"id", "counts"}, {"class", "text-body-secondary small"}},
         std::to_string(d.Agents) + " agents · " + std::to_string(d.Listening) + " listening");
  if (d.Tailnet.Enabled) {
    auto tn = b.In("span", {{"id", "tailnet"}, {"class", "small"}});
    b.Text(d.Tailnet.Connected ? "tailnet " + d.Tailnet.Name : std::string("tailnet connecting"));
    if (!d.Tailnet.IPs.empty()) b.Text(" (" + d.Tailnet.IPs.front() + ")");
    if (!d.Tailnet.Join.empty()) {
      b.Text(" ");
      b.Elem("code", {}, d.Tailnet.Join);
    }
    for (const std::string& w : d.Tailnet.Warnings) {
      b.Text(" ");
      b.Elem("span", {{"class", "text-warning"}}, w);
    }
  }
  auto buttons = b.In("span", {{"class", "ms-auto d-flex gap-2"}});
  struct Button {
    std::string_view label, kind;
  };
  for (const Button& btn : {Button{"Send message", "message"}, Button{"Add note", "note"},
                            Button{"New rule", "rule"}, Button{"New memory", "memory"}}) {
    b.Elem("button",
           {{"type", "button"},
            {"class", "btn btn-sm btn-outline-primary"},
            {"hx-get", WorkspaceURL(d.Workspace, "new/" + std::string(btn.kind))},
            {"hx-target", "#doc"}},
           btn.label);
  }
}

void Console(html::Builder& b, const PageData& d) {
  auto pane = b.In("section", {{"class", "col-lg-4 pane"}, {"aria-label", "console"}});
  {
    auto form =
        b.In("form",
             {{"id", "console-filter"},
              {"class", "d-flex flex-wrap gap-1 mb-2"},
              {"hx-get", WorkspaceURL(d.Workspace, "events/list")},
              {"hx-target", "#console-history"},
              {"hx-trigger", "load, change, submit, input changed delay:400ms from:#console-q"}});
    {
      auto select = b.In("select", {{"name", "kind"},
                                    {"class", "form-select form-select-sm w-auto"},
                                    {"aria-label", "kind"}});
      b.Elem("option", {{"value", ""}}, "all events");
      for (std::string_view k : kConsoleKinds) b.Elem("option", {{"value", k}}, k);
    }
    b.Void("input", {{"name", "agent"},
                     {"class", "form-control form-control-sm w-auto"},
                     {"placeholder", "agent"},
                     {"aria-label", "agent"}});
    b.Void("input", {{"id", "console-q"},
                     {"name", "q"},
                     {"type", "search"},
                     {"class", "form-control form-control-sm w-auto"},
                     {"placeholder", "search"},
                     {"aria-label", "search"}});
    b.Elem("button",
           {{"type", "button"},
            {"id", "console-clear"},
            {"class", "btn btn-sm btn-outline-secondary"}},
           "Clear");
  }
  auto console = b.In("div", {{"id", "console"}, {"class", "console"}});
  b.Elem("div", {{"id", "console-live"}, {"sse-swap", "event"}, {"hx-swap", "afterbegin"}}, "");
  b.Elem("div", {{"id", "console-history"}}, "");
}

}  // namespace

namespace {

void PageBody(html::Builder& b, const PageData& d) {
  const bool ws = !d.Workspace.empty();
  const std::string stream =
      ws ? WorkspaceURL(d.Workspace, "events?after=") + std::to_string(d.LatestEvent) : "";
  auto body = b.In(
      "body",
      {{"hx-ext", "sse", ws}, {"sse-connect", stream, ws}, {"data-workspace", d.Workspace, ws}});
  TopBar(b, d);
  if (d.Workspaces.empty()) {
    b.Elem("p", {{"class", "m-4"}}, kNoWorkspaces);
    return;
  }
  {
    auto main = b.In("main", {{"class", "container-fluid"}});
    auto row = b.In("div", {{"class", "row g-3 py-3"}});
    b.Elem("nav",
           {{"id", "tree"},
            {"class", "col-lg-3 pane pane-refresh"},
            {"aria-label", "documents"},
            {"hx-get", WorkspaceURL(d.Workspace, "tree")},
            {"hx-trigger", "load, pane-refresh"}},
           "");
    b.Elem("section",
           {{"id", "doc"},
            {"class", "col-lg-5 pane"},
            {"aria-label", "document"},
            {"hx-get", WorkspaceURL(d.Workspace, "doc?path=overview.md")},
            {"hx-trigger", "load"}},
           "");
    Console(b, d);
  }
  // The "refresh" messages of the stream land here; the page script reloads the panes.
  b.Elem("span", {{"id", "refresh-signal"}, {"sse-swap", "refresh"}, {"hidden", ""}}, "");
}

}  // namespace

std::string RenderPage(const PageData& d) {
  html::Builder b;
  b.Doctype();
  {
    auto doc = b.In("html", {{"lang", "en"}});
    Head(b, d);
    PageBody(b, d);
  }
  return b.Take();
}

}  // namespace palvero::admin
