#include "transfer/client.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/cancel.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "http/escape.h"
#include "http/status.h"
#include "logging/logging.h"
#include "os/file.h"
#include "os/move.h"
#include "os/process.h"
#include "os/writeback.h"
#include "transfer/watchdog.h"
#include "workspace/names.h"

namespace palvero::transfer {
namespace {

using Json = nlohmann::ordered_json;
using Query = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kErrNoHTTP = "file client has no HTTP client";
constexpr std::string_view kErrWorkspace = "invalid workspace %q: %w";
constexpr std::string_view kErrServerURL =
    "server URL %q must be http, https or tailnet with a host";
constexpr std::string_view kErrNoResponse = "%s %s: no response within %s";
constexpr std::string_view kErrNoData = "no data for %s: %w";
constexpr std::string_view kErrDecode = "decode %s %s response: %w";
constexpr std::string_view kErrNotRegular = "%s is not a regular file";
constexpr std::string_view kErrTooLarge = "%s is %d bytes; the server accepts files up to %d bytes";
constexpr std::string_view kErrReadContent = "read local content: %w";
constexpr std::string_view kErrNoUploadID = "server started an upload without an id";
constexpr std::string_view kErrBadOffset = "server reported upload offset %d";
constexpr std::string_view kErrReadAt = "read local content at offset %d: %w";
constexpr std::string_view kErrNotAdvanced = "server did not advance the upload past offset %d";
constexpr std::string_view kErrChunkFailed = "upload %s: chunk at offset %d failed %d times: %w";
constexpr std::string_view kErrPastSize = "server reports %d bytes received of %d";
constexpr std::string_view kErrIsFolder = "%s is a folder";
constexpr std::string_view kErrExists = "%s already exists; pass overwrite: true to replace it";
constexpr std::string_view kErrNoLength = "server sent no Content-Length";
constexpr std::string_view kErrContentRange = "server sent Content-Range %q";
constexpr std::string_view kErrResumedAt = "server resumed at byte %d, not %d";
constexpr std::string_view kErrNoSha = "server sent no sha256";
constexpr std::string_view kErrChanged = "file changed on the server during the download";
constexpr std::string_view kErrShort = "received %d of %d bytes: %w";
constexpr std::string_view kErrTooMuch = "server sent more than the %d bytes it announced";
constexpr std::string_view kErrDownloadFailed = "download %s failed %d times: %w";
constexpr std::string_view kErrDigest =
    "downloaded content has sha256 %s, but the server announced %s";
constexpr std::string_view kErrInlineDigest =
    "downloaded content has sha256 %s, but the server announced %q";
constexpr std::string_view kErrEmptyLocal = "local path is empty";
constexpr std::string_view kErrNulLocal =
    "local path %q holds a NUL byte, which no file name may hold";
constexpr std::string_view kErrInHome =
    "%s lies in the palvero client home %s, whose files are never uploaded or replaced";
constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

constexpr std::string_view kLogChunkFailed =
    "file upload chunk failed path=%s offset=%d attempt=%d error=%v";
constexpr std::string_view kLogInterrupted =
    "file download interrupted path=%s offset=%d attempt=%d error=%v";

constexpr std::string_view kGet = "GET";
constexpr std::string_view kPost = "POST";
constexpr std::string_view kPut = "PUT";
constexpr std::string_view kPatch = "PATCH";
constexpr std::string_view kDelete = "DELETE";
constexpr std::string_view kContent = "files/content";

// Bytes of a download gathered before they are written: fewer, larger writes.
constexpr size_t kWriteBatch = size_t{4} << 20;
// Bytes of a download read from the connection at once.
constexpr size_t kReceiveBuffer = size_t{512} << 10;

bool Is2xx(int status) {
  return status >= 200 && status <= 299;
}

base::Error Canceled() {
  return base::Error(httpc::kErrCanceled);
}

// "~home/rel" of a parsed path; the caller's text when it does not parse (the server then
// says why).
std::string SharedPath(std::string_view text) {
  auto parsed = files::ParsePath(text, false);
  return parsed ? parsed->String() : std::string(base::TrimSpace(text));
}

// The message of a reply whose status is not 2xx.
base::Error statusError(const Client::Reply& reply) {
  std::string message(base::TrimSpace(reply.body));
  if (auto parsed = base::json::Parse(message); parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end() && it->is_string() && !it->get<std::string>().empty()) {
      message = it->get<std::string>();
    }
  }
  if (message.empty()) message = std::string(http::ReasonPhrase(reply.status));
  return NewStatusError(reply.status, std::move(message));
}

bool ContainsNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

}  // namespace

