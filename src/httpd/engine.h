#pragma once

// The server's engine: listening sockets, the io threads and the handler pool, the lists of
// open connections and exchanges, and the orderly stop. The connections it accepts live in
// connection.cpp, the one file that includes the HTTP parser.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "httpd/exchange.h"
#include "httpd/httpd.h"

namespace palvero::httpd {

using tcp = boost::asio::ip::tcp;

// One accepted connection as the engine sees it; both calls hand the work to the
// connection's strand.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void PostClose() = 0;
  // Closes the connection unless a request is open on it.
  virtual void PostCloseIfIdle() = 0;
};

// "1.2.3.4:5678" or "[::1]:5678"; IPv4-mapped IPv6 addresses in their IPv4 form.
std::string FormatEndpoint(const tcp::endpoint& ep);

class Engine : public ExchangeOwner {
 public:
  Engine(Handler handler, Options options);

  base::Result<std::string> Listen(const std::string& address);
  base::Result<> ServeListener(int fd);
  void Start();
  void CancelRequests();
  base::Result<> Shutdown(std::chrono::milliseconds grace);
  std::vector<std::string> addresses() const;

  // For the connections.
  const Options& options() const { return options_; }
  bool stopping() const { return stopping_; }
  void AddConnection(Connection* conn, std::weak_ptr<Connection> weak);
  // Called last by a connection's destructor: the engine may free the io context as soon
  // as no connection is left.
  void RemoveConnection(Connection* conn);
  // A connection started or ended serving a request; the stop waits for none to be open.
  void SetBusy(bool busy);
  // A new exchange: it is stopped at once when requests were cancelled.
  void Register(const std::shared_ptr<ServerExchange>& ex);
  // Runs the handler on the pool, or at once on the calling io thread when the options
  // say the request's handler never blocks (true then: the handler has returned, and the
  // caller ends the exchange's inline turn with EndInline).
  bool RunHandler(const std::shared_ptr<ServerExchange>& ex);
  // Runs the handler on the pool in any case: for one that waits for its body.
  void RunHandlerOnPool(const std::shared_ptr<ServerExchange>& ex);
  const std::shared_ptr<Gate>& gate() const { return gate_; }
  // What the request bodies of every connection hold together.
  const std::shared_ptr<BodyBudget>& body_budget() const { return body_budget_; }

  // ExchangeOwner
  void Unregister(ServerExchange* ex) override;
  void PostToPool(std::function<void()> fn) override;
  void PostToLane(int lane, std::function<void()> fn) override;
  void KeepBodyRoom(std::string body) override;
  // Runs fn on io thread `lane` together with what else was handed over this way meanwhile,
  // in one task: for work that other threads hand over in bursts (replies they sent, to be
  // completed), which would otherwise wake the thread once for each piece.
  void PostBatchedToLane(int lane, std::function<void()> fn);

 private:
  // Accepts on the listener bound at `addr`, over and over.
  void Accept(const std::shared_ptr<tcp::acceptor>& acc, const std::string& addr);
  // The listener broke: it is closed and the owner told.
  void ListenerFailed(const std::shared_ptr<tcp::acceptor>& acc, const std::string& addr, int err);
  void Handle(const std::shared_ptr<ServerExchange>& ex);
  base::Result<std::string> AddAcceptor(std::shared_ptr<tcp::acceptor> acc);
  std::vector<std::shared_ptr<Connection>> LiveConnections();
  void CloseAcceptors();
  void Stop();
  // On io thread 0: lets the kept body rooms that no body took go, until none is left.
  void WatchKeptRooms();

  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  Handler handler_;
  Options options_;
  // One io context per io thread, each run by its thread alone: the connections of one
  // context share a thread, and work posted to a context runs beside them in turn.
  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  // Work handed to each io thread by PostBatchedToLane and not run yet.
  struct LaneBatch {
    std::mutex mu;
    std::deque<std::function<void()>> fns;
  };
  // What one task of an io thread runs of its batch.
  static constexpr size_t kBatchTurn = 32;
  void RunBatch(size_t lane);
  std::vector<std::unique_ptr<LaneBatch>> batches_;
  std::atomic<size_t> next_lane_{0};  // where the next connection goes
  // On io thread 0 alone; gone before the contexts.
  std::unique_ptr<boost::asio::steady_timer> rooms_timer_;
  bool watching_rooms_ = false;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  // Shared, so that a body charge kept past the engine (an exchange a handler still holds)
  // never gives back into freed memory.
  std::shared_ptr<BodyBudget> body_budget_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;  // guards the fields up to the io threads
  std::condition_variable cv_;
  bool started_ = false;
  bool shut_ = false;
  bool cancelled_ = false;
  size_t busy_ = 0;  // connections with a request open
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns_;
  std::unordered_set<ServerExchange*> exchanges_;
  std::vector<std::string> addresses_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;

  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> io_threads_;
};

// Starts serving an accepted socket on io thread `lane` (connection.cpp).
void StartConnection(Engine& engine, tcp::socket socket, int lane);

}  // namespace palvero::httpd
