#include "tailnet/forward.h"

#include <http_parser.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "http/status.h"
#include "logging/logging.h"
#include "os/net.h"
#include "tailnet/proxy.h"

namespace palvero::tailnet {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kReadChunk = 64 * 1024;
// Bytes of a following request read ahead while one is answered.
constexpr size_t kMaxReadAhead = 64 * 1024;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

constexpr std::string_view kTokenRejected = "tailnet proxy token rejected\n";
constexpr std::string_view kUpstreamUnreachable = "tailnet server unreachable\n";
constexpr std::string_view kBodyTooLarge = "request body too large\n";
constexpr std::string_view kBadRequest = "bad request\n";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kShutdownGraceRanOut = "tailnet proxy: requests still open after %s: %d";

bool Named(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (base::EqualFoldASCII(name, n)) return true;
  }
  return false;
}

// The field names a Connection field lists: they are of that connection only.
std::vector<std::string> ConnectionListed(const Fields& fields) {
  std::vector<std::string> names;
  for (const auto& [name, value] : fields) {
    if (!base::EqualFoldASCII(name, "Connection")) continue;
    for (const std::string& part : base::Split(value, ",")) {
      std::string_view token = base::TrimASCII(part);
      if (!token.empty()) names.emplace_back(token);
    }
  }
  return names;
}

bool Listed(std::string_view name, const std::vector<std::string>& listed) {
  for (const std::string& l : listed) {
    if (base::EqualFoldASCII(name, l)) return true;
  }
  return false;
}

// Fields of one connection only (RFC 9110 7.6.1) and the framing, which each hop has its
// own of.
bool HopByHop(std::string_view name, const std::vector<std::string>& listed) {
  return Named(name, {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                      "Proxy-Authorization", "TE", "Trailer", "Transfer-Encoding", "Upgrade",
                      "Content-Length"}) ||
         Listed(name, listed);
}

// Request fields the server never sees: its Host is its own, the token is the proxy's, and
// the forwarding fields would let a caller claim another origin.
bool DroppedFromRequest(std::string_view name, const std::vector<std::string>& listed) {
  return HopByHop(name, listed) ||
         Named(name, {"Expect", "Host", kTokenHeader, "Forwarded", "X-Forwarded-For",
                      "X-Forwarded-Host", "X-Forwarded-Proto"});
}

std::string Get(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (base::EqualFoldASCII(n, name)) return v;
  }
  return {};
}

std::string StatusLine(int status, std::string_view reason) {
  if (reason.empty()) reason = http::ReasonPhrase(status);
  return base::Sprintf("HTTP/1.1 %d %s\r\n", status, reason);
}

// The path and query of a request target in origin form ("/p?q" from "http://h/p?q").
std::string OriginForm(std::string_view target) {
  if (target.starts_with("/") || target == "*") return std::string(target);
  size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::string(target);
  size_t path = target.find_first_of("/?", scheme + 3);
  if (path == std::string_view::npos) return "/";
  std::string out(target.substr(path));
  if (out.starts_with("?")) out.insert(0, "/");
  return out;
}

// Gathers a message's fields from the parser's callbacks, which may split a name or a value.
struct FieldReader {
  Fields fields;
  bool in_value = false;
  void Name(const char* at, size_t n) {
    if (in_value || fields.empty()) fields.emplace_back();
    in_value = false;
    fields.back().first.append(at, n);
  }
  void Value(const char* at, size_t n) {
    in_value = true;
    fields.back().second.append(at, n);
  }
  void Clear() {
    fields.clear();
    in_value = false;
  }
};

}  // namespace

struct Conn;

struct ForwardServer::Impl {
  Impl(ForwardOptions o, ForwardHooks h) : options(std::move(o)), hooks(std::move(h)) {}

  const ForwardOptions options;
  const ForwardHooks hooks;
  // Destroyed last: every socket below belongs to it.
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread loop;

  // Touched on the loop only.
  bool stopping = false;
  std::set<std::shared_ptr<Conn>> conns;
  struct Idle {
    std::shared_ptr<tcp::socket> sock;
    Clock::time_point since;
  };
  std::vector<Idle> idle;

  // Requests in flight, for the shutdown's grace, and work beside the loop, which the
  // shutdown waits for.
  std::mutex busy_mu;
  std::condition_variable busy_cv;
  size_t busy = 0;    // guarded by busy_mu
  size_t beside = 0;  // guarded by busy_mu
  bool shut = false;  // guarded by busy_mu

