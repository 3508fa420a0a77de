/*
 * Finds out whether something already listens on the local panel port, and can ask it over HTTP to
 * show itself. Both calls block the caller while a private io_context runs, and report failures,
 * exceptions included, as false. A successful connect proves only that the port is taken, while
 * requestShow needs a 200 answer.
 */
#include "instance/instance.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "instance/marker.h"

namespace pelvu {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string panelURL(long long port) { return fmt::format("http://127.0.0.1:{}/", port); }

namespace {

// Checked before loopback narrows the port to 16 bits, where 65537 would become 1.
bool validPort(long long port) { return port > 0 && port <= 65535; }

tcp::endpoint loopback(long long port) {
  return {asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)};
}

}  // namespace

bool alreadyRunning(long long port, std::chrono::milliseconds timeout) {
  if (!validPort(port)) return false;
  try {
    asio::io_context io;
    tcp::socket sock(io);
    bool connected = false;
    sock.async_connect(loopback(port),
                       [&](const boost::system::error_code& ec) { connected = !ec; });
    // Returns as soon as the connect finishes or fails. On a time-out the handler has not run, so
    // connected is still false.
    io.run_for(timeout);
    boost::system::error_code ignored;
    sock.close(ignored);
    return connected;
  } catch (...) {
    return false;
  }
}

bool requestShow(long long port, bool networkPanel, std::chrono::milliseconds timeout) {
  if (networkPanel || !validPort(port)) return false;
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    http::request<http::empty_body> req{http::verb::post, "/api/show", 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    req.set(kPanelHeader, kPanelMarker);
    req.content_length(0);
    // Like stream, req and parser, this must outlive the asynchronous steps that refer to it, so
    // all are locals outside the handlers.
    beast::flat_buffer buf;
    // The status line decides; the body is never waited for, so an answer
    // whose body comes late (or never) still counts as shown.
    http::response_parser<http::empty_body> parser;
    bool ok = false;

    stream.expires_after(timeout);
    stream.async_connect(loopback(port), [&](beast::error_code ec) {
      // Returning without starting another step leaves io.run() out of work, so it ends with ok
      // still false.
      if (ec) return;
      http::async_write(stream, req, [&](beast::error_code ec2, std::size_t) {
        if (ec2) return;
        http::async_read_header(stream, buf, parser, [&](beast::error_code ec3, std::size_t) {
          if (!ec3) ok = parser.get().result_int() == 200;
          beast::error_code ignored;
          stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
          stream.close();
        });
      });
    });
    io.run();  // the stream's expiry bounds the whole exchange
    return ok;
  } catch (...) {
    return false;
  }
}

}  // namespace pelvu
