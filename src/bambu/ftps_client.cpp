#include "bambu/ftps_client.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <re2/re2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <vector>

#include "core/text.h"

// g++ 12 pairs the aligned_alloc inside Asio's coroutine-frame allocator with
// the frame's own operator delete (which frees it with free) and warns of a
// mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace pelvu {

namespace asio = boost::asio;
using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using std::chrono::milliseconds;

// Completion token of every operation here: the error comes back as a value.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

void FetchToken::cancel() {
  std::map<std::uint64_t, std::function<void()>> run;
  {
    std::lock_guard l(mu_);
    if (cancelled_.exchange(true)) return;
    run.swap(watchers_);
  }
  for (auto& [id, fn] : run) fn();
}

std::uint64_t FetchToken::watch(std::function<void()> fn) const {
  {
    std::lock_guard l(mu_);
    if (!cancelled_.load()) {
      const std::uint64_t id = next_++;
      watchers_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void FetchToken::unwatch(std::uint64_t id) const {
  std::lock_guard l(mu_);
  watchers_.erase(id);
}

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

// End of a data stream: a close with or without the TLS close alert (the
// completion reply on the control connection is what the server stands by).
bool isEndOfStream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Largest piece read from a data connection at a time (a TLS record holds
// at most 16 KiB, so a read rarely fills it).
constexpr std::size_t kDataBlock = std::size_t{64} << 10;

template <typename Socket>
void closeQuietly(Socket& s) {
  boost::system::error_code ignored;
  s.lowest_layer().close(ignored);
}

}  // namespace

struct FtpsConn::Impl : std::enable_shared_from_this<FtpsConn::Impl> {
  asio::any_io_executor ex;  // the awaiting coroutine's: every handler runs there
  FtpsOptions opts;
  std::string host;
  TlsStream ctl;
  tcp::endpoint remote;
  std::string rbuf;  // received and not yet consumed
  SSL_SESSION* session = nullptr;
  bool closed = false;
  // The data connection of the running transfer, if any.
  std::shared_ptr<TlsStream> data;
  std::uint64_t tokenWatch = 0;

  Impl(asio::any_io_executor e, std::string h, FtpsOptions o)
      : ex(std::move(e)), opts(std::move(o)), host(std::move(h)), ctl(ex, *opts.tls) {
    if (!opts.timers) opts.timers = std::make_shared<AsioTimers>();
  }
  ~Impl() {
    if (opts.token && tokenWatch != 0) opts.token->unwatch(tokenWatch);
    closeAll();
    if (session != nullptr) SSL_SESSION_free(session);
  }

  // A cancelled token closes every socket on the connection's executor.
  void watchToken() {
    if (!opts.token) return;
    tokenWatch = opts.token->watch([weak = weak_from_this(), ex = ex] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->closeAll();
      });
    });
  }

  void closeControl() {
    closeQuietly(ctl);
    closed = true;
  }
  void closeAll() {
    closeControl();
    if (data) closeQuietly(*data);
  }

  bool cancelled() const { return opts.token && opts.token->cancelled(); }

  // The time limit of one step: when it passes, abort runs on the
  // connection's executor (closing or cancelling what the step waits for)
  // and the step's error says why.
  class Limit {
   public:
    Limit(Impl& c, milliseconds d, std::function<void()> abort)
        : expired_(std::make_shared<bool>(false)) {
      handle_ = c.opts.timers->after(c.ex, d, [expired = expired_, abort = std::move(abort)] {
        *expired = true;
        abort();
      });
    }
    ~Limit() { handle_.cancel(); }
    Limit(const Limit&) = delete;
    Limit& operator=(const Limit&) = delete;
    bool expired() const { return *expired_; }

   private:
    std::shared_ptr<bool> expired_;
    TimerHandle handle_;
  };

  // Aborts that hold the connection only weakly: a deadline never keeps it.
  std::function<void()> closingControl() {
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->closeControl();
    };
  }
  std::function<void()> cancellingControl() {
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        boost::system::error_code ignored;
        self->ctl.lowest_layer().cancel(ignored);
      }
    };
  }
  static std::function<void()> closing(const std::shared_ptr<TlsStream>& s) {
    return [weak = std::weak_ptr<TlsStream>(s)] {
      if (auto stream = weak.lock()) closeQuietly(*stream);
    };
  }

  Error failure(std::string_view what, const boost::system::error_code& ec,
                const Limit& limit) const {
    if (cancelled()) return TransportError(fmt::format("{}: iptal edildi", what));
    if (limit.expired()) return TransportError(fmt::format("{}: zaman aşımı", what));
    return Error{Error::Kind::Transport, fmt::format("{}: {}", what, ec.message())};
  }
  Error cancelledError(std::string_view what) const {
    return TransportError(fmt::format("{}: iptal edildi", what));
  }

  Task<Result<void>> connectControl() {
    Limit limit(*this, opts.timings.ftpsConnect, closingControl());
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      endpoints.emplace_back(addr, opts.port);
    } else {
      auto resolver = std::make_shared<tcp::resolver>(ex);
      Limit resolving(*this, opts.timings.ftpsConnect,
                      [weak = std::weak_ptr<tcp::resolver>(resolver)] {
                        if (auto r = weak.lock()) r->cancel();
                      });
      if (cancelled()) co_return cancelledError("adres çözülemedi");
      auto [rec, found] = co_await resolver->async_resolve(host, std::to_string(opts.port), kAwait);
      if (rec || cancelled()) co_return failure("adres çözülemedi", rec, resolving);
      for (const auto& e : found) endpoints.push_back(e.endpoint());
      // Host names are sent in the handshake; addresses never are.
      SSL_set_tlsext_host_name(ctl.native_handle(), host.c_str());
    }
    if (cancelled()) co_return cancelledError("bağlanılamadı");
    auto [cec, ignoredEnd] = co_await asio::async_connect(ctl.lowest_layer(), endpoints, kAwait);
    if (cec || cancelled()) {
      closeControl();
      co_return failure("bağlanılamadı", cec, limit);
    }
    remote = ctl.lowest_layer().remote_endpoint(ec);
    if (ec) co_return TransportError("bağlanılamadı: " + ec.message());
    auto [hec] = co_await ctl.async_handshake(asio::ssl::stream_base::client, kAwait);
    if (hec || cancelled()) {
      closeControl();
      co_return failure("TLS el sıkışması başarısız", hec, limit);
    }
    if (opts.checkPeer && !opts.checkPeer(ctl.native_handle())) {
      closeControl();
      co_return TransportError("yazıcı sertifikası reddedildi");
    }
    session = SSL_get1_session(ctl.native_handle());
    co_return Result<void>{};
  }

  // One line from the control connection, without its line end, within the
  // limit of the step that reads it.
  Task<Result<std::string>> readLine(const Limit& limit, bool keepOpenOnTimeout) {
    for (;;) {
      const std::size_t lf = rbuf.find('\n');
      if (lf != std::string::npos) {
        std::string line = rbuf.substr(0, lf);
        rbuf.erase(0, lf + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        co_return line;
      }
      if (rbuf.size() > kMaxReplyLine) {
        closeControl();
        co_return TransportError("yanıt satırı çok uzun");
      }
      if (cancelled()) {
        closeAll();
        co_return cancelledError("yanıt okunamadı");
      }
      if (closed) co_return TransportError("bağlantı kapalı");
      char buf[4096];
      const std::size_t room = std::min(sizeof buf, kMaxReplyLine + 1 - rbuf.size());
      auto [ec, n] = co_await ctl.async_read_some(asio::buffer(buf, room), kAwait);
      if (ec || limit.expired() || cancelled()) {
        if (!keepOpenOnTimeout || !limit.expired() || cancelled()) closeControl();
        co_return failure("yanıt okunamadı", ec, limit);
      }
      rbuf.append(buf, n);
    }
  }

  Task<Result<std::string>> reply() {
    const Limit limit(*this, opts.timings.ftpsReply, closingControl());
    // Intermediate lines of a multi-line reply are skipped; the overall
    // deadline bounds how many a server can send.
    for (;;) {
      auto line = co_await readLine(limit, false);
      if (!line) co_return line.error();
      const std::string& l = line.value();
      if (l.size() >= 4 && l[3] == '-') continue;
      co_return line;
    }
  }

  Task<Result<std::string>> cmd(std::string text) {
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      co_return makeError("komut satır sonu içeriyor");
    }
    if (cancelled()) {
      closeAll();
      co_return cancelledError("komut gönderilemedi");
    }
    if (closed) co_return TransportError("bağlantı kapalı");
    text += "\r\n";
    {
      const Limit limit(*this, opts.timings.ftpsCommand, closingControl());
      auto [ec, n] = co_await asio::async_write(ctl, asio::buffer(text), kAwait);
      if (ec || cancelled()) {
        closeControl();
        co_return failure("komut gönderilemedi", ec, limit);
      }
    }
    // Awaited into a variable first: g++ 12 mishandles the temporary of a
    // co_await that is passed straight on.
    auto answer = co_await reply();
    co_return answer;
  }

  // Exactly one of sink and awaiting is set.
  Task<StreamResult> stream(std::string command, Sink sink, AwaitingSink awaiting = nullptr) {
    auto pasv = co_await cmd("PASV");
    if (!pasv) co_return StreamResult{false, pasv.error()};
    const std::optional<std::uint16_t> port =
        pasv.value().starts_with("227") ? pasvPort(pasv.value()) : std::nullopt;
    if (!port) co_return StreamResult{false, makeError("PASV başarısız")};

    // The address in the reply is ignored: data goes to the host we dialled.
    auto conn = std::make_shared<TlsStream>(ex, *opts.tls);
    data = conn;
    struct Release {
      Impl& c;
      ~Release() {
        if (c.data) closeQuietly(*c.data);
        c.data.reset();
      }
    } release{*this};

    {
      const Limit limit(*this, opts.timings.ftpsConnect, closing(conn));
      if (cancelled()) co_return StreamResult{false, cancelledError("veri bağlantısı kurulamadı")};
      auto [ec] = co_await conn->lowest_layer().async_connect(
          tcp::endpoint(remote.address(), *port), kAwait);
      if (ec || cancelled()) {
        co_return StreamResult{false, failure("veri bağlantısı kurulamadı", ec, limit)};
      }
    }

    auto answer = co_await cmd(std::move(command));
    if (!answer) co_return StreamResult{false, answer.error()};
    if (!answer.value().starts_with("150") && !answer.value().starts_with("125")) {
      co_return StreamResult{false, Result<void>{}};  // not available
    }

    // The printer refuses a data connection that does not resume the control
    // connection's TLS session.
    // Each data connection gets its own copy of the session: OpenSSL marks a
    // session it saw closed uncleanly (a cut transfer, or our early close) as
    // not resumable, which would cost every later transfer of this connection.
    if (session != nullptr) {
      SSL_SESSION* copy = SSL_SESSION_dup(session);
      if (copy != nullptr) {
        SSL_set_session(conn->native_handle(), copy);
        SSL_SESSION_free(copy);
      }
    }
    Result<void> status;
    {
      const Limit limit(*this, opts.timings.ftpsTransfer, closing(conn));
      auto [hec] = co_await conn->async_handshake(asio::ssl::stream_base::client, kAwait);
      if (hec || cancelled()) {
        status = failure("veri bağlantısında TLS başarısız", hec, limit);
      } else {
        std::unique_ptr<char[]> buf(new char[kDataBlock]);
        for (;;) {
          auto [ec, n] =
              co_await conn->async_read_some(asio::buffer(buf.get(), kDataBlock), kAwait);
          if (n > 0 && !cancelled()) {
            Result<bool> more = makeError("bellek yetersiz");
            try {
              if (awaiting) {
                // Awaited into a variable first (g++ 12, as above).
                Result<bool> answer = co_await awaiting(std::string_view(buf.get(), n));
                more = std::move(answer);
              } else {
                more = sink(std::string_view(buf.get(), n));
              }
            } catch (...) {  // out of memory in the sink
            }
            if (!more) {
              status = more.error();
              break;
            }
            if (!more.value()) break;
          }
          if (ec && isEndOfStream(ec) && !limit.expired() && !cancelled()) break;
          if (ec || limit.expired() || cancelled()) {
            status = failure("veri okunamadı", ec, limit);
            break;
          }
        }
      }
    }
    closeQuietly(*conn);

    // The transfer-complete reply; whatever it says, or not, is ignored.
    if (!closed && !cancelled()) {
      const Limit limit(*this, opts.timings.ftpsAfterTransfer, cancellingControl());
      auto ignored = co_await readLine(limit, true);
      (void)ignored;
    }
    co_return StreamResult{true, std::move(status)};
  }

  // stream() into memory: Bytes is std::string or ByteBlocks.
  template <typename Bytes>
  Task<std::pair<Bytes, Result<void>>> collect(std::string command, std::size_t maxBytes) {
    Bytes bytes;
    auto r = co_await stream(std::move(command),
                             [&bytes, maxBytes](std::string_view piece) -> Result<bool> {
                               if (piece.size() > maxBytes - bytes.size()) {
                                 bytes.clear();  // a file cut at the cap is of no use
                                 return makeError("dosya izin verilenden büyük");
                               }
                               bytes.append(piece);
                               return true;
                             });
    if (!r.transferred) bytes.clear();
    co_return std::pair<Bytes, Result<void>>{std::move(bytes), std::move(r.status)};
  }
};

