// The TCP stream under the Creality WebSocket connection. Printers write
// text frames in whatever encoding their file names came in, and a
// WebSocket endpoint must close a connection whose text frame is not UTF-8,
// so a printer with one such file name would never stay connected. This
// stream watches the bytes the printer sends: it lets the opening answer
// pass, then marks every data message the printer starts as text or binary
// and hands it on labelled binary, so that the WebSocket layer takes its
// bytes as they are. The reader asks wasText() for each message it reads
// and repairs the text itself.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

namespace pelvu {

// Follows the frames of the byte stream a WebSocket client receives.
class FrameLabels {
 public:
  // Sees n received bytes (may change them: a text frame's opcode).
  void scan(unsigned char* p, std::size_t n);
  // Whether the next data message read was sent as text; false when none is known.
  bool takeWasText();
  std::size_t pending() const { return labels_.size(); }

 private:
  enum class At { Head, First, Second, Length, Mask, Payload };
  At at_ = At::Head;
  std::uint32_t headTail_ = 0;  // the last four bytes of the opening answer
  int lengthBytes_ = 0;
  std::uint64_t length_ = 0;
  int maskBytes_ = 0;
  bool masked_ = false;
  std::uint64_t remaining_ = 0;
  std::deque<bool> labels_;  // one per data message begun, oldest first
};

class FrameStream {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using lowest_layer_type = socket_type::lowest_layer_type;

  explicit FrameStream(const boost::asio::any_io_executor& ex)
      : socket_(ex), labels_(std::make_shared<FrameLabels>()) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& socket() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  bool takeWasText() { return labels_->takeWasText(); }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
    socket_.async_read_some(
        buffers, boost::asio::bind_executor(
                     ex, [labels = labels_, buffers, h = std::forward<Handler>(handler)](
                             const boost::system::error_code& ec, std::size_t n) mutable {
                       std::size_t left = n;
                       for (auto b : boost::beast::buffers_range_ref(buffers)) {
                         if (left == 0) break;
                         const std::size_t k = std::min(left, b.size());
                         labels->scan(static_cast<unsigned char*>(b.data()), k);
                         left -= k;
                       }
                       std::move(h)(ec, n);
                     }));
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  socket_type socket_;
  std::shared_ptr<FrameLabels> labels_;
};

// How the WebSocket layer closes and ends the connection under it.
inline void beast_close_socket(FrameStream& s) {
  boost::system::error_code ignored;
  s.socket().close(ignored);
}
inline void teardown(boost::beast::role_type role, FrameStream& s, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, s.socket(), ec);
}
template <class Handler>
void async_teardown(boost::beast::role_type role, FrameStream& s, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
}

}  // namespace pelvu
