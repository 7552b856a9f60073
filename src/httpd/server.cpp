// The connection engine: listening, reading requests with the HTTP parser, running handlers
// on the handler pool, writing replies (whole, chunked, or straight from files), time-outs,
// per-request cancellation and the orderly stop. This is the one file of the server that
// includes the networking library.
//
// Threads: each connection lives on its own strand of the io context; handlers run on the
// handler pool; an Exchange is shared between the two and guards its reply state with its own
// mutex. An Exchange only holds a weak reference to its connection, and every call from an
// Exchange into the io side passes the server's gate, so an Exchange kept after the server
// is gone is inert instead of touching freed io objects.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/time.h"
#include "http/date.h"
#include "http/host.h"
#include "http/status.h"
#include "httpd/httpd.h"
#include "logging/logging.h"

namespace palvero::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Largest request line plus header fields.
constexpr uint32_t kMaxHeaderBytes = 64 * 1024;
// What the read buffer may hold: a header, or pipelined bytes read while a reply is open.
constexpr size_t kReadBufferLimit = kMaxHeaderBytes + 4096;
constexpr size_t kScratchSize = 16 * 1024;
// Room a read is given: a buffer grown only on demand takes a request 512 bytes at a time,
// each piece one more turn of the event loop.
constexpr size_t kReadChunk = 16 * 1024;
// How long a closing connection keeps reading what the client still sends, so that the
// reply is not destroyed by a reset from unread input.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kSendfileSlice = 1 << 20;
// Bytes one connection may send from a file before it lets other connections run.
constexpr size_t kSendfileTurn = 4 << 20;
constexpr size_t kFileBufferSize = 64 * 1024;
// Small writes are merged into one piece up to this size.
constexpr size_t kMergeLimit = 64 * 1024;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kShutdownGraceRanOut =
    "shutdown: grace period of %s ran out with %d open requests";

// One piece of a reply body: bytes, or a range of an open file.
struct Segment {
  std::string data;
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool is_file() const { return fd >= 0; }
  uint64_t size() const { return is_file() ? length : data.size(); }
};

Segment Bytes(std::string s) {
  Segment seg;
  seg.data = std::move(s);
  return seg;
}

// Closed once the server's io objects are about to go; checked by every Exchange call that
// would reach them.
struct Gate {
  std::shared_mutex mu;
  bool closed = false;
};

// A request body read into a string up to a cap. Past the cap the reader keeps the first
// bytes, notes the overflow and stops the parser.
struct CappedBody {
  struct value_type {
    std::string data;
    size_t cap = 0;
    bool over = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length) body_.data.reserve(static_cast<size_t>(std::min<uint64_t>(*length, body_.cap)));
      ec = {};
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      size_t used = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        size_t room = body_.cap - body_.data.size();
        size_t n = std::min(room, b.size());
        body_.data.append(static_cast<const char*>(b.data()), n);
        used += b.size();
        if (n < b.size()) {
          body_.over = true;
          ec = bhttp::error::body_limit;
          return used;
        }
      }
      ec = {};
      return used;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return base::Sprintf("[%s]:%d", a.to_string(), ep.port());
  return base::Sprintf("%s:%d", a.to_string(), ep.port());
}

const std::string& CachedDate() {
  thread_local time_t sec = 0;
  thread_local std::string text;
  auto now = std::chrono::system_clock::now();
  time_t s = std::chrono::system_clock::to_time_t(now);
  if (s != sec || text.empty()) {
    sec = s;
    text = http::FormatHTTPDate(now);
  }
  return text;
}

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// A header value with line breaks and NULs turned into spaces, so that no value written by
// a handler can end the header early or add fields of its own.
void AppendFieldValue(std::string& out, std::string_view value) {
  for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

bool ParseDecimal(std::string_view s, uint64_t& out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Splits the request target into path and query. Origin form ("/a?b"), absolute form
// ("http://host/a?b") and "*" for OPTIONS are the forms a server must accept.
bool SplitTarget(std::string_view target, std::string_view method, std::string& raw_path,
                 std::string& raw_query) {
  if (target.empty()) return false;
  if (target == "*") {
    if (method != "OPTIONS") return false;
    raw_path = "*";
    return true;
  }
  if (target.front() != '/') {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view name = target.substr(0, scheme);
    if (!beast::iequals(name, "http") && !beast::iequals(name, "https")) return false;
    std::string_view rest = target.substr(scheme + 3);
    size_t path = rest.find_first_of("/?");
    if (path == std::string_view::npos) {
      raw_path = "/";
      return true;
    }
    target = rest.substr(path);
    if (target.front() == '?') {
      raw_path = "/";
      raw_query = std::string(target.substr(1));
      return true;
    }
  }
  size_t q = target.find('?');
  raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) raw_query = std::string(target.substr(q + 1));
  return true;
}

// Runs code of the server's users on a pool thread, where an escaping exception would end
// the process.
template <class Fn>
void Guarded(std::string_view what, const Fn& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logging::L_error("%s failed error=%s", what, e.what());
  } catch (...) {
    logging::L_error("%s failed", what);
  }
}

