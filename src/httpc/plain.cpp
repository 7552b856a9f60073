/*
 * Sends one HTTP/1.1 request over a new connection with Boost.Beast, running its asynchronous
 * operations one at a time on a private io_context. Do checks the method, URL and header fields,
 * then looks up the host, connects, writes, and reads the head and the body. Step makes an
 * asynchronous operation look like a blocking call that the stream's deadline or the stop callback
 * can still end. Errors on the way go through one function that tells cancellation, time-out and
 * system errors apart. PlainURL uses the same parser as Do, so the two agree on which URLs are
 * accepted.
 */
#include "httpc/plain.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/format.h"
#include "base/strings.h"

namespace palvero::httpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 64 * 1024;

struct Target {
  std::string host;       // without brackets
  std::string port;       // "80" when the URL names none
  std::string authority;  // as written, for the Host field
  std::string path;       // path and query, "/" at least
};

std::optional<Target> ParseTarget(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() ||
      !base::EqualFoldASCII(url.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  const size_t end = rest.find_first_of("/?#");
  Target t;
  t.authority = std::string(rest.substr(0, end));
  std::string_view path = end == std::string_view::npos ? "" : rest.substr(end);
  path = path.substr(0, path.find('#'));
  t.path = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  std::string_view a = t.authority;
  if (a.empty() || a.find('@') != std::string_view::npos) return std::nullopt;
  if (a[0] == '[') {
    const size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(a.substr(1, close - 1));
    a.remove_prefix(close + 1);
    if (!a.empty() && a[0] != ':') return std::nullopt;
  } else {
    t.host = std::string(a.substr(0, a.find(':')));
    a.remove_prefix(t.host.size());
  }
  // Here a is empty or begins with the colon. A colon with nothing after it also gives port 80.
  if (!a.empty()) a.remove_prefix(1);  // the colon
  t.port = a.empty() ? "80" : std::string(a);
  uint64_t port = 0;
  if (t.host.empty() || !base::ParseUint(t.port, port) || port == 0 || port > 65535) {
    return std::nullopt;
  }
  return t;
}

// A line break in a value would end the field and start another, and a colon in a name would move
// the point where the value begins.
bool ValidField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Runs one asynchronous step to its end; the stream's expiry bounds it.
template <class Start>
beast::error_code Step(asio::io_context& ioc, Start&& start) {
  beast::error_code result;
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  // run() leaves the context stopped once it is out of work, and without a restart the next run
  // would return at once. The callback has run by the time run() returns, so its reference to
  // result stays valid.
  ioc.restart();
  ioc.run();
  return result;
}

}  // namespace

PlainClient::PlainClient(ClientOptions options) : options_(std::move(options)) {}

bool PlainURL(std::string_view url) {
  return ParseTarget(url).has_value();
}

