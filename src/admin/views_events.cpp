/*
 * Renders workspace events as HTML rows and loads further pages as the reader scrolls.
 * RenderEventPage writes its events through RenderEvent, then a placeholder that, once scrolled
 * into view, fetches the next page and is replaced by it; an empty More ends the chain. An element
 * opened with In stays open until the returned object leaves its scope, so the C++ blocks shape
 * the markup.
 */
#include <string>

#include "admin/views.h"

namespace palvero::admin {

void RenderEvent(html::Builder& b, std::string_view workspace, const EventView& v,
                 const html::Markdown& md) {
  const store::Event& e = v.Event;
  const std::string id = std::to_string(e.ID);
  auto row = b.In("div", {{"class", "event"},
                          {"data-id", id},
                          {"data-kind", e.Kind},
                          {"data-agent", e.Agent},
                          {"data-live", "1", v.Live}});
  auto line = [&] {
    b.Elem("span", {{"class", "event-time"}}, EventClock(e.Time));
    b.Text(" ");
    b.Elem("span", {{"class", "badge text-bg-secondary event-kind"}}, e.Kind);
    b.Text(" ");
    b.Elem("span", {{"class", "event-summary"}}, e.Summary);
    if (std::string url = EventURL(workspace, e.Link); !url.empty()) {
      b.Text(" ");
      b.Elem("a",
             {{"href", "#"},
              {"class", "event-open"},
              {"title", "open"},
              {"hx-get", url},
              {"hx-target", "#doc"}},
             kOpenArrow);
    }
  };
  // Without a body the line stands alone, so the row offers nothing to unfold.
  if (e.Body.empty()) {
    line();
    return;
  }
  auto details = b.In("details");
  {
    // This inner block closes the summary before the body starts; otherwise the body would land
    // inside the clickable line.
    auto summary = b.In("summary");
    line();
  }
  auto body = b.In("div", {{"class", "event-body markdown"}});
  b.Insert(md.Render(e.Body));
}

void RenderEventPage(html::Builder& b, const EventsPageData& d, const html::Markdown& md) {
  if (d.Events.empty()) {
    b.Elem("p", {{"class", "text-body-secondary small"}}, kNoEvents);
    return;
  }
  for (const store::Event& e : d.Events) RenderEvent(b, d.Workspace, {e, false}, md);
  if (!d.More.empty()) {
    b.Elem("div",
           {{"class", "event-more small text-body-secondary"},
            {"hx-get", d.More},
            {"hx-trigger", "revealed"},
            {"hx-swap", "outerHTML"}},
           kLoadingOlder);
  }
}

}  // namespace palvero::admin
