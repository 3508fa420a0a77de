/*
 * Serves a minimal panel: a short page, the supervisor's status as JSON and the show request.
 * serve binds the port, starts the Listener and blocks its caller on a future, so the runtime's
 * io_context must be run by other threads. The Listener makes a Session for each accepted socket,
 * and a Session reads one request, answers it and ends. Both keep themselves alive through the
 * shared pointer in their pending handler, and they hold the Supervisor by reference, so it must
 * outlive them.
 */
#include "panel/panel_server_placeholder.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <future>
#include <memory>

#include "app/instance.h"
#include "core/log.h"
#include "desktop/desktop.h"
#include "panel/marker.h"
#include "watch/supervisor.h"

namespace pelvu {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Compares the Host header exactly, with or without the port: for port 8080, "localhost:8080"
// passes, while "localhost:8081" and a missing header do not. A web page whose own domain name has
// been pointed at the loopback address sends that name here and is refused.
bool loopbackHost(std::string_view host, long long port) {
  const std::string p = ":" + std::to_string(port);
  for (const char* h : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host == h || host == std::string(h) + p) return true;
  }
  return false;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, Supervisor& sup, long long port)
      : stream_(std::move(s)), sup_(sup), port_(port) {}

  void run() {
    // Limits must be set before the read starts. A request over either of them ends in an error
    // below and gets no answer.
    parser_.body_limit(64 * 1024);
    parser_.header_limit(16 * 1024);
    // Set once and not renewed in answer(), so these ten seconds cover reading the request and
    // writing the reply together.
    stream_.expires_after(std::chrono::seconds(10));
    http::async_read(stream_, buf_, parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       // On an error nothing is started, so the last reference goes with this
                       // handler and the socket closes.
                       if (!ec) self->answer();
                     });
  }

 private:
  void answer() {
    const auto& req = parser_.get();
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, 11);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    // The target includes the query, and the routes below compare it whole: "/?a=1" is not "/" and
    // gets the 404.
    const std::string target(req.target());
    // Comes first, so a foreign Host gets neither the status nor the show action.
    if (!loopbackHost(req[http::field::host], port_)) {
      res->result(http::status::forbidden);
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = "Forbidden";
    } else if (req.method() == http::verb::post && req[kPanelHeader] != kPanelMarker) {
      res->result(http::status::forbidden);
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = "Forbidden";
    } else if (req.method() == http::verb::post && target == "/api/show") {
      res->set(http::field::content_type, "application/json");
      res->body() = R"({"ok":true})";
      // Runs before the write is started, so the client's answer waits until this call returns.
      showPanel(panelURL(port_));
    } else if (req.method() == http::verb::get && target == "/api/status") {
      res->set(http::field::content_type, "application/json");
      res->body() = dumpJson(sup_.Status());
    } else if (req.method() == http::verb::get && target == "/") {
      res->set(http::field::content_type, "text/html; charset=utf-8");
      res->body() =
          "<!doctype html><meta charset=utf-8><title>Tallymere Pelvü</title>"
          "<p>Tallymere Pelvü çalışıyor. Durum: <a href=/api/status>/api/status</a></p>";
    } else {
      res->result(http::status::not_found);
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = "Not Found";
    }
    // A Session handles one request, so the client is told not to reuse the connection. This and
    // prepare_payload must come after the body is set, as the latter takes Content-Length from it.
    res->keep_alive(false);
    res->prepare_payload();
    // The handler holds res because the write refers to it until the end.
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code, std::size_t) {
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request_parser<http::string_body> parser_;
  Supervisor& sup_;
  long long port_;
};

struct Listener : std::enable_shared_from_this<Listener> {
  Listener(asio::io_context& io, Supervisor& sup, long long port)
      : acceptor(io), sup(sup), port(port) {}
  void accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      // Closing or cancelling the acceptor ends the loop and hands the reason to serve, which
      // waits on done.
      if (ec == asio::error::operation_aborted) {
        self->done.set_value(makeError(ec.message()));
        return;
      }
      // A failed accept makes no Session; the loop goes on with the next one.
      if (!ec) std::make_shared<Session>(std::move(s), self->sup, self->port)->run();
      self->accept();
    });
  }
  tcp::acceptor acceptor;
  Supervisor& sup;
  long long port;
  std::promise<Result<void>> done;
};

}  // namespace

Result<void> serve(Supervisor& sup, Runtime& rt) {
  const SettingsValues sv = sup.settings().get();
  logf("Panel: {}", panelURL(sv.PanelPort));
  // Port 0 is refused here too: the URL is built from the configured port, which would not be the
  // one the system picks.
  if (sv.PanelPort <= 0 || sv.PanelPort > 65535) {
    return makeError(fmt::format("listen tcp: invalid port {}", sv.PanelPort));
  }
  auto l = std::make_shared<Listener>(rt.io(), sup, sv.PanelPort);
  try {
    tcp::resolver resolver(rt.io());
    std::string host = sv.PanelHost == "localhost" ? "127.0.0.1" : sv.PanelHost;
    auto results =
        resolver.resolve(host, std::to_string(sv.PanelPort), tcp::resolver::numeric_service);
    if (results.empty()) return makeError("listen tcp: no address for " + sv.PanelHost);
    tcp::endpoint ep = results.begin()->endpoint();
    l->acceptor.open(ep.protocol());
#ifndef _WIN32
    l->acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
    l->acceptor.bind(ep);
    l->acceptor.listen();
  } catch (const std::exception& e) {
    // The Listener has no pending handler yet, so returning destroys it and closes whatever was
    // opened.
    return makeError(fmt::format("listen tcp {}:{}: {}", sv.PanelHost, sv.PanelPort, e.what()));
  }
  // Taken before accepting starts; the local pointer l keeps the Listener, and so the promise,
  // alive while get() waits.
  auto fut = l->done.get_future();
  l->accept();
  return fut.get();
}

}  // namespace pelvu
