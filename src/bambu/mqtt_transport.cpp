// The TLS byte stream to a printer's broker, with OpenSSL reading and
// writing the socket itself.
//
// A farm keeps hundreds of these open for days, and a printer sends a few
// KiB a second at most, so what each one holds matters more than the copies
// a layered stream makes: there is no memory BIO pair between OpenSSL and
// the socket and no stream buffers of our own, and OpenSSL lets go of its
// record buffers while the connection is idle (SSL_MODE_RELEASE_BUFFERS).
// The loop only tells when the socket is readable or writable; every byte
// moves in SSL_read and SSL_write, through a BIO that calls recv and send
// on the socket.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "bambu/mqtt_client.h"
#include "core/sockets.h"

namespace pelvu {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// ---------------------------------------------------------------------------
// A BIO on the socket: what OpenSSL's socket BIO does, except that a write to
// a connection the broker has closed fails with EPIPE instead of raising
// SIGPIPE in the whole process.

using Handle = tcp::socket::native_handle_type;

Handle handleOf(BIO* b) {
  return static_cast<Handle>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
}

int socketWrite(BIO* b, const char* in, std::size_t n, std::size_t* written) {
  BIO_clear_retry_flags(b);
  const long long r = sendSome(handleOf(b), in, n);
  if (r < 0) {
    if (socketWouldBlock(lastSocketError())) BIO_set_retry_write(b);
    return 0;
  }
  *written = static_cast<std::size_t>(r);
  return 1;
}

int socketRead(BIO* b, char* out, std::size_t n, std::size_t* got) {
  BIO_clear_retry_flags(b);
  const long long r = receiveSome(handleOf(b), out, n);
  if (r < 0) {
    if (socketWouldBlock(lastSocketError())) BIO_set_retry_read(b);
    return 0;
  }
  if (r == 0) return 0;  // the end of the stream
  *got = static_cast<std::size_t>(r);
  return 1;
}

long socketCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int socketCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static const BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pelvu socket");
    if (!bm) return bm;
    BIO_meth_set_write_ex(bm, socketWrite);
    BIO_meth_set_read_ex(bm, socketRead);
    BIO_meth_set_ctrl(bm, socketCtrl);
    BIO_meth_set_create(bm, socketCreate);
    return bm;
  }();
  return m;
}

// ---------------------------------------------------------------------------

class SocketTlsTransport final : public MqttTransport {
 public:
  SocketTlsTransport(const asio::any_io_executor& ex, std::shared_ptr<asio::ssl::context> tls,
                     std::string host, std::uint16_t port, MqttPeerCheck check)
      : s_(std::make_shared<State>(ex, std::move(tls))),
        host_(std::move(host)),
        port_(port),
        check_(std::move(check)) {}
  ~SocketTlsTransport() override { close(); }

  void open(Done done) override {
    auto s = s_;
    auto connected = [s, check = check_, done](error_code e) {
      if (e) return done(e);
      s->tcpUp = true;
      s->startHandshake(std::move(check), std::move(done));
    };
    error_code ec;
    const auto addr = asio::ip::make_address(host_, ec);
    if (!ec) {
      s->sock.async_connect(tcp::endpoint(addr, port_), connected);
      return;
    }
    s->resolver.async_resolve(
        host_, std::to_string(port_),
        [s, connected](error_code e, const tcp::resolver::results_type& found) {
          if (e) return connected(e);
          asio::async_connect(s->sock, found,
                              [connected](error_code e2, const tcp::endpoint&) { connected(e2); });
        });
  }

  void read(ReadDone done) override {
    s_->reading = std::move(done);
    s_->pump();
  }

  void write(const std::string& data, IoDone done) override {
    s_->write = {data.data(), data.size(), 0, std::move(done)};
    s_->pump();
  }

  bool reachedPeer() const override { return s_->tcpUp; }

  void close() override {
    s_->closed = true;
    error_code ignored;
    s_->resolver.cancel();
    s_->sock.close(ignored);  // pending waits end with operation_aborted
  }

 private:
  // A write waiting for the socket (done when all of it went).
  struct Op {
    const char* from = nullptr;
    std::size_t size = 0;
    std::size_t done = 0;
    IoDone handler;
    bool pending() const { return static_cast<bool>(handler); }
  };

  // What SSL_read decrypts into: one record at most, on the loop's thread.
  // What a read brought is copied out of it to the size it has, so a
  // waiting connection holds no buffer.
  static char* scratch() {
    thread_local std::unique_ptr<char[]> buf;
    if (!buf) buf = std::make_unique_for_overwrite<char[]>(kScratch);
    return buf.get();
  }
  static constexpr std::size_t kScratch = 16 * 1024;