// One request of `send`: everything but the client's own settings.
struct Client::Call {
  std::string_view method = kGet;
  std::string resource;  // below the workspace's base
  Query query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with its exact length when not empty
  // How a 2xx reply is taken: its head first (an error ends the exchange with it), then each
  // piece of its body. Without on_data the body is collected up to `limit`.
  std::function<base::Result<>(const httpc::Response& head)> on_head;
  std::function<base::Result<>(std::string_view piece)> on_data;
  size_t limit = maxJSONBytes;
  size_t receive_buffer = 0;  // see httpc::Request
};

base::Duration Client::headerTimeout() const {
  return HeaderTimeout > base::Duration::zero() ? HeaderTimeout : DefaultHeaderTimeout;
}
base::Duration Client::idleTimeout() const {
  return IdleTimeout > base::Duration::zero() ? IdleTimeout : DefaultIdleTimeout;
}
int Client::retries() const {
  return Retries > 0 ? Retries : DefaultRetries;
}
base::Duration Client::retryDelay() const {
  return RetryDelay > base::Duration::zero() ? RetryDelay : kDefaultRetryDelay;
}

base::Result<> Client::pause(std::stop_token stop, int failures) const {
  if (!base::SleepFor(stop, failures * retryDelay())) return Canceled();
  return base::Ok();
}

base::Result<std::string> Client::endpoint(std::string_view resource, const Query& query) const {
  if (!HTTP) return base::Error(std::string(kErrNoHTTP));
  if (auto valid = workspace::ValidateSlug(Workspace); !valid) {
    return base::Errorf(kErrWorkspace, Workspace, valid.error());
  }
  workspace::URLParts u = TRY(workspace::ParseURL(base::TrimSpace(Server)));
  std::string scheme = base::ToLowerASCII(u.scheme);
  // A tailnet server is spoken to in plain HTTP; the transport carries it over the tailnet.
  if (scheme == "tailnet") scheme = "http";
  if ((scheme != "http" && scheme != "https") || u.host.empty()) {
    return base::Errorf(kErrServerURL, Server);
  }
  std::string url = scheme + "://";
  if (u.has_userinfo) url += u.userinfo + "@";
  url += u.bracketed ? "[" + u.host + "]" : u.host;
  if (!u.port.empty()) url += ":" + u.port;
  url += base::TrimRight(u.path, "/");
  url += "/api/v1/workspaces/" + http::PathEscape(Workspace) + "/" + std::string(resource);
  Query sorted = query;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string q;
  for (const auto& [key, value] : sorted) {
    if (!q.empty()) q += "&";
    q += http::QueryEscape(key) + "=" + http::QueryEscape(value);
  }
  if (!q.empty()) url += "?" + q;
  return url;
}

base::Result<Client::Reply> Client::send(std::stop_token stop, Call& call) const {
  httpc::Request req;
  req.method = std::string(call.method);
  req.url = TRY(endpoint(call.resource, call.query));
  for (const auto& [name, value] : call.headers) req.header.Set(name, value);
  req.header.Set(kAgentHeader, Agent);
  req.body = std::move(call.body);
  req.receive_buffer = call.receive_buffer;

  const base::Duration idle = idleTimeout();
  Watchdog dog(stop, headerTimeout());
  Reply reply;
  bool head_seen = false;
  bool ours = false;  // the body reader ended the transfer: the reply is what we wanted
  std::optional<base::Error> refused;
  // Time spent sending a large body never counts against the server.
  req.on_sent = [&](uint64_t) {
    if (!head_seen) dog.Alive();
  };
  req.on_head = [&](const httpc::Response& head) {
    head_seen = true;
    dog.Restart(idle);
    reply.status = head.status;
    reply.header = head.header;
    if (Is2xx(head.status) && call.on_head) {
      if (auto taken = call.on_head(head); !taken) refused = std::move(taken).error();
    }
  };
  req.on_body = [&](const httpc::Response&, std::string_view piece) {
    dog.Alive();
    if (refused) return false;
    if (!Is2xx(reply.status)) {
      const size_t room = maxErrorBytes - std::min(reply.body.size(), maxErrorBytes);
      reply.body.append(piece.substr(0, room));
      if (reply.body.size() < maxErrorBytes) return true;
      ours = true;
      return false;
    }
    if (call.on_data) {
      if (auto taken = call.on_data(piece); !taken) {
        refused = std::move(taken).error();
        return false;
      }
      return true;
    }
    const size_t room = call.limit - std::min(reply.body.size(), call.limit);
    reply.body.append(piece.substr(0, room));
    if (piece.size() <= room) return true;
    ours = true;
    return false;
  };

  auto resp = HTTP->Do(req, dog.token());
  dog.Stop();
  call.body = std::move(req.body);  // the caller may fill the buffer again
  if (refused) return std::move(*refused);
  if (!resp && !ours) {
    if (stop.stop_requested()) return Canceled();
    if (dog.fired()) {
      if (!head_seen) {
        return base::Errorf(kErrNoResponse, call.method, call.resource,
                            base::FormatDuration(headerTimeout()));
      }
      return base::Errorf(kErrNoData, base::FormatDuration(idle), resp.error());
    }
    return std::move(resp).error();
  }
  if (resp && !head_seen) {
    reply.status = resp->status;
    reply.header = resp->header;
  }
  return reply;
}