class Conn;
class ExchangeImpl;

// Everything the server owns. Server::Impl is this under the header's name.
struct Engine {
  Engine(Handler h, Options o) : handler(std::move(h)), opts(std::move(o)) {
    if (opts.io_threads < 1) opts.io_threads = 1;
    if (opts.handler_threads < 1) {
      unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      opts.handler_threads = static_cast<int>(std::max(8u, 2 * cores));
    }
  }

  Handler handler;
  Options opts;
  asio::io_context io;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards the fields up to the io threads
  std::condition_variable cv;
  bool started = false;
  bool shut = false;
  bool cancelled = false;
  size_t busy = 0;  // connections with a request open
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  std::unordered_set<ExchangeImpl*> exchanges;
  std::vector<std::string> addrs;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;

  std::unique_ptr<asio::thread_pool> pool;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;

  void Accept(const std::shared_ptr<tcp::acceptor>& acc);
  base::Result<std::string> AddAcceptor(std::shared_ptr<tcp::acceptor> acc);
  void RunHandler(const std::shared_ptr<ExchangeImpl>& ex);
  void PostToPool(std::function<void()> fn) {
    if (pool) asio::post(*pool, std::move(fn));
  }
  void Register(const std::shared_ptr<ExchangeImpl>& ex);
  void Unregister(ExchangeImpl* ex) {
    std::lock_guard lk(mu);
    exchanges.erase(ex);
  }
  std::vector<std::shared_ptr<Conn>> LiveConns();
  void CloseAcceptors();
  void Stop();
};

