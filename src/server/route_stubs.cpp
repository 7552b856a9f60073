// Stand-ins for route handlers whose files are not in the tree yet. Each answers 501
// {"error":"not implemented"}; the file that implements a handler deletes its stand-in here.

#include "server/routes.h"

namespace palvero::server {
namespace {

void NotImplemented(const httpd::ExchangePtr& ex) {
  writeJSON(ex, 501, errorResponse(kErrNotImplemented));
}

}  // namespace

base::Result<httpd::Handler> newMCPHandler(Store&) {
  return httpd::Handler(NotImplemented);
}

void serveSnapshot(const handler&, const httpd::ExchangePtr& ex, const std::string&, bool) {
  NotImplemented(ex);
}

void serveRoster(const handler&, const httpd::ExchangePtr& ex, const std::string&) {
  NotImplemented(ex);
}

void serveEvents(const handler&, const httpd::ExchangePtr& ex, const std::string&,
                 const std::string&) {
  NotImplemented(ex);
}

void registerAgent(const handler&, const httpd::ExchangePtr& ex, const std::string&,
                   const std::string&) {
  NotImplemented(ex);
}

void unregisterAgent(const handler&, const httpd::ExchangePtr& ex, const std::string&,
                     const std::string&) {
  NotImplemented(ex);
}

}  // namespace palvero::server
