// One accepted connection: reading requests with the HTTP parser, handing each to the
// handler pool as an exchange, writing its reply (whole, chunked, or straight from files),
// time-outs and the watch that notices a client going away. This is the one file of the
// server that includes the HTTP parser.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "http/date.h"
#include "http/escape.h"
#include "httpd/engine.h"
#include "httpd/exchange.h"
#include "httpd/framing.h"
#include "httpd/wire.h"
#include "logging/logging.h"
#include "os/file.h"
#include "os/net.h"

namespace palvero::httpd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Largest request line plus header fields.
constexpr uint32_t kMaxHeaderBytes = 64 * 1024;
// What the read buffer may hold: a header, or pipelined bytes read while a reply is open.
constexpr size_t kReadBufferLimit = kMaxHeaderBytes + 4096;
constexpr size_t kScratchSize = 16 * 1024;
// Room a read is given: a buffer grown only on demand takes a request 512 bytes at a time,
// each piece one more turn of the event loop.
constexpr size_t kReadChunk = 16 * 1024;
// Room for the reads of a large body: the parser reads at most 64 KiB at a time, and a body of
// megabytes taken 16 KiB a turn costs four times the turns. The room goes once the body is in.
constexpr size_t kLargeBodyRead = 64 * 1024;
// How long a closing connection keeps reading what the client still sends, so that the
// reply is not destroyed by a reset from unread input.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kSendfileSlice = 1 << 20;
// Bytes one connection may send from a file before it lets other connections run.
constexpr size_t kSendfileTurn = 4 << 20;
constexpr size_t kFileBufferSize = 64 * 1024;
// Buffers one gathered write takes at most.
constexpr size_t kMaxGather = 64;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A request body read into a string up to a cap. Past the cap the reader keeps the first
// bytes, notes the overflow and stops the parser. Room is taken as bytes arrive (never for a
// declared length ahead of them), and every byte of room is charged to the server's body
// budget first: when the budget refuses, the reader notes that and stops the parser. The
// member names are the ones the parser asks of a body type.
struct CappedBody {
  struct value_type {
    std::string data;
    size_t cap = 0;
    size_t declared = 0;  // the Content-Length, when given (0: unknown)
    bool over = false;
    bool refused = false;  // the budget had no room
    BodyCharge charge;
    // A body that its handler takes as it arrives: the bytes go into the stream's room, of
    // the declared length, instead of `data`.
    std::shared_ptr<BodyStream> stream;
    size_t streamed = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (body_.stream || !length || *length == 0) return;
      body_.declared = static_cast<size_t>(std::min<uint64_t>(*length, body_.cap));
      const size_t first = static_cast<size_t>(std::min<uint64_t>(*length, kFirstRoom));
      if (!Room(first)) ec = bhttp::error::body_limit;
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      if (body_.stream) return PutStreamed(buffers, ec);
      size_t used = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        size_t room = body_.cap - body_.data.size();
        size_t n = std::min(room, b.size());
        if (n > 0 && !Room(body_.data.size() + n)) {
          ec = bhttp::error::body_limit;
          return used;
        }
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
    // The parser gives no more than the declared length, which the stream's room holds.
    template <class ConstBufferSequence>
    size_t PutStreamed(const ConstBufferSequence& buffers, error_code& ec) {
      BodyStream& stream = *body_.stream;
      size_t used = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        const size_t n = std::min(b.size(), stream.size() - body_.streamed);
        std::memcpy(stream.room() + body_.streamed, b.data(), n);
        body_.streamed += n;
        used += n;
        if (n < b.size()) break;
      }
      stream.Arrived(body_.streamed);
      ec = {};
      return used;
    }

    // Room taken ahead of the bytes: what a declared length gets before any byte came.
    static constexpr size_t kFirstRoom = 64 * 1024;

    // Room for `need` bytes, growing by doubling up to the cap; false when the budget
    // refuses it. A large body takes a kept room of its whole length instead, when there is
    // one: that memory is in use already, so nothing new is committed ahead of the bytes.
    bool Room(size_t need) {
      std::string& data = body_.data;
      if (need <= data.capacity() && need <= body_.charge.bytes()) return true;
      // Doubling, but never past what the body can still bring.
      const size_t most = body_.declared > 0 ? body_.declared : body_.cap;
      if (most >= SpareRooms::kLeast && data.capacity() < most && TakeKeptRoom(most)) return true;
      size_t want = std::max({need, data.capacity() * 2, size_t{4096}});
      want = std::min(want, std::max(need, most));
      if (!body_.charge.Raise(want)) {
        body_.refused = true;
        return false;
      }
      data.reserve(want);
      return true;
    }