  // Runs work that may wait on the node (up to a dial's wait) on a thread of its own, so a
  // node that is slow to come up holds up no other request; it is rare, since connections
  // to the server are kept.
  void Beside(std::function<void()> work) {
    {
      std::lock_guard lock(busy_mu);
      ++beside;
    }
    std::thread([this, work = std::move(work)]() mutable {
      work();
      work = nullptr;  // what it holds goes before the shutdown may end
      std::lock_guard lock(busy_mu);
      --beside;
      busy_cv.notify_all();
    }).detach();
  }

  void Accept();
  std::shared_ptr<tcp::socket> TakeIdle();
  void GiveBack(std::shared_ptr<tcp::socket> sock);
  void Busy(int delta) {
    std::lock_guard lock(busy_mu);
    busy = static_cast<size_t>(static_cast<long>(busy) + delta);
    busy_cv.notify_all();
  }
};

using Impl = ForwardServer::Impl;

namespace {

// A socket of this loop for a connected descriptor of either family.
base::Result<std::shared_ptr<tcp::socket>> Adopt(asio::io_context& io, os::UniqueFd fd) {
  auto local = TRY(os::LocalAddress(fd.get()));
  auto sock = std::make_shared<tcp::socket>(io);
  error_code ec;
  sock->assign(local.ip.find(':') != std::string::npos ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) return base::Error::FromErrno("tailnet proxy: adopt connection", ec.value());
  fd.Release();
  sock->set_option(tcp::no_delay(true), ec);
  return sock;
}

}  // namespace