class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(Engine& srv, Request req, std::weak_ptr<Conn> conn, bool head)
      : srv_(&srv), gate_(srv.gate), req_(std::move(req)), conn_(std::move(conn)), head_(head) {}
  ~ExchangeImpl() override {
    for (int fd : fds_) ::close(fd);
  }

  Request& request() override { return req_; }
  std::stop_token stop_token() const override { return stop_.get_token(); }
  http::Headers& header() override { return header_; }

  void WriteHeader(int status) override {
    std::lock_guard lk(mu_);
    if (finished_ || header_written_) return;
    FreezeLocked(status);
  }

  void Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    if (finished_) return;
    if (!header_written_) FreezeLocked(200);
    body_bytes_ += data.size();
    if (head_ || data.empty()) return;
    if (!pending_.empty() && !pending_.back().is_file() &&
        pending_.back().data.size() + data.size() <= kMergeLimit) {
      pending_.back().data.append(data);
    } else {
      pending_.push_back(Bytes(std::string(data)));
    }
  }

  void WriteFile(int fd, uint64_t offset, uint64_t length) override {
    if (fd < 0) return;
    std::unique_lock lk(mu_);
    bool owned = std::find(fds_.begin(), fds_.end(), fd) != fds_.end();
    if (finished_) {
      lk.unlock();
      if (!owned) ::close(fd);
      return;
    }
    if (!owned) fds_.push_back(fd);
    if (!header_written_) FreezeLocked(200);
    body_bytes_ += length;
    if (head_ || length == 0) return;
    Segment seg;
    seg.fd = fd;
    seg.offset = offset;
    seg.length = length;
    pending_.push_back(std::move(seg));
  }

  void Flush() override {
    {
      std::lock_guard lk(mu_);
      if (finished_) return;
      if (!header_written_) FreezeLocked(200);
      flush_ = true;
    }
    Notify();
  }

  int status() const override {
    std::lock_guard lk(mu_);
    return status_;
  }
  bool header_written() const override {
    std::lock_guard lk(mu_);
    return header_written_;
  }
  void Defer() override {
    std::lock_guard lk(mu_);
    deferred_ = true;
  }

  void Finish() override {
    {
      std::lock_guard lk(mu_);
      if (finished_) return;
      finished_ = true;
      if (!header_written_) FreezeLocked(status_);
    }
    if (!Notify()) stop_.request_stop();  // no server left to send it: stop here
  }

  bool finished() const override {
    std::lock_guard lk(mu_);
    return finished_;
  }

  void After(std::chrono::steady_clock::duration d, std::function<void()> fn) override;

  void OnFinish(std::function<void(int status)> fn) override {
    int status;
    {
      std::lock_guard lk(mu_);
      if (!done_) {
        on_finish_.push_back(std::move(fn));
        return;
      }
      status = status_;
    }
    fn(status);
  }

  // The server's side.
  std::shared_ptr<ExchangeImpl> Self() {
    return std::static_pointer_cast<ExchangeImpl>(shared_from_this());
  }
  void RequestStop() { stop_.request_stop(); }
  void HandlerReturned() {
    bool finish;
    bool parked;
    {
      std::lock_guard lk(mu_);
      finish = !deferred_ && !finished_;
      parked = deferred_ && !finished_;
    }
    if (finish) Finish();
    if (parked) Park();
  }
  void HandlerFailed();
  // On the connection's strand, once the reply went out or was abandoned.
  void Done();

 private:
  friend class Conn;

  void FreezeLocked(int status) {
    if (status < 200 || status > 999) {
      logging::L_warn("http handler gave an invalid status status=%d path=%s", status, req_.path);
      status = 500;
    }
    status_ = status;
    frozen_ = header_;
    header_written_ = true;
  }
  // Asks the connection to send what is pending; false when the server is gone.
  bool Notify();
  void Park();

  Engine* srv_;
  std::shared_ptr<Gate> gate_;
  Request req_;
  std::weak_ptr<Conn> conn_;
  const bool head_;
  std::stop_source stop_;
  http::Headers header_;  // the handler's, unguarded like any response header

  mutable std::mutex mu_;
  http::Headers frozen_;  // the header as it was at WriteHeader
  int status_ = 200;
  bool header_written_ = false;
  bool flush_ = false;
  bool finished_ = false;
  bool deferred_ = false;
  bool done_ = false;
  bool notify_posted_ = false;
  uint64_t body_bytes_ = 0;
  std::deque<Segment> pending_;
  std::vector<int> fds_;
  std::vector<std::function<void(int)>> on_finish_;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Engine& srv, tcp::socket sock)
      : srv_(srv),
        exec_(sock.get_executor()),
        sock_(std::move(sock)),
        buf_(kReadBufferLimit),
        timer_(exec_) {}

  const asio::any_io_executor& executor() const { return exec_; }

  void Start() {
    self_ = shared_from_this();
    reg_.srv = &srv_;
    reg_.conn = this;
    {
      std::lock_guard lk(srv_.mu);
      srv_.conns[this] = weak_from_this();
    }
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    // Reads while an exchange is open and sendfile must return instead of waiting.
    sock_.non_blocking(true, ec);
    sock_.native_non_blocking(true, ec);
    remote_ = FormatEndpoint(sock_.remote_endpoint(ec));
    local_ = FormatEndpoint(sock_.local_endpoint(ec));
    if (srv_.stopping) {
      Close();
      return;
    }
    // The first request's header time-out runs from the connection's start.
    ArmTimer(srv_.opts.read_header_timeout);
    WaitForRequest();
  }

  void CloseIfIdle() {
    if (state_ == State::kIdle) Close();
  }

  void Abort(const std::shared_ptr<ExchangeImpl>& ex) {
    if (ex_ == ex) Close();
  }

  // The exchange outlived its handler: a parked exchange keeps no read buffer.
  void Park(const std::shared_ptr<ExchangeImpl>& ex) {
    if (ex_ == ex && buf_.size() == 0) buf_.shrink_to_fit();
  }

  void AddTimer(const std::shared_ptr<ExchangeImpl>& ex, std::chrono::steady_clock::duration d,
                std::function<void()> fn) {
    if (ex_ != ex || state_ == State::kClosed) return;
    auto t = std::make_shared<asio::steady_timer>(exec_);
    t->expires_after(d);
    after_timers_.push_back(t);
    t->async_wait([self = shared_from_this(), t, ex, fn = std::move(fn)](error_code ec) mutable {
      std::erase(self->after_timers_, t);
      if (ec || self->ex_ != ex) return;
      self->srv_.PostToPool([ex, fn = std::move(fn)] {
        if (!ex->finished()) Guarded("http timer", fn);
      });
    });
  }

  // Sends what the exchange has made ready; completes the exchange once all is sent.
  void Pump() {
    if (!ex_ || writing_ || state_ == State::kClosed) return;
    bool finished;
    {
      std::lock_guard lk(ex_->mu_);
      ex_->notify_posted_ = false;
      if (!head_sent_) {
        if (!ex_->finished_ && !ex_->flush_) return;
        out_.push_back(Bytes(BuildHeadLocked(*ex_)));
        head_sent_ = true;
      }
      TakePendingLocked(*ex_);
      finished = ex_->finished_;
    }
    if (finished && !terminal_) {
      terminal_ = true;
      if (chunked_) out_.push_back(Bytes("0\r\n\r\n"));
      ex_->RequestStop();
    }
    if (!out_.empty()) {
      WriteLoop();
    } else if (terminal_) {
      Complete();
    }
  }

  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    DisarmTimer();
    CancelAfterTimers();
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    // Parser and reply pieces stay: operations cancelled by the close still refer to them
    // until they complete.
    if (ex_) {
      auto ex = std::move(ex_);
      ex->Done();
    }
    SetBusy(false);
    self_.reset();
  }

 private:
  enum class State { kIdle, kReading, kBusy, kClosing, kClosed };

  // Leaves the server's list of connections. Declared first, so it runs after the socket and
  // timers are destroyed: the server may free the io context as soon as the list is empty.
  struct Registration {
    Engine* srv = nullptr;
    Conn* conn = nullptr;
    Registration() = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
      if (!srv) return;
      std::lock_guard lk(srv->mu);
      srv->conns.erase(conn);
      srv->cv.notify_all();
    }
  };

  void SetBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    std::lock_guard lk(srv_.mu);
    if (busy) {
      ++srv_.busy;
    } else if (--srv_.busy == 0) {
      srv_.cv.notify_all();
    }
  }

  void ArmTimer(std::chrono::steady_clock::duration d) {
    uint64_t gen = ++timer_gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->Close();
    });
  }

  void DisarmTimer() {
    ++timer_gen_;
    timer_.cancel();
  }

  void CancelAfterTimers() {
    for (auto& t : after_timers_) t->cancel();
    after_timers_.clear();
  }

  // Waits, without a buffer, until the next request's first bytes (or the end) arrive.
  void WaitForRequest() {
    state_ = State::kIdle;
    if (buf_.size() == 0) buf_.shrink_to_fit();
    uint64_t gen = ++wait_gen_;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](error_code ec) {
      if (gen != self->wait_gen_ || self->state_ != State::kIdle) return;
      if (ec) {
        self->Close();
        return;
      }
      if (!self->first_) self->ArmTimer(self->srv_.opts.read_header_timeout);
      self->ReadHeader();
    });
  }

  void NextRequest() {
    first_ = false;
    if (srv_.stopping) {
      Close();
      return;
    }
    if (buf_.size() > 0) {
      ArmTimer(srv_.opts.read_header_timeout);
      ReadHeader();
      return;
    }
    ArmTimer(srv_.opts.idle_timeout);
    WaitForRequest();
  }

  // The room stays while the header is consumed, so the body's reads get it too.
  void ReserveRead() {
    const size_t want = std::min(buf_.max_size(), buf_.size() + kReadChunk);
    if (buf_.capacity() < want) buf_.reserve(want);
  }

  void ReadHeader() {
    state_ = State::kReading;
    ReserveRead();
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);  // CappedBody keeps the limit and the first bytes
    parser_->get().body().cap = srv_.opts.max_body_bytes;
    bhttp::async_read_header(
        sock_, buf_, *parser_,
        [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (state_ != State::kReading) return;
    DisarmTimer();
    if (ec) {
      FailRead(ec);
      return;
    }
    SetBusy(true);
    // A transfer coding that does not end in chunked leaves the body's end unknown; reading on
    // would take the body for the next request.
    if (parser_->get().count(bhttp::field::transfer_encoding) > 0 && !parser_->chunked()) {
      ReplyError(400);
      return;
    }
    if (parser_->is_done()) {
      Dispatch(false);
      return;
    }
    auto& msg = parser_->get();
    if (msg.version() >= 11 && beast::iequals(msg[bhttp::field::expect], "100-continue")) {
      asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (self->state_ != State::kReading) return;
                          if (ec) {
                            self->Close();
                            return;
                          }
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(sock_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (self->state_ != State::kReading) return;
      if (ec == bhttp::error::body_limit && self->parser_->get().body().over) {
        self->Dispatch(true);
      } else if (ec) {
        self->FailRead(ec);
      } else {
        self->Dispatch(false);
      }
    });
  }

  void FailRead(error_code ec) {
    const auto& http_category = make_error_code(bhttp::error::bad_method).category();
    if (ec.category() != http_category || ec == bhttp::error::end_of_stream ||
        ec == bhttp::error::partial_message) {
      Close();  // the client went away or the socket failed: nobody to answer
    } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      ReplyError(431);
    } else {
      ReplyError(400);
    }
  }

  // A fixed reply to a request that cannot be served, then the connection closes.
  void ReplyError(int status) {
    parser_.reset();
    state_ = State::kClosing;
    discard_input_ = true;
    std::string text = base::Sprintf("%d %s", status, http::ReasonPhrase(status));
    error_reply_ = base::Sprintf(
        "HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: %d\r\n\r\n%s",
        text, text.size(), text);
    asio::async_write(sock_, asio::buffer(error_reply_),
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (self->state_ != State::kClosing) return;
                        if (ec) {
                          self->Close();
                        } else {
                          self->Linger();
                        }
                      });
  }

  void Dispatch(bool too_large) {
    auto msg = parser_->release();
    parser_.reset();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    if (!SplitTarget(req.target, req.method, req.raw_path, req.raw_query)) {
      ReplyError(400);
      return;
    }
    auto path = PathUnescape(req.raw_path);
    if (!path) {
      ReplyError(400);
      return;
    }
    req.path = std::move(*path);
    size_t hosts = 0;
    for (const auto& f : msg) {
      req.header.Add(f.name_string(), f.value());
      if (f.name() == bhttp::field::host) ++hosts;
    }
    // A request must name exactly one host (HTTP/1.0 may name none).
    if (hosts > 1 || (msg.version() >= 11 && hosts == 0)) {
      ReplyError(400);
      return;
    }
    req.host = std::string(msg[bhttp::field::host]);
    req.body = std::move(msg.body().data);
    req.body_too_large = too_large;
    req.remote_addr = remote_;
    req.local_addr = local_;

    is_head_ = msg.method() == bhttp::verb::head;
    version_ = msg.version();
    keep_alive_ = msg.version() >= 11 && msg.keep_alive() && !too_large;
    if (too_large) {
      // The rest of the body is never read: it is drained and the connection closes.
      discard_input_ = true;
      buf_.consume(buf_.size());
    }
    head_sent_ = chunked_ = no_body_ = terminal_ = has_limit_ = false;
    remaining_ = 0;

    ex_ = std::make_shared<ExchangeImpl>(srv_, std::move(req), weak_from_this(), is_head_);
    state_ = State::kBusy;
    srv_.Register(ex_);
    Watch();
    srv_.RunHandler(ex_);
  }

  // While an exchange is open, watches the socket so that a client that goes away stops the
  // exchange's token. Bytes that arrive meanwhile are kept for the next request (or dropped
  // when the request's body was cut off).
  void Watch() {
    if (state_ != State::kBusy || peer_gone_ || !ex_) return;
    uint64_t gen = watch_gen_;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->watch_gen_ || self->state_ != State::kBusy || !self->ex_) return;
      self->OnWatchReadable();
    });
  }

  void OnWatchReadable() {
    for (;;) {
      error_code ec;
      size_t n = 0;
      if (discard_input_) {
        if (!scratch_) scratch_ = std::make_unique<char[]>(kScratchSize);
        n = sock_.read_some(asio::buffer(scratch_.get(), kScratchSize), ec);
      } else {
        size_t room = buf_.max_size() - buf_.size();
        if (room == 0) return;  // the client is busy sending, not leaving; stop watching
        auto space = buf_.prepare(std::min<size_t>(room, 4096));
        n = sock_.read_some(space, ec);
        if (!ec) buf_.commit(n);
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::eof) {
        // The client closed its side; it may still read the reply.
        peer_gone_ = true;
        keep_alive_ = false;
        ex_->RequestStop();
        return;
      }
      if (ec) {
        Close();  // reset: no reply can reach the client
        return;
      }
    }
    Watch();
  }

  std::string BuildHeadLocked(ExchangeImpl& ex) {
    http::Headers& h = ex.frozen_;
    const int status = ex.status_;
    no_body_ = is_head_ || status == 204 || status == 304;
    std::optional<uint64_t> declared;
    if (std::string cl = h.Get("Content-Length"); !cl.empty()) {
      uint64_t v = 0;
      if (ParseDecimal(cl, v)) {
        declared = v;
        h.Set("Content-Length", std::to_string(v));
      } else {
        h.Del("Content-Length");
      }
    }
    h.Del("Transfer-Encoding");
    if (status == 204) {
      h.Del("Content-Length");
      declared.reset();
    }
    if (no_body_) {
      if (is_head_ && !declared && ex.finished_) {
        h.Set("Content-Length", std::to_string(ex.body_bytes_));
      }
    } else if (declared) {
      has_limit_ = true;
      remaining_ = *declared;
    } else if (ex.finished_) {
      h.Set("Content-Length", std::to_string(ex.body_bytes_));
      has_limit_ = true;
      remaining_ = ex.body_bytes_;
    } else if (version_ >= 11) {
      chunked_ = true;
      h.Set("Transfer-Encoding", "chunked");
    } else {
      keep_alive_ = false;  // the end of the body is the end of the connection
    }
    if (HasToken(h.Get("Connection"), "close") || srv_.stopping) keep_alive_ = false;
    if (keep_alive_) {
      h.Del("Connection");
    } else {
      h.Set("Connection", "close");
    }
    if (!h.Has("Date")) h.Set("Date", CachedDate());

    std::string out = base::Sprintf("HTTP/1.1 %d %s\r\n", status, http::ReasonPhrase(status));
    for (const auto& [name, value] : h.fields()) {
      if (!ValidFieldName(name)) continue;
      out += name;
      out += ": ";
      AppendFieldValue(out, value);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  void TakePendingLocked(ExchangeImpl& ex) {
    for (auto& seg : ex.pending_) {
      if (no_body_) continue;
      if (has_limit_) {
        // Never more than the declared length: the rest would be read as the next reply.
        uint64_t n = std::min(seg.size(), remaining_);
        if (seg.is_file()) {
          seg.length = n;
        } else {
          seg.data.resize(n);
        }
        remaining_ -= n;
      }
      if (seg.size() == 0) continue;
      if (chunked_) {
        out_.push_back(Bytes(base::Sprintf("%x\r\n", seg.size())));
        out_.push_back(std::move(seg));
        out_.push_back(Bytes("\r\n"));
      } else {
        out_.push_back(std::move(seg));
      }
    }
    ex.pending_.clear();
  }

  void WriteLoop() {
    if (state_ == State::kClosed) return;
    if (out_.empty()) {
      writing_ = false;
      Pump();
      return;
    }
    writing_ = true;
    if (out_.front().is_file()) {
      SendFile();
      return;
    }
    bufs_.clear();
    size_t n = 0;
    for (const auto& seg : out_) {
      if (seg.is_file() || n == 64) break;
      bufs_.push_back(asio::buffer(seg.data));
      ++n;
    }
    asio::async_write(sock_, bufs_, [self = shared_from_this(), n](error_code ec, size_t) {
      if (self->state_ == State::kClosed) return;
      if (ec) {
        self->Close();
        return;
      }
      self->out_.erase(self->out_.begin(), self->out_.begin() + static_cast<ptrdiff_t>(n));
      self->WriteLoop();
    });
  }

  // Sends the file piece at the front straight from the file to the socket.
  void SendFile() {
    Segment& s = out_.front();
    size_t turn = 0;
    while (s.length > 0) {
      if (!use_pread_) {
        off_t off = static_cast<off_t>(s.offset);
        ssize_t n = ::sendfile(sock_.native_handle(), s.fd, &off,
                               static_cast<size_t>(std::min<uint64_t>(s.length, kSendfileSlice)));
        if (n > 0) {
          s.offset += static_cast<uint64_t>(n);
          s.length -= static_cast<uint64_t>(n);
          turn += static_cast<size_t>(n);
          if (turn >= kSendfileTurn && s.length > 0) {
            asio::post(exec_, [self = shared_from_this()] { self->WriteLoop(); });
            return;
          }
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
            if (self->state_ == State::kClosed) return;
            if (ec) {
              self->Close();
              return;
            }
            self->WriteLoop();
          });
          return;
        }
        if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
          use_pread_ = true;  // not a file the kernel can send from: copy through a buffer
          continue;
        }
        if (n < 0 && errno != EIO) {
          Close();  // the socket failed
          return;
        }
        logging::L_warn("http file ended before its reply remote=%s path=%s", remote_, ExPath());
        Close();
        return;
      }
      if (!file_buf_) file_buf_ = std::make_unique<char[]>(kFileBufferSize);
      ssize_t n = ::pread(s.fd, file_buf_.get(),
                          static_cast<size_t>(std::min<uint64_t>(s.length, kFileBufferSize)),
                          static_cast<off_t>(s.offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        logging::L_warn("http file ended before its reply remote=%s path=%s", remote_, ExPath());
        Close();
        return;
      }
      s.offset += static_cast<uint64_t>(n);
      s.length -= static_cast<uint64_t>(n);
      asio::async_write(sock_, asio::buffer(file_buf_.get(), static_cast<size_t>(n)),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (self->state_ == State::kClosed) return;
                          if (ec) {
                            self->Close();
                            return;
                          }
                          self->WriteLoop();
                        });
      return;
    }
    out_.pop_front();
    file_buf_.reset();
    WriteLoop();
  }

  std::string ExPath() const { return ex_ ? ex_->req_.path : std::string(); }

  void Complete() {
    auto ex = std::move(ex_);
    ++watch_gen_;
    error_code ec;
    sock_.cancel(ec);  // ends the watch
    CancelAfterTimers();
    // A reply shorter than its declared length leaves the client waiting for bytes that never
    // come; only the end of the connection tells it.
    if (has_limit_ && remaining_ > 0) keep_alive_ = false;
    ex->Done();
    SetBusy(false);
    if (keep_alive_ && !peer_gone_ && !srv_.stopping) {
      NextRequest();
    } else if (discard_input_ || buf_.size() > 0) {
      Linger();
    } else {
      Close();
    }
  }

  // Half-closes, then reads and drops what the client still sends, for a short while.
  void Linger() {
    state_ = State::kClosing;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    ArmTimer(kLingerTime);
    Drain();
  }

  void Drain() {
    if (!scratch_) scratch_ = std::make_unique<char[]>(kScratchSize);
    sock_.async_read_some(asio::buffer(scratch_.get(), kScratchSize),
                          [self = shared_from_this()](error_code ec, size_t) {
                            if (self->state_ != State::kClosing) return;
                            if (ec) {
                              self->Close();
                              return;
                            }
                            self->Drain();
                          });
  }

  Registration reg_;
  Engine& srv_;
  asio::any_io_executor exec_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
  asio::steady_timer timer_;
  std::shared_ptr<Conn> self_;  // the connection lives until Close
  std::optional<bhttp::request_parser<CappedBody>> parser_;
  std::shared_ptr<ExchangeImpl> ex_;
  std::vector<std::shared_ptr<asio::steady_timer>> after_timers_;
  std::string remote_;
  std::string local_;
  std::string error_reply_;
  std::unique_ptr<char[]> scratch_;
  std::unique_ptr<char[]> file_buf_;

  State state_ = State::kIdle;
  uint64_t timer_gen_ = 0;
  uint64_t wait_gen_ = 0;
  uint64_t watch_gen_ = 0;
  bool first_ = true;
  bool busy_ = false;
  bool is_head_ = false;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool peer_gone_ = false;
  bool discard_input_ = false;
  bool use_pread_ = false;

  // The reply being sent.
  bool head_sent_ = false;
  bool chunked_ = false;
  bool no_body_ = false;
  bool terminal_ = false;
  bool writing_ = false;
  bool has_limit_ = false;
  uint64_t remaining_ = 0;
  std::deque<Segment> out_;
  std::vector<asio::const_buffer> bufs_;
};

