#pragma once

// The origin of each request (the route by which the peer came, a store::Via) and the filters
// every listener puts in front of the router: the admin pages only for this machine, one clean
// spelling of each path, and no calls from a browser page of another origin.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpd/httpd.h"
#include "store/via.h"

namespace palvero::server {

// Computes the origin of a request on one listener.
using ViaFunc = std::function<store::Via(const httpd::Request&)>;

// Attaches the origin that `origin` computes to each request before `next` sees it.
httpd::Handler withVia(httpd::Handler next, ViaFunc origin);
// The plain listener's origin: "local" for a loopback peer, else "ip" with the peer's host.
store::Via viaPlain(const httpd::Request& req);
// The origin attached by withVia, or the empty store::Via.
store::Via requestVia(const httpd::Request& req);

// The filter in front of the router, on every listener:
//  - a path with a dot segment or an encoded slash answers 400, so that this filter and the
//    router always judge the same path;
//  - "/admin" and paths below "/admin/" answer the standard 404 unless the peer is a loopback
//    address and the Host names this machine (a loopback address or "localhost"), which keeps
//    the admin pages from other machines and from pages that rebind a foreign name to us;
//  - a request carrying an Origin other than the server's own (http:// or https:// and the
//    request's Host, as behind a TLS proxy) answers 403; our own clients send no Origin.
// `remote_peers`: every peer of this listener is another machine, whatever its address says
// (a tailnet listener, whose simulated peers have loopback addresses).
httpd::Handler localOnlyAdmin(httpd::Handler next, bool remote_peers = false);

// The names this server answers to besides the loopback ones ("localhost", names below
// ".localhost" and loopback addresses, always): the machine's names and the host of the
// listen address. Names are kept in lower case without a trailing dot, addresses in their
// canonical text.
struct ServerNames {
  std::vector<std::string> names;
  std::vector<std::string> addresses;
};
// For a listen address ("0.0.0.0:7070" adds no name of its own) and the machine's host name
// ("box.example.com" gives "box.example.com", "box" and "box.local").
ServerNames ServerHostNames(std::string_view listen, std::string_view hostname);
// Whether a Host header names this server: one of its names, a loopback address, the address
// the client reached it at (the connection's local address), or a name of one label (resolved
// only on this side of the network, as a tailnet device's short name is). A request without a
// Host (HTTP/1.0) names nothing foreign.
bool OwnHost(std::string_view host, std::string_view local_addr, const ServerNames& own);

// In front of every route, on every listener: a request whose Host is not one of the
// server's own names answers 421 {"error": ...}. A page whose foreign name was made to resolve
// to this machine (DNS rebinding) sends that name, and reaches nothing.
// `more`, when set, adds names known only while the server runs (its tailnet node's), asked
// for each request.
using NamesFunc = std::function<std::vector<std::string>()>;
httpd::Handler ownHostOnly(httpd::Handler next, ServerNames own, NamesFunc more = nullptr);

// Exposed for tests: whether a path is one the router may see, whether a Host header names
// this machine, and whether an Origin header is the server's own for that Host (the same host
// and port, with either scheme; a missing port is the scheme's own).
bool CleanRequestPath(std::string_view raw_path, std::string_view path);
bool LocalHostHeader(std::string_view host);
bool SameOrigin(std::string_view origin, std::string_view host);

}  // namespace palvero::server
