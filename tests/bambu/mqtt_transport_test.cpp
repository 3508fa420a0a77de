// The TLS transport to a printer's broker against a TLS echo server on
// loopback: eight megabytes both ways at once in small reads (records split
// across reads, writes that wait for the socket), the certificate check
// refusing the peer, and a close while a read waits.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <future>
#include <memory>
#include <thread>

#include "bambu/mqtt_client.h"
#include "peers/test_cert.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Accepts TLS connections on an ephemeral loopback port and sends back
// every byte it gets, on a thread of its own.
class EchoServer {
 public:
  EchoServer() : tls_(asio::ssl::context::tls_server), acceptor_(io_) {
    const auto cert = peers::printerCert("01P00A000000001");
    tls_.use_certificate_chain(asio::buffer(cert.certPem));
    tls_.use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    asio::post(io_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
      for (auto& c : conns_) c->next_layer().close(ignored);
    });
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  using Stream = asio::ssl::stream<tcp::socket>;
  struct Echo {
    std::shared_ptr<Stream> s;
    std::array<char, 8192> buf{};
  };
  void accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket sock) {
      if (ec) return;
      auto e = std::make_shared<Echo>();
      e->s = std::make_shared<Stream>(std::move(sock), tls_);
      conns_.push_back(e->s);
      e->s->async_handshake(asio::ssl::stream_base::server, [this, e](error_code h) {
        if (!h) echo(e);
      });
      accept();
    });
  }
  void echo(const std::shared_ptr<Echo>& e) {
    e->s->async_read_some(asio::buffer(e->buf), [this, e](error_code ec, std::size_t n) {
      if (ec) return;
      asio::async_write(*e->s, asio::buffer(e->buf.data(), n),
                        [this, e](error_code w, std::size_t) {
                          if (!w) echo(e);
                        });
    });
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Stream>> conns_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class TlsTransport : public ::testing::Test {
 protected:
  TlsTransport()
      : strand_(asio::make_strand(io_)),
        guard_(asio::make_work_guard(io_)),
        tls_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client)) {
    tls_->set_verify_mode(asio::ssl::verify_none);
    SSL_CTX_set_max_proto_version(tls_->native_handle(), TLS1_2_VERSION);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsTransport() override {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  // Makes a transport on the strand and opens it; the outcome of open.
  error_code open(MqttPeerCheck check) {
    std::promise<error_code> opened;
    asio::post(strand_, [&] {
      t_ = NewTlsMqttTransport(strand_, tls_, "127.0.0.1", server_.port(), std::move(check));
      t_->open([&](error_code ec) { opened.set_value(ec); });
    });
    auto f = opened.get_future();
    if (f.wait_for(10s) != std::future_status::ready) return asio::error::timed_out;
    return f.get();
  }
  void onStrand(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(strand_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  EchoServer server_;
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::unique_ptr<MqttTransport> t_;
  std::thread thread_;
};

TEST_F(TlsTransport, EightMegabytesGoBothWaysAtOnceInSmallReads) {
  std::string seen;
  ASSERT_FALSE(open([&](SSL* ssl) {
    seen = SSL_get_version(ssl);
    return ssl != nullptr;
  }));
  EXPECT_EQ(seen, "TLSv1.2");

  // More than the sockets hold, so the write waits for the socket while the
  // echo comes back a record at a time.
  std::string out(8 << 20, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7 + i / 4096);
  std::promise<void> allBack;
  std::string back;
  error_code writeEc, readEc;
  std::size_t written = 0;
  std::function<void()> readMore = [&] {
    t_->read([&](error_code ec, std::string_view bytes) {
      if (ec) {
        readEc = ec;
        return allBack.set_value();
      }
      back.append(bytes);
      if (back.size() >= out.size()) return allBack.set_value();
      readMore();
    });
  };
  onStrand([&] {
    readMore();
    t_->write(out, [&](error_code ec, std::size_t n) {
      writeEc = ec;
      written = n;
    });
  });
  ASSERT_EQ(allBack.get_future().wait_for(30s), std::future_status::ready);
  onStrand([] {});
  EXPECT_FALSE(readEc) << readEc.message();
  EXPECT_FALSE(writeEc) << writeEc.message();
  EXPECT_EQ(written, out.size());
  EXPECT_TRUE(back == out) << back.size() << " bytes back";

  // A close while a read waits ends the read with an error.
  std::promise<error_code> ended;
  onStrand([&] {
    t_->read([&](error_code ec, std::string_view) { ended.set_value(ec); });
    t_->close();
  });
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  onStrand([&] { t_.reset(); });
}

TEST_F(TlsTransport, APeerTheCheckRefusesFailsTheOpen) {
  bool asked = false;
  const error_code ec = open([&](SSL*) {
    asked = true;
    return false;
  });
  EXPECT_TRUE(asked);
  EXPECT_EQ(ec, asio::error::access_denied);
  onStrand([&] { t_.reset(); });
}

}  // namespace
}  // namespace pelvu
