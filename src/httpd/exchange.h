#pragma once

// The server's Exchange: the reply state a handler writes into, shared between the handler
// pool and the connection that sends it. It reaches its connection and its server through
// the two small interfaces below only, so it needs no networking library.
//
// An exchange holds only a weak reference to its connection, and every call from the
// exchange into the io side passes the server's gate, so an exchange kept after the server
// is gone is inert instead of touching freed io objects.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"
#include "httpd/httpd.h"
#include "logging/logging.h"
#include "os/file.h"

namespace palvero::httpd {

// One piece of a reply body: bytes of its own, a range of bytes shared with other replies,
// or a range of an open file.
struct Segment {
  std::string data;
  std::shared_ptr<const std::string> shared;
  int fd = -1;
  uint64_t offset = 0;  // of the shared bytes or the file
  uint64_t length = 0;  // of the shared bytes or the file
  bool is_file() const { return fd >= 0; }
  bool is_shared() const { return shared != nullptr; }
  uint64_t size() const { return is_file() || is_shared() ? length : data.size(); }
  // The bytes to send (not for a file).
  std::string_view bytes() const {
    if (is_shared()) {
      return std::string_view(*shared).substr(static_cast<size_t>(offset),
                                              static_cast<size_t>(length));
    }
    return data;
  }
};

inline Segment Bytes(std::string s) {
  Segment seg;
  seg.data = std::move(s);
  return seg;
}

// Closed once the server's io objects are about to go; checked by every exchange call that
// would reach them.
struct Gate {
  std::shared_mutex mu;
  bool closed = false;
};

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

// Rooms of large request bodies kept for the bodies after them. Reading several MiB into
// fresh memory costs the kernel's first touch of every page, more than the bytes' own copy,
// and large bodies come in runs (an upload's chunks, one after another). A few rooms are
// kept, emptied; whoever keeps them drops those no body took for a while.
class SpareRooms {
 public:
  using Clock = std::chrono::steady_clock;
  // Smaller rooms come from the heap's own reuse; more than a few are never needed at once.
  static constexpr size_t kLeast = size_t{1} << 20;
  static constexpr size_t kMost = 4;

  // The smallest kept room of at least `bytes`, emptied; an empty string when none is.
  std::string Take(size_t bytes);
  // Keeps the room of `body` when it is large enough (the oldest goes past kMost); true
  // when there was none kept before.
  bool Keep(std::string body, Clock::time_point now = Clock::now());
  // Drops the rooms kept since before `before`; true while some are left.
  bool DropKeptBefore(Clock::time_point before);
  size_t count() const;

 private:
  struct Room {
    std::string bytes;
    Clock::time_point kept;
  };
  mutable std::mutex mu_;
  std::vector<Room> rooms_;
};

// The bytes that request bodies hold across one server, against its budget.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes n bytes; false (taking nothing) when they would pass the limit.
  bool Take(size_t n);
  void Give(size_t n) { held_.fetch_sub(n); }
  size_t held() const { return held_.load(); }
  // Rooms of finished large bodies; a body that takes one is charged for all of it.
  SpareRooms& rooms() { return rooms_; }
  // One of at most `most` bodies streaming at once (Options::stream_body); false when as
  // many stream already.
  bool TakeStream(int most);
  void GiveStream() { streams_.fetch_sub(1); }

 private:
  const size_t limit_;  // 0: no limit
  std::atomic<size_t> held_{0};
  std::atomic<int> streams_{0};
  SpareRooms rooms_;
};

// A request body that its handler takes while it arrives (Options::stream_body). The
// connection writes the bytes into a room of the declared length and says how far it got;
// the handler waits for the bytes it needs. The stream holds one of the budget's streaming
// places until its body is in or has failed, or its handler has returned.
class BodyStream {
 public:
  // `room` is used when it is large enough (a kept room); its bytes are not read.
  BodyStream(std::shared_ptr<BodyBudget> budget, std::string room, size_t size);
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  size_t size() const { return size_; }
  // The connection's, on its io thread: where the next bytes go, and how many are in.
  char* room() { return bytes_.data(); }
  void Arrived(size_t in);
  // The connection's: the body is whole (after the last Arrived), or will never be.
  void Complete();
  void Fail();
  // The streaming place goes back (once): no handler waits for this body any more.
  void GivePlace();

  // The handler's: waits until at least min(n, size()) bytes are in; the bytes in so far,
  // or kErrBodyIncomplete.
  base::Result<std::string_view> Await(size_t n);
  // The room, once the body was whole, for a later body; empty otherwise.
  std::string TakeRoom();

