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

}  // namespace palvero::server
