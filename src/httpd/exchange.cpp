#include "httpd/exchange.h"

#include <algorithm>
#include <iterator>

namespace palvero::httpd {
namespace {

// The io task the calling thread runs now (IoTaskScope); none outside them.
thread_local const ExchangeOwner* tls_task_owner = nullptr;
thread_local int tls_task_lane = -1;

}  // namespace

IoTaskScope::IoTaskScope(const ExchangeOwner* owner, int lane)
    : prev_owner_(tls_task_owner), prev_lane_(tls_task_lane) {
  tls_task_owner = owner;
  tls_task_lane = lane;
}

IoTaskScope::~IoTaskScope() {
  tls_task_owner = prev_owner_;
  tls_task_lane = prev_lane_;
}

bool IoTaskScope::Current(const ExchangeOwner* owner, int lane) {
  return owner != nullptr && tls_task_owner == owner && tls_task_lane == lane;
}

bool BodyBudget::Take(size_t n) {
  if (limit_ == 0) {
    held_.fetch_add(n);
    return true;
  }
  size_t held = held_.load();
  do {
    if (n > limit_ || held > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n));
  return true;
}

bool BodyBudget::TakeStream(int most) {
  int streams = streams_.load();
  do {
    if (streams >= most) return false;
  } while (!streams_.compare_exchange_weak(streams, streams + 1));
  return true;
}

BodyStream::BodyStream(std::shared_ptr<BodyBudget> budget, std::string room, size_t size)
    : budget_(std::move(budget)), bytes_(std::move(room)), size_(size) {
  if (bytes_.capacity() < size_) bytes_ = std::string();
  // The bytes are written by the connection as they arrive: nothing is cleared ahead of
  // them, so untouched pages of a fresh room are never touched twice.
  bytes_.resize_and_overwrite(size_, [](char*, size_t n) { return n; });
}

BodyStream::~BodyStream() {
  GivePlace();
}

void BodyStream::Arrived(size_t in) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    in_ = in;
    wake = wanted_ > 0 && in_ >= wanted_;
  }
  if (wake) cv_.notify_one();
}

void BodyStream::Complete() {
  Settle(true);
}
void BodyStream::Fail() {
  Settle(false);
}

void BodyStream::Settle(bool whole) {
  {
    std::lock_guard lk(mu_);
    if (settled_) return;
    settled_ = true;
    whole_ = whole && in_ == size_;
  }
  cv_.notify_all();
  GivePlace();
}

void BodyStream::GivePlace() {
  bool give;
  {
    std::lock_guard lk(mu_);
    give = std::exchange(place_, false);
  }
  if (give && budget_) budget_->GiveStream();
}

base::Result<std::string_view> BodyStream::Await(size_t n) {
  n = std::min(n, size_);
  std::unique_lock lk(mu_);
  wanted_ = std::max<size_t>(n, 1);
  cv_.wait(lk, [&] { return in_ >= n || settled_; });
  wanted_ = 0;
  // Short only when settled without its bytes.
  if (in_ < n) return base::Error(kErrBodyIncomplete);
  return std::string_view(bytes_.data(), in_);
}

std::string BodyStream::TakeRoom() {
  std::lock_guard lk(mu_);
  if (!whole_) return {};
  whole_ = false;
  in_ = 0;
  return std::move(bytes_);
}

std::string SpareRooms::Take(size_t bytes) {
  std::lock_guard lk(mu_);
  auto best = rooms_.end();
  for (auto it = rooms_.begin(); it != rooms_.end(); ++it) {
    if (it->bytes.capacity() >= bytes &&
        (best == rooms_.end() || it->bytes.capacity() < best->bytes.capacity())) {
      best = it;
    }
  }
  if (best == rooms_.end()) return {};
  std::string out = std::move(best->bytes);
  rooms_.erase(best);
  return out;
}

bool SpareRooms::Keep(std::string body, Clock::time_point now) {
  if (body.capacity() < kLeast) return false;
  body.clear();
  std::string dropped;  // freed after the lock
  std::lock_guard lk(mu_);
  const bool first = rooms_.empty();
  if (rooms_.size() >= kMost) {
    auto oldest = std::min_element(rooms_.begin(), rooms_.end(),
                                   [](const Room& a, const Room& b) { return a.kept < b.kept; });
    dropped = std::move(oldest->bytes);
    rooms_.erase(oldest);
  }
  rooms_.push_back({std::move(body), now});
  return first;
}

bool SpareRooms::DropKeptBefore(Clock::time_point before) {
  std::vector<Room> dropped;  // freed after the lock
  std::lock_guard lk(mu_);
  auto stale = std::stable_partition(rooms_.begin(), rooms_.end(),
                                     [&](const Room& r) { return r.kept >= before; });
  std::move(stale, rooms_.end(), std::back_inserter(dropped));
  rooms_.erase(stale, rooms_.end());
  return !rooms_.empty();
}

size_t SpareRooms::count() const {
  std::lock_guard lk(mu_);
  return rooms_.size();
}

