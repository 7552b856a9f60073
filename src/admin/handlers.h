#pragma once

// The handlers behind the admin routes. Each reads what it needs through the Store and
// writes its fragment into a builder; the router sends the fragment whole once the handler
// returns. The few that answer on their own (the event stream, downloads) take the
// exchange.

#include <chrono>
#include <string>
#include <string_view>

#include "admin/admin.h"
#include "admin/views.h"
#include "base/error.h"
#include "html/html.h"
#include "httpd/httpd.h"

namespace palvero::admin {

// One admin request below "/admin/ws/<workspace>/".
struct Ctx {
  const AdminUI& ui;
  store::Store& store;
  const httpd::ExchangePtr& ex;
  std::string ws;
  std::string param;  // the name or ID piece of the path, where the route has one
  httpd::Query query;
  httpd::Query form;  // the body's fields (POST)
};

// The error's text as the "alert" fragment: views show their failures in the pane.
void fail(html::Builder& b, const base::Error& err);

// ---- views ----
void tree(Ctx& c, html::Builder& b);
void showDoc(Ctx& c, html::Builder& b, std::string_view path, std::string_view notice);
void message(Ctx& c, html::Builder& b);
void inbox(Ctx& c, html::Builder& b);
void archive(Ctx& c, html::Builder& b);
base::Result<RosterData> rosterData(Ctx& c);
void roster(Ctx& c, html::Builder& b);
void tasksFragment(Ctx& c, html::Builder& b, bool lists_only);
void settingsPage(Ctx& c, html::Builder& b, std::string_view notice);
void filesPage(Ctx& c, html::Builder& b, std::string_view notice);
void fileContent(Ctx& c);
// The page itself (any workspace or none); answers on its own.
void page(const AdminUI& ui, const httpd::ExchangePtr& ex);

// ---- forms and actions ----
void edit(Ctx& c, html::Builder& b);
void save(Ctx& c, html::Builder& b);
void newForm(Ctx& c, html::Builder& b);
void createRule(Ctx& c, html::Builder& b);
void deleteRule(Ctx& c, html::Builder& b);
void createMemory(Ctx& c, html::Builder& b);
void createNote(Ctx& c, html::Builder& b);
void createMessage(Ctx& c, html::Builder& b);
void scheduled(Ctx& c, html::Builder& b);
void cancelScheduled(Ctx& c, html::Builder& b);
void removeAgent(Ctx& c, html::Builder& b);
void decideTask(Ctx& c, html::Builder& b);
void saveApprovers(Ctx& c, html::Builder& b);
void saveTaskReminder(Ctx& c, html::Builder& b);
void deleteFile(Ctx& c, html::Builder& b);
void fileSettings(Ctx& c, html::Builder& b);
// The delivery time of a message from the form's local date and time or its delay: the zero
// time for "at once".
base::Result<base::Time> adminDelivery(std::string_view deliver_at, std::string_view delay,
                                       base::Time now);

// ---- the console ----
void eventPage(Ctx& c, html::Builder& b, int64_t before);
int64_t latestEventID(store::Store& store, std::string_view workspace);
void events(Ctx& c);
// One server-sent event: "event: name", "id: id" when given, one "data: " line per line of
// the data (lines end at CR, LF or CR LF), and an empty line.
std::string writeSSE(std::string_view name, std::string_view id, std::string_view data);

// ---- the invitation maker ----
InviteData inviteForm(Ctx& c);
void makeInvite(Ctx& c, html::Builder& b);
std::vector<std::string> inviteServers(const AdminUI& ui, const httpd::Request& req);
std::vector<std::string> rosterNames(store::Store& store, std::string_view workspace);

}  // namespace palvero::admin
