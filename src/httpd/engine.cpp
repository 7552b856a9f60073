// Threads: each connection lives on its own strand of the io context; handlers run on the
// handler pool; an exchange is shared between the two and guards its reply state with its
// own mutex.

#include "httpd/engine.h"

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/time.h"
#include "http/escape.h"
#include "http/host.h"
#include "logging/logging.h"
#include "os/file.h"
#include "os/net.h"
#include "os/signals.h"

namespace palvero::httpd {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// How long to wait before accepting again after a failure (out of descriptors, say).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// A kept body room no body took for this long is let go.
constexpr auto kKeptRoomIdle = std::chrono::seconds(2);
// What an accept failure says of its listener.
enum class AcceptFailure {
  kPassing,    // one connection was lost before it was taken: the next one may be fine
  kResources,  // out of descriptors or memory for now: worth a warning, and a retry
  kBroken,     // the listening socket itself no longer works
};

AcceptFailure ClassifyAccept(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::kResources;
    // Errors of the new connection that accept passes on (accept(2)), and interruptions.
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptFailure::kPassing;
    default:
      return AcceptFailure::kBroken;
  }
}

constexpr std::string_view kShutdownGraceRanOut =
    "shutdown: grace period of %s ran out with %d open requests";
}  // namespace

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return base::Sprintf("[%s]:%d", a.to_string(), ep.port());
  return base::Sprintf("%s:%d", a.to_string(), ep.port());
}

Engine::Engine(Handler handler, Options options)
    : handler_(std::move(handler)),
      options_(std::move(options)),
      body_budget_(std::make_shared<BodyBudget>(options_.max_inflight_body_bytes)) {
  if (options_.io_threads < 1) options_.io_threads = 1;
  for (int i = 0; i < options_.io_threads; ++i) {
    ios_.push_back(std::make_unique<asio::io_context>(1));
    batches_.push_back(std::make_unique<LaneBatch>());
  }
  if (options_.handler_threads < 1) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    options_.handler_threads = static_cast<int>(std::max(8u, 2 * cores));
  }
  // Handlers waiting for their bodies leave at least half the pool to the others.
  options_.max_streamed_bodies =
      std::min(options_.max_streamed_bodies, options_.handler_threads / 2);
}

void Engine::AddConnection(Connection* conn, std::weak_ptr<Connection> weak) {
  std::lock_guard lk(mu_);
  conns_[conn] = std::move(weak);
}

void Engine::RemoveConnection(Connection* conn) {
  std::lock_guard lk(mu_);
  conns_.erase(conn);
  cv_.notify_all();
}

void Engine::SetBusy(bool busy) {
  std::lock_guard lk(mu_);
  if (busy) {
    ++busy_;
  } else if (--busy_ == 0) {
    cv_.notify_all();
  }
}

void Engine::Register(const std::shared_ptr<ServerExchange>& ex) {
  bool stop;
  {
    std::lock_guard lk(mu_);
    exchanges_.insert(ex.get());
    stop = cancelled_;
  }
  if (stop) ex->RequestStop();
}

void Engine::Unregister(ServerExchange* ex) {
  std::lock_guard lk(mu_);
  exchanges_.erase(ex);
}

void Engine::KeepBodyRoom(std::string body) {
  if (!body_budget_->rooms().Keep(std::move(body))) return;
  asio::post(*ios_[0], [this] { WatchKeptRooms(); });
}

void Engine::WatchKeptRooms() {
  if (watching_rooms_) return;
  if (!rooms_timer_) rooms_timer_ = std::make_unique<asio::steady_timer>(*ios_[0]);
  watching_rooms_ = true;
  rooms_timer_->expires_after(kKeptRoomIdle);
  rooms_timer_->async_wait([this](error_code ec) {
    watching_rooms_ = false;
    if (ec) return;
    const auto before = SpareRooms::Clock::now() - kKeptRoomIdle;
    if (body_budget_->rooms().DropKeptBefore(before)) WatchKeptRooms();
  });
}

void Engine::PostToPool(std::function<void()> fn) {
  if (pool_) asio::post(*pool_, std::move(fn));
}

void Engine::PostToLane(int lane, std::function<void()> fn) {
  const size_t i = static_cast<size_t>(lane) < ios_.size() ? static_cast<size_t>(lane) : 0;
  asio::post(*ios_[i], [this, i, fn = std::move(fn)] {
    const IoTaskScope scope(this, static_cast<int>(i));
    Guarded("http io task", fn);
  });
}

namespace {

// The io work held back by a HoldIoWork on this thread. A held task holds its connection,
// and the server waits for its connections before it lets its io threads go.
struct HeldIoWork {
  Engine* engine;
  int lane;
  std::function<void()> fn;
};
thread_local std::vector<HeldIoWork> t_held;
thread_local int t_holds = 0;  // the HoldIoWork alive on this thread, nested ones counted

}  // namespace

HoldIoWork::HoldIoWork() { ++t_holds; }

HoldIoWork::~HoldIoWork() {
  if (--t_holds > 0) return;  // an inner hold leaves the handing over to the outer one
  std::vector<HeldIoWork> held;
  held.swap(t_held);
  for (HeldIoWork& w : held) w.engine->PostBatchedToLane(w.lane, std::move(w.fn));
}

