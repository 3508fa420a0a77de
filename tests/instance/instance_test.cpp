// The show request to a running instance, against a raw loopback listener.
#include "instance/instance.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace pelvu {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Accepts one connection on 127.0.0.1, reads the request head, writes the
// answer and then holds the connection open until the client closes it (the
// client's own time-out bounds that): a body that never comes.
class OneAnswer {
 public:
  explicit OneAnswer(std::string answer)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, answer = std::move(answer)] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      asio::streambuf head;
      asio::read_until(s, head, "\r\n\r\n", ec);
      if (ec) return;
      request_.set_value(
          std::string(asio::buffers_begin(head.data()), asio::buffers_end(head.data())));
      asio::write(s, asio::buffer(answer), ec);
      char buf[64];
      for (int i = 0; i < 100 && !ec; ++i) s.read_some(asio::buffer(buf), ec);
    });
  }
  ~OneAnswer() {
    // A connection of our own ends a wait in accept when no client came.
    boost::system::error_code ec;
    asio::io_context io;
    tcp::socket nudge(io);
    nudge.connect(acceptor_.local_endpoint(), ec);
    nudge.close(ec);
    thread_.join();
  }
  unsigned short port() const { return port_; }
  std::future<std::string> request() { return request_.get_future(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::promise<std::string> request_;
  std::thread thread_;
};

TEST(Instance, StatusLineAloneDecidesTheShowRequest) {
  struct {
    const char* answer;
    bool shown;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"ok\":", true},  // body late
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 1000\r\n\r\n", false},
      {"HTTP/1.1 204 No Content\r\n\r\n", false},
      {"garbage\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    OneAnswer peer(c.answer);
    auto request = peer.request();
    EXPECT_EQ(requestShow(peer.port(), false, std::chrono::seconds(3)), c.shown) << c.answer;
    ASSERT_EQ(request.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const std::string head = request.get();
    EXPECT_EQ(head.rfind("POST /api/show HTTP/1.1\r\n", 0), 0u) << head;
  }
}

TEST(Instance, NetworkPanelGetsNoShowRequest) {
  OneAnswer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto request = peer.request();
  EXPECT_FALSE(requestShow(peer.port(), true, std::chrono::seconds(3)));
  EXPECT_EQ(request.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
}

}  // namespace
}  // namespace pelvu