  // Shared with every pending wait: the socket and the SSL object outlive
  // the transport until the last of them has run.
  struct State : std::enable_shared_from_this<State> {
    State(const asio::any_io_executor& ex, std::shared_ptr<asio::ssl::context> c)
        : ex(ex), ctx(std::move(c)), sock(ex), resolver(ex) {}
    ~State() {
      if (ssl) SSL_free(ssl);
    }

    asio::any_io_executor ex;
    std::shared_ptr<asio::ssl::context> ctx;
    tcp::socket sock;
    tcp::resolver resolver;
    SSL* ssl = nullptr;
    bool tcpUp = false;  // the TCP connection was made
    bool closed = false;
    // The handshake under way, and then at most one read and one write.
    Done handshake;
    MqttPeerCheck check;
    ReadDone reading;  // the read waiting, if any
    Op write;
    bool waitingReadable = false, waitingWritable = false;
    char peekByte = 0;
    // Completions made inside a wait's handler (at most one per operation).
    struct Ready {
      IoDone io;
      Done opened;
      ReadDone read;
      std::string bytes;  // what the read brought
      error_code ec;
      std::size_t n = 0;
    };
    bool inWait = false;
    std::array<Ready, 3> ready;
    std::size_t readyCount = 0;

    void startHandshake(MqttPeerCheck c, Done done) {
      if (closed) return done(asio::error::operation_aborted);
      error_code ec;
      sock.non_blocking(true, ec);
      if (!ec) {
        ssl = SSL_new(ctx->native_handle());
        if (!ssl) ec = asio::error::no_memory;
      }
      BIO* bio = nullptr;
      if (!ec) {
        const BIO_METHOD* m = socketMethod();
        bio = m ? BIO_new(m) : nullptr;
        if (!bio) ec = asio::error::no_memory;
      }
      if (!ec) {
        BIO_set_data(bio,
                     reinterpret_cast<void*>(static_cast<std::intptr_t>(sock.native_handle())));
        SSL_set_bio(ssl, bio, bio);  // the SSL object owns it from here
      }
      if (ec) return done(ec);
      SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
      // Whole records, and what follows them, in one recv rather than a
      // header and a body apiece.
      SSL_set_read_ahead(ssl, 1);
      SSL_set_connect_state(ssl);
      check = std::move(c);
      handshake = std::move(done);
      pump();
    }

    // What an SSL call's failure asks for: to wait until the socket is
    // readable or writable, or to end the operation with ec.
    enum class Want { Read, Write, Error };
    static Want want(SSL* ssl, int r, error_code& ec) {
      const int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ) return Want::Read;
      if (e == SSL_ERROR_WANT_WRITE) return Want::Write;
      if (e == SSL_ERROR_ZERO_RETURN) {
        ec = asio::error::eof;
      } else if (e == SSL_ERROR_SYSCALL) {
        const int sys = lastSocketError();
        ec = sys ? error_code(sys, asio::error::get_system_category())
                 : error_code(asio::error::eof);
      } else {
        const unsigned long code = ERR_peek_last_error();
        ec = code ? error_code(static_cast<int>(code), asio::error::get_ssl_category())
                  : error_code(asio::error::connection_aborted);
      }
      return Want::Error;
    }