// ---- JSON exchanges ----

namespace {

// A JSON reply's value; `what` names the request in the error.
base::Result<Json> DecodeReply(const Client::Reply& reply, std::string_view method,
                               std::string_view resource) {
  auto value = base::json::Parse(reply.body);
  if (!value) return base::Errorf(kErrDecode, method, resource, value.error());
  return std::move(*value);
}

}  // namespace

class Client::Source {
 public:
  virtual ~Source() = default;
  virtual int64_t size() const = 0;
  // Reads exactly `n` bytes at `offset` into `out` (resized to n).
  virtual base::Result<> ReadAt(int64_t offset, size_t n, std::string& out) = 0;
  // The SHA-256 of the whole content, read once with `buffer` as room.
  virtual base::Result<std::string> Digest(std::string& buffer) = 0;
};

namespace {

class BytesSource final : public Client::Source {
 public:
  explicit BytesSource(std::string_view bytes) : bytes_(bytes) {}
  int64_t size() const override { return static_cast<int64_t>(bytes_.size()); }
  base::Result<> ReadAt(int64_t offset, size_t n, std::string& out) override {
    out.assign(bytes_.substr(static_cast<size_t>(offset), n));
    return base::Ok();
  }
  base::Result<std::string> Digest(std::string&) override { return base::Sha256Hex(bytes_); }

 private:
  std::string_view bytes_;
};

class FileSource final : public Client::Source {
 public:
  FileSource(os::UniqueFd fd, std::string shown) : fd_(std::move(fd)), shown_(std::move(shown)) {}
  int64_t size() const override { return size_; }

  base::Result<> ReadAt(int64_t offset, size_t n, std::string& out) override {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      auto r = os::ReadAt(fd_.get(), out.data() + got, n - got, offset + static_cast<int64_t>(got),
                          shown_);
      if (!r) return base::Errorf(kErrReadAt, offset, r.error());
      if (*r == 0)
        return base::Errorf(kErrReadAt, offset, base::Error(std::string(kUnexpectedEOF)));
      got += *r;
    }
    return base::Ok();
  }

  // Reads to the end: the content is what is there now, and its size is what was read. The
  // buffer is used as two halves: the next half is read on a helper thread while the other is
  // hashed, so the disk and the hash take their time side by side rather than in turn.
  base::Result<std::string> Digest(std::string& buffer) override {
    base::Sha256Hasher hasher;
    const size_t half = buffer.size() / 2;
    char* cur = buffer.data();
    char* next = buffer.data() + half;
    int64_t total = 0;
    base::Result<size_t> got = os::ReadAt(fd_.get(), cur, half, 0, shown_);
    for (;;) {
      if (!got) return base::Errorf(kErrReadContent, got.error());
      const size_t n = *got;
      if (n == 0) break;
      if (total + static_cast<int64_t>(n) > files::MaxFileSize) {
        return base::Errorf(kErrTooLarge, shown_, total + static_cast<int64_t>(n),
                            files::MaxFileSize);
      }
      const int64_t at = total + static_cast<int64_t>(n);
      base::Result<size_t> ahead = size_t{0};
      std::thread reader([&] { ahead = os::ReadAt(fd_.get(), next, half, at, shown_); });
      hasher.Update(std::string_view(cur, n));
      reader.join();
      total = at;
      std::swap(cur, next);
      got = std::move(ahead);
    }
    size_ = total;
    return hasher.FinalHex();
  }

 private:
  os::UniqueFd fd_;
  std::string shown_;
  int64_t size_ = 0;
};

}  // namespace

base::Result<std::vector<files::Info>> Client::List(std::stop_token stop, std::string_view prefix,
                                                    std::string_view scope,
                                                    std::string_view query) const {
  Call call{.method = kGet, .resource = "files"};
  if (!prefix.empty()) call.query.emplace_back("prefix", prefix);
  if (!scope.empty()) call.query.emplace_back("scope", scope);
  if (!query.empty()) call.query.emplace_back("q", query);
  call.headers.emplace_back("Accept", "application/json");
  Reply reply = TRY(send(stop, call));
  if (!Is2xx(reply.status)) return statusError(reply);
  Json value = TRY(DecodeReply(reply, call.method, call.resource));
  auto list = files::ParseListResponse(value);
  if (!list) return base::Errorf(kErrDecode, call.method, call.resource, list.error());
  return std::move(*list);
}

