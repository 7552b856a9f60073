#include "httpc/httpc.h"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "http/host.h"

namespace palvero::httpc {
namespace {

// A header name is a token; a value holds no line breaks. Anything else could smuggle extra
// header lines into the request.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

// One transfer's state, reached from libcurl's callbacks.
struct Transfer {
  const Request* req = nullptr;
  Response resp;
  std::atomic<bool> canceled{false};
  bool consumer_stopped = false;
  // The caller's dial, the URL's host and port it is asked for, and why it failed.
  const DialFunc* dial = nullptr;
  std::string host;
  int port = 0;
  std::stop_token stop;
  std::optional<base::Error> dial_error;
  // A connection was ready and the request was about to go out on it.
  bool sent = false;
  uint64_t body_sent = 0;  // request body bytes reported to on_sent
};

curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr*) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto conn = (*t->dial)(t->host, t->port, t->stop);
  if (!conn) {
    t->dial_error = std::move(conn).error();
    return CURL_SOCKET_BAD;
  }
  if (!conn->valid()) {
    t->dial_error = base::Error("dial gave no connection");
    return CURL_SOCKET_BAD;
  }
  return conn->Release();
}

// Called once a connection is open or reused, right before the request goes out on it, also
// for libcurl's own second try on a fresh connection.
int BeforeSending(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->sent = true;
  return CURL_PREREQFUNC_OK;
}

// The dialled socket is connected already: libcurl must not connect it again.
int AlreadyConnected(void*, curl_socket_t, curlsocktype) {
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx reply or a followed redirect starts over.
    t->resp.header = http::Headers();
    size_t sp = line.find(' ');
    t->resp.status = 0;
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        t->resp.status = t->resp.status * 10 + (line[i] - '0');
      }
    }
    return size * n;
  }
  // The blank line that ends a final head.
  if ((line == "\r\n" || line == "\n") && t->resp.status >= 200 && t->req->on_head) {
    t->req->on_head(t->resp);
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->resp.header.Add(base::TrimASCII(line.substr(0, colon)),
                       base::TrimASCII(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->canceled.load()) return 0;
  std::string_view chunk(data, size * n);
  if (t->req->on_body) {
    if (!t->req->on_body(t->resp, chunk)) {
      t->consumer_stopped = true;
      return 0;
    }
  } else {
    t->resp.body.append(chunk);
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (ulnow > 0 && static_cast<uint64_t>(ulnow) > t->body_sent) {
    t->body_sent = static_cast<uint64_t>(ulnow);
    t->req->on_sent(t->body_sent);
  }
  return 0;
}

// A multi handle with one easy handle, kept between requests so that the multi's connection
// cache lets the next request reuse the connection. libcurl cannot share one connection cache
// between threads, so each request in flight owns a slot of its own.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

constexpr size_t kMaxIdleSlots = 8;

// The error of a transfer that did not end well.
base::Error Failure(const std::string& where, const Transfer& t, CURLcode code, bool canceled,
                    const char* errbuf, long os_errno) {
  if (canceled || t.canceled.load())
    return base::Errorf("%s: %w", where, base::Error(kErrCanceled));
  if (t.consumer_stopped)
    return base::Errorf("%s: %s", where, "reply body reader stopped the transfer");
  if (t.dial_error && code == CURLE_COULDNT_CONNECT) {
    // The dial's own error says why (a node not up, a refused connection) and stays matchable.
    return base::Error::Wrap(where + ": " + t.dial_error->message(), *t.dial_error);
  }
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
  std::string message = where + ": " + text;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return base::Error(std::move(message)).WithSentinel(kErrTimeout);
  }
  if (os_errno != 0 && (code == CURLE_COULDNT_CONNECT || code == CURLE_RECV_ERROR ||
                        code == CURLE_SEND_ERROR || code == CURLE_COULDNT_RESOLVE_HOST)) {
    // Keep the system's errno so callers can tell a refused connection from the rest.
    return base::Error::Wrap(std::move(message),
                             base::Error::FromErrno("connect", static_cast<int>(os_errno)));
  }
  return base::Error(std::move(message));
}

}  // namespace

// --- Client ---