    // Moves what can move now and waits on the socket for the rest.
    void pump() {
      bool needRead = false, needWrite = false;
      if (handshake) {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl);
        if (r == 1) {
          error_code ec;
          if (check && !check(ssl)) ec = asio::error::access_denied;
          complete(std::move(handshake), ec);
          handshake = nullptr;
          return;
        }
        error_code ec;
        switch (want(ssl, r, ec)) {
          case Want::Read:
            needRead = true;
            break;
          case Want::Write:
            needWrite = true;
            break;
          case Want::Error:
            complete(std::move(handshake), ec);
            handshake = nullptr;
            return;
        }
      } else {
        if (write.pending()) step(write, needRead, needWrite);
        if (reading) readStep(needRead, needWrite);
      }
      if (needRead) awaitReadable();
      if (needWrite) awaitWritable();
    }

    void readStep(bool& needRead, bool& needWrite) {
      ERR_clear_error();
      std::size_t n = 0;
      char* buf = scratch();
      const int r = SSL_read_ex(ssl, buf, kScratch, &n);
      if (r == 1) return finishRead({}, std::string(buf, n));
      error_code ec;
      switch (want(ssl, r, ec)) {
        case Want::Read:
          needRead = true;
          return;
        case Want::Write:
          needWrite = true;
          return;
        case Want::Error:
          return finishRead(ec, {});
      }
    }

    void step(Op& op, bool& needRead, bool& needWrite) {
      for (;;) {
        ERR_clear_error();
        std::size_t n = 0;
        const int r = SSL_write_ex(ssl, op.from + op.done, op.size - op.done, &n);
        if (r == 1) {
          op.done += n;
          if (op.done == op.size) return finish(op, {});
          continue;
        }
        error_code ec;
        switch (want(ssl, r, ec)) {
          case Want::Read:
            needRead = true;
            return;
          case Want::Write:
            needWrite = true;
            return;
          case Want::Error:
            return finish(op, ec);
        }
      }
    }

    // Completions: from within a wait's handler they run once that handler
    // has done its work (it runs on the executor already); from within a call
    // that starts an operation they are posted, never run inside the call.
    void finish(Op& op, error_code ec) {
      auto h = std::move(op.handler);
      const std::size_t n = op.done;
      op = Op{};
      if (inWait) {
        ready[readyCount++] = Ready{std::move(h), nullptr, nullptr, {}, ec, n};
      } else {
        boost::asio::post(ex, [h = std::move(h), ec, n] { h(ec, n); });
      }
    }

    void finishRead(error_code ec, std::string bytes) {
      auto h = std::move(reading);
      reading = nullptr;
      if (inWait) {
        ready[readyCount++] = Ready{nullptr, nullptr, std::move(h), std::move(bytes), ec, 0};
      } else {
        boost::asio::post(ex, [h = std::move(h), ec, bytes = std::move(bytes)] { h(ec, bytes); });
      }
    }

    void complete(Done h, error_code ec) {
      if (inWait) {
        ready[readyCount++] = Ready{nullptr, std::move(h), nullptr, {}, ec, 0};
      } else {
        boost::asio::post(ex, [h = std::move(h), ec] { h(ec); });
      }
    }

    // What a wait's handler runs: fn, then the completions it made.
    template <typename F>
    void afterWait(F&& fn) {
      inWait = true;
      fn();
      inWait = false;
      std::array<Ready, 3> done;
      const std::size_t n = readyCount;
      for (std::size_t i = 0; i < n; ++i) done[i] = std::move(ready[i]);
      readyCount = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (done[i].io) done[i].io(done[i].ec, done[i].n);
        if (done[i].opened) done[i].opened(done[i].ec);
        if (done[i].read) done[i].read(done[i].ec, done[i].bytes);
      }
    }

    // Every pending operation ends with ec (the socket failed or closed).
    void failAll(error_code ec) {
      if (handshake) {
        complete(std::move(handshake), ec);
        handshake = nullptr;
      }
      if (reading) finishRead(ec, {});
      if (write.pending()) finish(write, ec);
    }

    // A one-byte peek rather than a bare readiness wait: it completes at
    // once when bytes are already there, so readiness that arrived between
    // the last SSL_read and this wait is never missed.
    void awaitReadable() {
      if (waitingReadable) return;
      waitingReadable = true;
      auto self = shared_from_this();
      sock.async_receive(asio::buffer(&peekByte, 1), tcp::socket::message_peek,
                         [self](error_code ec, std::size_t) {
                           self->waitingReadable = false;
                           self->afterWait([&] {
                             if (self->closed) return self->failAll(asio::error::operation_aborted);
                             // At the end of the stream SSL_read tells the rest.
                             if (ec && ec != asio::error::eof) return self->failAll(ec);
                             self->pump();
                           });
                         });
    }

    void awaitWritable() {
      if (waitingWritable) return;
      waitingWritable = true;
      auto self = shared_from_this();
      sock.async_wait(tcp::socket::wait_write, [self](error_code ec) {
        self->waitingWritable = false;
        self->afterWait([&] {
          if (self->closed) return self->failAll(asio::error::operation_aborted);
          if (ec) return self->failAll(ec);
          self->pump();
        });
      });
    }
  };

  std::shared_ptr<State> s_;
  std::string host_;
  std::uint16_t port_;
  MqttPeerCheck check_;
};

}  // namespace

std::unique_ptr<MqttTransport> NewTlsMqttTransport(const asio::any_io_executor& ex,
                                                   std::shared_ptr<asio::ssl::context> tls,
                                                   std::string host, std::uint16_t port,
                                                   MqttPeerCheck check) {
  return std::make_unique<SocketTlsTransport>(ex, std::move(tls), std::move(host), port,
                                              std::move(check));
}

}  // namespace pelvu