base::Result<std::optional<files::Info>> Client::Lookup(std::stop_token stop,
                                                        std::string_view path) const {
  std::vector<files::Info> list = TRY(List(stop, path, files::kScopeAll, ""));
  const std::string key = base::ToLowerSimple(path);
  for (files::Info& info : list) {
    if (base::ToLowerSimple(info.Path) == key) return std::optional<files::Info>(std::move(info));
  }
  return std::optional<files::Info>();
}

namespace {

// The JSON reply of a 2xx exchange, read into a record.
template <class T>
base::Result<T> ReplyRecord(const Client::Reply& reply, std::string_view method,
                            std::string_view resource,
                            base::Result<T> (*parse)(const nlohmann::ordered_json&)) {
  if (!Is2xx(reply.status)) return statusError(reply);
  Json value = TRY(DecodeReply(reply, method, resource));
  auto record = parse(value);
  if (!record) return base::Errorf(kErrDecode, method, resource, record.error());
  return std::move(*record);
}

Client::Call JSONCall(std::string_view method, std::string resource, const Json* body) {
  Client::Call call{.method = method, .resource = std::move(resource)};
  call.headers.emplace_back("Accept", "application/json");
  if (body != nullptr) {
    call.headers.emplace_back("Content-Type", "application/json");
    call.body = base::json::Write(*body);
  }
  return call;
}

}  // namespace

base::Result<files::Info> Client::Patch(std::stop_token stop, std::string_view path,
                                        const files::Patch& patch) const {
  const Json body = files::PatchJSON(patch);
  Call call = JSONCall(kPatch, "files", &body);
  call.query.emplace_back("path", path);
  Reply reply = TRY(send(stop, call));
  return ReplyRecord<files::Info>(reply, call.method, call.resource, files::ParseInfo);
}

base::Result<> Client::Delete(std::stop_token stop, std::string_view path,
                              std::string_view expected_hash) const {
  Call call = JSONCall(kDelete, "files", nullptr);
  call.query.emplace_back("path", path);
  call.query.emplace_back("expected_hash", expected_hash);
  Reply reply = TRY(send(stop, call));
  if (!Is2xx(reply.status)) return statusError(reply);
  Json value = TRY(DecodeReply(reply, call.method, call.resource));
  (void)value;  // {"deleted": path}: nothing in it the caller does not know
  return base::Ok();
}

// ---- uploads ----

base::Result<files::Info> Client::UploadFile(std::stop_token stop, const std::string& local_path,
                                             const Upload& up) const {
  TRY(checkLocalPath(local_path));
  // A FIFO in the file's place must not hold the call: opened without blocking, then looked at.
  os::UniqueFd fd = TRY(os::OpenReadNonBlocking(local_path, true));
  const os::FileInfo st = TRY(os::Fstat(fd.get(), local_path));
  if (!ClientHome.empty()) {
    TRY(checkOutside(TRY(os::FdPath(fd.get(), local_path)), ClientHome, local_path));
  }
  if (st.type != os::FileType::kRegular) return base::Errorf(kErrNotRegular, local_path);
  if (st.size > files::MaxFileSize) {
    return base::Errorf(kErrTooLarge, local_path, st.size, files::MaxFileSize);
  }
  FileSource source(std::move(fd), local_path);
  return upload(stop, source, up);
}

base::Result<files::Info> Client::UploadBytes(std::stop_token stop, std::string_view content,
                                              const Upload& up) const {
  BytesSource source(content);
  return upload(stop, source, up);
}

