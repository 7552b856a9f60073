/*
 * Turns typed calls on the workspace server into HTTP requests and their replies into records or
 * errors. A public method checks the names it was given, builds a Call with route, headers, body
 * and decoder, and hands it to doJSON, which forms the URL, sends the request, collects the body
 * within a limit and runs the decoder. Failures from doJSON come back wrapped in the name of the
 * operation, except where RegisterAgent maps a status to a sentinel. The client itself is only
 * read during a call; the state of a transfer lives on doJSON's stack.
 */
#include "mirror/client.h"

#include <memory>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "http/escape.h"
#include "http/status.h"
#include "mcpsdk/schema.h"
#include "mirror/strict_json.h"
#include "mirror/wire.h"
#include "workspace/names.h"

namespace palvero::mirror {

namespace {

constexpr std::string_view kAPIPrefix = "/api/v1/workspaces/";

constexpr std::string_view kErrNoTimeout = "HTTP client timeout must be positive";
constexpr std::string_view kErrSend = "send request: %w";
constexpr std::string_view kErrDecode = "decode JSON response: %w";
constexpr std::string_view kErrTooLarge = "decode JSON response: reply is larger than %d bytes";
constexpr std::string_view kErrStatus = "unexpected HTTP status %s: %s";
constexpr std::string_view kErrParseURL = "parse server URL: %w";
constexpr std::string_view kErrURLScheme = "server URL scheme must be http or https";
constexpr std::string_view kErrURLHost = "server URL must have a host and no user information";
constexpr std::string_view kErrURLQuery = "server URL must not contain a query or fragment";
constexpr std::string_view kErrInvalidID = "invalid snapshot ID %q";

constexpr std::string_view kErrHealth = "check health: %w";
constexpr std::string_view kErrSnapshotID = "get snapshot ID: %w";
constexpr std::string_view kErrSnapshotIDWorkspace =
    "get snapshot ID: workspace mismatch: got %q, want %q";
constexpr std::string_view kErrSnapshot = "get snapshot: %w";
constexpr std::string_view kErrSnapshotWorkspace =
    "get snapshot: workspace mismatch: got %q, want %q";
constexpr std::string_view kErrRegister = "register agent: %w";
constexpr std::string_view kErrUnregister = "unregister agent: %w";
constexpr std::string_view kErrEvents = "get events: %w";
// The sentinel takes the place of the wrapped error and the agent's name follows it, as in "agent
// is not registered: bob".
constexpr std::string_view kErrSentinelName = "%w: %s";

// Created on first use and never deleted, so it remains usable by code that still runs while the
// process shuts down. Initialisation of the static is thread-safe.
httpc::RoundTripper& DefaultClient() {
  static auto* client = new httpc::Client();
  return *client;
}

// Decoding of a successful reply into a record of the caller's, through the record's table.
template <class T>
std::function<base::Result<>(std::string_view)> Into(T& out, const mcpsdk::Record<T>& record) {
  // The closure keeps references to `out` and `record`, so both must outlive the Call. The methods
  // below declare their record before the Call, and doJSON runs the decoder before it returns.
  return [&out, &record](std::string_view body) -> base::Result<> {
    // A failed decode returns before the assignment, so `out` keeps its former value.
    out = TRY(decodeStrict(body, record));
    return base::Ok();
  };
}

}  // namespace

std::string StatusError::Text() const {
  return base::Sprintf(kErrStatus, Status, Message);
}

// The length must be 7 + 64 = 71 and the prefix must match before the loop looks at single
// characters from index 7 on. Upper-case hex digits are refused too, so one digest has just one
// accepted spelling.
base::Result<> safeSnapshotID(std::string_view id) {
  constexpr std::string_view kPrefix = "sha256-";
  bool ok = id.size() == kPrefix.size() + 64 && id.starts_with(kPrefix);
  for (size_t i = kPrefix.size(); ok && i < id.size(); ++i) {
    const char c = id[i];
    ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  }
  if (!ok) return base::Errorf(kErrInvalidID, id);
  return base::Ok();
}

// Only the workspace is escaped. The resource goes in as it is, because agentEndpoint passes
// "agents/<agent>" with a slash that has to survive; a caller must escape the variable parts of it
// beforehand.
std::string workspaceEndpoint(std::string_view workspace, std::string_view resource) {
  return std::string(kAPIPrefix) + http::PathEscape(workspace) + "/" + std::string(resource);
}

std::string agentEndpoint(std::string_view workspace, std::string_view agent) {
  return workspaceEndpoint(workspace, "agents/" + http::PathEscape(agent));
}

// The URL is taken apart by the workspace's URL rules rather than libcurl's, so that the many
// short client processes that make their requests without libcurl never load it.
base::Result<std::string> joinBaseURL(std::string_view base_url, std::string_view route) {
  const workspace::URLParts url = TRY(workspace::ParseURL(base::TrimSpace(base_url)));
  std::string scheme = base::ToLowerASCII(url.scheme);
  // The transport carries a tailnet server's requests as plain HTTP over the tailnet.
  if (scheme == "tailnet") scheme = "http";
  if (scheme != "http" && scheme != "https") return base::Error(std::string(kErrURLScheme));
  // A URL with an authority but no host is reported as a parse error. A URL without any authority,
  // or one with user information, falls to the next check and its own message.
  if (url.has_authority && url.host.empty() && !url.has_userinfo) {
    return base::Errorf(kErrParseURL, base::Error("no host"));
  }
  if (url.host.empty() || url.has_userinfo) return base::Error(std::string(kErrURLHost));
  if (url.has_query || url.has_fragment) return base::Error(std::string(kErrURLQuery));
  // An IPv6 host gets its brackets back, since without them the colons of the address would run
  // into the port: host "::1" with port "7070" becomes "[::1]:7070".
  std::string out = scheme + "://" + (url.bracketed ? "[" + url.host + "]" : url.host);
  if (!url.port.empty()) out += ":" + url.port;
  return out + std::string(base::TrimRight(url.path, "/")) + std::string(route);
}

// An empty or non-string "error" member counts as absent and the whole body is used. The same
// happens to a JSON object cut off at kMaxErrorBodyBytes, as it no longer parses.
std::string serverErrorMessage(std::string_view body) {
  auto parsed = base::json::Parse(body);
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::string(base::TrimSpace(body));
}

std::string EncodeRegistration(const AgentRegistration& registration) {
  return base::json::Write(RegistrationRecord().Encode(registration));
}

// MaxResponseBytes stays 0, which doJSON reads as the default limit of 64 << 20 = 67108864 bytes.
HTTPClient NewHTTPClientWithClient(std::shared_ptr<httpc::RoundTripper> client,
                                   base::Duration timeout) {
  return HTTPClient{.Client = std::move(client), .Timeout = timeout};
}

// One request of doJSON: everything but the client's own settings.
struct HTTPClient::Call {
  std::string_view method = "GET";
  // A view of the caller's text, like the method and the header names, so a Call must not be kept
  // beyond the method that builds it. Route, header values and body are built on the spot and
  // therefore owned.
  std::string_view base_url;
  std::string route;  // path below the base URL, then "?" and the query when there is one
  std::vector<std::pair<std::string_view, std::string>> headers;
  std::string body;  // JSON; empty: none
  // Reads a successful reply's body into the caller's record; none: the body is not read.
  std::function<base::Result<>(std::string_view body)> decode;
};

// Returns success only for a 2xx reply whose body, if a decoder was given, fits the limit and
// decodes. The checks after the transfer run in a fixed order: sending, status, announcement,
// size, decoding.
base::Result<> HTTPClient::doJSON(std::stop_token stop, const Call& call) const {
  if (Timeout <= base::Duration::zero()) return base::Error(std::string(kErrNoTimeout));
  const std::string_view route = call.route;
  // The first question mark ends the path, so one inside a workspace or agent name must already be
  // escaped when the route is built. Without a query, `question` is npos and substr yields the
  // whole route.
  const size_t question = route.find('?');
  std::string url = TRY(joinBaseURL(call.base_url, route.substr(0, question)));
  // A route that ends in a bare "?" is sent without a query.
  if (question != std::string_view::npos && question + 1 < route.size()) {
    url += "?" + std::string(route.substr(question + 1));
  }

  httpc::Request req;
  req.method = std::string(call.method);
  req.url = std::move(url);
  req.header.Set("Accept", "application/json");
  if (!call.body.empty()) {
    req.header.Set("Content-Type", "application/json");
    req.body = call.body;
  }
  for (const auto& [name, value] : call.headers) req.header.Set(name, value);
  // A deadline shorter than a millisecond must not become "no deadline".
  req.timeout = std::chrono::ceil<std::chrono::milliseconds>(Timeout);

  const size_t limit =
      static_cast<size_t>(MaxResponseBytes > 0 ? MaxResponseBytes : defaultMaxResponseBytes);
  // The body is collected here, within its limit; an error reply only up to the bytes its
  // message may use. Stopping the transfer at a limit is ours, not a failure to send.
  struct Reading {
    // Zero means that no part of the body has arrived yet; on_body uses it to record the head just
    // once.
    int status = 0;
    http::Headers header;
    std::string body;
    bool over_limit = false;
    // Set when on_body itself ended the transfer. It tells the deliberate stop from a real
    // transport failure after Do returns.
    bool stopped = false;
  } reading;
  const bool want_body = static_cast<bool>(call.decode);
  req.on_body = [&reading, limit, want_body](const httpc::Response& head, std::string_view chunk) {
    if (reading.status == 0) {
      // Status and headers are saved here because a transfer stopped by this callback may end
      // without a response object to take them from.
      reading.status = head.status;
      reading.header = head.header;
    }
    const bool success = head.status >= 200 && head.status <= 299;
    const size_t cap = success ? limit : kMaxErrorBodyBytes;
    // With no decoder the body is discarded, but the transfer goes on to its end, so a large reply
    // cannot turn a successful call into an error.
    if (success && !want_body) return true;
    // Cannot wrap around, because the append below never takes the body past `cap`. With a limit
    // of 10, 8 bytes held and a chunk of 5, room is 2: two bytes are added, over_limit is set and
    // the transfer stops. A chunk of 2 fills the body exactly and reading continues; one more byte
    // then finds room 0 and is refused.
    const size_t room = cap - reading.body.size();
    reading.body.append(chunk.substr(0, room));
    if (chunk.size() >= room) {
      reading.over_limit = chunk.size() > room;
      // A reply of exactly the limit is read to its end; only more is refused.
      if (!reading.over_limit && success) return true;
      // An error reply also stops here when it fills its cap exactly, since nothing further would
      // be used for the message.
      reading.stopped = true;
      return false;
    }
    return true;
  };

  httpc::RoundTripper& client = Client ? *Client : DefaultClient();
  base::Result<httpc::Response> resp = client.Do(req, stop);
  // Covers replies for which on_body never ran, such as one without a body. If Do failed because
  // on_body stopped it, the values saved there are used instead.
  if (resp) {
    reading.status = resp->status;
    reading.header = std::move(resp->header);
  } else if (!reading.stopped) {
    return base::Errorf(kErrSend, resp.error());
  }

  // Has to come before the over_limit check: a long error reply sets that flag as well, but is to
  // be reported by its status and not as too large.
  if (reading.status < 200 || reading.status > 299) {
    auto detail = std::make_shared<StatusError>();
    detail->Code = reading.status;
    const std::string_view reason = http::ReasonPhrase(reading.status);
    detail->Status = std::to_string(reading.status);
    // A code without a known reason phrase stands alone, with no trailing space.
    if (!reason.empty()) detail->Status += " " + std::string(reason);
    detail->Message = serverErrorMessage(reading.body);
    // Text() is evaluated before the pointer is moved into WithDetail, because the object
    // expression of a member call is sequenced before its arguments.
    return base::Error(detail->Text()).WithDetail(std::move(detail));
  }
  // Runs before the size and decoding checks, so the announcement gets through even when the body
  // is then refused. The callback runs inside this call and delays its return.
  if (const std::string builds = reading.header.Get(kClientBuildsHeader);
      !builds.empty() && ClientBuildsSeen) {
    ClientBuildsSeen(call.base_url, builds);
  }
  if (!want_body) return base::Ok();
  // The collected body is cut off at the limit, so it must not reach the decoder.
  if (reading.over_limit) return base::Errorf(kErrTooLarge, static_cast<int64_t>(limit));
  if (auto decoded = call.decode(reading.body); !decoded) {
    return base::Errorf(kErrDecode, decoded.error());
  }
  return base::Ok();
}

// The method shows the common pattern: the decoder fills the local record, and the error text
// grows from the inside out, as in "check health: decode JSON response: ...".
base::Result<Health> HTTPClient::CheckHealth(std::stop_token stop,
                                             std::string_view base_url) const {
  Health health;
  Call call{.base_url = base_url, .route = "/health", .decode = Into(health, HealthRecord())};
  if (auto done = doJSON(stop, call); !done) return base::Errorf(kErrHealth, done.error());
  return health;
}

base::Result<SnapshotID> HTTPClient::GetSnapshotIDFor(std::stop_token stop,
                                                      std::string_view base_url,
                                                      std::string_view workspace,
                                                      const SnapshotRequest& request) const {
  TRY(checkWorkspace(workspace));
  SnapshotID ids;
  Call call{.base_url = base_url,
            .route = workspaceEndpoint(workspace, "snapshot-id"),
            .decode = Into(ids, SnapshotIDRecord())};
  // Model and activity are looked at only inside this branch, and an empty one sends no header at
  // all rather than an empty value.
  if (!request.Agent.empty()) {
    call.headers.emplace_back(kAgentHeader, request.Agent);
    if (!request.Model.empty()) call.headers.emplace_back(kModelHeader, request.Model);
    if (!request.Activity.empty()) call.headers.emplace_back(kActivityHeader, request.Activity);
  }
  if (auto done = doJSON(stop, call); !done) return base::Errorf(kErrSnapshotID, done.error());
  // The comparison is exact, so a reply for another workspace is refused even if its identifier is
  // well formed.
  if (ids.Workspace != workspace) {
    return base::Errorf(kErrSnapshotIDWorkspace, ids.Workspace, workspace);
  }
  if (auto valid = safeSnapshotID(ids.ID); !valid) {
    return base::Errorf(kErrSnapshotID, valid.error());
  }
  return ids;
}

base::Result<SnapshotID> HTTPClient::GetSnapshotID(std::stop_token stop, std::string_view base_url,
                                                   std::string_view workspace) const {
  // An empty request has no agent, so none of the agent headers are sent.
  return GetSnapshotIDFor(stop, base_url, workspace, SnapshotRequest{});
}

base::Result<snapshot::Package> HTTPClient::GetSnapshot(std::stop_token stop,
                                                        std::string_view base_url,
                                                        std::string_view workspace) const {
  TRY(checkWorkspace(workspace));
  snapshot::Package package;
  Call call{.base_url = base_url,
            .route = workspaceEndpoint(workspace, "snapshot"),
            .decode = Into(package, PackageRecord())};
  if (auto done = doJSON(stop, call); !done) return base::Errorf(kErrSnapshot, done.error());
  if (package.Workspace != workspace) {
    return base::Errorf(kErrSnapshotWorkspace, package.Workspace, workspace);
  }
  return package;
}

// A success needs no decoder, as only the status matters. Failures that callers have to tell apart
// become sentinels, the others keep the original error under "register agent".
base::Result<> HTTPClient::RegisterAgent(std::stop_token stop, std::string_view base_url,
                                         std::string_view workspace,
                                         const AgentRegistration& registration) const {
  TRY(checkWorkspace(workspace));
  TRY(checkAgent(registration.Name));
  Call call{.method = "POST",
            .base_url = base_url,
            .route = agentEndpoint(workspace, registration.Name),
            .body = EncodeRegistration(registration)};
  auto done = doJSON(stop, call);
  if (done) return base::Ok();
  // Null when the request failed without a reply, for example on a send error; such failures go to
  // the general message at the end.
  if (const StatusError* status = base::As<StatusError>(done.error())) {
    if (status->Code == 409) {
      return base::Errorf(kErrSentinelName, base::Error(ErrAgentNameInUse), registration.Name);
    }
    // A 404 means a missing registration only for a refresh. For a first registration it stays an
    // ordinary status error, with the server's text.
    if (status->Code == 404 && registration.Refresh) {
      return base::Errorf(kErrSentinelName, base::Error(ErrAgentNotRegistered), registration.Name);
    }
  }
  return base::Errorf(kErrRegister, done.error());
}

base::Result<> HTTPClient::UnregisterAgent(std::stop_token stop, std::string_view base_url,
                                           std::string_view workspace, std::string_view agent,
                                           std::string_view client_id,
                                           std::string_view project_key) const {
  TRY(checkWorkspace(workspace));
  TRY(checkAgent(agent));
  // The query is part of the route and doJSON separates it again. Both values are escaped, so an
  // "&" or "=" inside one cannot start another parameter.
  Call call{.method = "DELETE",
            .base_url = base_url,
            .route = agentEndpoint(workspace, agent) +
                     "?client_id=" + http::QueryEscape(client_id) +
                     "&project_key=" + http::QueryEscape(project_key)};
  if (auto done = doJSON(stop, call); !done) return base::Errorf(kErrUnregister, done.error());
  return base::Ok();
}

base::Result<Events> HTTPClient::GetEvents(std::stop_token stop, std::string_view base_url,
                                           std::string_view workspace, std::string_view agent,
                                           std::string_view view_id, std::string_view activity,
                                           base::Duration wait, std::string_view wake) const {
  TRY(checkWorkspace(workspace));
  TRY(checkAgent(agent));
  // Form encoding with the keys in ascending order.
  std::string query;
  // Only the activity is optional. The other three keys are sent even when their value is empty,
  // so the first request of a caller without a view has "since=".
  if (!activity.empty()) query += "activity=" + http::QueryEscape(activity) + "&";
  query += "since=" + http::QueryEscape(view_id);
  // The cast truncates: 1500 ms is sent as 1, and anything positive below a second as 0.
  query +=
      "&wait=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  query += "&wake=" + http::QueryEscape(wake);
  Events events;
  // For workspace "main", agent "bob", view "v1", no activity, a wait of 20 s and an empty wake,
  // the route is "/api/v1/workspaces/main/agents/bob/events?since=v1&wait=20&wake=".
  Call call{.base_url = base_url,
            .route = agentEndpoint(workspace, agent) + "/events?" + query,
            .decode = Into(events, EventsRecord())};
  if (auto done = doJSON(stop, call); !done) return base::Errorf(kErrEvents, done.error());
  return events;
}

}  // namespace palvero::mirror