void Engine::PostBatchedToLane(int lane, std::function<void()> fn) {
  if (t_holds > 0) {
    t_held.push_back({this, lane, std::move(fn)});
    return;
  }
  const size_t i = static_cast<size_t>(lane) < ios_.size() ? static_cast<size_t>(lane) : 0;
  LaneBatch& batch = *batches_[i];
  {
    std::lock_guard lk(batch.mu);
    batch.fns.push_back(std::move(fn));
    if (batch.fns.size() > 1) return;  // a task to run them is on its way
  }
  asio::post(*ios_[i], [this, i] { RunBatch(i); });
}

void Engine::RunBatch(size_t lane) {
  LaneBatch& batch = *batches_[lane];
  std::vector<std::function<void()>> turn;
  bool more = false;
  {
    std::lock_guard lk(batch.mu);
    const size_t n = std::min(batch.fns.size(), kBatchTurn);
    turn.assign(std::make_move_iterator(batch.fns.begin()),
                std::make_move_iterator(batch.fns.begin() + static_cast<ptrdiff_t>(n)));
    batch.fns.erase(batch.fns.begin(), batch.fns.begin() + static_cast<ptrdiff_t>(n));
    more = !batch.fns.empty();
  }
  // A bounded share per turn; the rest goes to the back of the thread's queue, so that work
  // that came meanwhile (another call's reply) waits for one share, not the whole burst.
  if (more) asio::post(*ios_[lane], [this, lane] { RunBatch(lane); });
  for (const auto& f : turn) Guarded("http io task", f);
}

void Engine::Handle(const std::shared_ptr<ServerExchange>& ex) {
  if (!ex->finished()) {  // a client that left before its turn is not served
    try {
      handler_(ex);
    } catch (const std::exception& e) {
      logging::L_error("http handler failed method=%s path=%s error=%s",
                       http::LogSafe(ex->request().method), http::LogSafe(ex->request().path),
                       e.what());
      ex->HandlerFailed();
    } catch (...) {
      logging::L_error("http handler failed method=%s path=%s", http::LogSafe(ex->request().method),
                       http::LogSafe(ex->request().path));
      ex->HandlerFailed();
    }
  }
  ex->HandlerReturned();
}

bool Engine::RunHandler(const std::shared_ptr<ServerExchange>& ex) {
  if (options_.on_io_thread && options_.on_io_thread(ex->request())) {
    // No hop to the pool and back: the reply is queued before this turn ends.
    ex->FinishCallbacksInline();
    ex->BeginInline();
    Handle(ex);
    return true;
  }
  RunHandlerOnPool(ex);
  return false;
}

void Engine::RunHandlerOnPool(const std::shared_ptr<ServerExchange>& ex) {
  PostToPool([this, ex] { Handle(ex); });
}

void Engine::Accept(const std::shared_ptr<tcp::acceptor>& acc, const std::string& addr) {
  // Connections are dealt to the io threads in turn.
  const int lane = static_cast<int>(next_lane_.fetch_add(1) % ios_.size());
  auto& io = *ios_[static_cast<size_t>(lane)];
  acc->async_accept(
      asio::make_strand(io), [this, acc, addr, lane](error_code ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted || !acc->is_open() || stopping_) return;
        if (ec) {
          const AcceptFailure kind = ClassifyAccept(ec.value());
          if (kind == AcceptFailure::kBroken) {
            ListenerFailed(acc, addr, ec.value());
            return;
          }
          if (kind == AcceptFailure::kResources) {
            logging::L_warn("http accept failed error=%s", ec.message());
          }
          // Try again shortly instead of spinning.
          auto t = std::make_shared<asio::steady_timer>(acc->get_executor(), kAcceptRetry);
          t->async_wait([this, acc, addr, t](error_code) {
            if (acc->is_open() && !stopping_) Accept(acc, addr);
          });
          return;
        }
        StartConnection(*this, std::move(sock), lane);
        Accept(acc, addr);
      });
}

void Engine::ListenerFailed(const std::shared_ptr<tcp::acceptor>& acc, const std::string& addr,
                            int err) {
  error_code ec;
  acc->close(ec);
  base::Error why = base::Error::FromErrno("accept tcp " + addr, err);
  // The owner says what it means for the server; without one, the log does.
  if (options_.listener_failed) {
    options_.listener_failed(why);
  } else {
    logging::L_error("http listener failed error=%v", why);
  }
}

base::Result<std::string> Engine::AddAcceptor(std::shared_ptr<tcp::acceptor> acc) {
  error_code ec;
  std::string addr = FormatEndpoint(acc->local_endpoint(ec));
  {
    std::lock_guard lk(mu_);
    if (shut_) {
      acc->close(ec);
      return base::Error("http server is shut down");
    }
    acceptors_.push_back(acc);
    addresses_.push_back(addr);
  }
  asio::post(acc->get_executor(), [this, acc, addr] { Accept(acc, addr); });
  return addr;
}