base::Result<files::Info> Client::upload(std::stop_token stop, Source& source,
                                         const Upload& up) const {
  // One buffer serves the digest and then every chunk: an upload holds no more than 8 MiB of
  // its content at once, however large it is.
  std::string buffer(static_cast<size_t>(files::ChunkSize), '\0');
  const std::string digest = TRY(source.Digest(buffer));
  const int64_t size = source.size();
  buffer.resize(static_cast<size_t>(std::min<int64_t>(size, files::ChunkSize)));
  buffer.shrink_to_fit();

  const Json start = files::UploadStartJSON({.Path = up.Path,
                                             .Size = size,
                                             .SHA256 = digest,
                                             .ExpectedHash = up.ExpectedHash,
                                             .Readers = up.Readers,
                                             .ExpiresIn = up.ExpiresIn,
                                             .Notify = up.Notify,
                                             .Message = up.Message});
  Call begin = JSONCall(kPost, "uploads", &start);
  Reply begun = TRY(send(stop, begin));
  files::UploadState state = TRY(ReplyRecord<files::UploadState>(
      begun, begin.method, begin.resource, files::ParseUploadState));
  if (state.UploadID.empty()) return base::Error(std::string(kErrNoUploadID));
  const std::string id = http::PathEscape(state.UploadID);

  Call put{.method = kPut, .resource = "uploads/" + id};
  put.body = std::move(buffer);
  int failures = 0;
  int64_t counted_at = 0;  // the failures belong to the chunk at this offset
  for (;;) {
    const int64_t offset = state.Offset;
    if (offset < 0) return base::Errorf(kErrBadOffset, offset);
    if (offset > size) return base::Errorf(kErrPastSize, offset, size);
    if (offset == size) break;
    if (offset > counted_at) {
      counted_at = offset;
      failures = 0;
    }
    const size_t n = static_cast<size_t>(std::min<int64_t>(size - offset, files::ChunkSize));
    TRY(source.ReadAt(offset, n, put.body));
    put.query = {{"offset", std::to_string(offset)}};
    put.headers = {{"Accept", "application/json"}, {"Content-Type", "application/octet-stream"}};
    base::Result<files::UploadState> sent = [&]() -> base::Result<files::UploadState> {
      Reply reply = TRY(send(stop, put));
      files::UploadState next = TRY(ReplyRecord<files::UploadState>(reply, put.method, put.resource,
                                                                    files::ParseUploadState));
      if (next.Offset <= offset) return base::Errorf(kErrNotAdvanced, offset);
      return next;
    }();
    if (sent) {
      state = std::move(*sent);
      continue;
    }
    const base::Error err = std::move(sent).error();
    if (!retryable(err, stop)) return err;
    ++failures;
    if (failures > retries()) return base::Errorf(kErrChunkFailed, up.Path, offset, failures, err);
    logging::L_warn(kLogChunkFailed, up.Path, offset, failures, err);
    TRY(pause(stop, failures));
    Call ask = JSONCall(kGet, "uploads/" + id, nullptr);
    base::Result<files::UploadState> asked = [&]() -> base::Result<files::UploadState> {
      Reply reply = TRY(send(stop, ask));
      return ReplyRecord<files::UploadState>(reply, ask.method, ask.resource,
                                             files::ParseUploadState);
    }();
    if (asked) {
      state = std::move(*asked);  // the server may hold more, or less, than was sent
    } else if (!retryable(asked.error(), stop)) {
      return std::move(asked).error();
    }
  }
  Call done = JSONCall(kPost, "uploads/" + id + "/complete", nullptr);
  Reply completed = TRY(send(stop, done));
  return ReplyRecord<files::Info>(completed, done.method, done.resource, files::ParseInfo);
}

// ---- downloads ----

namespace {

// Where the received bytes go: a count at once, and, in large batches, the file through a
// writer thread and a running digest through a hashing thread of their own. Receiving,
// hashing and writing then go side by side instead of taking turns; a few batches in flight
// bound the memory.
class Sink {
 public:
  Sink(int fd, const std::string& shown) : fd_(fd), shown_(shown) {}
  ~Sink() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (hashing_.joinable()) hashing_.join();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  int64_t received() const { return received_; }

  base::Result<> Write(std::string_view piece) {
    received_ += static_cast<int64_t>(piece.size());
    if (pending_.capacity() < kWriteBatch) pending_.reserve(kWriteBatch);
    pending_.append(piece);
    if (pending_.size() >= kWriteBatch) return Submit();
    return base::Ok();
  }

  // Every byte received so far is in the file and the digest (or the first write error is
  // returned).
  base::Result<> Flush() {
    TRY(Submit());
    std::unique_lock lock(mu_);
    AwaitIdle(lock);
    if (failed_) return *failed_;
    return base::Ok();
  }

  base::Result<> Restart() {
    pending_.clear();
    TRY(Flush());
    if (auto t = os::Truncate(fd_, 0, shown_); !t) return NewLocalError(t.error());
    submitted_ = 0;
    received_ = 0;
    std::lock_guard lock(mu_);
    hasher_ = std::make_unique<base::Sha256Hasher>();
    return base::Ok();
  }

  // The digest of what was flushed.
  std::string Digest() {
    std::unique_lock lock(mu_);
    AwaitIdle(lock);
    return hasher_->FinalHex();
  }

 private:
  // A batch stays in the queue until it is both written and hashed.
  struct Batch {
    std::string bytes;
    int64_t offset = 0;
    bool written = false;
    bool hashed = false;
  };
  static constexpr size_t kInFlight = 3;