bool ExchangeImpl::Notify() {
  {
    std::lock_guard lk(mu_);
    if (notify_posted_) return true;
    notify_posted_ = true;
  }
  std::shared_lock g(gate_->mu);
  if (gate_->closed) return false;
  if (auto c = conn_.lock()) {
    asio::post(c->executor(), [c] { c->Pump(); });
    return true;
  }
  return false;
}

void ExchangeImpl::Park() {
  std::shared_lock g(gate_->mu);
  if (gate_->closed) return;
  if (auto c = conn_.lock()) {
    asio::post(c->executor(), [c, self = Self()] { c->Park(self); });
  }
}

void ExchangeImpl::After(std::chrono::steady_clock::duration d, std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (finished_) return;
  }
  std::shared_lock g(gate_->mu);
  if (gate_->closed) return;
  if (auto c = conn_.lock()) {
    asio::post(c->executor(), [c, self = Self(), d, fn = std::move(fn)]() mutable {
      c->AddTimer(self, d, std::move(fn));
    });
  }
}

void ExchangeImpl::HandlerFailed() {
  bool abort = false;
  {
    std::lock_guard lk(mu_);
    if (finished_) return;
    if (!header_written_) {
      pending_.clear();
      body_bytes_ = 0;
      header_ = http::Headers();
      FreezeLocked(500);
    } else {
      abort = true;  // part of the reply may be out: only closing tells the client
    }
  }
  if (!abort) {
    Finish();
    return;
  }
  std::shared_lock g(gate_->mu);
  if (gate_->closed) return;
  if (auto c = conn_.lock()) {
    asio::post(c->executor(), [c, self = Self()] { c->Abort(self); });
  }
}

