#include "bambu/ftps_client.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <re2/re2.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/text.h"

namespace pelvu {

namespace asio = boost::asio;
using asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;
using TlsStream = asio::ssl::stream<tcp::socket>;

const re2::RE2& pasvRe() {
  static const re2::RE2* re = new re2::RE2(R"((\d+),(\d+),(\d+),(\d+),(\d+),(\d+))");
  return *re;
}

std::optional<std::uint16_t> pasvPort(std::string_view reply) {
  re2::StringPiece n[6];
  if (!re2::RE2::PartialMatch(re2::StringPiece(reply.data(), reply.size()), pasvRe(), &n[0], &n[1],
                              &n[2], &n[3], &n[4], &n[5])) {
    return std::nullopt;
  }
  std::int64_t v[6];
  for (int i = 0; i < 6; ++i) {
    const auto parsed = parseInteger(std::string_view(n[i].data(), n[i].size()));
    if (!parsed || *parsed > 255) return std::nullopt;
    v[i] = *parsed;
  }
  const std::int64_t port = v[4] * 256 + v[5];
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

namespace {

using Done = std::function<void(boost::system::error_code, std::size_t)>;

// How long the loop runs at a stretch before it looks at the deadline and the
// cancellation flag again.
constexpr auto kSlice = std::chrono::milliseconds(50);

// End of a data stream: a close with or without the TLS close alert (the
// completion reply on the control connection is what the server stands by).
bool isEndOfStream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

struct FtpsConn::Impl {
  asio::io_context ioc;
  FtpsOptions opts;
  std::string host;
  TlsStream ctl;
  tcp::endpoint remote;
  std::string rbuf;  // received and not yet consumed
  SSL_SESSION* session = nullptr;
  bool closed = false;

  class DataReader;

  Impl(std::string h, FtpsOptions o)
      : opts(std::move(o)), host(std::move(h)), ctl(ioc, *opts.tls) {}
  ~Impl() {
    closeControl();
    if (session != nullptr) SSL_SESSION_free(session);
  }

  void closeControl() {
    boost::system::error_code ignored;
    ctl.lowest_layer().close(ignored);
    closed = true;
  }

  bool cancelled() const { return opts.token && opts.token->cancelled(); }

  // Runs one asynchronous operation to its end on this connection's own loop.
  // At the deadline, or when the fetch is cancelled, abort() makes the
  // operation finish early; the error then says why.
  Result<std::size_t> wait(const std::function<void(Done)>& start, SteadyTime deadline,
                           const std::function<void()>& abort, std::string_view what) {
    bool done = false;
    boost::system::error_code result;
    std::size_t got = 0;
    start([&](boost::system::error_code ec, std::size_t n) {
      done = true;
      result = ec;
      got = n;
    });
    enum { Running, TimedOut, Cancelled } why = Running;
    while (!done) {
      if (why == Running) {
        if (cancelled()) {
          why = Cancelled;
          abort();
        } else if (std::chrono::steady_clock::now() >= deadline) {
          why = TimedOut;
          abort();
        }
      }
      if (ioc.stopped()) ioc.restart();
      // After an abort the operation's handler is already queued.
      ioc.run_one_for(kSlice);
    }
    if (why == TimedOut) return TransportError(fmt::format("{}: zaman aşımı", what));
    if (why == Cancelled) return TransportError(fmt::format("{}: iptal edildi", what));
    if (result) return Error{Error::Kind::Transport, fmt::format("{}: {}", what, result.message())};
    return got;
  }

  SteadyTime after(std::chrono::milliseconds d) const {
    return std::chrono::steady_clock::now() + d;
  }

  Result<void> connectControl() {
    const SteadyTime deadline = after(opts.timings.ftpsConnect);
    const auto closeIt = [this] { closeControl(); };
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      endpoints.emplace_back(addr, opts.port);
    } else {
      tcp::resolver resolver(ioc);
      tcp::resolver::results_type found;
      auto r = wait(
          [&](Done d) {
            resolver.async_resolve(host, std::to_string(opts.port),
                                   [&found, d](boost::system::error_code e, auto results) {
                                     found = results;
                                     d(e, 0);
                                   });
          },
          deadline, [&resolver] { resolver.cancel(); }, "adres çözülemedi");
      if (!r) return r.error();
      for (const auto& e : found) endpoints.push_back(e.endpoint());
      // Host names are sent in the handshake; addresses never are.
      SSL_set_tlsext_host_name(ctl.native_handle(), host.c_str());
    }
    auto c = wait(
        [&](Done d) {
          asio::async_connect(ctl.lowest_layer(), endpoints,
                              [d](boost::system::error_code e, const tcp::endpoint&) { d(e, 0); });
        },
        deadline, closeIt, "bağlanılamadı");
    if (!c) return c.error();
    remote = ctl.lowest_layer().remote_endpoint(ec);
    if (ec) return TransportError("bağlanılamadı: " + ec.message());
    auto h = wait(
        [&](Done d) {
          ctl.async_handshake(asio::ssl::stream_base::client,
                              [d](boost::system::error_code e) { d(e, 0); });
        },
        deadline, closeIt, "TLS el sıkışması başarısız");
    if (!h) return h.error();
    if (opts.checkPeer && !opts.checkPeer(ctl.native_handle())) {
      closeControl();
      return TransportError("yazıcı sertifikası reddedildi");
    }
    session = SSL_get1_session(ctl.native_handle());
    return {};
  }

  // One line from the control connection, without its line end.
  Result<std::string> readLine(SteadyTime deadline, bool keepOpenOnTimeout) {
    for (;;) {
      const std::size_t lf = rbuf.find('\n');
      if (lf != std::string::npos) {
        std::string line = rbuf.substr(0, lf);
        rbuf.erase(0, lf + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        return line;
      }
      if (rbuf.size() > kMaxReplyLine) {
        closeControl();
        return TransportError("yanıt satırı çok uzun");
      }
      if (closed) return TransportError("bağlantı kapalı");
      char buf[4096];
      const std::size_t room = std::min(sizeof buf, kMaxReplyLine + 1 - rbuf.size());
      auto n = wait([&](Done d) { ctl.async_read_some(asio::buffer(buf, room), d); }, deadline,
                    [this, keepOpenOnTimeout] {
                      boost::system::error_code ignored;
                      if (keepOpenOnTimeout) {
                        ctl.lowest_layer().cancel(ignored);
                      } else {
                        closeControl();
                      }
                    },
                    "yanıt okunamadı");
      if (!n) {
        if (!keepOpenOnTimeout) closeControl();
        return n.error();
      }
      rbuf.append(buf, n.value());
    }
  }

  Result<std::string> reply() {
    const SteadyTime deadline = after(opts.timings.ftpsReply);
    // Intermediate lines of a multi-line reply are skipped; the overall
    // deadline bounds how many a server can send.
    for (;;) {
      auto line = readLine(deadline, false);
      if (!line) return line.error();
      const std::string& l = line.value();
      if (l.size() >= 4 && l[3] == '-') continue;
      return line;
    }
  }

  Result<std::string> cmd(std::string_view text) {
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return makeError("komut satır sonu içeriyor");
    }
    if (closed) return TransportError("bağlantı kapalı");
    std::string line(text);
    line += "\r\n";
    auto w =
        wait([&](Done d) { asio::async_write(ctl, asio::buffer(line), d); },
             after(opts.timings.ftpsCommand), [this] { closeControl(); }, "komut gönderilemedi");
    if (!w) {
      closeControl();
      return w.error();
    }
    return reply();
  }
};

// The decrypted data stream of one transfer, under the transfer's deadline.
class FtpsConn::Impl::DataReader final : public ByteReader {
 public:
  DataReader(FtpsConn::Impl& c, TlsStream& s, SteadyTime deadline)
      : c_(c), s_(s), deadline_(deadline) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (ended_) return std::size_t{0};
    boost::system::error_code ec;
    bool eos = false;
    auto got = c_.wait(
        [&](Done d) {
          s_.async_read_some(asio::buffer(buf, n),
                             [&eos, d](boost::system::error_code e, std::size_t k) {
                               if (isEndOfStream(e)) {
                                 eos = true;
                                 e = {};
                               }
                               d(e, k);
                             });
        },
        deadline_,
        [this] {
          boost::system::error_code ignored;
          s_.lowest_layer().close(ignored);
        },
        "veri okunamadı");
    if (!got) return got.error();
    if (eos && got.value() == 0) ended_ = true;
    return got.value();
  }

 private:
  FtpsConn::Impl& c_;
  TlsStream& s_;
  SteadyTime deadline_;
  bool ended_ = false;
};

FtpsConn::FtpsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FtpsConn::~FtpsConn() = default;

Result<std::unique_ptr<FtpsConn>> FtpsConn::ftpsDial(const std::string& host, FtpsOptions opts) {
  if (!opts.tls) return makeError("TLS yapılandırması yok");
  auto impl = std::make_unique<Impl>(host, std::move(opts));
  if (auto c = impl->connectControl(); !c) return c.error();
  if (auto greeting = impl->reply(); !greeting) return greeting.error();
  return std::unique_ptr<FtpsConn>(new FtpsConn(std::move(impl)));
}

Result<std::string> FtpsConn::reply() { return impl_->reply(); }

Result<std::string> FtpsConn::cmd(std::string_view text) { return impl_->cmd(text); }

Result<void> FtpsConn::login(std::string_view accessCode) {
  if (auto r = cmd("USER bblp"); !r) return r.error();
  auto pass = cmd(std::string("PASS ") + std::string(accessCode));
  if (!pass) return pass.error();
  if (!pass.value().starts_with("230")) return makeError("FTPS girişi reddedildi");
  for (const char* c : {"TYPE I", "PBSZ 0", "PROT P"}) {
    if (auto r = cmd(c); !r) return r.error();
  }
  return {};
}

FtpsConn::StreamResult FtpsConn::stream(std::string_view command, const Consumer& consume) {
  Impl& c = *impl_;
  auto pasv = c.cmd("PASV");
  if (!pasv) return {false, pasv.error()};
  const std::optional<std::uint16_t> port =
      pasv.value().starts_with("227") ? pasvPort(pasv.value()) : std::nullopt;
  if (!port) return {false, makeError("PASV başarısız")};

  // The address in the reply is ignored: data goes to the host we dialled.
  TlsStream data(c.ioc, *c.opts.tls);
  const auto closeData = [&data] {
    boost::system::error_code ignored;
    data.lowest_layer().close(ignored);
  };
  const tcp::endpoint dataEnd(c.remote.address(), *port);
  auto conn = c.wait(
      [&](Done d) {
        data.lowest_layer().async_connect(dataEnd, [d](boost::system::error_code e) { d(e, 0); });
      },
      c.after(c.opts.timings.ftpsConnect), closeData, "veri bağlantısı kurulamadı");
  if (!conn) {
    closeData();
    return {false, conn.error()};
  }

  auto answer = c.cmd(command);
  if (!answer) {
    closeData();
    return {false, answer.error()};
  }
  if (!answer.value().starts_with("150") && !answer.value().starts_with("125")) {
    closeData();
    return {false, {}};  // not available
  }

  // The printer refuses a data connection that does not resume the control
  // connection's TLS session.
  // Each data connection gets its own copy of the session: OpenSSL marks a
  // session it saw closed uncleanly (a cut transfer, or our early close) as
  // not resumable, which would cost every later transfer of this connection.
  if (c.session != nullptr) {
    SSL_SESSION* copy = SSL_SESSION_dup(c.session);
    if (copy != nullptr) {
      SSL_set_session(data.native_handle(), copy);
      SSL_SESSION_free(copy);
    }
  }
  const SteadyTime deadline = c.after(c.opts.timings.ftpsTransfer);
  Result<void> status;
  auto hs = c.wait(
      [&](Done d) {
        data.async_handshake(asio::ssl::stream_base::client,
                             [d](boost::system::error_code e) { d(e, 0); });
      },
      deadline, closeData, "veri bağlantısında TLS başarısız");
  if (!hs) {
    status = hs.error();
  } else {
    Impl::DataReader reader(c, data, deadline);
    status = consume(reader);
  }
  closeData();

  // The transfer-complete reply; whatever it says, or not, is ignored.
  if (!c.closed) (void)c.readLine(c.after(c.opts.timings.ftpsAfterTransfer), true);
  return {true, std::move(status)};
}

FtpsConn::TransferResult FtpsConn::transfer(std::string_view command, std::size_t maxBytes) {
  std::string bytes;
  auto r = stream(command, [&bytes, maxBytes](ByteReader& in) -> Result<void> {
    char buf[64 * 1024];
    for (;;) {
      auto n = in.read(buf, sizeof buf);
      if (!n) return n.error();
      if (n.value() == 0) return {};
      if (n.value() > maxBytes - bytes.size()) {
        bytes.clear();  // a file cut at the cap is of no use
        return makeError("dosya izin verilenden büyük");
      }
      bytes.append(buf, n.value());
    }
  });
  if (!r.transferred) return {std::string(), std::move(r.status)};
  if (bytes.empty()) return {std::string(), std::move(r.status)};
  return {std::move(bytes), std::move(r.status)};
}

void FtpsConn::close() { impl_->closeControl(); }

}  // namespace pelvu