  // Until every batch handed over is written and hashed.
  void AwaitIdle(std::unique_lock<std::mutex>& lock) {
    cv_.wait(lock, [&] { return queue_.empty(); });
  }

  // Hands the gathered bytes to the threads, waiting while kInFlight batches are unfinished.
  base::Result<> Submit() {
    if (pending_.empty()) return base::Ok();
    const int64_t offset = submitted_;
    submitted_ += static_cast<int64_t>(pending_.size());
    std::string spare;
    {
      std::unique_lock lock(mu_);
      if (!writer_.joinable()) {
        writer_ = std::thread([this] { Run(&Sink::WriteBatch, &Batch::written, write_next_); });
        hashing_ = std::thread([this] { Run(&Sink::HashBatch, &Batch::hashed, hash_next_); });
      }
      cv_.wait(lock, [&] { return queue_.size() < kInFlight || failed_; });
      if (failed_) return *failed_;
      queue_.push_back(Batch{.bytes = std::move(pending_), .offset = offset});
      if (!spares_.empty()) {
        spare = std::move(spares_.back());
        spares_.pop_back();
      }
    }
    cv_.notify_all();
    pending_ = std::move(spare);
    pending_.clear();
    return base::Ok();
  }

  void WriteBatch(const Batch& batch) {
    {
      std::lock_guard lock(mu_);
      if (failed_) return;  // after a failed write nothing more is written
    }
    base::Result<> w = os::WriteAllAt(fd_, batch.bytes, batch.offset, shown_);
    if (!w) {
      std::lock_guard lock(mu_);
      if (!failed_) failed_ = NewLocalError(w.error());
      return;
    }
    // The disk starts on the batch while the next ones come, so that the flush at the end
    // finds little left to write.
    (void)os::StartWriteback(fd_, batch.offset, shown_);
  }

  void HashBatch(const Batch& batch) { hasher_->Update(batch.bytes); }

  // One thread's turn through the batches in order: `work` on each, then `done` set. The
  // batches that both threads are done with leave the queue.
  void Run(void (Sink::*work)(const Batch&), bool Batch::*done, size_t& next) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return next < queue_.size() || closing_; });
      if (next >= queue_.size()) return;
      Batch& batch = queue_[next++];  // stays in place: a batch leaves only once both are done
      lock.unlock();
      (this->*work)(batch);
      lock.lock();
      batch.*done = true;
      while (!queue_.empty() && queue_.front().written && queue_.front().hashed) {
        Batch& front = queue_.front();
        front.bytes.clear();
        if (spares_.size() < kInFlight) spares_.push_back(std::move(front.bytes));
        queue_.pop_front();
        --write_next_;
        --hash_next_;
      }
      cv_.notify_all();
    }
  }

  const int fd_;
  const std::string& shown_;
  std::string pending_;
  int64_t submitted_ = 0;  // bytes handed to the threads
  int64_t received_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, but used by the hashing thread alone while a batch is in the queue.
  std::unique_ptr<base::Sha256Hasher> hasher_ = std::make_unique<base::Sha256Hasher>();
  std::deque<Batch> queue_;            // guarded by mu_
  size_t write_next_ = 0;              // guarded by mu_: the next batch to write, in queue_
  size_t hash_next_ = 0;               // guarded by mu_: the next batch to hash, in queue_
  std::vector<std::string> spares_;    // guarded by mu_: emptied buffers to fill again
  std::optional<base::Error> failed_;  // guarded by mu_: the first write error
  bool closing_ = false;               // guarded by mu_
  std::thread writer_;
  std::thread hashing_;
};

base::Result<> CheckTarget(const std::string& target, bool overwrite) {
  auto st = os::Stat(target);
  if (!st) {
    if (base::IsNotExist(st.error())) return base::Ok();
    return std::move(st).error();
  }
  if (st->type == os::FileType::kDir) return base::Errorf(kErrIsFolder, target);
  if (!overwrite) return base::Errorf(kErrExists, target);
  return base::Ok();
}

// The same check on the entry in the open folder, just before the move.
base::Result<> CheckTargetAt(int dir, const std::string& name, const std::string& target,
                             bool overwrite) {
  auto st = os::LstatAt(dir, name, target);
  if (!st) {
    if (base::IsNotExist(st.error())) return base::Ok();
    return std::move(st).error();
  }
  if (st->type == os::FileType::kDir) return base::Errorf(kErrIsFolder, target);
  if (!overwrite) return base::Errorf(kErrExists, target);
  return base::Ok();
}

int64_t ContentLength(const http::Headers& header) {
  int64_t n = -1;
  const std::string text = header.Get("Content-Length");
  if (text.empty() || !base::ParseInt(text, n) || n < 0) return -1;
  return n;
}

}  // namespace