FtpsConn::FtpsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
FtpsConn::~FtpsConn() {
  // Deadlines and the token hold the connection only weakly: the sockets
  // close here even if one of them is still on its way.
  if (impl_) impl_->closeAll();
}

Task<Result<std::unique_ptr<FtpsConn>>> FtpsConn::ftpsDial(std::string host, FtpsOptions opts) {
  if (!opts.tls) co_return makeError("TLS yapılandırması yok");
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex, std::move(host), std::move(opts));
  impl->watchToken();
  if (auto c = co_await impl->connectControl(); !c) co_return c.error();
  if (auto greeting = co_await impl->reply(); !greeting) co_return greeting.error();
  co_return std::unique_ptr<FtpsConn>(new FtpsConn(std::move(impl)));
}

Task<Result<std::string>> FtpsConn::reply() { return impl_->reply(); }

Task<Result<std::string>> FtpsConn::cmd(std::string text) { return impl_->cmd(std::move(text)); }

Task<Result<void>> FtpsConn::login(std::string accessCode) {
  if (auto r = co_await cmd("USER bblp"); !r) co_return r.error();
  auto pass = co_await cmd("PASS " + accessCode);
  if (!pass) co_return pass.error();
  if (!pass.value().starts_with("230")) co_return makeError("FTPS girişi reddedildi");
  for (const char* c : {"TYPE I", "PBSZ 0", "PROT P"}) {
    if (auto r = co_await cmd(c); !r) co_return r.error();
  }
  co_return Result<void>{};
}