base::Result<Response> PlainClient::Do(const Request& req, std::stop_token stop) {
  const std::string where = req.method + " " + RedactURL(req.url);
  auto fail = [&](std::string_view what) { return base::Errorf("%s: %s", where, what); };
  auto canceled = [&] { return base::Errorf("%s: %w", where, base::Error(kErrCanceled)); };
  if (stop.stop_requested()) return canceled();
  if (req.method.empty()) return fail("empty method");
  for (char c : req.method) {
    if (c < 'A' || c > 'Z') return fail("invalid method");
  }
  std::optional<Target> target = ParseTarget(req.url);
  if (!target) return fail("not a plain http URL with a host");

  bhttp::request<bhttp::string_body> out(bhttp::string_to_verb(req.method), target->path, 11);
  if (out.method() == bhttp::verb::unknown) out.method_string(req.method);
  out.set(bhttp::field::host, target->authority);
  for (const auto& [name, value] : req.header.fields()) {
    if (!ValidField(name, value)) return base::Errorf("%s: invalid header field %q", where, name);
    out.insert(name, value);
  }
  // Set after the caller's fields, so it replaces a Connection field among them.
  out.set(bhttp::field::connection, "close");
  out.body() = req.body;
  // prepare_payload takes Content-Length from the body, 7 for {"a":1}. An empty POST or PUT states
  // a length of 0, while a GET without a body states none.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out.prepare_payload();
  }

  // A positive limit in the request overrides the client's; when neither is positive there is
  // none. Connecting cannot outlast the whole: 200 ms overall with 500 ms to connect leaves 200
  // ms.
  const auto whole = req.timeout.count() > 0 ? req.timeout : options_.timeout;
  const auto connect =
      req.connect_timeout.count() > 0 ? req.connect_timeout : options_.connect_timeout;
  const auto deadline = whole.count() > 0 ? Clock::now() + whole : Clock::time_point::max();
  const auto connect_deadline =
      connect.count() > 0 ? std::min(deadline, Clock::now() + connect) : deadline;

  // Both must be declared before the stop callback that uses them, so that it is destroyed first.
  // The callback posts the close because a stop may come from another thread, and the socket
  // should be touched only by the one inside run().
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  // Stopping closes the connection, which ends the step under way with an error.
  std::stop_callback on_stop(stop, [&] { asio::post(ioc, [&] { stream.socket().close(); }); });
  auto timed_out = [&] {
    return base::Error(where + ": " + std::string(kErrTimeout.text())).WithSentinel(kErrTimeout);
  };
  auto failed = [&](beast::error_code ec) -> base::Error {
    // Asked first: closing the socket makes the step fail with an error of its own, which would
    // hide the cancellation.
    if (stop.stop_requested()) return canceled();
    if (ec == beast::error::timeout) return timed_out();
    std::string message = where + ": " + ec.message();
    if (ec.category() == asio::error::get_system_category() ||
        ec.category() == boost::system::system_category()) {
      // Keep the system's errno so callers can tell a refused connection from the rest.
      return base::Error::Wrap(std::move(message), base::Error::FromErrno("connect", ec.value()));
    }
    return base::Error(std::move(message));
  };

  // An address is used as it is; a name is looked up first.
  std::vector<tcp::endpoint> endpoints;
  beast::error_code ec;
  // ParseTarget has already checked that this is a number from 1 to 65535.
  const uint16_t port = static_cast<uint16_t>(std::stoi(target->port));
  if (auto address = asio::ip::make_address(target->host, ec); !ec) {
    endpoints.emplace_back(address, port);
  } else {
    tcp::resolver resolver(ioc);
    auto found = resolver.resolve(target->host, target->port, ec);
    if (ec) return failed(ec);
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }
  // The lookup does not run through Step, so a stop during it is noticed here.
  if (stop.stop_requested()) return canceled();

  stream.expires_at(connect_deadline);
  if (ec = Step(ioc,
                [&](auto done) {
                  stream.async_connect(
                      endpoints, [done](beast::error_code e, const tcp::endpoint&) { done(e); });
                });
      ec) {
    return failed(ec);
  }
  // One fixed time for the write and the reads below. It is not renewed for each piece, so a reply
  // that trickles in cannot stretch it.
  stream.expires_at(deadline);
  if (ec = Step(ioc, [&](auto done) { bhttp::async_write(stream, out, done); }); ec) {
    return failed(ec);
  }

  // Reading the head can take in the start of the body too. Those bytes wait in this buffer, so
  // the later reads must get the same one.
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);               // the caller limits what it keeps
  if (req.method == "HEAD") parser.skip(true);  // its reply has a length but no body
  if (ec = Step(ioc, [&](auto done) { bhttp::async_read_header(stream, buffer, parser, done); });
      ec) {
    return failed(ec);
  }
  Response resp;
  resp.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    resp.header.Add(std::string(field.name_string()), std::string(field.value()));
  }
  // Left uninitialised: filling it would touch every page of it, and a short process (a hook)
  // pays a page fault for each, while replies are mostly far smaller.
  const auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
  while (!parser.is_done()) {
    // Beast moves data forward and lowers size as it fills the chunk, so both are set again each
    // round. After a body of abcdefg 65529 is left, and 65536 - 65529 gives the 7 bytes read.
    parser.get().body().data = chunk.get();
    parser.get().body().size = kChunk;
    ec = Step(ioc, [&](auto done) { bhttp::async_read(stream, buffer, parser, done); });
    // The chunk is full and the message is not finished, which is normal for a long reply.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return failed(ec);
    const size_t n = kChunk - parser.get().body().size;
    if (n == 0) continue;
    const std::string_view piece(chunk.get(), n);
    if (req.on_body) {
      if (!req.on_body(resp, piece)) return fail("reply body reader stopped the transfer");
    } else {
      resp.body.append(piece);
    }
  }
  // The reply is complete, so a failed shutdown changes nothing for the caller.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return resp;
}

}  // namespace palvero::httpc