base::Result<std::pair<int64_t, int64_t>> parseContentRange(std::string_view value) {
  auto bad = [&] { return NewPermanentError(base::Errorf(kErrContentRange, value)); };
  if (!value.starts_with("bytes ")) return bad();
  std::string_view rest = value.substr(6);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return bad();
  const std::string_view range = rest.substr(0, slash);
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) return bad();
  int64_t first = 0, total = 0;
  auto whole = [](std::string_view s, int64_t& out) {
    if (s.empty() || s.size() > 18) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return base::ParseInt(s, out);
  };
  if (!whole(range.substr(0, dash), first) || !whole(rest.substr(slash + 1), total)) {
    return bad();
  }
  return std::pair{first, total};
}

base::Result<Downloaded> Client::Download(std::stop_token stop, std::string_view path,
                                          const std::string& target, bool overwrite) const {
  TRY(checkLocalPath(target));
  TRY(CheckTarget(target, overwrite));
  const std::string dir = base::DirName(target);
  const std::string name = base::BaseName(target);
  // Checked before any folder is made, and again on the folder actually opened.
  if (!ClientHome.empty()) {
    TRY(checkOutside(TRY(resolveExisting(target)), ClientHome, target));
  }
  TRY(os::MkdirAll(dir, 0755));
  os::UniqueFd folder = TRY(os::OpenDir(dir));
  if (!ClientHome.empty()) {
    TRY(checkOutside(base::JoinPath(TRY(os::FdPath(folder.get(), dir)), name), ClientHome, target));
  }
  const std::string part = "." + name + "." + base::RandomHex(8) + ".part";
  const std::string part_shown = base::JoinPath(dir, part);
  os::UniqueFd file = TRY(os::CreateNewAt(folder.get(), part, 0644, part_shown));
  auto remove_part = [&] { (void)os::RemoveAt(folder.get(), part, part_shown); };

  Downloaded got{.Path = std::string(path)};
  base::Result<> fetched = fetch(stop, path, file.get(), part_shown, got);
  // Whole on the disk before it takes the target's name.
  if (fetched) fetched = os::Fsync(file.get());
  auto closed = file.Close();
  if (fetched && !closed) fetched = std::move(closed).error();
  if (fetched) fetched = CheckTargetAt(folder.get(), name, target, overwrite);
  if (fetched) {
    // Without overwrite the move itself refuses a file that appeared meanwhile: a check
    // followed by a replacing move would lose it.
    fetched = overwrite ? os::RenameAt(folder.get(), part, folder.get(), name, part_shown)
                        : os::RenameNoReplaceAt(folder.get(), part, folder.get(), name, part_shown);
    if (!fetched && !overwrite && base::IsExist(fetched.error())) {
      fetched = base::Errorf(kErrExists, target);
    }
  }
  if (!fetched) {
    remove_part();
    return std::move(fetched).error();
  }
  (void)os::FsyncDirFd(folder.get(), dir);
  got.SavedTo = target;
  return got;
}