Task<FtpsConn::StreamResult> FtpsConn::stream(std::string command, Sink sink) {
  return impl_->stream(std::move(command), std::move(sink));
}

Task<FtpsConn::StreamResult> FtpsConn::streamAwaiting(std::string command, AwaitingSink sink) {
  return impl_->stream(std::move(command), nullptr, std::move(sink));
}

Task<FtpsConn::TransferResult> FtpsConn::transfer(std::string command, std::size_t maxBytes) {
  auto [bytes, status] = co_await impl_->collect<std::string>(std::move(command), maxBytes);
  co_return TransferResult{std::move(bytes), std::move(status)};
}

Task<FtpsConn::BlocksResult> FtpsConn::transferBlocks(std::string command, std::size_t maxBytes) {
  auto [bytes, status] = co_await impl_->collect<ByteBlocks>(std::move(command), maxBytes);
  co_return BlocksResult{std::move(bytes), std::move(status)};
}

void ByteBlocks::append(std::string_view piece) {
  while (!piece.empty()) {
    if (blocks_.empty() || blocks_.back().size() == kBlock) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlock);
    }
    std::string& last = blocks_.back();
    const std::size_t n = std::min(piece.size(), kBlock - last.size());
    last.append(piece.substr(0, n));
    piece.remove_prefix(n);
    size_ += n;
  }
}

void ByteBlocks::clear() {
  blocks_.clear();
  size_ = 0;
}

std::vector<std::string_view> ByteBlocks::views() const {
  return std::vector<std::string_view>(blocks_.begin(), blocks_.end());
}

std::string ByteBlocks::joined() const {
  std::string out;
  out.reserve(size_);
  for (const std::string& b : blocks_) out += b;
  return out;
}

void FtpsConn::close() { impl_->closeControl(); }

}  // namespace pelvu