void ExchangeImpl::Done() {
  std::vector<std::function<void(int)>> callbacks;
  std::vector<int> fds;
  int status;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    finished_ = true;
    callbacks.swap(on_finish_);
    fds.swap(fds_);
    pending_.clear();
    status = status_;
  }
  for (int fd : fds) ::close(fd);
  stop_.request_stop();
  srv_->Unregister(this);
  if (!callbacks.empty()) {
    srv_->PostToPool([callbacks = std::move(callbacks), status] {
      for (const auto& cb : callbacks) Guarded("http finish callback", [&] { cb(status); });
    });
  }
}

// Engine

void Engine::Register(const std::shared_ptr<ExchangeImpl>& ex) {
  bool stop;
  {
    std::lock_guard lk(mu);
    exchanges.insert(ex.get());
    stop = cancelled;
  }
  if (stop) ex->RequestStop();
}

void Engine::RunHandler(const std::shared_ptr<ExchangeImpl>& ex) {
  PostToPool([this, ex] {
    if (!ex->finished()) {  // a client that left before its turn is not served
      try {
        handler(ex);
      } catch (const std::exception& e) {
        logging::L_error("http handler failed method=%s path=%s error=%s", ex->request().method,
                         ex->request().path, e.what());
        ex->HandlerFailed();
      } catch (...) {
        logging::L_error("http handler failed method=%s path=%s", ex->request().method,
                         ex->request().path);
        ex->HandlerFailed();
      }
    }
    ex->HandlerReturned();
  });
}