 private:
  void Settle(bool whole);

  std::shared_ptr<BodyBudget> budget_;
  std::string bytes_;
  const size_t size_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  size_t in_ = 0;
  size_t wanted_ = 0;     // what a waiting handler waits for, 0 for none
  bool settled_ = false;  // Complete or Fail came
  bool whole_ = false;    // Complete came with every byte in, and the room was not taken
  bool place_ = true;     // the streaming place is still held
};

// What one body took of the budget, given back when the charge goes (with the body it
// paid for).
class BodyCharge {
 public:
  BodyCharge() = default;
  explicit BodyCharge(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  BodyCharge(BodyCharge&& other) noexcept
      : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  BodyCharge& operator=(BodyCharge&& other) noexcept {
    if (this != &other) {
      Release();
      budget_ = std::move(other.budget_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~BodyCharge() { Release(); }

  // Raises the charge to `total` bytes; false when the budget refuses (the charge stays).
  bool Raise(size_t total);
  size_t bytes() const { return bytes_; }
  BodyBudget* budget() const { return budget_.get(); }

 private:
  void Release() {
    if (budget_ && bytes_ > 0) budget_->Give(bytes_);
    bytes_ = 0;
  }

  std::shared_ptr<BodyBudget> budget_;  // null: nothing is counted
  size_t bytes_ = 0;
};

class ServerExchange;
class ExchangeOwner;

// Marks the calling thread, for its lifetime, as running a task posted to io thread `lane`
// of `owner` (ExchangeOwner::PostToLane). Such a task runs between the connections' own
// turns, so an exchange of that thread finished there can be sent at once instead of in a
// turn of its own.
class IoTaskScope {
 public:
  IoTaskScope(const ExchangeOwner* owner, int lane);
  ~IoTaskScope();
  IoTaskScope(const IoTaskScope&) = delete;
  IoTaskScope& operator=(const IoTaskScope&) = delete;
  // Whether the calling thread runs a task of that io thread now.
  static bool Current(const ExchangeOwner* owner, int lane);

 private:
  const ExchangeOwner* prev_owner_;
  int prev_lane_;
};

// The connection as its exchange reaches it. Each call hands the work to the connection's
// strand and returns at once.
class ExchangeHost {
 public:
  virtual ~ExchangeHost() = default;
  // Send what the exchange has made ready.
  virtual void PostPump() = 0;
  // The same, at once: only called on the connection's io thread, from a task posted there
  // (IoTaskScope), never from the connection's own turns.
  virtual void PumpNow() { PostPump(); }
  // The handler returned and left the exchange open.
  virtual void PostPark(std::shared_ptr<ServerExchange> ex) = 0;
  // Part of the reply may be out and the rest cannot follow: only closing tells the client.
  virtual void PostAbort(std::shared_ptr<ServerExchange> ex) = 0;
  virtual void PostTimer(std::shared_ptr<ServerExchange> ex, std::chrono::steady_clock::duration d,
                         std::function<void()> fn) = 0;
  enum class SendNowResult { kDeclined, kSent, kGone };
  // From any thread: frames the whole reply of `ex` (its pieces all in memory) and writes it
  // to the socket at once, when ex is the connection's open exchange and nothing of its reply
  // went yet. kSent: the pieces are taken and `header` is framed in place; what the socket
  // did not take at once the io thread sends, and it completes the exchange. kDeclined:
  // nothing happened. kGone: the connection is closed.
  virtual SendNowResult SendNow(const ServerExchange* ex, int status, http::Headers& header,
                                std::deque<Segment>& pieces, uint64_t body_bytes) {
    (void)ex, (void)status, (void)header, (void)pieces, (void)body_bytes;
    return SendNowResult::kDeclined;
  }
};

// The server as its exchanges reach it.
class ExchangeOwner {
 public:
  virtual ~ExchangeOwner() = default;
  virtual void Unregister(ServerExchange* ex) = 0;
  virtual void PostToPool(std::function<void()> fn) = 0;
  // Runs fn on io thread `lane`; only called through the gate, while the io side lives.
  // An owner without io threads runs it on its pool.
  virtual void PostToLane(int lane, std::function<void()> fn) {
    (void)lane;
    PostToPool(std::move(fn));
  }
  // The request body of a finished exchange, whose room may serve a later body; only
  // called through the gate.
  virtual void KeepBodyRoom(std::string body) { (void)body; }
};

// What the connection learns from its exchange in one turn, besides the body pieces.
struct Outgoing {
  http::Headers header;  // the header as it was at WriteHeader; only with the head
  int status = 200;
  uint64_t body_bytes = 0;  // body bytes written so far
  bool finished = false;
};

class ServerExchange final : public Exchange {
 public:
  ServerExchange(ExchangeOwner& owner, std::shared_ptr<Gate> gate, Request req,
                 std::weak_ptr<ExchangeHost> host, bool head, int lane = 0);
  ~ServerExchange() override;

  Request& request() override { return req_; }
  std::stop_token stop_token() const override { return stop_.get_token(); }
  http::Headers& header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  void WriteOwned(std::string data) override;
  void WriteShared(std::shared_ptr<const std::string> data) override;
  void WriteFile(int fd, uint64_t offset, uint64_t length) override;
  void Flush() override;
  int status() const override;
  bool header_written() const override;
  void Defer() override;
  void Finish() override;
  void FinishNow() override;
  bool finished() const override;
  void After(std::chrono::steady_clock::duration d, std::function<void()> fn) override;
  void OnFinish(std::function<void(int status)> fn) override;
  int io_thread() const override { return lane_; }
  bool PostToIo(std::function<void()> fn) override;

  // The server's side.
  // The finish callbacks run on the io thread at the end instead of on the pool: for
  // exchanges handled there, whose callbacks are as short as their handlers.
  // Exchanges finished by a task on their own io thread (IoTaskScope) do the same.
  void FinishCallbacksInline() { inline_callbacks_ = true; }
  // While a handler runs on the connection's own io thread, a reply it makes ready is not
  // posted to the connection: EndInline says whether the connection should send now.
  void BeginInline();
  bool EndInline();
  void RequestStop() { stop_.request_stop(); }
  // The budget the request's body took, given back when the exchange (and its body) goes.
  void HoldBodyCharge(BodyCharge charge) { body_charge_ = std::move(charge); }
  // The body arrives through `stream` while the handler runs; set before the handler runs.
  void StreamBody(std::shared_ptr<BodyStream> stream) { stream_ = std::move(stream); }
  size_t body_size() override { return stream_ ? stream_->size() : Exchange::body_size(); }
  base::Result<std::string_view> AwaitBody(size_t n) override {
    return stream_ ? stream_->Await(n) : Exchange::AwaitBody(n);
  }
  void HandlerReturned();
  void HandlerFailed();
  // On the connection's strand: what is ready to send, and the body pieces written since the
  // last turn swapped into `pieces` (empty on entry, so neither side allocates). Without the
  // head sent yet, nothing is ready until the reply is flushed or finished (false); the
  // head's fields come along once.
  bool TakeOutgoing(bool head_sent, Outgoing& out, std::deque<Segment>& pieces);
  // On the connection's strand, once the reply went out or was abandoned.
  void Done();

 private:
  std::shared_ptr<ServerExchange> Self() {
    return std::static_pointer_cast<ServerExchange>(shared_from_this());
  }
  void FreezeLocked(int status);
  // Asks the connection to send what is pending; false when the server is gone.
  bool Notify();
  // Runs fn with the connection unless the server or the connection is gone (false then).
  template <class Fn>
  bool WithHost(const Fn& fn);

  ExchangeOwner* owner_;
  std::shared_ptr<Gate> gate_;
  BodyCharge body_charge_;  // declared before the request, so it is given back after it goes
  Request req_;
  std::shared_ptr<BodyStream> stream_;
  std::weak_ptr<ExchangeHost> host_;
  const bool head_;
  const int lane_;
  // Set before the handler runs, or by a finish in an io task of the exchange's own thread.
  bool inline_callbacks_ = false;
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
  bool sent_now_ = false;      // the reply went by FinishNow: the connection takes no pieces
  bool inline_ = false;        // a handler runs on the io thread (BeginInline)
  bool inline_ready_ = false;  // it made something ready meanwhile
  uint64_t body_bytes_ = 0;
  std::deque<Segment> pending_;
  std::vector<os::UniqueFd> fds_;  // the files of WriteFile, each once
  // The numbers of the files closed already, at the end or at once after it: the caller may
  // pass one again for a later piece, and closing it twice could close a file another thread
  // has opened since.
  std::vector<int> closed_fds_;
  std::vector<std::function<void(int)>> on_finish_;
};

}  // namespace palvero::httpd
