#include "panel/panel_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error_text.h"
#include "core/log.h"
#include "core/sockets.h"
#include "instance/instance.h"
#include "panel/panel_timings.h"

namespace pelvu {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

class PanelConnection;

struct PanelServer::State : std::enable_shared_from_this<PanelServer::State> {
  State(asio::io_context& io, PanelApi& api, PanelServerLimits limits)
      : io(io),
        api(api),
        limits(limits),
        acceptor(asio::make_strand(io)),
        retry(acceptor.get_executor()),
        future(promise.get_future().share()) {}

  void accept();
  // Makes room for one more connection from key: closes the oldest idle
  // connection of that address when it is at its cap, else the oldest idle
  // one of all when the panel is at its cap. False when no room can be made.
  // Every connection it looks at lands in seen, so that none is destroyed
  // (which takes connMu) while connMu is held. Under connMu.
  bool makeRoom(const std::string& key, std::vector<std::shared_ptr<PanelConnection>>& seen);
  void finish(Result<void> r) {
    if (!finished.exchange(true)) promise.set_value(std::move(r));
  }

  asio::io_context& io;
  PanelApi& api;
  PanelServerLimits limits;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::promise<Result<void>> promise;
  std::shared_future<Result<void>> future;
  std::atomic<bool> finished{false};
  bool acceptErrorLogged = false;  // on the acceptor's strand

