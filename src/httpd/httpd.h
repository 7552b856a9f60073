#pragma once

// The HTTP/1.1 server the workspace server runs on.
//
// Handlers see one Exchange per request: the request (its body already read, up to the
// server's body limit) and a response written in the usual way: header(), WriteHeader(status),
// Write(bytes), Flush(). A handler that returns has finished its reply, unless it called
// Defer(): then the exchange stays open (holding no thread) until someone calls Finish(),
// from any thread, typically when a change signal or a timer fires. Every Exchange method is
// safe to call from any thread.
//
// This header is free of the networking library on purpose: only a few files of the server
// include the heavy headers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/escape.h"
#include "http/headers.h"

namespace palvero::httpd {

struct Request {
  std::string method;
  std::string target;     // the request target exactly as sent
  std::string path;       // the path part, percent-decoded
  std::string raw_path;   // the path part as sent
  std::string raw_query;  // after "?", as sent, without the "?"
  http::Headers header;
  std::string host;  // the Host header
  std::string body;
  // The body was longer than the limit: `body` holds the first bytes only and the connection
  // closes after the reply.
  bool body_too_large = false;
  std::string remote_addr;  // "1.2.3.4:5678" or "[::1]:5678"
  std::string local_addr;
  // Values that wrappers attach for the handlers behind them (the request's origin, say).
  std::map<std::string, std::string> values;
};

// Parsed "a=1&b=2" with percent- and plus-decoding; repeated keys keep every value.
class Query {
 public:
  static Query Parse(std::string_view raw);
  std::string Get(std::string_view key) const;  // first value or empty
  bool Has(std::string_view key) const;
  const std::vector<std::string>* Values(std::string_view key) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// The decoding behind Request::path, also named here for routes that decode paths of their own.
using http::PathUnescape;

// Parsed application/x-www-form-urlencoded body.
Query ParseForm(const Request& req);

class Exchange;
using ExchangePtr = std::shared_ptr<Exchange>;
using Handler = std::function<void(const ExchangePtr&)>;

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  virtual ~Exchange() = default;

  virtual Request& request() = 0;
  // Stopped when the client goes away, the server is stopping (its request context is
  // cancelled), or the exchange has finished. Stop callbacks may run on the server's io
  // threads: keep them short (signal, post, Finish).
  virtual std::stop_token stop_token() const = 0;

  // Response header; changes after WriteHeader have no effect.
  virtual http::Headers& header() = 0;
  // Sends the status line and header (once; later calls are ignored). Without a
  // Content-Length the body is sent chunked as it is flushed, or with a length when the whole
  // body is known at Finish.
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
  // Write for bytes the caller gives up: a large body is moved in instead of copied.
  virtual void WriteOwned(std::string data) { Write(data); }
  // Appends bytes that other replies may send at the same time (one build of a large reply
  // shared by every request for it); they are kept alive until sent, never copied.
  virtual void WriteShared(std::shared_ptr<const std::string> data) {
    if (data) Write(*data);
  }
  // Appends `length` bytes of the open file `fd` from `offset` to the body, read while
  // sending; the exchange takes ownership of fd and closes it once the reply is done. Several
  // pieces of one fd may be appended; it is closed once.
  virtual void WriteFile(int fd, uint64_t offset, uint64_t length) = 0;
  // Sends what has been written so far.
  virtual void Flush() = 0;
  // The status given to WriteHeader, or 200 when none yet.
  virtual int status() const = 0;
  virtual bool header_written() const = 0;

  // Keeps the exchange open after the handler returns.
  virtual void Defer() = 0;
  // Ends the reply (implicitly 200 with an empty body when nothing was written). Idempotent.
  virtual void Finish() = 0;
  // Finish, writing the reply to the connection from the calling thread when all of it is in
  // memory and nothing of it went yet, instead of handing it to the connection's io thread:
  // for a task that answers many open exchanges at once, whose replies then go out side by
  // side from its threads. The exchange completes on its io thread, as after Finish.
  virtual void FinishNow() { Finish(); }
  virtual bool finished() const = 0;
  // Runs fn on the exchange's executor after d unless the exchange finished first.
  virtual void After(std::chrono::steady_clock::duration d, std::function<void()> fn) = 0;
  // Runs fn when the exchange finishes (after the reply is sent or abandoned), with the
  // status. For request logs.
  virtual void OnFinish(std::function<void(int status)> fn) = 0;

  // The io thread that serves this exchange's connection, 0 to io_threads - 1: exchanges of
  // one io thread can be answered together by one task posted there.
  virtual int io_thread() const { return 0; }
  // Runs fn on that io thread, soon; false (fn dropped) when there is no io thread to run it
  // (the server is gone, or the exchange has no connection). Work posted there must not
  // block: it holds up every connection of the thread.
  virtual bool PostToIo(std::function<void()> fn) {
    (void)fn;
    return false;
  }