void Engine::Accept(const std::shared_ptr<tcp::acceptor>& acc) {
  acc->async_accept(asio::make_strand(io), [this, acc](error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acc->is_open() || stopping) return;
    if (ec) {
      logging::L_warn("http accept failed error=%s", ec.message());
      // Out of descriptors, say: try again shortly instead of spinning.
      auto t = std::make_shared<asio::steady_timer>(acc->get_executor(), kAcceptRetry);
      t->async_wait([this, acc, t](error_code) {
        if (acc->is_open() && !stopping) Accept(acc);
      });
      return;
    }
    auto conn = std::make_shared<Conn>(*this, std::move(sock));
    asio::dispatch(conn->executor(), [conn] { conn->Start(); });
    Accept(acc);
  });
}

base::Result<std::string> Engine::AddAcceptor(std::shared_ptr<tcp::acceptor> acc) {
  error_code ec;
  std::string addr = FormatEndpoint(acc->local_endpoint(ec));
  {
    std::lock_guard lk(mu);
    if (shut) {
      acc->close(ec);
      return base::Error("http server is shut down");
    }
    acceptors.push_back(acc);
    addrs.push_back(addr);
  }
  asio::post(acc->get_executor(), [this, acc] { Accept(acc); });
  return addr;
}

std::vector<std::shared_ptr<Conn>> Engine::LiveConns() {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard lk(mu);
  for (auto& [ptr, weak] : conns) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

void Engine::CloseAcceptors() {
  std::vector<std::shared_ptr<tcp::acceptor>> list;
  bool running;
  {
    std::lock_guard lk(mu);
    list.swap(acceptors);
    running = started;
  }
  for (auto& acc : list) {
    if (!running) {
      error_code ec;
      acc->close(ec);
      continue;
    }
    // An acceptor is used on its own strand only.
    std::promise<void> closed;
    auto done = closed.get_future();
    asio::post(acc->get_executor(), [acc, &closed] {
      error_code ec;
      acc->close(ec);
      closed.set_value();
    });
    done.wait();
  }
}

void Engine::Stop() {
  for (auto& c : LiveConns()) {
    asio::post(c->executor(), [c] { c->Close(); });
  }
  {
    std::unique_lock g(gate->mu);
    gate->closed = true;
  }
  bool running;
  {
    std::unique_lock lk(mu);
    running = started;
    if (running) cv.wait(lk, [&] { return conns.empty(); });
  }
  if (!running) return;
  work.reset();
  io.stop();
  for (auto& t : io_threads) t.join();
  io_threads.clear();
  pool->join();
}

}  // namespace