    bool TakeKeptRoom(size_t most) {
      BodyBudget* budget = body_.charge.budget();
      if (budget == nullptr) return false;
      std::string room = budget->rooms().Take(most);
      if (room.capacity() < most) return false;
      if (!body_.charge.Raise(room.capacity())) return false;  // the room goes
      room.append(body_.data);
      body_.data.swap(room);
      return true;
    }

    value_type& body_;
  };
};

// The Date header's text, formatted again only when the second changes.
class DateCache {
 public:
  const std::string& Now() {
    auto now = std::chrono::system_clock::now();
    time_t s = std::chrono::system_clock::to_time_t(now);
    if (s != sec_ || text_.empty()) {
      sec_ = s;
      text_ = http::FormatHTTPDate(now);
    }
    return text_;
  }

 private:
  time_t sec_ = 0;
  std::string text_;
};

// Settles a reply's framing and makes its head, which says that framing and carries a Date
// when the handler set none.
std::string MakeHead(const ReplyShape& shape, http::Headers& header, DateCache& date,
                     Framing& framing) {
  framing = FrameReply(shape, header);
  if (!header.Has("Date")) header.Set("Date", date.Now());
  return FormatHead(shape.status, header);
}

// Drops the first n bytes of `out`, which the socket took: whole pieces go, and of a piece
// that went in part the rest stays, as a range of the same bytes (no copy).
void DropSent(std::deque<Segment>& out, size_t n) {
  while (n > 0 && !out.empty()) {
    Segment& seg = out.front();
    const uint64_t size = seg.size();
    if (n >= size) {
      n -= static_cast<size_t>(size);
      out.pop_front();
      continue;
    }
    if (!seg.is_shared()) {
      seg.shared = std::make_shared<const std::string>(std::move(seg.data));
      seg.data.clear();
      seg.offset = 0;
      seg.length = size;
    }
    seg.offset += n;
    seg.length -= n;
    n = 0;
  }
}

// The pieces at the front of `out` as buffers for one gathered write, up to the first file
// piece and at most kMaxGather of them; the count taken.
size_t GatherFront(const std::deque<Segment>& out, std::vector<asio::const_buffer>& bufs) {
  bufs.clear();
  for (const auto& seg : out) {
    if (seg.is_file() || bufs.size() == kMaxGather) break;
    const std::string_view bytes = seg.bytes();
    bufs.push_back(asio::buffer(bytes.data(), bytes.size()));
  }
  return bufs.size();
}

