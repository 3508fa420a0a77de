/*
 * Plays an FTP server over implicit TLS whose answers follow ScriptPeerOptions, including the
 * broken ones a test asks for. Start makes the certificate, binds and runs one io_context on one
 * thread; serve accepts control connections there and gives each its own session coroutine. A
 * session reads a line, records it, then answers; PASV opens a listener that the next successful
 * RETR or NLST lookup uses up through sendData. The command lists are shared with the test's
 * thread under a mutex and the counters are atomics, so both can be read while sessions run.
 */
#include "peers/ftps_script_peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "peers/test_cert.h"

namespace pelvu::peers {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

struct FtpsScriptPeer::Impl {
  ScriptPeerOptions opts;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::uint16_t port = 0;
  mutable std::mutex mu;
  std::vector<std::string> commands;
  std::vector<int> commandConnections;  // the connection (1-based) of each command
  std::atomic<int> connections{0};
  std::atomic<int> dataConnections{0};
  std::atomic<int> active{0};
  std::atomic<int> maxActive{0};
  // Last, so that it goes first: pending sessions end while the rest lives.
  asio::io_context ioc;

  // The acceptor is declared before ioc and would otherwise be destroyed after it, though closing
  // it still needs the io_context's services.
  ~Impl() { acceptor.reset(); }

  // text is taken by value so that it lives in the coroutine's frame across every suspension. With
  // drip at 50 ms, a reply of 10 bytes takes at least 500 ms.
  awaitable<void> send(TlsStream& s, std::string text) {
    if (opts.drip.count() == 0) {
      co_await asio::async_write(s, asio::buffer(text), use_awaitable);
      co_return;
    }
    asio::steady_timer t(s.get_executor());
    for (char c : text) {
      t.expires_after(opts.drip);
      co_await t.async_wait(use_awaitable);
      co_await asio::async_write(s, asio::buffer(&c, 1), use_awaitable);
    }
  }

  // Temporaries inside co_await expressions are avoided on purpose: g++ 12
  // may destroy them twice.
  awaitable<void> reply(TlsStream& s, std::string_view text) {
    std::string line(text);
    line += "\r\n";
    co_await send(s, std::move(line));
  }

  // The stream stays open in the suspended session, so the client sees neither data nor a close.
  // Destroying the io_context ends the wait early.
  awaitable<void> silence(asio::any_io_executor ex) {
    asio::steady_timer t(ex, std::chrono::hours(1));
    co_await t.async_wait(use_awaitable);
  }

  // Accepts the data connection of the last PASV and sends content on it.
  awaitable<void> sendData(tcp::acceptor& data, const std::string& content, std::size_t cut) {
    tcp::socket sock = co_await data.async_accept(use_awaitable);
    // Counted before the handshake, so a client that connects and then fails TLS is included.
    ++dataConnections;
    TlsStream ds(std::move(sock), tls);
    co_await ds.async_handshake(asio::ssl::stream_base::server, use_awaitable);
    // With cut 4 and 10 bytes of content, 4 bytes go out and the socket closes. A cut equal to the
    // size takes the normal path below, with a proper TLS close.
    if (cut < content.size()) {
      co_await asio::async_write(ds, asio::buffer(content.data(), cut), use_awaitable);
      boost::system::error_code ignored;
      ds.lowest_layer().close(ignored);  // no TLS close: cut off
      co_return;
    }
    if (opts.dataDrip.count() == 0) {
      co_await asio::async_write(ds, asio::buffer(content), use_awaitable);
    } else {
      asio::steady_timer t(ds.get_executor());
      for (const char& c : content) {
        t.expires_after(opts.dataDrip);
        co_await t.async_wait(use_awaitable);
        co_await asio::async_write(ds, asio::buffer(&c, 1), use_awaitable);
      }
    }
    boost::system::error_code ec;
    // The client may drop the socket without answering the TLS close. The error goes into ec
    // instead of being thrown, so such a transfer still counts as complete.
    co_await ds.async_shutdown(asio::redirect_error(use_awaitable, ec));
    ds.lowest_layer().close(ec);
  }