struct Server::Impl : Engine {
  using Engine::Engine;
};

// Server

Server::Server(Handler handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  (void)Shutdown(std::chrono::milliseconds(0));
}

base::Result<std::string> Server::Listen(const std::string& address) {
  auto hp = TRY(http::SplitHostPort(address));
  const std::string op = "listen tcp " + address;
  error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (hp.host.empty()) {
    // Every interface: one dual-stack socket, or IPv4 alone where IPv6 is missing.
    candidates.emplace_back(tcp::v6(), hp.port);
    candidates.emplace_back(tcp::v4(), hp.port);
  } else {
    auto ip = asio::ip::make_address(hp.host, ec);
    if (!ec) {
      candidates.emplace_back(ip, hp.port);
    } else {
      tcp::resolver resolver(impl_->io);
      auto results = resolver.resolve(hp.host, std::to_string(hp.port), ec);
      if (ec) return base::Errorf("%s: %s", op, ec.message());
      for (const auto& r : results) candidates.push_back(r.endpoint());
      if (candidates.empty()) return base::Errorf("%s: no address for %s", op, hp.host);
    }
  }

  base::Error last("");
  for (const auto& ep : candidates) {
    auto acc = std::make_shared<tcp::acceptor>(asio::make_strand(impl_->io));
    acc->open(ep.protocol(), ec);
    if (ec) {
      last = base::Error::FromErrno(op + ": socket", ec.value());
      continue;
    }
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && hp.host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
    acc->bind(ep, ec);
    if (ec) {
      last = base::Error::FromErrno(op + ": bind", ec.value());
      error_code ignored;
      acc->close(ignored);
      // Only the all-interfaces form falls back to IPv4, and only when IPv6 is unusable.
      if (hp.host.empty() && ec != asio::error::address_in_use) continue;
      return last;
    }
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Error::FromErrno(op + ": listen", ec.value());
    return impl_->AddAcceptor(std::move(acc));
  }
  return last;
}