class Conn final : public Connection,
                   public ExchangeHost,
                   public std::enable_shared_from_this<Conn> {
 public:
  Conn(Engine& engine, tcp::socket sock, int lane)
      : engine_(engine),
        lane_(lane),
        exec_(sock.get_executor()),
        sock_(std::move(sock)),
        buf_(kReadBufferLimit),
        timer_(exec_) {}

  const asio::any_io_executor& executor() const { return exec_; }

  void Start() {
    self_ = shared_from_this();
    reg_.engine = &engine_;
    reg_.conn = this;
    engine_.AddConnection(this, weak_from_this());
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    // Reads while an exchange is open and sendfile must return instead of waiting.
    sock_.non_blocking(true, ec);
    sock_.native_non_blocking(true, ec);
    remote_ = FormatEndpoint(sock_.remote_endpoint(ec));
    local_ = FormatEndpoint(sock_.local_endpoint(ec));
    if (engine_.stopping()) {
      Close();
      return;
    }
    // The first request's header time-out runs from the connection's start.
    ArmTimer(engine_.options().read_header_timeout);
    WaitForRequest();
  }

  // Connection
  void PostClose() override {
    asio::post(exec_, [self = shared_from_this()] { self->Close(); });
  }
  void PostCloseIfIdle() override {
    asio::post(exec_, [self = shared_from_this()] {
      if (self->state_ == State::kIdle) self->Close();
    });
  }

  // ExchangeHost
  void PostPump() override {
    asio::post(exec_, [self = shared_from_this()] { self->Pump(); });
  }
  void PumpNow() override {
    // A pump under way (its exchange finished from a stop callback it ran) sends this in
    // a turn of its own.
    if (pumping_) return PostPump();
    Pump();
  }
  void PostPark(std::shared_ptr<ServerExchange> ex) override {
    asio::post(exec_, [self = shared_from_this(), ex = std::move(ex)] { self->Park(ex); });
  }
  void PostAbort(std::shared_ptr<ServerExchange> ex) override {
    asio::post(exec_, [self = shared_from_this(), ex = std::move(ex)] {
      if (self->ex_ == ex) self->Close();
    });
  }
  void PostTimer(std::shared_ptr<ServerExchange> ex, std::chrono::steady_clock::duration d,
                 std::function<void()> fn) override {
    asio::post(exec_, [self = shared_from_this(), ex = std::move(ex), d,
                       fn = std::move(fn)]() mutable { self->AddTimer(ex, d, std::move(fn)); });
  }

 private:
  enum class State { kIdle, kReading, kBusy, kClosing, kClosed };

  // Leaves the server's list of connections. Declared first, so it runs after the socket and
  // timers are destroyed: the server may free the io context as soon as the list is empty.
  struct Registration {
    Engine* engine = nullptr;
    Connection* conn = nullptr;
    Registration() = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
      if (engine) engine->RemoveConnection(conn);
    }
  };

  // The exchange outlived its handler: a parked exchange keeps no read buffer.
  void Park(const std::shared_ptr<ServerExchange>& ex) {
    // Not while a streamed body is read into the buffer.
    if (ex_ == ex && !stream_ && buf_.size() == 0) buf_.shrink_to_fit();
  }

  void AddTimer(const std::shared_ptr<ServerExchange>& ex, std::chrono::steady_clock::duration d,
                std::function<void()> fn) {
    if (ex_ != ex || state_ == State::kClosed) return;
    auto t = std::make_shared<asio::steady_timer>(exec_);
    t->expires_after(d);
    after_timers_.push_back(t);
    t->async_wait([self = shared_from_this(), t, ex, fn = std::move(fn)](error_code ec) mutable {
      std::erase(self->after_timers_, t);
      if (ec || self->ex_ != ex) return;
      self->engine_.PostToPool([ex, fn = std::move(fn)] {
        if (!ex->finished()) Guarded("http timer", fn);
      });
    });
  }

  // Sends what the exchange has made ready; completes the exchange once all is sent.
  void Pump() {
    // A reply goes out once its request's body is in.
    if (!ex_ || writing_ || stream_ || state_ == State::kClosed) return;
    struct Pumping {
      bool& flag;
      const bool was;
      ~Pumping() { flag = was; }
    } pumping{pumping_, std::exchange(pumping_, true)};
    Outgoing ready;
    if (!ex_->TakeOutgoing(head_sent_, ready, taken_)) return;
    if (!head_sent_) {
      out_.push_back(Bytes(BuildHead(ready)));
      head_sent_ = true;
    }
    TakePieces();
    if (ready.finished && !terminal_) {
      terminal_ = true;
      if (framing_.chunked) out_.push_back(Bytes("0\r\n\r\n"));
      ex_->RequestStop();
    }
    // What the socket takes at once goes out here: a small reply is sent and completed
    // without a turn of the event loop for its write.
    if (!out_.empty() && !WriteNow()) return;
    if (!out_.empty()) {
      WriteLoop();
    } else if (terminal_) {
      Complete();
    }
  }

  // One write of the pieces at the front, up to the first file piece, without waiting for
  // room; what went is dropped from out_. False when the connection failed (it is closed).
  bool WriteNow() {
    if (out_.front().is_file()) return true;
    GatherFront(out_, bufs_);
    error_code ec;
    size_t n = sock_.write_some(bufs_, ec);  // the socket does not block
    if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
    if (ec) {
      Close();
      return false;
    }
    DropSent(out_, n);
    return true;
  }

  // ExchangeHost, from any thread. The socket is only written here while the exchange is
  // open and nothing of its reply went, so the io thread is not writing it meanwhile; the
  // lock keeps the close (and so the descriptor's number) away.
  SendNowResult SendNow(const ServerExchange* ex, int status, http::Headers& header,
                        std::deque<Segment>& pieces, uint64_t body_bytes) override {
    if (pieces.size() + 1 > kMaxGather) return SendNowResult::kDeclined;
    for (const Segment& seg : pieces) {
      if (seg.is_file()) return SendNowResult::kDeclined;
    }
    std::lock_guard lk(send_mu_);
    if (now_.closed) return SendNowResult::kGone;
    if (now_.ex != ex || now_.sent) return SendNowResult::kDeclined;
    const ReplyShape shape{.head_request = now_.head_request,
                           .status = status,
                           .version = now_.version,
                           .finished = true,
                           .body_bytes = body_bytes,
                           .keep_alive = now_.keep_alive && !engine_.stopping()};
    Framing framing;
    // Built in place of the rest the io thread takes over: the deque keeps its room from
    // one reply to the next.
    std::deque<Segment>& out = now_.rest;  // empty since the exchange opened
    // One date per sending thread: a burst of replies on many connections formats it once.
    thread_local DateCache date;
    out.push_back(Bytes(MakeHead(shape, header, date, framing)));
    if (!framing.no_body) {
      for (Segment& seg : pieces) {
        if (seg.size() > 0) out.push_back(std::move(seg));
      }
    }
    pieces.clear();
    // The same one write without waiting as the io thread's own (the socket does not block).
    thread_local std::vector<asio::const_buffer> bufs;
    GatherFront(out, bufs);
    error_code ec;
    const size_t n = sock_.write_some(bufs, ec);
    if (!ec) {
      DropSent(out, n);
    } else if (ec != asio::error::would_block && ec != asio::error::try_again &&
               ec != asio::error::interrupted) {
      now_.failed = true;  // the io thread closes: no reply can reach the client
    }
    now_.sent = true;
    now_.framing = framing;
    engine_.PostBatchedToLane(lane_, [self = shared_from_this()] { self->FinishSentNow(); });
    return SendNowResult::kSent;
  }

  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    DisarmTimer();
    CancelAfterTimers();
    error_code ec;
    {
      // Not while SendNow writes: the descriptor's number could be another's by then.
      std::lock_guard lk(send_mu_);
      now_.closed = true;
      now_.ex = nullptr;
      sock_.shutdown(tcp::socket::shutdown_both, ec);
      sock_.close(ec);
    }
    // Parser and reply pieces stay: operations cancelled by the close still refer to them
    // until they complete.
    FailStream();
    if (ex_) {
      auto ex = std::move(ex_);
      ex->Done();
    }
    SetBusy(false);
    self_.reset();
  }

  void SetBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    engine_.SetBusy(busy);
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
    ArmReadWait();
  }

  // One wait for the socket to turn readable serves the watch of an open exchange and then
  // the wait for the next request: an exchange that ends with the connection kept leaves the
  // wait in place, rather than cancel it and have the kernel watch the socket anew.
  void ArmReadWait() {
    if (read_wait_armed_) return;
    read_wait_armed_ = true;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->read_wait_armed_ = false;
      self->OnReadWait(ec);
    });
  }

  void OnReadWait(error_code ec) {
    if (state_ == State::kClosed || state_ == State::kClosing) return;
    if (ec == asio::error::operation_aborted) {
      // A cancel meant for another operation (a body read past its time) took this wait
      // along: the connection waits again when it still waits.
      if (state_ == State::kIdle || Watching()) ArmReadWait();
      return;
    }
    if (state_ == State::kIdle) {
      if (ec) {
        Close();
        return;
      }
      if (!first_) ArmTimer(engine_.options().read_header_timeout);
      ReadHeader();
      return;
    }
    // Reading a request: its own read takes the bytes.
    if (ec || !Watching()) return;
    OnWatchReadable();
  }

  void NextRequest() {
    first_ = false;
    if (engine_.stopping()) {
      Close();
      return;
    }
    if (buf_.size() > 0) {
      ArmTimer(engine_.options().read_header_timeout);
      ReadHeader();
      return;
    }
    ArmTimer(engine_.options().idle_timeout);
    WaitForRequest();
  }

  // The room stays while the header is consumed, so the body's reads get it too.
  void ReserveRead() {
    const size_t want = std::min(buf_.max_size(), buf_.size() + kReadChunk);
    if (buf_.capacity() < want) buf_.reserve(want);
  }

  void ReadHeader() {
    state_ = State::kReading;
    header_req_.reset();
    ReserveRead();
    if (!SkipEmptyLines()) return;
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);  // CappedBody keeps the limit and the first bytes
    parser_->get().body().cap = engine_.options().max_body_bytes;
    parser_->get().body().charge = BodyCharge(engine_.body_budget());
    bhttp::async_read_header(
        sock_, buf_, *parser_,
        [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  // Drops the empty lines a client may send before a request line (RFC 9112 asks that at
  // least one be ignored). False while the first bytes are not in yet: a read is under way
  // and calls ReadHeader again.
  bool SkipEmptyLines() {
    for (;;) {
      const char* data = static_cast<const char*>(buf_.data().data());
      const size_t size = buf_.size();
      if (size > 0 && data[0] == '\n') {
        buf_.consume(1);
        skipped_ += 1;
      } else if (size > 1 && data[0] == '\r' && data[1] == '\n') {
        buf_.consume(2);
        skipped_ += 2;
      } else if (size == 0 || (size == 1 && data[0] == '\r')) {
        break;  // the first line is not in yet
      } else {
        skipped_ = 0;
        return true;
      }
      if (skipped_ > kMaxHeaderBytes) {
        skipped_ = 0;
        ReplyError(400);
        return false;
      }
    }
    auto space = buf_.prepare(std::min<size_t>(kReadChunk, buf_.max_size() - buf_.size()));
    sock_.async_read_some(space, [self = shared_from_this()](error_code ec, size_t n) {
      if (self->state_ != State::kReading) return;
      if (ec) {
        self->Close();
        return;
      }
      self->buf_.commit(n);
      self->ReadHeader();
    });
    return false;
  }

  void OnHeader(error_code ec) {
    if (state_ != State::kReading) return;
    DisarmTimer();
    if (ec == bhttp::error::body_limit && parser_->get().body().refused) {
      ReplyError(503);  // no room in the budget for even the body's first bytes
      return;
    }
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

  // Reads the body piece by piece, each piece pushing the body's deadline on (Options).
  void ReadBody() {
    body_start_ = Clock::now();
    body_received_ = 0;
    body_timed_out_ = false;
    const auto length = parser_->content_length();
    if (length && *length > kLargeBodyRead) {
      const size_t want = std::min(buf_.max_size(), buf_.size() + kLargeBodyRead);
      if (buf_.capacity() < want) buf_.reserve(want);
      large_body_ = true;
    }
    if (length && *length > 0) StartStream(*length);
    ArmBodyTimer(body_start_, true);
    ReadBodyPiece();
  }

  // Hands the request to its handler before its body is in, when the options ask for that
  // and a streaming place and the budget have room (else the body is read whole first).
  void StartStream(uint64_t length) {
    const Options& o = engine_.options();
    if (!o.stream_body || length > o.max_body_bytes) return;
    Request req;
    if (!FillRequest(parser_->get(), req)) return;  // Dispatch refuses it
    std::shared_ptr<BodyStream> stream;
    if (o.stream_body(req)) stream = MakeStream(static_cast<size_t>(length));
    if (!stream) {
      // Read whole first: Dispatch takes the request made here rather than make it again.
      header_req_ = std::move(req);
      return;
    }
    auto& body = parser_->get().body();
    body.stream = stream;
    stream_ = stream;
    BeginExchange(std::move(req), parser_->get());
    ex_->HoldBodyCharge(std::move(body.charge));
    ex_->StreamBody(std::move(stream));
    engine_.Register(ex_);
    engine_.RunHandlerOnPool(ex_);
  }

  // The stream of a body of `size` bytes, charged to the budget; null when every streaming
  // place is taken or the budget has no room for it.
  std::shared_ptr<BodyStream> MakeStream(size_t size) {
    BodyBudget& budget = *engine_.body_budget();
    if (!budget.TakeStream(engine_.options().max_streamed_bodies)) return nullptr;
    std::string room = size >= SpareRooms::kLeast ? budget.rooms().Take(size) : std::string();
    // Made first: it gives the streaming place back when it goes.
    auto stream = std::make_shared<BodyStream>(engine_.body_budget(), std::move(room), size);
    // Else read whole, where the budget is asked as the body grows.
    if (!parser_->get().body().charge.Raise(size)) return nullptr;
    return stream;
  }

  // The streamed body is in: the exchange goes on as one whose body was read first.
  void FinishStream() {
    parser_.reset();
    if (large_body_) {
      large_body_ = false;
      buf_.shrink_to_fit();
    }
    std::exchange(stream_, nullptr)->Complete();
    state_ = State::kBusy;
    OpenForSendNow();
    if (!ex_->finished()) Watch();
    Pump();
  }

  // The streamed body will not be whole: its handler learns it, and its reply goes nowhere.
  void FailStream() {
    if (!stream_) return;
    std::exchange(stream_, nullptr)->Fail();
    if (ex_) std::exchange(ex_, nullptr)->Done();
  }

  void ReadBodyPiece() {
    bhttp::async_read_some(sock_, buf_, *parser_,
                           [self = shared_from_this()](error_code ec, size_t n) {
                             if (self->state_ != State::kReading) return;
                             if (self->body_timed_out_ && (ec || !self->parser_->is_done())) {
                               // Behind its deadline: the read was cancelled for this reply.
                               self->ReplyError(408);
                               return;
                             }
                             const auto& body = self->parser_->get().body();
                             if (ec == bhttp::error::body_limit && body.refused) {
                               self->DisarmTimer();
                               self->ReplyError(503);
                             } else if (ec == bhttp::error::body_limit && body.over) {
                               self->DisarmTimer();
                               self->Dispatch(true);
                             } else if (ec) {
                               self->DisarmTimer();
                               self->FailRead(ec);
                             } else if (self->parser_->is_done()) {
                               self->DisarmTimer();
                               if (self->stream_) {
                                 self->FinishStream();
                               } else {
                                 self->Dispatch(false);
                               }
                             } else {
                               if (n > 0) {
                                 self->body_received_ += n;
                                 self->ArmBodyTimer(Clock::now(), false);
                               }
                               self->ReadBodyPiece();
                             }
                           });
  }

  // The body's deadline, from the time of its latest bytes: the rate's allowance for what has
  // come so far, and the longest pause, whichever ends first.
  // Moving the timer costs a turn of the event loop, so a deadline that moved on by less than
  // this stays where it was.
  static constexpr auto kBodyTimerStep = std::chrono::milliseconds(250);

  void ArmBodyTimer(Clock::time_point last_bytes, bool first) {
    const Options& o = engine_.options();
    Clock::time_point deadline = last_bytes + o.body_stall_timeout;
    if (o.min_body_rate > 0) {
      const auto allowance =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
              static_cast<double>(body_received_) / static_cast<double>(o.min_body_rate)));
      deadline = std::min(deadline, body_start_ + o.body_grace + allowance);
    }
    if (!first && deadline < body_deadline_ + kBodyTimerStep) return;
    body_deadline_ = deadline;
    uint64_t gen = ++timer_gen_;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timer_gen_ || self->state_ != State::kReading) return;
      // The read in flight refers to the parser: it is cancelled, and its handler answers.
      self->body_timed_out_ = true;
      error_code ignored;
      self->sock_.cancel(ignored);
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
    FailStream();
    parser_.reset();
    state_ = State::kClosing;
    discard_input_ = true;
    error_reply_ = ErrorReply(status);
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
    if (large_body_) {
      large_body_ = false;
      buf_.shrink_to_fit();
    }
    auto msg = parser_->release();
    parser_.reset();
    Request req;
    if (header_req_) {
      req = std::move(*header_req_);
      header_req_.reset();
    } else if (!FillRequest(msg, req)) {
      ReplyError(400);
      return;
    }
    req.body = std::move(msg.body().data);
    req.body_too_large = too_large;
    BeginExchange(std::move(req), msg);
    if (too_large) {
      // The rest of the body is never read: it is drained and the connection closes.
      keep_alive_ = false;
      discard_input_ = true;
      buf_.consume(buf_.size());
    }
    ex_->HoldBodyCharge(std::move(msg.body().charge));
    state_ = State::kBusy;
    OpenForSendNow();
    engine_.Register(ex_);
    // A handler run here has queued its reply already; the watch is for replies that take
    // a while.
    auto ex = ex_;
    if (!engine_.RunHandler(ex)) {
      Watch();
      return;
    }
    // Sent in this same turn, without a post and another pass of the event loop.
    const bool ready = ex->EndInline();
    if (!ex->finished()) Watch();
    if (ready) Pump();
  }

  // The request as its handler sees it, but for its body; false for a target, path or host
  // that no request may have.
  bool FillRequest(const bhttp::request<CappedBody>& msg, Request& req) const {
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto target = SplitTarget(req.target, req.method);
    if (!target) return false;
    req.raw_path = std::move(target->raw_path);
    req.raw_query = std::move(target->raw_query);
    auto path = PathUnescape(req.raw_path);
    if (!path) return false;
    req.path = std::move(*path);
    size_t hosts = 0;
    for (const auto& f : msg) {
      req.header.Add(f.name_string(), f.value());
      if (f.name() == bhttp::field::host) ++hosts;
    }
    // A request must name exactly one host (HTTP/1.0 may name none).
    if (hosts > 1 || (msg.version() >= 11 && hosts == 0)) return false;
    req.host = std::string(msg[bhttp::field::host]);
    req.remote_addr = remote_;
    req.local_addr = local_;
    return true;
  }

  // The exchange of the request whose header is `msg`, and the reply's state made new.
  void BeginExchange(Request req, const bhttp::request<CappedBody>& msg) {
    is_head_ = msg.method() == bhttp::verb::head;
    version_ = msg.version();
    keep_alive_ = msg.version() >= 11 && msg.keep_alive();
    head_sent_ = terminal_ = false;
    framing_ = Framing();
    remaining_ = 0;
    ex_ = std::make_shared<ServerExchange>(engine_, engine_.gate(), std::move(req),
                                           weak_from_this(), is_head_, lane_);
  }

  // While an exchange is open, watches the socket so that a client that goes away stops the
  // exchange's token. Bytes that arrive meanwhile are kept for the next request (or dropped
  // when the request's body was cut off).
  void Watch() {
    if (Watching()) ArmReadWait();
  }

  bool Watching() const { return state_ == State::kBusy && !peer_gone_ && ex_; }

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
        {
          std::lock_guard lk(send_mu_);
          now_.keep_alive = false;
        }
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

  std::string BuildHead(Outgoing& ready) {
    const ReplyShape shape{.head_request = is_head_,
                           .status = ready.status,
                           .version = version_,
                           .finished = ready.finished,
                           .body_bytes = ready.body_bytes,
                           .keep_alive = keep_alive_ && !engine_.stopping()};
    std::string head = MakeHead(shape, ready.header, date_, framing_);
    keep_alive_ = framing_.keep_alive;
    if (framing_.length) remaining_ = *framing_.length;
    return head;
  }

  void TakePieces() {
    for (auto& seg : taken_) {
      if (framing_.no_body) continue;
      if (framing_.length) {
        // Never more than the declared length: the rest would be read as the next reply.
        uint64_t n = std::min(seg.size(), remaining_);
        if (seg.is_file() || seg.is_shared()) {
          seg.length = n;
        } else {
          seg.data.resize(n);
        }
        remaining_ -= n;
      }
      if (seg.size() == 0) continue;
      if (framing_.chunked) {
        out_.push_back(Bytes(base::Sprintf("%x\r\n", seg.size())));
        out_.push_back(std::move(seg));
        out_.push_back(Bytes("\r\n"));
      } else {
        out_.push_back(std::move(seg));
      }
    }
    taken_.clear();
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
    const size_t n = GatherFront(out_, bufs_);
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
        auto sent = os::SendFile(sock_.native_handle(), s.fd, static_cast<int64_t>(s.offset),
                                 static_cast<size_t>(std::min<uint64_t>(s.length, kSendfileSlice)));
        if (sent && *sent > 0) {
          s.offset += *sent;
          s.length -= *sent;
          turn += *sent;
          if (turn >= kSendfileTurn && s.length > 0) {
            asio::post(exec_, [self = shared_from_this()] { self->WriteLoop(); });
            return;
          }
          continue;
        }
        if (!sent && base::IsErrno(sent.error(), EAGAIN)) {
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
        if (!sent && (base::IsErrno(sent.error(), EINVAL) || base::IsErrno(sent.error(), ENOSYS) ||
                      base::IsErrno(sent.error(), EOPNOTSUPP))) {
          use_pread_ = true;  // not a file the kernel can send from: copy through a buffer
          continue;
        }
        if (!sent && !base::IsErrno(sent.error(), EIO)) {
          Close();  // the socket failed
          return;
        }
        logging::L_warn("http file ended before its reply remote=%s path=%s", remote_,
                        http::LogSafe(ExchangePath()));
        Close();
        return;
      }
      if (!file_buf_) file_buf_ = std::make_unique<char[]>(kFileBufferSize);
      auto read = os::ReadAt(s.fd, file_buf_.get(),
                             static_cast<size_t>(std::min<uint64_t>(s.length, kFileBufferSize)),
                             static_cast<int64_t>(s.offset));
      if (!read || *read == 0) {
        logging::L_warn("http file ended before its reply remote=%s path=%s", remote_,
                        http::LogSafe(ExchangePath()));
        Close();
        return;
      }
      const size_t n = *read;
      s.offset += n;
      s.length -= n;
      asio::async_write(sock_, asio::buffer(file_buf_.get(), n),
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

  std::string ExchangePath() const { return ex_ ? ex_->request().path : std::string(); }

  // On the io thread, after SendNow wrote (some of) the open exchange's reply: the rest goes
  // out as any reply's would, and the exchange completes.
  void FinishSentNow() {
    if (state_ == State::kClosed || !ex_) return;
    bool failed = false;
    {
      std::lock_guard lk(send_mu_);
      if (!now_.sent || now_.ex != ex_.get()) return;
      failed = now_.failed;
      if (!failed) {
        framing_ = now_.framing;
        // The pieces move, the deque stays: the next reply sent from a thread builds in it.
        for (Segment& seg : now_.rest) out_.push_back(std::move(seg));
      }
      now_.rest.clear();
    }
    if (failed) {
      Close();
      return;
    }
    head_sent_ = true;
    keep_alive_ = keep_alive_ && framing_.keep_alive;
    remaining_ = 0;
    Pump();
  }

  // The open exchange as SendNow sees it; set on the io thread when an exchange opens.
  void OpenForSendNow() {
    std::lock_guard lk(send_mu_);
    now_.ex = ex_.get();
    now_.head_request = is_head_;
    now_.version = version_;
    now_.keep_alive = keep_alive_;
    now_.sent = now_.failed = false;
    now_.rest.clear();
  }

  void Complete() {
    {
      std::lock_guard lk(send_mu_);
      now_.ex = nullptr;
    }
    auto ex = std::move(ex_);
    // The watch's wait stays: it becomes the wait for the next request, and a close ends it.
    CancelAfterTimers();
    // A reply shorter than its declared length leaves the client waiting for bytes that never
    // come; only the end of the connection tells it.
    if (framing_.length && remaining_ > 0) keep_alive_ = false;
    ex->Done();
    SetBusy(false);
    if (keep_alive_ && !peer_gone_ && !engine_.stopping()) {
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
  Engine& engine_;
  const int lane_;  // the io thread this connection lives on
  asio::any_io_executor exec_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
  bool large_body_ = false;  // buf_ holds the room of a large body's reads
  asio::steady_timer timer_;
  std::shared_ptr<Conn> self_;  // the connection lives until Close
  std::optional<bhttp::request_parser<CappedBody>> parser_;
  std::shared_ptr<ServerExchange> ex_;
  // The body of ex_ while it arrives, its handler already running (Options::stream_body).
  std::shared_ptr<BodyStream> stream_;
  // The request made from the header of a body that the options did not stream, for its
  // Dispatch.
  std::optional<Request> header_req_;
  std::vector<std::shared_ptr<asio::steady_timer>> after_timers_;
  std::string remote_;
  std::string local_;
  std::string error_reply_;
  std::unique_ptr<char[]> scratch_;
  std::unique_ptr<char[]> file_buf_;
  DateCache date_;

  State state_ = State::kIdle;
  uint64_t timer_gen_ = 0;
  // The body being read: when its header was in, the bytes read for it since, and whether
  // its deadline passed.
  Clock::time_point body_start_{};
  Clock::time_point body_deadline_{};
  uint64_t body_received_ = 0;
  bool body_timed_out_ = false;
  size_t skipped_ = 0;            // empty-line bytes dropped before the request line
  bool read_wait_armed_ = false;  // an async_wait for readability is pending
  // What SendNow, called from other threads, needs of the connection.
  struct SendNowState {
    const ServerExchange* ex = nullptr;  // the open exchange
    bool head_request = false;
    unsigned version = 11;
    bool keep_alive = false;
    bool closed = false;
    bool sent = false;    // SendNow wrote; FinishSentNow takes over
    bool failed = false;  // the write failed: the connection closes
    Framing framing;
    std::deque<Segment> rest;  // what the socket did not take at once
  };
  std::mutex send_mu_;  // guards now_ and the socket's close
  SendNowState now_;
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
  bool terminal_ = false;
  bool writing_ = false;
  bool pumping_ = false;  // in Pump
  Framing framing_;
  uint64_t remaining_ = 0;     // of the framing's length
  std::deque<Segment> taken_;  // pieces taken from the exchange, being framed
  std::deque<Segment> out_;
  std::vector<asio::const_buffer> bufs_;
};

}  // namespace

void StartConnection(Engine& engine, tcp::socket socket, int lane) {
  auto conn = std::make_shared<Conn>(engine, std::move(socket), lane);
  asio::dispatch(conn->executor(), [conn] { conn->Start(); });
}

}  // namespace palvero::httpd