  // Counts a session as active for as long as its coroutine frame exists, whether it ends by QUIT,
  // by an exception or by destruction of the io_context.
  struct ActiveGuard {
    Impl& m;
    explicit ActiveGuard(Impl& impl) : m(impl) {
      const int now = ++m.active;
      int seen = m.maxActive.load();
      // A failed exchange reloads seen, so the loop ends once the maximum is at least now. With 3
      // active and a maximum of 2 it stores 3; with 1 active and a maximum of 3 it does nothing.
      while (now > seen && !m.maxActive.compare_exchange_weak(seen, now)) {
      }
    }
    ~ActiveGuard() { --m.active; }
  };

  awaitable<void> session(tcp::socket sock) {
    const int id = ++connections;
    ActiveGuard guard(*this);
    TlsStream s(std::move(sock), tls);
    co_await s.async_handshake(asio::ssl::stream_base::server, use_awaitable);
    const asio::any_io_executor ex = s.get_executor();
    if (!opts.greet) co_await silence(ex);
    co_await reply(s, opts.greeting);
    std::string buf;
    std::optional<tcp::acceptor> data;
    // The bound ends a session after 10,000 commands. A closed or failed connection ends it
    // sooner, by an exception that the detached spawn drops.
    for (int round = 0; round < 10'000; ++round) {
      auto in = asio::dynamic_buffer(buf);
      // n covers the line with its newline, but buf may already hold more. If "USER bblp\r\nPASS
      // x\r\n" arrives at once, n is 11 and the PASS line waits in buf for the next round.
      const std::size_t n = co_await asio::async_read_until(s, in, "\n", use_awaitable);
      std::string line = buf.substr(0, n);
      buf.erase(0, n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      {
        // Recorded before any answer, so a client that has its reply can count on finding the
        // command in the list. One lock for both vectors keeps their indexes paired.
        std::lock_guard l(mu);
        commands.push_back(line);
        commandConnections.push_back(id);
      }
      // A prefix test on the whole line: "RETR" stalls every download, "RETR /a" only paths
      // beginning so. stallText goes through send, not reply, so no line end is added and it can
      // stop in mid-line.
      if (!opts.stallOn.empty() && line.rfind(opts.stallOn, 0) == 0) {
        co_await send(s, opts.stallText);
        co_await silence(ex);
      }
      // Only the first space splits, so "RETR /cache/a b.3mf" keeps the space in its path. Without
      // a space the verb is the whole line and arg is empty.
      const std::size_t sp = line.find(' ');
      const std::string verb = line.substr(0, sp);
      const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
      if (verb == "USER") {
        co_await reply(s, "331 Please specify the password.");
      } else if (verb == "PASS") {
        // Both arms are views, so no temporary string is made for the reply.
        const std::string_view answer =
            arg == opts.accessCode ? std::string_view(opts.loginReply) : "530 Login incorrect.";
        co_await reply(s, answer);
      } else if (verb == "TYPE" || verb == "PBSZ" || verb == "PROT") {
        co_await reply(s, "200 OK");
      } else if (verb == "PASV") {
        // A second PASV replaces the earlier listener. The new one listens before the reply goes
        // out, so the client can connect at once.
        data.emplace(s.get_executor(), tcp::endpoint(asio::ip::make_address(opts.address), 0));
        const std::uint16_t p = data->local_endpoint().port();
        std::string text;
        // Only the text changes here; the listener stays on p, whatever address or port the reply
        // names. In the usual reply port 50000 becomes 195,80, as 195 * 256 + 80 = 50000.
        if (opts.pasvReply) {
          text = opts.pasvReply(p);
        } else {
          std::string a = opts.address;
          for (char& c : a) c = c == '.' ? ',' : c;
          text = "227 Entering Passive Mode (" + a + "," + std::to_string(p / 256) + "," +
                 std::to_string(p % 256) + ").";
        }
        co_await reply(s, text);
      } else if (verb == "RETR" || verb == "NLST") {
        const auto& table = verb == "RETR" ? opts.files : opts.listings;
        const auto it = table.find(arg);
        // A path must match its key exactly. On a 550 the listener stays, so a later RETR can
        // still use it.
        if (it == table.end() || !data) {
          co_await reply(s, "550 Failed to open file.");
          continue;
        }
        co_await reply(s, "150 Opening BINARY mode data connection.");
        // The same comparison as in sendData, so a deliberately cut download ends with 426.
        // Listings are never cut.
        bool ok = !(verb == "RETR" && opts.cutAfter < it->second.size());
        try {
          const std::size_t cut = verb == "RETR" ? opts.cutAfter : SIZE_MAX;
          co_await sendData(*data, it->second, cut);
        } catch (const std::exception&) {  // the client went away early
          // co_await is not allowed inside a catch handler, so the failure is only noted here and
          // answered below.
          ok = false;
        }
        // One PASV serves one transfer; another RETR without a new PASV gets 550.
        data.reset();
        const std::string_view done =
            ok ? "226 Transfer complete." : "426 Failure writing network stream.";
        co_await reply(s, done);
      } else if (verb == "QUIT") {
        co_await reply(s, "221 Goodbye.");
        co_return;
      } else {
        co_await reply(s, "500 Unknown command.");
      }
    }
  }

  awaitable<void> serve() {
    for (int i = 0; i < 100'000; ++i) {
      tcp::socket sock = co_await acceptor->async_accept(use_awaitable);
      // Spawned rather than awaited, so a silent or dripping session does not hold up the next
      // client.
      asio::co_spawn(ioc, session(std::move(sock)), asio::detached);
    }
  }
};

FtpsScriptPeer::FtpsScriptPeer(ScriptPeerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
}

FtpsScriptPeer::~FtpsScriptPeer() { Stop(); }

Result<void> FtpsScriptPeer::Start() {
  Impl& m = *impl_;
  const TestCert cert = makeSelfSignedCert("printer");
  if (cert.certPem.empty()) return Error{ErrorCode::Failed, "certificate"};
  try {
    m.tls.use_certificate_chain(asio::buffer(cert.certPem));
    m.tls.use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
    SSL_CTX_set_max_proto_version(m.tls.native_handle(), TLS1_2_VERSION);
    // Port 0 lets the system choose. The acceptor listens from here on, so clients can connect as
    // soon as Start returns.
    m.acceptor.emplace(m.ioc, tcp::endpoint(asio::ip::make_address(m.opts.address), 0));
    m.port = m.acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    return Error{ErrorCode::Failed, e.what()};
  }
  // Spawned before the thread runs, since run() returns at once when the io_context has no work.
  // The lambda's copy of impl_ keeps Impl alive until run() is over.
  asio::co_spawn(m.ioc, m.serve(), asio::detached);
  m.thread = std::thread([impl = impl_] { impl->ioc.run(); });
  return {};
}

// Does nothing before Start or on a second call. Suspended sessions are not resumed; they go with
// Impl, while the recorded commands and counters stay readable.
void FtpsScriptPeer::Stop() {
  if (!impl_->thread.joinable()) return;
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t FtpsScriptPeer::port() const { return impl_->port; }
const std::string& FtpsScriptPeer::address() const { return impl_->opts.address; }

std::vector<std::string> FtpsScriptPeer::commands() const {
  std::lock_guard l(impl_->mu);
  return impl_->commands;
}

int FtpsScriptPeer::connections() const { return impl_->connections.load(); }
int FtpsScriptPeer::dataConnections() const { return impl_->dataConnections.load(); }
int FtpsScriptPeer::maxConcurrent() const { return impl_->maxActive.load(); }

// Locks separately from commands(), so while sessions run the two copies may differ in length.
std::vector<int> FtpsScriptPeer::commandConnections() const {
  std::lock_guard l(impl_->mu);
  return impl_->commandConnections;
}

}  // namespace pelvu::peers