struct Client::Impl {
  ClientOptions options;
  CURLSH* share = nullptr;
  std::mutex share_locks[CURL_LOCK_DATA_LAST];
  std::mutex slots_mu;
  std::vector<std::unique_ptr<Slot>> idle;  // guarded by slots_mu

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[data].unlock();
  }

  std::unique_ptr<Slot> TakeSlot() {
    {
      std::lock_guard lock(slots_mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    if (s->multi == nullptr || s->easy == nullptr) return nullptr;
    return s;
  }

  void GiveBack(std::unique_ptr<Slot> s) {
    std::lock_guard lock(slots_mu);
    if (idle.size() < kMaxIdleSlots) idle.push_back(std::move(s));
  }

  // One request; `sent` tells whether it went out on a connection.
  base::Result<Response> Send(const Request& req, std::stop_token stop, bool& sent);
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = std::move(options);
  impl_->share = curl_share_init();
  if (impl_->share != nullptr) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client::~Client() {
  impl_->idle.clear();
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

base::Result<Response> Client::Do(const Request& req, std::stop_token stop) {
  bool sent = false;
  auto resp = impl_->Send(req, std::move(stop), sent);
  if (resp || sent) return resp;
  std::string message = resp.error().message();
  return base::Error::Wrap(std::move(message), std::move(resp).error()).WithSentinel(kErrNotSent);
}

base::Result<Response> Client::Impl::Send(const Request& req, std::stop_token stop, bool& sent) {
  const std::string where = req.method + " " + RedactURL(req.url);
  auto fail = [&](std::string_view what) { return base::Errorf("%s: %s", where, what); };

  if (stop.stop_requested()) return base::Errorf("%s: %w", where, base::Error(kErrCanceled));
  if (req.method.empty()) return fail("empty method");
  for (char c : req.method) {
    if (c < 'A' || c > 'Z') return fail("invalid method");
  }
  Slist headers;
  bool has_content_type = false;
  for (const auto& [name, value] : req.header.fields()) {
    if (!ValidHeaderName(name) || !ValidHeaderValue(value)) {
      return base::Errorf("%s: invalid header field %q", where, name);
    }
    if (base::EqualFoldASCII(name, "Content-Type")) has_content_type = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!Append(headers, value.empty() ? name + ";" : name + ": " + value)) {
      return fail("out of memory");
    }
  }
  // libcurl would add a form content type and "Expect: 100-continue" on its own.
  if (!has_content_type && !Append(headers, "Content-Type:")) return fail("out of memory");
  if (!Append(headers, "Expect:")) return fail("out of memory");
  Slist connect_to;
  for (const auto& entry : options.connect_to) {
    if (!Append(connect_to, entry)) return fail("out of memory");
  }

  auto slot = TakeSlot();
  if (!slot) return fail("cannot start libcurl");
  CURL* easy = slot->easy;
  curl_easy_reset(easy);

  Transfer t;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};

  const auto timeout = req.timeout.count() > 0 ? req.timeout : options.timeout;
  const auto connect_timeout =
      req.connect_timeout.count() > 0 ? req.connect_timeout : options.connect_timeout;

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (req.receive_buffer > 0) {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(req.receive_buffer));
  }
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &BeforeSending);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  if (timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(timeout.count()));
  if (connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(connect_timeout.count()));
  }
  if (req.on_sent) {
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }
  if (options.follow_redirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  }
  if (!options.user_agent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  }

  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
             req.method == "PATCH") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const DialFunc& dial = options.dial;
  if (options.route || dial) {
    std::string host;
    int port = 0;
    CURLU* u = curl_url();
    char* h = nullptr;
    char* p = nullptr;
    bool ok = u != nullptr && curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
    if (ok) {
      host = h;
      port = std::atoi(p);
    }
    curl_free(h);
    curl_free(p);
    curl_url_cleanup(u);
    if (!ok) return fail("invalid URL");
    // Square brackets of an IPv6 literal are URL syntax, not part of the address.
    if (dial) {
      // A numeric stand-in keeps libcurl from resolving the host; the socket it would
      // connect to that address comes from the dial instead.
      connect_to.reset();
      if (!Append(connect_to,
                  host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(port))) {
        return fail("out of memory");
      }
      t.dial = &dial;
      t.host = http::HostOf(host);
      t.port = port;
      t.stop = stop;
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
      curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &AlreadyConnected);
      // A proxy from the environment would take the connection somewhere the dial did not.
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
    } else {
      auto target = options.route(http::HostOf(host), port);
      if (!target) return base::Errorf("%s: route: %w", where, target.error());
      if (!Append(connect_to, host + ":" + std::to_string(port) + ":" + *target)) {
        return fail("out of memory");
      }
    }
  }
  if (connect_to) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to.get());

  CURLcode code = CURLE_OK;
  bool canceled = false;
  {
    CURLM* multi = slot->multi;
    curl_multi_add_handle(multi, easy);
    std::stop_callback on_stop(stop, [&t, multi] {
      t.canceled.store(true);
      curl_multi_wakeup(multi);
    });
    bool done = false;
    while (!done) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          code = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (t.canceled.load()) {
        canceled = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
  }
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  // The slot's handle points at this call's buffers; clear them before anyone reuses it.
  curl_easy_reset(easy);
  if (canceled || code != CURLE_OK) {
    // A connection of a failed or abandoned transfer is not worth keeping.
    slot.reset();
  } else {
    GiveBack(std::move(slot));
  }

  sent = t.sent;
  if (code == CURLE_OK && !canceled) return std::move(t.resp);
  return Failure(where, t, code, canceled, errbuf, os_errno);
}

std::string RedactURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += authority.substr(at + 1);
  out += url.substr(end);
  return out;
}

}  // namespace palvero::httpc