  // The request's body as it arrives, for a request whose handler runs before its body is in
  // (Options::stream_body); for any other request, request().body at once. body_size() is
  // the body's whole length (the declared one while it streams). AwaitBody waits until at
  // least `n` bytes are in (all of them when the body is shorter) and gives the bytes in so
  // far, or kErrBodyIncomplete when the rest will not come: the client went away or fell
  // behind, or the connection closed. request().body stays empty while a body streams.
  virtual size_t body_size() { return request().body.size(); }
  virtual base::Result<std::string_view> AwaitBody(size_t n) {
    (void)n;
    return std::string_view(request().body);
  }
};

inline constexpr base::Sentinel kErrBodyIncomplete{"the request body did not arrive"};

// While one lives on a thread, the io threads' part of the replies that thread sends with
// FinishNow (each exchange's completion) is held back, and handed to them when it ends: a
// task that writes a burst of replies then pays for no hand-over per reply while it writes.
class HoldIoWork {
 public:
  HoldIoWork();
  ~HoldIoWork();
  HoldIoWork(const HoldIoWork&) = delete;
  HoldIoWork& operator=(const HoldIoWork&) = delete;
};

// The JSON reply of our routes: Content-Type "application/json; charset=utf-8", the status,
// the bytes and a final line feed are the caller's (see the server's writeJSON). Sets the
// content type (when not empty), writes status and body and finishes the exchange.
void Reply(const ExchangePtr& ex, int status, std::string_view content_type, std::string_view body);
// The same with a body the caller gives up (WriteOwned).
void ReplyOwned(const ExchangePtr& ex, int status, std::string_view content_type, std::string body);

// Server-sent events on an exchange: sets the event-stream header, then each Send writes
// "event: x\n" (when given), one "data: " line per line of data, a blank line, and flushes.
class SseStream {
 public:
  explicit SseStream(ExchangePtr ex);
  void Send(std::string_view event, std::string_view data);
  void Comment(std::string_view text);  // ": text\n\n", a keep-alive
  const ExchangePtr& exchange() const { return ex_; }

 private:
  ExchangePtr ex_;
};

// Ranged and conditional serving of one file (RFC 9110): If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since, Range with If-Range; 206 for one range, multipart/byteranges
// for several, 416 with "Content-Range: bytes */size"; 304 and 412 as the conditions say.
// Range sets that are too many or overlap beyond the file size are ignored (200, whole file).
// HEAD gets the header only. The exchange takes ownership of fd.
struct FileInfo {
  uint64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> modified;  // Last-Modified
  std::string etag;          // with its quotes, e.g. "\"abc\""; empty for none
  std::string content_type;  // empty: application/octet-stream
};
void ServeContent(const ExchangePtr& ex, int fd, const FileInfo& info);

struct Options {
  std::chrono::milliseconds read_header_timeout{5000};
  std::chrono::milliseconds idle_timeout{120000};
  // Longest body read into Request::body; longer bodies set body_too_large.
  size_t max_body_bytes = 10 * 1024 * 1024;
  // A body must keep coming once its header is in: by body_grace after the header plus one
  // second for every min_body_rate bytes received (0: no rate), and never pausing longer
  // than body_stall_timeout. A body that falls behind is answered 408 and its connection
  // closes, so a client that trickles or stalls cannot hold a connection and its buffer.
  std::chrono::milliseconds body_grace{10000};
  size_t min_body_rate = 4096;
  std::chrono::milliseconds body_stall_timeout{30000};
  // What the bodies being read and handled may hold across the server together; a body
  // that would pass it is answered 503 and its connection closes (0: no budget).
  size_t max_inflight_body_bytes = 128 * 1024 * 1024;
  // Threads that run handlers; io runs on its own threads.
  int handler_threads = 0;  // 0: a default from the machine's cores
  // Threads that read and write the connections; each serves its own share of them.
  int io_threads = 1;
  // Called once per listener that can accept no more connections (its socket broke), with
  // why, on an io thread: keep it short. A passing failure (out of descriptors, a connection
  // given up before it was taken) is retried instead and calls nothing.
  std::function<void(const base::Error&)> listener_failed;
  // Requests for which this returns true are handled at once on their connection's io
  // thread instead of the handler pool: only for handlers that never block (no disk, no
  // lock held long), such as a health check or a read answered from memory. Their finish
  // callbacks run there too. Null: every request goes to the pool.
  std::function<bool(const Request&)> on_io_thread;
  // Requests for which this returns true (it sees the header; the body is empty), with a
  // declared length of at most max_body_bytes, go to their handler as soon as their header
  // is in, and the handler takes the body as it arrives (Exchange::AwaitBody): for a large
  // body written somewhere as it comes, its writing beside its arrival. The whole declared
  // length is charged to the body budget at once. Such a handler holds a pool thread while
  // the client sends, so at most max_streamed_bodies, and at most half the handler threads,
  // stream at once; bodies past that are read whole first, as every other. A reply goes out
  // once its body is in. Null: none.
  std::function<bool(const Request&)> stream_body;
  int max_streamed_bodies = 4;
};

class Server {
 public:
  Server(Handler handler, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens ("127.0.0.1:7070", ":7070", "[::1]:0"); returns the bound address.
  base::Result<std::string> Listen(const std::string& address);
  // Serves an already listening socket (a tailnet listener, say); takes ownership.
  base::Result<> ServeListener(int fd);
  // Starts the io and handler threads; returns at once.
  void Start();
  // Stops the stop tokens of every open exchange (the request context).
  void CancelRequests();
  // Stops accepting, closes idle connections, waits up to `grace` for open exchanges, then
  // closes what is left and joins the server's threads (so never call it from a handler).
  // Returns an error when the grace ran out. Later calls do nothing.
  base::Result<> Shutdown(std::chrono::milliseconds grace);
  // Listening addresses, in Listen order.
  std::vector<std::string> addresses() const;
  // Rooms of finished large request bodies held for the next ones; those no body takes
  // go after a couple of idle seconds.
  size_t kept_body_rooms() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace palvero::httpd