base::Result<> Client::fetch(std::stop_token stop, std::string_view path, int file,
                             const std::string& shown, Downloaded& got) const {
  Sink sink(file, shown);
  std::string expected;  // the digest the server announced
  int64_t total = -1;
  int failures = 0;
  for (;;) {
    Call call{.method = kGet, .resource = std::string(kContent)};
    call.query.emplace_back("path", path);
    call.receive_buffer = kReceiveBuffer;
    const int64_t resume_at = sink.received();
    if (resume_at > 0) {
      call.headers.emplace_back("Range", "bytes=" + std::to_string(resume_at) + "-");
      call.headers.emplace_back("If-Range", "\"" + expected + "\"");
    }
    auto takeHead = [&](const httpc::Response& head) -> base::Result<> {
      if (head.status == 200) {
        if (sink.received() > 0) TRY(sink.Restart());
        total = ContentLength(head.header);
        if (total < 0) return NewPermanentError(base::Error(std::string(kErrNoLength)));
      } else if (head.status == 206) {
        auto [first, size] = TRY(parseContentRange(head.header.Get("Content-Range")));
        if (first != sink.received()) {
          return NewPermanentError(base::Errorf(kErrResumedAt, first, sink.received()));
        }
        total = size;
      } else {
        return statusError(Reply{.status = head.status});
      }
      const std::string announced =
          base::ToLowerASCII(base::TrimSpace(head.header.Get(kSha256Header)));
      if (announced.empty()) return NewPermanentError(base::Error(std::string(kErrNoSha)));
      if (!expected.empty() && announced != expected && sink.received() > 0) {
        // The file was replaced since the last attempt: start over on the new content.
        expected = announced;
        TRY(sink.Restart());
        return base::Error(std::string(kErrChanged));
      }
      expected = announced;
      return base::Ok();
    };
    bool answered = false;  // this attempt's head arrived and was taken
    call.on_head = [&](const httpc::Response& head) -> base::Result<> {
      TRY(takeHead(head));
      answered = true;
      return base::Ok();
    };
    call.on_data = [&](std::string_view piece) -> base::Result<> {
      if (total >= 0 && sink.received() + static_cast<int64_t>(piece.size()) > total) {
        return NewPermanentError(base::Errorf(kErrTooMuch, total));
      }
      return sink.Write(piece);
    };
    base::Result<> attempt = [&]() -> base::Result<> {
      auto reply = send(stop, call);
      // What arrived is kept for the next attempt, also when this one broke off.
      TRY(sink.Flush());
      if (!reply) {
        // A connection that broke off in the middle of the body.
        const base::Error& err = reply.error();
        if (!answered || !retryable(err, stop)) return err;
        return base::Errorf(kErrShort, sink.received(), total, err);
      }
      if (!Is2xx(reply->status)) return statusError(*reply);
      if (sink.received() != total) {
        return base::Errorf(kErrShort, sink.received(), total,
                            base::Error(std::string(kUnexpectedEOF)));
      }
      return base::Ok();
    }();
    if (attempt) break;
    const base::Error err = std::move(attempt).error();
    if (!retryable(err, stop)) return stop.stop_requested() ? Canceled() : err;
    ++failures;
    if (failures > retries()) return base::Errorf(kErrDownloadFailed, path, failures, err);
    logging::L_warn(kLogInterrupted, path, sink.received(), failures, err);
    TRY(pause(stop, failures));
  }
  const std::string digest = sink.Digest();
  if (digest != expected) return base::Errorf(kErrDigest, digest, expected);
  got.Size = sink.received();
  got.SHA256 = digest;
  return base::Ok();
}

base::Result<InlineText> Client::ReadText(std::stop_token stop, std::string_view path) const {
  Call call{.method = kGet, .resource = std::string(kContent)};
  call.query.emplace_back("path", path);
  const std::string shown = SharedPath(path);
  int64_t declared = -1;
  call.on_head = [&](const httpc::Response& head) -> base::Result<> {
    if (head.status != 200) return statusError(Reply{.status = head.status});
    declared = ContentLength(head.header);
    if (declared > files::InlineMax) return NewInlineError(shown, declared, false);
    return base::Ok();
  };
  call.limit = static_cast<size_t>(files::InlineMax) + 1;
  Reply reply = TRY(send(stop, call));
  if (reply.status != 200) return statusError(reply);
  const int64_t count = static_cast<int64_t>(reply.body.size());
  if (count > files::InlineMax) return NewInlineError(shown, std::max(declared, count), false);
  const std::string digest = base::Sha256Hex(reply.body);
  const std::string announced =
      base::ToLowerASCII(base::TrimSpace(reply.header.Get(kSha256Header)));
  if (announced.empty() || digest != announced) {
    return base::Errorf(kErrInlineDigest, digest, announced);
  }
  if (!base::ValidUTF8(reply.body) || ContainsNul(reply.body)) {
    return NewInlineError(shown, count, true);
  }
  InlineText out;
  out.File = Downloaded{.Path = std::string(path), .Size = count, .SHA256 = digest};
  out.Text = std::move(reply.body);
  return out;
}

// ---- local paths ----

base::Result<> checkLocalPath(std::string_view path) {
  if (path.empty()) return base::Error(std::string(kErrEmptyLocal));
  if (ContainsNul(path)) return base::Errorf(kErrNulLocal, path);
  return base::Ok();
}

base::Result<std::string> resolveExisting(const std::string& path) {
  std::string at = TRY(os::AbsPath(path));
  std::string rest;
  for (;;) {
    auto real = os::RealPath(at);
    if (real) return rest.empty() ? *real : base::JoinPath(*real, rest);
    if (!base::IsNotExist(real.error()) || at == "/") return std::move(real).error();
    rest = rest.empty() ? base::BaseName(at) : base::JoinPath(base::BaseName(at), rest);
    at = base::DirName(at);
  }
}

base::Result<> checkOutside(const std::string& real, const std::string& protected_dir,
                            const std::string& shown) {
  if (protected_dir.empty()) return base::Ok();
  const std::string inside = TRY(resolveExisting(protected_dir));
  if (real == inside || (real.starts_with(inside) && real.size() > inside.size() &&
                         (inside == "/" || real[inside.size()] == '/'))) {
    return base::Errorf(kErrInHome, shown, protected_dir);
  }
  return base::Ok();
}

}  // namespace palvero::transfer