bool BodyCharge::Raise(size_t total) {
  if (total <= bytes_) return true;
  if (budget_ && !budget_->Take(total - bytes_)) return false;
  bytes_ = total;
  return true;
}

ServerExchange::ServerExchange(ExchangeOwner& owner, std::shared_ptr<Gate> gate, Request req,
                               std::weak_ptr<ExchangeHost> host, bool head, int lane)
    : owner_(&owner),
      gate_(std::move(gate)),
      req_(std::move(req)),
      host_(std::move(host)),
      head_(head),
      lane_(lane) {}

ServerExchange::~ServerExchange() {
  std::string room = stream_ ? stream_->TakeRoom() : std::move(req_.body);
  if (room.capacity() < SpareRooms::kLeast) return;
  std::shared_lock g(gate_->mu);
  if (!gate_->closed) owner_->KeepBodyRoom(std::move(room));
}

template <class Fn>
bool ServerExchange::WithHost(const Fn& fn) {
  std::shared_lock g(gate_->mu);
  if (gate_->closed) return false;
  auto host = host_.lock();
  if (!host) return false;
  fn(*host);
  return true;
}

void ServerExchange::WriteHeader(int status) {
  std::lock_guard lk(mu_);
  if (finished_ || header_written_) return;
  FreezeLocked(status);
}

void ServerExchange::Write(std::string_view data) {
  // Small writes are merged into one piece up to this size.
  constexpr size_t kMergeLimit = 64 * 1024;
  std::lock_guard lk(mu_);
  if (finished_) return;
  if (!header_written_) FreezeLocked(200);
  body_bytes_ += data.size();
  if (head_ || data.empty()) return;
  if (!pending_.empty() && !pending_.back().is_file() && !pending_.back().is_shared() &&
      pending_.back().data.size() + data.size() <= kMergeLimit) {
    pending_.back().data.append(data);
  } else {
    pending_.push_back(Bytes(std::string(data)));
  }
}

void ServerExchange::WriteOwned(std::string data) {
  // Below this a copy costs less than a piece of its own.
  constexpr size_t kMoveFrom = 64 * 1024;
  if (data.size() < kMoveFrom) return Write(data);
  std::lock_guard lk(mu_);
  if (finished_) return;
  if (!header_written_) FreezeLocked(200);
  body_bytes_ += data.size();
  if (head_) return;
  pending_.push_back(Bytes(std::move(data)));
}

void ServerExchange::WriteShared(std::shared_ptr<const std::string> data) {
  if (!data) return;
  std::lock_guard lk(mu_);
  if (finished_) return;
  if (!header_written_) FreezeLocked(200);
  body_bytes_ += data->size();
  if (head_ || data->empty()) return;
  Segment seg;
  seg.length = data->size();
  seg.shared = std::move(data);
  pending_.push_back(std::move(seg));
}

void ServerExchange::WriteFile(int fd, uint64_t offset, uint64_t length) {
  if (fd < 0) return;
  std::unique_lock lk(mu_);
  const bool owned =
      std::any_of(fds_.begin(), fds_.end(), [fd](const os::UniqueFd& f) { return f.get() == fd; });
  if (finished_) {
    if (owned || std::find(closed_fds_.begin(), closed_fds_.end(), fd) != closed_fds_.end()) {
      return;
    }
    closed_fds_.push_back(fd);
    lk.unlock();
    os::UniqueFd late(fd);
    return;
  }
  if (!owned) fds_.emplace_back(fd);
  if (!header_written_) FreezeLocked(200);
  body_bytes_ += length;
  if (head_ || length == 0) return;
  Segment seg;
  seg.fd = fd;
  seg.offset = offset;
  seg.length = length;
  pending_.push_back(std::move(seg));
}

void ServerExchange::Flush() {
  {
    std::lock_guard lk(mu_);
    if (finished_) return;
    if (!header_written_) FreezeLocked(200);
    flush_ = true;
  }
  Notify();
}

int ServerExchange::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

bool ServerExchange::header_written() const {
  std::lock_guard lk(mu_);
  return header_written_;
}

void ServerExchange::Defer() {
  std::lock_guard lk(mu_);
  deferred_ = true;
}

void ServerExchange::Finish() {
  {
    std::lock_guard lk(mu_);
    if (finished_) return;
    finished_ = true;
    if (!header_written_) FreezeLocked(status_);
    // Answered by a task of its own io thread (a batch of woken replies): its finish
    // callbacks are as short as that task's work, and a hop to the pool per reply would
    // cost more than they do.
    if (IoTaskScope::Current(owner_, lane_)) inline_callbacks_ = true;
  }
  if (!Notify()) stop_.request_stop();  // no server left to send it: stop here
}