// One connection of a caller: its requests one after the other, each read whole, then
// answered by the proxy or passed on to the server.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Impl& server, tcp::socket s) : srv(server), sock(std::move(s)), timer(server.io) {
    http_parser_init(&req_parser, HTTP_REQUEST);
    req_parser.data = this;
    http_parser_init(&resp_parser, HTTP_RESPONSE);
    resp_parser.data = this;
  }

  Impl& srv;
  tcp::socket sock;
  asio::steady_timer timer;
  std::array<char, kReadChunk> buf;
  std::string in;  // read, not parsed yet
  bool reading = false;
  bool closed = false;

  // The request being read or answered.
  http_parser req_parser;
  FieldReader req_fields;
  std::string method, target, body;
  bool begun = false;     // a byte of it arrived
  bool complete = false;  // read whole
  bool too_large = false;
  bool keep_alive = true;
  bool head_request = false;
  bool has_body = false;
  bool busy = false;  // being answered
  std::stop_source stop;

  // Writing to the caller.
  std::deque<std::string> out;
  bool writing = false;
  bool finish_after_write = false;  // the reply is whole once the queue is written
  bool close_after_reply = false;

  // The server's side of a forwarded request.
  std::shared_ptr<tcp::socket> up;
  std::array<char, kReadChunk> up_buf;
  http_parser resp_parser;
  FieldReader resp_fields;
  std::string reason;
  bool head_sent = false;
  bool chunked_out = false;
  bool resp_complete = false;
  bool interim = false;

  void Start() {
    ArmTimer(srv.options.idle_timeout);
    Read();
  }

  void ArmTimer(std::chrono::milliseconds d) {
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && !self->closed) self->Close();
    });
  }

  void Read() {
    if (reading || closed) return;
    if (busy && in.size() >= kMaxReadAhead) return;  // read on once this one is answered
    reading = true;
    sock.async_read_some(asio::buffer(buf), [self = shared_from_this()](error_code ec, size_t n) {
      self->reading = false;
      if (self->closed) return;
      if (ec) {
        // The caller went away: a request in flight goes with it.
        self->Close();
        return;
      }
      self->in.append(self->buf.data(), n);
      if (self->busy) {
        self->Read();
      } else {
        self->Parse();
      }
    });
  }

  // --- Reading a request ---

  static int OnURL(http_parser* p, const char* at, size_t n) {
    static_cast<Conn*>(p->data)->target.append(at, n);
    return 0;
  }
  static int OnField(http_parser* p, const char* at, size_t n) {
    static_cast<Conn*>(p->data)->req_fields.Name(at, n);
    return 0;
  }
  static int OnValue(http_parser* p, const char* at, size_t n) {
    static_cast<Conn*>(p->data)->req_fields.Value(at, n);
    return 0;
  }
  static int OnHeaders(http_parser* p) {
    auto* c = static_cast<Conn*>(p->data);
    c->method = http_method_str(static_cast<http_method>(p->method));
    c->keep_alive = http_should_keep_alive(p) != 0;
    c->head_request = p->method == HTTP_HEAD;
    c->has_body = (p->flags & (F_CHUNKED | F_CONTENTLENGTH)) != 0;
    // The body may take its time: only the head is bounded.
    c->timer.cancel();
    if ((p->flags & F_CONTENTLENGTH) && p->content_length > c->srv.options.max_body_bytes) {
      c->too_large = true;
      return -1;  // an error: 1 would only skip the body
    }
    if (base::EqualFoldASCII(Get(c->req_fields.fields, "Expect"), "100-continue") &&
        p->http_major == 1 && p->http_minor >= 1) {
      c->Write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    return 0;
  }
  static int OnBody(http_parser* p, const char* at, size_t n) {
    auto* c = static_cast<Conn*>(p->data);
    if (c->body.size() + n > c->srv.options.max_body_bytes) {
      c->too_large = true;
      return 1;
    }
    c->body.append(at, n);
    return 0;
  }
  static int OnComplete(http_parser* p) {
    static_cast<Conn*>(p->data)->complete = true;
    // One request at a time: what follows stays in the buffer until this one is answered.
    http_parser_pause(p, 1);
    return 0;
  }

  static const http_parser_settings& RequestSettings() {
    static const http_parser_settings s = [] {
      http_parser_settings s{};
      s.on_url = &Conn::OnURL;
      s.on_header_field = &Conn::OnField;
      s.on_header_value = &Conn::OnValue;
      s.on_headers_complete = &Conn::OnHeaders;
      s.on_body = &Conn::OnBody;
      s.on_message_complete = &Conn::OnComplete;
      return s;
    }();
    return s;
  }

  void Parse() {
    if (closed || busy) return;
    if (in.empty()) {
      Read();
      return;
    }
    if (!begun) {
      begun = true;
      ArmTimer(srv.options.read_header_timeout);
    }
    size_t n = http_parser_execute(&req_parser, &RequestSettings(), in.data(), in.size());
    const http_errno err = HTTP_PARSER_ERRNO(&req_parser);
    in.erase(0, n);
    if (too_large) {
      ReplyOwn(413, {}, kPlainText, kBodyTooLarge, true);
      return;
    }
    if (err != HPE_OK && err != HPE_PAUSED) {
      ReplyOwn(400, {}, kPlainText, kBadRequest, true);
      return;
    }
    if (complete) {
      Handle();
      return;
    }
    Read();
  }

  // --- Answering it ---

  void Handle() {
    busy = true;
    srv.Busy(+1);
    Read();  // sees the caller go away meanwhile
    if (!srv.hooks.guard(Get(req_fields.fields, kTokenHeader))) {
      ReplyOwn(401, kProxyToken, kPlainText, kTokenRejected, false);
      return;
    }
    std::string_view path = target;
    path = path.substr(0, path.find('?'));
    if (path == srv.options.status_path) {
      Status();
      return;
    }
    Forward();
  }

  void Status() {
    std::weak_ptr<Conn> weak = shared_from_this();
    srv.Beside([weak, &srv = srv, stop = stop.get_token()] {
      std::string json = srv.hooks.status(stop);
      asio::post(srv.io, [weak, json = std::move(json)] {
        auto self = weak.lock();
        if (self && !self->closed) self->ReplyOwn(200, {}, "application/json", json, false);
      });
    });
  }

  // A reply the proxy makes itself.
  void ReplyOwn(int status, std::string_view proxy_reason, std::string_view content_type,
                std::string_view text, bool close) {
    if (close) close_after_reply = true;
    std::string head = StatusLine(status, {});
    if (!proxy_reason.empty())
      head += std::string(kProxyHeader) + ": " + std::string(proxy_reason) + "\r\n";
    if (content_type == kPlainText) head += "X-Content-Type-Options: nosniff\r\n";
    head += "Content-Type: " + std::string(content_type) + "\r\n";
    head += "Content-Length: " + std::to_string(text.size()) + "\r\n";
    if (close_after_reply || !keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    head.append(text);
    if (!busy) {
      busy = true;
      srv.Busy(+1);
    }
    head_sent = true;
    finish_after_write = true;
    Write(std::move(head));
  }

  void Forward() {
    std::string head = method + " " + OriginForm(target) + " HTTP/1.1\r\n";
    head += "Host: " + srv.options.upstream_host + "\r\n";
    const std::vector<std::string> listed = ConnectionListed(req_fields.fields);
    for (const auto& [name, value] : req_fields.fields) {
      if (!DroppedFromRequest(name, listed)) head += name + ": " + value + "\r\n";
    }
    if (has_body || !body.empty())
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    head += body;
    body.clear();
    request_bytes = std::move(head);

    up = srv.TakeIdle();
    if (up) {
      Send();
      return;
    }
    std::weak_ptr<Conn> weak = shared_from_this();
    srv.Beside([weak, &srv = srv, stop = stop.get_token()] {
      auto fd = srv.hooks.dial(stop);
      asio::post(srv.io, [weak, &srv, fd = std::move(fd)]() mutable {
        auto self = weak.lock();
        if (!self || self->closed) return;  // the descriptor closes with `fd`
        if (!fd) return self->UpstreamFailed(fd.error().message());
        auto sock = Adopt(srv.io, std::move(*fd));
        if (!sock) return self->UpstreamFailed(sock.error().message());
        self->up = std::move(*sock);
        self->Send();
      });
    });
  }
  std::string request_bytes;

  void Send() {
    asio::async_write(*up, asio::buffer(request_bytes),
                      [self = shared_from_this(), up = up](error_code ec, size_t) {
                        if (self->closed || self->up != up) return;
                        self->request_bytes.clear();
                        if (ec) return self->UpstreamFailed(ec.message());
                        self->ReadUpstream();
                      });
  }

  void ReadUpstream() {
    up->async_read_some(
        asio::buffer(up_buf), [self = shared_from_this(), up = up](error_code ec, size_t n) {
          if (self->closed || self->up != up) return;
          if (ec && ec != asio::error::eof) return self->UpstreamFailed(ec.message());
          // An empty read tells the parser the server closed: the end of a reply that runs to it.
          http_parser_execute(&self->resp_parser, &ResponseSettings(),
                              ec ? nullptr : self->up_buf.data(), ec ? 0 : n);
          const http_errno err = HTTP_PARSER_ERRNO(&self->resp_parser);
          if (err != HPE_OK && err != HPE_PAUSED) {
            return self->UpstreamFailed(http_errno_description(err));
          }
          if (!self->resp_complete && ec)
            return self->UpstreamFailed("connection closed mid-reply");
          if (self->resp_complete) {
            if (self->chunked_out) self->out.emplace_back("0\r\n\r\n");
            const bool reuse = !ec && http_should_keep_alive(&self->resp_parser) != 0;
            auto sock = std::move(self->up);
            if (reuse) self->srv.GiveBack(std::move(sock));
            self->finish_after_write = true;
            self->Flush();
            return;
          }
          // Read on once the caller has what came: a slow caller holds the server back.
          self->Flush();
        });
  }

  static int OnStatus(http_parser* p, const char* at, size_t n) {
    static_cast<Conn*>(p->data)->reason.append(at, n);
    return 0;
  }
  static int OnRespField(http_parser* p, const char* at, size_t n) {
    static_cast<Conn*>(p->data)->resp_fields.Name(at, n);
    return 0;
  }
  static int OnRespValue(http_parser* p, const char* at, size_t n) {
    static_cast<Conn*>(p->data)->resp_fields.Value(at, n);
    return 0;
  }
  static int OnRespHeaders(http_parser* p) {
    auto* c = static_cast<Conn*>(p->data);
    const int status = static_cast<int>(p->status_code);
    if (status / 100 == 1) {
      // An interim reply goes no further; the reply proper follows it. A switch of
      // protocols is not something this proxy carries.
      if (status == 101) return -1;
      c->interim = true;
      return 0;
    }
    std::string head = StatusLine(status, c->reason);
    const std::vector<std::string> listed = ConnectionListed(c->resp_fields.fields);
    for (const auto& [name, value] : c->resp_fields.fields) {
      if (!HopByHop(name, listed)) head += name + ": " + value + "\r\n";
    }
    const bool no_body = c->head_request || status == 204 || status == 304;
    if (no_body) {
      // What a GET would carry, as the server said it.
      if (std::string length = Get(c->resp_fields.fields, "Content-Length");
          !length.empty() && status != 204) {
        head += "Content-Length: " + length + "\r\n";
      }
    } else if ((p->flags & F_CONTENTLENGTH) && !(p->flags & F_CHUNKED)) {
      head += "Content-Length: " + std::to_string(p->content_length) + "\r\n";
    } else if (c->req_parser.http_major == 1 && c->req_parser.http_minor >= 1) {
      // A chunked reply, or one that runs to the server's close, goes out chunked.
      c->chunked_out = true;
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      c->keep_alive = false;
    }
    if (!c->keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    c->head_sent = true;
    c->out.push_back(std::move(head));
    return c->head_request ? 1 : 0;  // 1: no body follows
  }
  static int OnRespBody(http_parser* p, const char* at, size_t n) {
    auto* c = static_cast<Conn*>(p->data);
    if (c->chunked_out) {
      c->out.push_back(base::Sprintf("%x\r\n", n) + std::string(at, n) + "\r\n");
    } else {
      c->out.emplace_back(at, n);
    }
    return 0;
  }
  static int OnRespComplete(http_parser* p) {
    auto* c = static_cast<Conn*>(p->data);
    if (c->interim) {
      c->interim = false;
      c->reason.clear();
      c->resp_fields.Clear();
      return 0;
    }
    c->resp_complete = true;
    http_parser_pause(p, 1);
    return 0;
  }

  static const http_parser_settings& ResponseSettings() {
    static const http_parser_settings s = [] {
      http_parser_settings s{};
      s.on_status = &Conn::OnStatus;
      s.on_header_field = &Conn::OnRespField;
      s.on_header_value = &Conn::OnRespValue;
      s.on_headers_complete = &Conn::OnRespHeaders;
      s.on_body = &Conn::OnRespBody;
      s.on_message_complete = &Conn::OnRespComplete;
      return s;
    }();
    return s;
  }

  void UpstreamFailed(const std::string& why) {
    if (up) {
      error_code ignored;
      up->close(ignored);
      up.reset();
    }
    if (head_sent) {
      // Part of the reply is out; the rest cannot follow.
      logging::L_debug("tailnet proxy reply cut short error=%s", why);
      close_after_reply = true;
      finish_after_write = true;
      Flush();
      return;
    }
    logging::L_debug("tailnet proxy upstream failed error=%s", why);
    ReplyOwn(502, kProxyUpstream, kPlainText, kUpstreamUnreachable, false);
  }

  // --- Writing to the caller ---

  void Write(std::string bytes) {
    out.push_back(std::move(bytes));
    Flush();
  }

  void Flush() {
    if (writing || closed) return;
    if (out.empty()) {
      Drained();
      return;
    }
    writing = true;
    // Everything queued goes in one write.
    std::vector<asio::const_buffer> bufs;
    for (const std::string& s : out) bufs.push_back(asio::buffer(s));
    const size_t pieces = out.size();
    asio::async_write(sock, bufs, [self = shared_from_this(), pieces](error_code ec, size_t) {
      self->writing = false;
      if (self->closed) return;
      if (ec) return self->Close();
      self->out.erase(self->out.begin(), self->out.begin() + static_cast<ptrdiff_t>(pieces));
      self->Flush();
    });
  }

  void Drained() {
    if (!busy) return;
    if (finish_after_write) {
      Finish();
    } else if (up) {
      ReadUpstream();
    }
  }

  // The reply is out: the next request, or the end of the connection.
  void Finish() {
    busy = false;
    srv.Busy(-1);
    if (close_after_reply || !keep_alive || srv.stopping) {
      Close();
      return;
    }
    http_parser_init(&req_parser, HTTP_REQUEST);
    http_parser_init(&resp_parser, HTTP_RESPONSE);
    req_fields.Clear();
    resp_fields.Clear();
    method.clear();
    target.clear();
    body.clear();
    reason.clear();
    begun = complete = too_large = head_request = has_body = false;
    head_sent = chunked_out = resp_complete = interim = finish_after_write = false;
    keep_alive = true;
    stop = std::stop_source();
    ArmTimer(srv.options.idle_timeout);
    Parse();
  }

  bool Idle() const { return !busy && !begun && out.empty(); }

  void Close() {
    if (closed) return;
    closed = true;
    // Whatever waits on the node for this request stops waiting.
    stop.request_stop();
    if (busy) {
      busy = false;
      srv.Busy(-1);
    }
    error_code ignored;
    timer.cancel();
    sock.close(ignored);
    if (up) {
      up->close(ignored);
      up.reset();
    }
    srv.conns.erase(shared_from_this());
  }
};

void Impl::Accept() {
  // The server object outlives the loop, so its handlers need not keep it alive.
  acceptor->async_accept(io, [this](error_code ec, tcp::socket sock) {
    if (stopping || !acceptor->is_open()) return;
    if (ec) {
      logging::L_warn("tailnet proxy accept failed error=%s", ec.message());
      // Out of descriptors, say: try again shortly instead of spinning.
      auto pause = std::make_shared<asio::steady_timer>(io, kAcceptRetry);
      pause->async_wait([this, pause](error_code) {
        if (!stopping) Accept();
      });
      return;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Conn>(*this, std::move(sock));
    conns.insert(conn);
    conn->Start();
    Accept();
  });
}

std::shared_ptr<tcp::socket> Impl::TakeIdle() {
  while (!idle.empty()) {
    Idle item = std::move(idle.back());
    idle.pop_back();
    if (Clock::now() - item.since > options.upstream_idle_timeout) continue;
    // A connection the server closed meanwhile reads as its end; a live one has nothing.
    error_code ec;
    char probe;
    item.sock->non_blocking(true, ec);
    size_t n = item.sock->receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return item.sock;
    (void)n;
  }
  return nullptr;
}

void Impl::GiveBack(std::shared_ptr<tcp::socket> sock) {
  if (stopping || idle.size() >= options.max_idle_upstreams) return;
  idle.push_back(Idle{std::move(sock), Clock::now()});
}

base::Result<std::unique_ptr<ForwardServer>> ForwardServer::Start(os::UniqueFd listener,
                                                                  ForwardOptions options,
                                                                  ForwardHooks hooks) {
  auto impl = std::make_shared<Impl>(std::move(options), std::move(hooks));
  auto local = TRY(os::LocalAddress(listener.get()));
  error_code ec;
  impl->acceptor.emplace(impl->io);
  impl->acceptor->assign(local.ip.find(':') != std::string::npos ? tcp::v6() : tcp::v4(),
                         listener.get(), ec);
  if (ec) return base::Error::FromErrno("tailnet proxy: serve listener", ec.value());
  listener.Release();
  asio::post(impl->io, [impl = impl.get()] { impl->Accept(); });
  impl->loop = std::thread([impl = impl.get()] {
    auto work = asio::make_work_guard(impl->io);
    for (;;) {
      try {
        impl->io.run();
        return;
      } catch (const std::exception& e) {
        logging::L_error("tailnet proxy loop failed error=%s", e.what());
      }
    }
  });
  return std::unique_ptr<ForwardServer>(new ForwardServer(std::move(impl)));
}

ForwardServer::~ForwardServer() {
  (void)Shutdown(std::chrono::milliseconds(0));
}

base::Result<> ForwardServer::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.busy_mu);
    if (s.shut) return base::Ok();
    s.shut = true;
  }
  // No new connections; idle ones go at once, busy ones once their reply is out.
  std::promise<void> quiet;
  asio::post(s.io, [&s, &quiet] {
    s.stopping = true;
    error_code ignored;
    s.acceptor->close(ignored);
    for (auto& c : std::vector<std::shared_ptr<Conn>>(s.conns.begin(), s.conns.end())) {
      if (c->Idle()) c->Close();
    }
    s.idle.clear();
    quiet.set_value();
  });
  quiet.get_future().wait();
  size_t open = 0;
  {
    std::unique_lock lock(s.busy_mu);
    s.busy_cv.wait_for(lock, grace, [&] { return s.busy == 0; });
    open = s.busy;
  }
  std::promise<void> closed;
  asio::post(s.io, [&s, &closed] {
    for (auto& c : std::vector<std::shared_ptr<Conn>>(s.conns.begin(), s.conns.end())) {
      c->Close();
    }
    closed.set_value();
  });
  closed.get_future().wait();
  // Dials and status requests under way were told to stop; they end before the hooks go.
  {
    std::unique_lock lock(s.busy_mu);
    s.busy_cv.wait(lock, [&] { return s.beside == 0; });
  }
  s.io.stop();
  if (s.loop.joinable()) s.loop.join();
  if (open > 0) return base::Errorf(kShutdownGraceRanOut, base::FormatDuration(grace), open);
  return base::Ok();
}

}  // namespace palvero::tailnet
