// The baseline of the `/health` figure: the least an HTTP/1.1 server on the same parser can do
// per request. One thread, one io context, keep-alive connections, every request answered
// 200 with the health reply's bytes. Nothing else: no routes, no pool, no log.
//
//   health_baseline_server --listen 127.0.0.1:PORT
//
// Ends on end of standard input (the driver's pipe) or SIGTERM.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kBody = "{\"status\":\"ok\"}\n";

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket sock) : sock_(std::move(sock)) {}
  void Read() {
    req_ = {};
    http::async_read(sock_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->Reply();
    });
  }

 private:
  void Reply() {
    res_ = {};
    res_.result(http::status::ok);
    res_.version(req_.version());
    res_.set(http::field::content_type, "application/json; charset=utf-8");
    res_.keep_alive(req_.keep_alive());
    res_.body() = kBody;
    res_.prepare_payload();
    http::async_write(sock_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->res_.keep_alive()) return;
      self->Read();
    });
  }

  tcp::socket sock_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

void Accept(tcp::acceptor& acc) {
  acc.async_accept([&acc](beast::error_code ec, tcp::socket sock) {
    if (ec) return;
    sock.set_option(tcp::no_delay(true));
    std::make_shared<Session>(std::move(sock))->Read();
    Accept(acc);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--listen") listen = argv[i + 1];
  }
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fputs("usage: health_baseline_server --listen HOST:PORT\n", stderr);
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acc(io);
  const tcp::endpoint ep(asio::ip::make_address(listen.substr(0, colon)),
                         static_cast<unsigned short>(std::stoi(listen.substr(colon + 1))));
  beast::error_code ec;
  acc.open(ep.protocol(), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "listen %s: %s\n", listen.c_str(), ec.message().c_str());
    return 1;
  }
  Accept(acc);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&io](beast::error_code, int) { io.stop(); });
  // The driver's pipe closes when it goes.
  std::thread stdin_watch([&io] {
    while (std::fgetc(stdin) != EOF) {
    }
    io.stop();
  });
  stdin_watch.detach();
  io.run();
  return 0;
}