  // Open connections, oldest first, and their count per address; a leaf lock.
  std::mutex connMu;
  std::list<std::weak_ptr<PanelConnection>> conns;
  std::map<std::string, std::size_t> perAddress;
};

namespace {

using State = PanelServer::State;

// A request the parser rejected (as opposed to a closed or timed-out stream).
bool parseError(const beast::error_code& ec) {
  // All http::error values share one category, so comparing with any one of them tells parser
  // errors from socket errors and time-outs. The two values left out mean that the client closed
  // the stream.
  return ec.category() == beast::error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

// One client connection: requests are read and answered one after another.
class PanelConnection : public std::enable_shared_from_this<PanelConnection> {
 public:
  PanelConnection(tcp::socket s, std::shared_ptr<State> st, std::string ip)
      : stream_(std::move(s)), st_(std::move(st)), ip_(std::move(ip)), key_(addressKey(ip_)) {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }
  ~PanelConnection() {
    std::lock_guard lock(st_->connMu);
    if (registered_) {
      st_->conns.erase(pos_);
      if (auto it = st_->perAddress.find(key_); it != st_->perAddress.end() && --it->second == 0) {
        st_->perAddress.erase(it);
      }
    }
  }

  // Counts the connection in; under connMu.
  void registerLocked() {
    pos_ = st_->conns.insert(st_->conns.end(), weak_from_this());
    ++st_->perAddress[key_];
    registered_ = true;
  }

  void start() {
    // shared_from_this() does not work in a constructor, so reading starts here, on the
    // connection's strand. From then on the pending handler's self keeps the Conn alive.
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  // Waiting for the client (between requests or inside one): such a
  // connection may be closed to make room for a new one.
  bool idle() const { return idle_.load(); }
  // Taken for closing; false when another eviction took it first.
  bool claim() { return !claimed_.exchange(true); }
  void evict() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }
  const std::string& key() const { return key_; }

 private:
  // Between requests on a kept-alive connection: wait for the next one's
  // first bytes, then give its header the header time-out from there.
  void awaitRequest() {
    if (buf_.size() > 0) return readHeader();
    idle_ = true;
    stream_.expires_after(st_->limits.readTimeout);
    stream_.async_read_some(buf_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buf_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    idle_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(st_->limits.headerLimit));
    // The body limit is applied once the header is complete (see onHeader):
    // a declared length over it must not cut the header short.
    parser_->body_limit(boost::none);
    started_ = std::chrono::steady_clock::now();
    stream_.expires_after(st_->limits.headerTimeout);
    awaitWholeHeader();
  }

  // Reads until the whole header is in the buffer, so that its raw lines
  // can be looked at before the parser joins them (see rawHeaderOK).
  void awaitWholeHeader() {
    const auto data = buf_.data();
    const std::string_view raw(static_cast<const char*>(data.data()), data.size());
    const auto end = headerEnd(raw);
    if (end == std::string_view::npos) {
      if (raw.size() > st_->limits.headerLimit) {
        return refuse(http::status::request_header_fields_too_large,
                      "431 Request Header Fields Too Large");
      }
      stream_.async_read_some(buf_.prepare(4096),
                              [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                if (ec) return self->close();
                                self->buf_.commit(n);
                                self->awaitWholeHeader();
                              });
      return;
    }
    if (!rawHeaderOK(raw.substr(0, end)))
      return refuse(http::status::bad_request, "400 Bad Request");
    http::async_read_header(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  // Where the header that begins the buffer ends (after its empty line).
  static std::size_t headerEnd(std::string_view raw) {
    std::size_t from = 0;
    while (raw.substr(from, 2) == "\r\n") from += 2;  // empty lines before a request
    const auto at = raw.find("\r\n\r\n", from);
    return at == std::string_view::npos ? at : at + 4;
  }

  // A header line that begins with a space or a tab continues the line
  // before it (obsolete line folding): a server must refuse it or join it,
  // and joining would let a value hide inside another field's line.
  static bool rawHeaderOK(std::string_view head) {
    for (auto at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
      const char next = head[at + 2];
      if (next == ' ' || next == '\t') return false;
    }
    return true;
  }

  // What the header says about the body's framing, as a server must read
  // it: nullopt when the body can be read, else the status to refuse with.
  static std::optional<http::status> framingRefusal(const http::request_header<>& h) {
    std::vector<std::string> codings;
    for (const auto& f : h) {
      if (f.name() != http::field::transfer_encoding) continue;
      for (auto c : http::token_list{f.value()})
        codings.emplace_back(beast::iequals(c, "chunked") ? "chunked" : std::string(c));
    }
    if (codings.empty()) return std::nullopt;
    // A coding on a message that cannot carry one, a length beside it, or
    // a last coding other than chunked: the body's length is unknown.
    if (h.version() < 11 || h.count(http::field::content_length) > 0 ||
        codings.back() != "chunked") {
      return http::status::bad_request;
    }
    if (std::count(codings.begin(), codings.end(), "chunked") > 1) {
      return http::status::bad_request;  // chunked twice
    }
    // Another coding before chunked: one this server does not do.
    if (codings.size() > 1) return http::status::not_implemented;
    return std::nullopt;
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return refuse(http::status::request_header_fields_too_large,
                    "431 Request Header Fields Too Large");
    }
    if (ec) {
      if (parseError(ec)) return refuse(http::status::bad_request, "400 Bad Request");
      return close();
    }
    if (const auto refusal = framingRefusal(parser_->get().base())) {
      return refuse(*refusal, *refusal == http::status::not_implemented ? "501 Not Implemented"
                                                                        : "400 Bad Request");
    }
    // A declared length over the limit: the body is never read.
    const auto declared = parser_->content_length();
    if (declared && *declared > st_->limits.bodyLimit) return onBody(http::error::body_limit);
    parser_->body_limit(st_->limits.bodyLimit);
    // The fields the request is judged by: those of the header alone, never
    // ones a chunked body adds at its end.
    if (parser_->chunked()) header_ = parser_->get().base();
    const auto& h = parser_->get();
    auto expect = h.find(http::field::expect);
    if (expect != h.end() && beast::iequals(expect->value(), "100-continue") &&
        !parser_->is_done()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(st_->limits.writeTimeout);
      return asio::async_write(stream_, asio::buffer(kContinue),
                               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return self->close();
                                 self->readBody();
                               });
    }
    readBody();
  }

  void readBody() {
    // Counted from started_, not from now, so header and body share one allowance: with the
    // defaults, a header that took 8 s leaves 22 s for the body. It also replaces the write
    // time-out set for the interim answer.
    stream_.expires_at(started_ + st_->limits.readTimeout);
    http::async_read(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      // Nothing is run; the rest is never read, so the connection ends
      // after the answer.
      return refuse(http::status::payload_too_large, "413 Content Too Large");
    }
    if (ec) {
      if (parseError(ec)) return refuse(http::status::bad_request, "400 Bad Request");
      return close();
    }
    idle_ = false;
    PanelRequest req = parser_->release();
    if (header_) {
      req.base() = std::move(*header_);
      header_.reset();
    }
    keepAlive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    const unsigned version = req.version();

    // Answered here, or later from a lane of blocking work; the write goes
    // back to this connection's strand either way.
    auto done = [self = shared_from_this()](PanelReply r) {
      auto reply = std::make_shared<PanelReply>(std::move(r));
      asio::dispatch(self->stream_.get_executor(), [self, reply] { self->write(reply); });
    };
    try {
      st_->api.dispatch(std::move(req), ip_, done);
      return;
    } catch (const std::exception& e) {
      logf("Panel isteği yanıtlanamadı: {}", errorText(e));
    } catch (...) {
      logf("Panel isteği yanıtlanamadı");
    }
    PanelReply r{http::status::internal_server_error, version};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = "500 Internal Server Error\n";
    done(std::move(r));
  }

  void write(std::shared_ptr<PanelReply> reply) {
    reply->keep_alive(keepAlive_);
    // Takes Content-Length from the body, so it must come before the body is cleared: a HEAD for a
    // 500-byte page still says 500.
    reply->prepare_payload();
    if (head_) reply->body().clear();  // the length stays, the body is not sent
    stream_.expires_after(st_->limits.writeTimeout);
    // The serializer refers to *reply, so the handler holds the pointer until the write has ended.
    http::async_write(stream_, *reply,
                      [self = shared_from_this(), reply](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        if (!self->keepAlive_) return self->lingerClose();
                        self->awaitRequest();
                      });
  }

  // A request the server could not read: a plain answer, then the end.
  void refuse(http::status st, const char* text) {
    // onBody has not set these flags for this request; they may still hold the values of the one
    // before.
    keepAlive_ = false;
    head_ = false;
    auto r = std::make_shared<PanelReply>(st, 11);
    r->set(http::field::content_type, "text/plain; charset=utf-8");
    r->body() = std::string(text) + "\n";
    write(r);
  }

  // After the answer: stop sending, then read and drop what the client still
  // sends (a body over the limit) for a short while, so closing the socket
  // does not reset the connection before the client has read the answer.
  void lingerClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // One deadline for the whole drain, since drain() does not renew it.
    stream_.expires_after(std::chrono::seconds(2));
    drain(0);
  }

  void drain(std::size_t dropped) {
    // Bounds a fast sender, who could push far more than this within the two seconds. The test
    // comes before the read, so the total may pass 4 MiB by less than one scratch buffer.
    if (dropped > 4 * 1024 * 1024) return close();
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this(), dropped](
                                                        beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->drain(dropped + n);
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<State> st_;
  std::string ip_;
  std::string key_;
  std::list<std::weak_ptr<PanelConnection>>::iterator pos_;  // under connMu
  bool registered_ = false;                                  // under connMu
  std::atomic<bool> idle_{true};
  std::atomic<bool> claimed_{false};
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::request_header<>> header_;  // a chunked request's own header
  std::chrono::steady_clock::time_point started_;
  bool keepAlive_ = false;
  bool head_ = false;
  char scratch_[4096];
};

bool PanelServer::State::makeRoom(const std::string& key,
                                  std::vector<std::shared_ptr<PanelConnection>>& seen) {
  // An address at its cap gives up its own oldest idle connection;
  // otherwise, at the panel's cap, the oldest idle one of all.
  auto evictOldest = [&](bool sameAddress) {
    for (auto& w : conns) {
      auto c = w.lock();
      if (!c) continue;
      seen.push_back(c);
      if ((sameAddress && c->key() != key) || !c->idle() || !c->claim()) continue;
      c->evict();
      return true;
    }
    return false;
  };
  const auto it = perAddress.find(key);
  if (it != perAddress.end() && it->second >= limits.maxPerAddress) return evictOldest(true);
  if (conns.size() >= limits.maxConnections) return evictOldest(false);
  return true;
}

void PanelServer::State::accept() {
  acceptor.async_accept(asio::make_strand(io),
                        [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
                          if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) {
                            self->finish(makeError("panel sunucusu kapatıldı"));
                            return;
                          }
                          if (ec) {
                            // Out of descriptors and the like: wait a moment, then go on.
                            if (!self->acceptErrorLogged) {
                              self->acceptErrorLogged = true;
                              logf("Panel bağlantısı kabul edilemedi: {}", errorText(ec));
                            }
                            self->retry.expires_after(std::chrono::milliseconds(100));
                            self->retry.async_wait([self](beast::error_code ec) {
                              if (ec) return self->finish(makeError("panel sunucusu kapatıldı"));
                              self->accept();
                            });
                            return;
                          }
                          self->acceptErrorLogged = false;
                          beast::error_code ec2;
                          const auto ep = s.remote_endpoint(ec2);
                          auto conn = std::make_shared<PanelConnection>(
                              std::move(s), self, ec2 ? std::string() : ep.address().to_string());
                          bool room = false;
                          std::vector<std::shared_ptr<PanelConnection>> seen;
                          {
                            std::lock_guard lock(self->connMu);
                            room = self->makeRoom(conn->key(), seen);
                            if (room) conn->registerLocked();
                          }
                          seen.clear();
                          // No room: refused at once, the socket closed with it.
                          if (room) conn->start();
                          self->accept();
                        });
}

PanelServer::PanelServer(asio::io_context& io, PanelApi& api, PanelServerLimits limits)
    : state_(std::make_shared<State>(io, api, limits)) {}

// stop() only hands the close to the strand. The lambda there holds State, so it may run after
// this object is gone.
PanelServer::~PanelServer() { stop(); }

Result<void> PanelServer::listen(const std::string& host, long long port) {
  if (port < 0 || port > 65535) return makeError(fmt::format("listen tcp: invalid port {}", port));
  // The loopback names listen where the panel URL points.
  const std::string addr = (host == "localhost" || host == "::1") ? "127.0.0.1" : host;
  try {
    tcp::resolver resolver(state_->io);
    auto results = resolver.resolve(addr, std::to_string(port), tcp::resolver::numeric_service);
    if (results.empty()) return makeError("listen tcp: no address for " + host);
    const tcp::endpoint ep = results.begin()->endpoint();
    auto& a = state_->acceptor;
    a.open(ep.protocol());
    beast::error_code ec;
    reuseListenAddress(a, ec);
    if (ec) throw boost::system::system_error(ec, "set_option");
    a.bind(ep);
    a.listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    beast::error_code ignored;
    state_->acceptor.close(ignored);
    return makeError(fmt::format("listen tcp {}:{}: {}", host, port, errorText(e)));
  }
  asio::dispatch(state_->acceptor.get_executor(), [st = state_] { st->accept(); });
  return {};
}

// Tells which port the system chose when listen was given 0. Returns 0 while the acceptor is not
// open.
unsigned short PanelServer::port() const {
  beast::error_code ec;
  auto ep = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::shared_future<Result<void>> PanelServer::done() const { return state_->future; }

// Either an accept or the retry wait is pending. Both are cancelled, and the handler that was
// waiting fulfils done().
void PanelServer::stop() {
  asio::dispatch(state_->acceptor.get_executor(), [st = state_] {
    beast::error_code ignored;
    st->retry.cancel();
    st->acceptor.close(ignored);
  });
}

PanelServerLimits panelServerLimits(std::size_t descriptors) {
  const PanelTimings& t = PanelTimings::defaults();
  PanelServerLimits l;
  l.headerTimeout = t.panelHeaderTimeout;
  l.readTimeout = t.panelReadTimeout;
  l.writeTimeout = t.panelWriteTimeout;
  // A quarter of the descriptors at most: printers, files and the account
  // keep the rest whatever the panel is sent.
  if (descriptors > 0) {
    l.maxConnections = std::clamp<std::size_t>(descriptors / 4, 8, l.maxConnections);
    l.maxPerAddress = std::min(l.maxPerAddress, l.maxConnections / 2);
  }
  return l;
}

}  // namespace pelvu