std::vector<std::shared_ptr<Connection>> Engine::LiveConnections() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lk(mu_);
  for (auto& [ptr, weak] : conns_) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

void Engine::CloseAcceptors() {
  std::vector<std::shared_ptr<tcp::acceptor>> list;
  bool running;
  {
    std::lock_guard lk(mu_);
    list.swap(acceptors_);
    running = started_;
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
  for (auto& c : LiveConnections()) c->PostClose();
  {
    std::unique_lock g(gate_->mu);
    gate_->closed = true;
  }
  bool running;
  {
    std::unique_lock lk(mu_);
    running = started_;
    if (running) cv_.wait(lk, [&] { return conns_.empty(); });
  }
  if (!running) return;
  work_.clear();
  for (auto& io : ios_) io->stop();
  for (auto& t : io_threads_) t.join();
  io_threads_.clear();
  pool_->join();
  body_budget_->rooms().DropKeptBefore(SpareRooms::Clock::time_point::max());
}

base::Result<std::string> Engine::Listen(const std::string& address) {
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
      tcp::resolver resolver(*ios_[0]);
      auto results = resolver.resolve(hp.host, std::to_string(hp.port), ec);
      if (ec) return base::Errorf("%s: %s", op, ec.message());
      for (const auto& r : results) candidates.push_back(r.endpoint());
      if (candidates.empty()) return base::Errorf("%s: no address for %s", op, hp.host);
    }
  }

  base::Error last("");
  for (const auto& ep : candidates) {
    auto acc = std::make_shared<tcp::acceptor>(asio::make_strand(*ios_[0]));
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
    return AddAcceptor(std::move(acc));
  }
  return last;
}

base::Result<> Engine::ServeListener(int fd) {
  os::UniqueFd owned(fd);
  auto address = os::LocalAddress(fd);
  if (!address) return base::Errorf("serve listener: %w", address.error());
  auto listening = os::IsListening(fd);
  if (!listening || !*listening) return base::Error("serve listener: socket is not listening");
  auto acc = std::make_shared<tcp::acceptor>(asio::make_strand(*ios_[0]));
  error_code ec;
  const bool v6 = address->ip.find(':') != std::string::npos;
  acc->assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return base::Error::FromErrno("serve listener", ec.value());
  owned.Release();  // the acceptor's now
  TRY(AddAcceptor(std::move(acc)));
  return base::Ok();
}

void Engine::Start() {
  std::lock_guard lk(mu_);
  if (started_ || shut_) return;
  started_ = true;
  pool_ = std::make_unique<asio::thread_pool>(static_cast<size_t>(options_.handler_threads));
  for (auto& io : ios_) work_.push_back(asio::make_work_guard(*io));
  for (int i = 0; i < options_.io_threads; ++i) {
    io_threads_.emplace_back([&io = *ios_[static_cast<size_t>(i)]] {
      // Files are sent with sendfile, which raises SIGPIPE on a closed connection; the error
      // return is what we act on.
      const os::BrokenPipeGuard broken_pipes;
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          logging::L_error("http io loop failed error=%s", e.what());
        }
      }
    });
  }
}

void Engine::CancelRequests() {
  std::vector<std::shared_ptr<ServerExchange>> open;
  {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    for (ServerExchange* ex : exchanges_) {
      if (auto p = ex->weak_from_this().lock()) {
        open.push_back(std::static_pointer_cast<ServerExchange>(p));
      }
    }
  }
  for (auto& ex : open) ex->RequestStop();
}

base::Result<> Engine::Shutdown(std::chrono::milliseconds grace) {
  bool running;
  {
    std::lock_guard lk(mu_);
    if (shut_) return base::Ok();
    shut_ = true;
    running = started_;
  }
  stopping_ = true;
  CloseAcceptors();
  size_t open = 0;
  if (running) {
    // Idle connections go at once; busy ones close after their reply.
    for (auto& c : LiveConnections()) c->PostCloseIfIdle();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, grace, [&] { return busy_ == 0; });
    open = busy_;
  }
  Stop();
  if (open > 0) {
    return base::Errorf(kShutdownGraceRanOut, base::FormatDuration(grace), open);
  }
  return base::Ok();
}

std::vector<std::string> Engine::addresses() const {
  std::lock_guard lk(mu_);
  return addresses_;
}

// Server

struct Server::Impl : Engine {
  using Engine::Engine;
};

Server::Server(Handler handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  (void)Shutdown(std::chrono::milliseconds(0));
}

base::Result<std::string> Server::Listen(const std::string& address) {
  return impl_->Listen(address);
}

base::Result<> Server::ServeListener(int fd) {
  return impl_->ServeListener(fd);
}

void Server::Start() {
  impl_->Start();
}

void Server::CancelRequests() {
  impl_->CancelRequests();
}

base::Result<> Server::Shutdown(std::chrono::milliseconds grace) {
  return impl_->Shutdown(grace);
}

std::vector<std::string> Server::addresses() const {
  return impl_->addresses();
}

size_t Server::kept_body_rooms() const {
  return impl_->body_budget()->rooms().count();
}

}  // namespace palvero::httpd