base::Result<> Server::ServeListener(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error::FromErrno("serve listener: getsockname", err);
  }
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
    ::close(fd);
    return base::Error("serve listener: not a TCP socket");
  }
  int listening = 0;
  socklen_t optlen = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) {
    ::close(fd);
    return base::Error("serve listener: socket is not listening");
  }
  auto acc = std::make_shared<tcp::acceptor>(asio::make_strand(impl_->io));
  error_code ec;
  acc->assign(ss.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::Error::FromErrno("serve listener", ec.value());
  }
  TRY(impl_->AddAcceptor(std::move(acc)));
  return base::Ok();
}

void Server::Start() {
  Impl& s = *impl_;
  std::lock_guard lk(s.mu);
  if (s.started || s.shut) return;
  s.started = true;
  s.pool = std::make_unique<asio::thread_pool>(static_cast<size_t>(s.opts.handler_threads));
  s.work.emplace(asio::make_work_guard(s.io));
  for (int i = 0; i < s.opts.io_threads; ++i) {
    s.io_threads.emplace_back([&s] {
      // Files are sent with sendfile, which raises SIGPIPE on a closed connection; the error
      // return is what we act on.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      for (;;) {
        try {
          s.io.run();
          return;
        } catch (const std::exception& e) {
          logging::L_error("http io loop failed error=%s", e.what());
        }
      }
    });
  }
}

void Server::CancelRequests() {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<ExchangeImpl>> open;
  {
    std::lock_guard lk(s.mu);
    s.cancelled = true;
    for (ExchangeImpl* ex : s.exchanges) {
      if (auto p = ex->weak_from_this().lock()) {
        open.push_back(std::static_pointer_cast<ExchangeImpl>(p));
      }
    }
  }
  for (auto& ex : open) ex->RequestStop();
}

base::Result<> Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  bool running;
  {
    std::lock_guard lk(s.mu);
    if (s.shut) return base::Ok();
    s.shut = true;
    running = s.started;
  }
  s.stopping = true;
  s.CloseAcceptors();
  size_t open = 0;
  if (running) {
    // Idle connections go at once; busy ones close after their reply.
    for (auto& c : s.LiveConns()) {
      asio::post(c->executor(), [c] { c->CloseIfIdle(); });
    }
    std::unique_lock lk(s.mu);
    s.cv.wait_for(lk, grace, [&] { return s.busy == 0; });
    open = s.busy;
  }
  s.Stop();
  if (open > 0) {
    return base::Errorf(kShutdownGraceRanOut, base::FormatDuration(grace), open);
  }
  return base::Ok();
}

std::vector<std::string> Server::addresses() const {
  std::lock_guard lk(impl_->mu);
  return impl_->addrs;
}

}  // namespace palvero::httpd
