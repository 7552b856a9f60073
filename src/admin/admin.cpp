#include "admin/admin.h"

#include <exception>
#include <string>
#include <vector>

#include "admin/assets.h"
#include "admin/handlers.h"
#include "base/strings.h"
#include "logging/logging.h"
#include "store/store.h"

namespace palvero::admin {
namespace {

constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
constexpr std::string_view kPlainType = "text/plain; charset=utf-8";
constexpr std::string_view kPlainNotFound = "404 page not found";
constexpr std::string_view kWorkspaceNotFound = "workspace not found";
constexpr std::string_view kCrossSite =
    "403 forbidden: changes are taken only from the admin pages themselves";
constexpr std::string_view kInternal = "500 internal error";
constexpr std::string_view kFormTooLarge = "request body too large: nothing was changed";
constexpr std::string_view kLogPanic = "admin page failed path=%s error=%s";

// Our own scripts and styles only: Markdown from agents can neither run a script nor load a
// style or an image from elsewhere. Bootstrap draws its form controls with data: images.
constexpr std::string_view kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

void Plain(const httpd::ExchangePtr& ex, int status, std::string_view text) {
  std::string body(text);
  body += '\n';
  httpd::Reply(ex, status, kPlainType, body);
}

void SendHTML(const httpd::ExchangePtr& ex, const std::string& body) {
  httpd::Reply(ex, 200, kHTMLType, body);
}

// A change must come from one of our own pages: htmx marks its requests, and the browser
// says where a request comes from (Origin, Sec-Fetch-Site). A form or script of another site
// open in the same browser can send neither htmx's header without a preflight we never
// answer, nor our origin. The request filter in front checks Origin as well; the pages do
// not rely on it.
bool FromOurPages(const httpd::Request& req) {
  if (req.header.Get("HX-Request") != "true") return false;
  if (req.header.Has("Sec-Fetch-Site") && req.header.Get("Sec-Fetch-Site") != "same-origin") {
    return false;
  }
  if (req.header.Has("Origin")) {
    for (const std::string& origin : req.header.Values("Origin")) {
      if (!base::EqualFoldASCII(origin, "http://" + req.host)) return false;
    }
    return true;
  }
  return req.header.Get("Sec-Fetch-Site") == "same-origin";
}

using ViewFn = void (*)(Ctx&, html::Builder&);
using RawFn = void (*)(Ctx&);

struct Route {
  std::string_view method;
  std::string_view pattern;  // "*" matches one piece, which becomes Ctx::param
  ViewFn view = nullptr;
  RawFn raw = nullptr;
};

void DocRoute(Ctx& c, html::Builder& b) {
  showDoc(c, b, c.query.Get("path"), "");
}
void TasksRoute(Ctx& c, html::Builder& b) {
  tasksFragment(c, b, false);
}
void TaskListsRoute(Ctx& c, html::Builder& b) {
  tasksFragment(c, b, true);
}
void SettingsRoute(Ctx& c, html::Builder& b) {
  settingsPage(c, b, "");
}
void FilesRoute(Ctx& c, html::Builder& b) {
  filesPage(c, b, "");
}
void EventsListRoute(Ctx& c, html::Builder& b) {
  eventPage(c, b, 0);
}
void EventsOlderRoute(Ctx& c, html::Builder& b) {
  int64_t before = 0;
  if (!base::ParseInt(c.query.Get("before"), before) || before < 0) before = 0;
  eventPage(c, b, before);
}

constexpr Route kRoutes[] = {
    {"GET", "tree", tree},
    {"GET", "doc", DocRoute},
    {"GET", "message", message},
    {"GET", "edit", edit},
    {"POST", "save", save},
    {"GET", "inbox", inbox},
    {"GET", "archive", archive},
    {"GET", "scheduled", scheduled},
    {"POST", "scheduled/*/cancel", cancelScheduled},
    {"GET", "roster", roster},
    {"POST", "agents/*/remove", removeAgent},
    {"GET", "tasks", TasksRoute},
    {"GET", "tasks/list", TaskListsRoute},
    {"POST", "tasks/decide", decideTask},
    {"GET", "settings", SettingsRoute},
    {"POST", "settings/approvers", saveApprovers},
    {"POST", "settings/task-reminder", saveTaskReminder},
    {"POST", "settings/invite", makeInvite},
    {"GET", "files", FilesRoute},
    {"GET", "files/content", nullptr, fileContent},
    {"POST", "files/delete", deleteFile},
    {"POST", "files/settings", fileSettings},
    {"GET", "new/*", newForm},
    {"POST", "rules", createRule},
    {"POST", "rules/*/delete", deleteRule},
    {"POST", "memories", createMemory},
    {"POST", "notes", createNote},
    {"POST", "messages", createMessage},
    {"GET", "events", nullptr, events},
    {"GET", "events/list", EventsListRoute},
    {"GET", "events/older", EventsOlderRoute},
};

// The route of an action (the pieces after the workspace), and the piece "*" stands for.
const Route* Match(std::string_view method, const std::vector<std::string>& pieces,
                   std::string& param) {
  for (const Route& r : kRoutes) {
    if (r.method != method) continue;
    std::vector<std::string> want = base::Split(r.pattern, "/");
    if (want.size() != pieces.size()) continue;
    bool ok = true;
    std::string p;
    for (size_t i = 0; i < want.size() && ok; ++i) {
      if (want[i] == "*") {
        ok = !pieces[i].empty();
        p = pieces[i];
      } else {
        ok = want[i] == pieces[i];
      }
    }
    if (ok) {
      param = p;
      return &r;
    }
  }
  return nullptr;
}

void workspaceRoute(const AdminUI& ui, const httpd::ExchangePtr& ex,
                    const std::vector<std::string>& parts) {
  if (parts.size() < 2) return Plain(ex, 404, kPlainNotFound);
  const httpd::Request& req = ex->request();
  std::vector<std::string> action(parts.begin() + 1, parts.end());
  std::string param;
  const Route* route = Match(req.method, action, param);
  if (!ui.store().workspaceRoot(parts[0])) return Plain(ex, 404, kWorkspaceNotFound);
  if (route == nullptr) return Plain(ex, 404, kPlainNotFound);
  Ctx c{ui, ui.store(), ex, parts[0], param, httpd::Query::Parse(req.raw_query), {}};
  if (req.method == "POST") {
    // The server keeps only the first part of a body over its limit: acting on it would
    // save a cut document or message as if it were whole.
    if (req.body_too_large) {
      html::Builder b;
      RenderAlert(b, kFormTooLarge);
      return SendHTML(ex, b.str());
    }
    c.form = httpd::ParseForm(req);
  }
  if (route->raw != nullptr) return route->raw(c);
  html::Builder b;
  route->view(c, b);
  SendHTML(ex, b.str());
}

void Serve(const AdminUI& ui, const httpd::ExchangePtr& ex) {
  const httpd::Request& req = ex->request();
  const std::string& path = req.path;
  if (req.method == "POST" && !FromOurPages(req)) {
    return Plain(ex, 403, kCrossSite);
  }
  if (path == "/admin") {
    ex->header().Set("Location", "/admin/");
    return Plain(ex, 301, "301 moved permanently");
  }
  if (path == "/admin/") return page(ui, ex);
  if (path == "/favicon.ico") return ServeAsset(ex, "favicon.ico");
  constexpr std::string_view kStatic = "/admin/static/";
  if (path.starts_with(kStatic))
    return ServeAsset(ex, std::string_view(path).substr(kStatic.size()));
  constexpr std::string_view kWorkspaces = "/admin/ws/";
  if (path.starts_with(kWorkspaces)) {
    return workspaceRoute(ui, ex,
                          base::Split(std::string_view(path).substr(kWorkspaces.size()), "/"));
  }
  Plain(ex, 404, kPlainNotFound);
}

}  // namespace

void fail(html::Builder& b, const base::Error& err) {
  RenderAlert(b, err.message());
}

AdminUI::AdminUI(store::Store& store, Options options)
    : store_(store), options_(std::move(options)) {}

void AdminUI::ServeHTTP(const httpd::ExchangePtr& ex) const {
  http::Headers& h = ex->header();
  h.Set("Content-Security-Policy", kCSP);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  try {
    Serve(*this, ex);
  } catch (const std::exception& e) {
    // Nothing was sent yet: every reply is built whole before it goes out.
    logging::L_error(kLogPanic, ex->request().path, e.what());
    if (!ex->header_written()) Plain(ex, 500, kInternal);
  }
}

httpd::Handler NewHandler(std::shared_ptr<AdminUI> ui) {
  return [ui = std::move(ui)](const httpd::ExchangePtr& ex) { ui->ServeHTTP(ex); };
}

}  // namespace palvero::admin