void ServerExchange::FinishNow() {
  bool gone = false;
  {
    std::lock_guard lk(mu_);
    if (finished_) return;
    const bool whole = !notify_posted_ && !inline_ && !flush_ && fds_.empty();
    // Held while the reply is sent: the io side stays until the connection has its task.
    std::shared_lock g(gate_->mu, std::defer_lock);
    std::shared_ptr<ExchangeHost> host;
    if (whole) {
      g.lock();
      if (!gate_->closed) host = host_.lock();
    }
    if (host) {
      if (!header_written_) FreezeLocked(status_);
      switch (host->SendNow(this, status_, frozen_, pending_, body_bytes_)) {
        case ExchangeHost::SendNowResult::kSent:
          finished_ = true;
          sent_now_ = true;
          notify_posted_ = true;  // nothing is left for the connection to take
          // Done runs in a short task of the io thread; so can the finish callbacks.
          inline_callbacks_ = true;
          return;
        case ExchangeHost::SendNowResult::kGone:
          finished_ = true;
          gone = true;
          break;
        case ExchangeHost::SendNowResult::kDeclined:
          break;
      }
    }
  }
  if (gone) {
    stop_.request_stop();  // nobody to send it to, as Finish without a server
    return;
  }
  Finish();
}

bool ServerExchange::finished() const {
  std::lock_guard lk(mu_);
  return finished_;
}

void ServerExchange::After(std::chrono::steady_clock::duration d, std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (finished_) return;
  }
  WithHost([&](ExchangeHost& host) { host.PostTimer(Self(), d, std::move(fn)); });
}

void ServerExchange::BeginInline() {
  std::lock_guard lk(mu_);
  inline_ = true;
}

bool ServerExchange::EndInline() {
  std::lock_guard lk(mu_);
  inline_ = false;
  return std::exchange(inline_ready_, false);
}

bool ServerExchange::PostToIo(std::function<void()> fn) {
  std::shared_lock g(gate_->mu);
  if (gate_->closed) return false;
  owner_->PostToLane(lane_, std::move(fn));
  return true;
}

void ServerExchange::OnFinish(std::function<void(int status)> fn) {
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

void ServerExchange::HandlerReturned() {
  // A body still arriving keeps no handler waiting now.
  if (stream_) stream_->GivePlace();
  bool finish;
  bool parked;
  {
    std::lock_guard lk(mu_);
    finish = !deferred_ && !finished_;
    parked = deferred_ && !finished_;
  }
  if (finish) Finish();
  if (parked) WithHost([&](ExchangeHost& host) { host.PostPark(Self()); });
}

void ServerExchange::HandlerFailed() {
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
  WithHost([&](ExchangeHost& host) { host.PostAbort(Self()); });
}

bool ServerExchange::TakeOutgoing(bool head_sent, Outgoing& out, std::deque<Segment>& pieces) {
  std::lock_guard lk(mu_);
  if (sent_now_) {
    // Sent from another thread: once the connection has its framing, the reply is finished.
    if (!head_sent) return false;
    out.body_bytes = body_bytes_;
    out.finished = true;
    return true;
  }
  notify_posted_ = false;
  if (!head_sent) {
    if (!finished_ && !flush_) return false;
    out.header = std::move(frozen_);
    out.status = status_;
  }
  out.body_bytes = body_bytes_;
  out.finished = finished_;
  pieces.swap(pending_);
  return true;
}

void ServerExchange::Done() {
  std::vector<std::function<void(int)>> callbacks;
  std::vector<os::UniqueFd> fds;
  int status;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    finished_ = true;
    callbacks.swap(on_finish_);
    fds.swap(fds_);
    for (const os::UniqueFd& f : fds) closed_fds_.push_back(f.get());
    pending_.clear();
    status = status_;
  }
  fds.clear();
  stop_.request_stop();
  owner_->Unregister(this);
  if (!callbacks.empty() && inline_callbacks_) {
    for (const auto& cb : callbacks) Guarded("http finish callback", [&] { cb(status); });
  } else if (!callbacks.empty()) {
    owner_->PostToPool([callbacks = std::move(callbacks), status] {
      for (const auto& cb : callbacks) Guarded("http finish callback", [&] { cb(status); });
    });
  }
}

void ServerExchange::FreezeLocked(int status) {
  if (status < 200 || status > 999) {
    logging::L_warn("http handler gave an invalid status status=%d path=%s", status, req_.path);
    status = 500;
  }
  status_ = status;
  frozen_ = header_;
  header_written_ = true;
}

bool ServerExchange::Notify() {
  {
    std::lock_guard lk(mu_);
    if (notify_posted_) return true;
    if (inline_) {
      inline_ready_ = true;  // the connection sends it when the handler returns
      return true;
    }
    notify_posted_ = true;
  }
  if (!IoTaskScope::Current(owner_, lane_)) {
    return WithHost([](ExchangeHost& host) { host.PostPump(); });
  }
  // A task on the connection's own thread: sent now, without a turn per reply queued behind
  // the whole batch. The connection is taken under the gate and pumped outside it: the io
  // objects cannot go while their own thread runs this.
  std::shared_ptr<ExchangeHost> host;
  {
    std::shared_lock g(gate_->mu);
    if (gate_->closed) return false;
    host = host_.lock();
  }
  if (!host) return false;
  host->PumpNow();
  return true;
}

}  // namespace palvero::httpd
