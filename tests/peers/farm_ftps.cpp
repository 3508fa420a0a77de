/*
 * Answers FTP over implicit TLS from one io_context thread, posing as many printers that differ by
 * address, access code, certificate and in-memory files. addPrinter registers a Site and Start
 * binds one acceptor per online site; acceptLoop turns a connection into a Session, driven by two
 * coroutines, session for the commands and watch for the idle limit. converse splits the input
 * into lines, command answers them, and sendData carries files and listings over the last PASV
 * port. Callers' threads share access codes, files and offline flags with the loop under mu, while
 * runMu puts Start, Stop and work handed to the loop in sequence. setLimits belongs before Start.
 */
#include "peers/farm_ftps.h"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "peers/test_cert.h"

namespace pelvu::peers {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using SteadyClock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {
// The TLS object's slot for the site a connection came in on (below).
int siteIndex();

// Longest command line read; a longer one ends the connection.
constexpr std::size_t kMaxLine = 8192;
// Bytes written to a data connection at a time.
constexpr std::size_t kChunk = 64 * 1024;
// Connections over the per-address limit that still get their 421 reply.
constexpr int kOverLimitTold = 4;

using FileRef = std::shared_ptr<const std::string>;
using Files = std::map<std::string, FileRef>;

// An absolute path without ".", ".." or empty segments; relative ones start
// at cwd. ".." never climbs above "/".
std::string resolvePath(std::string_view cwd, std::string_view arg) {
  // The parts are views into cwd and arg, so both must outlive the loop that builds out. Example:
  // cwd "/cache" with arg "../a//b" pushes "cache", pops it for "..", then keeps "a" and "b" and
  // gives "/a/b".
  std::vector<std::string_view> parts;
  const auto push = [&parts](std::string_view text) {
    std::size_t i = 0;
    // The bound is inclusive so that empty text and a trailing slash end normally: the last round
    // sees an empty part, skips it and moves i past the end.
    while (i <= text.size()) {
      std::size_t j = text.find('/', i);
      if (j == std::string_view::npos) j = text.size();
      const std::string_view part = text.substr(i, j - i);
      if (part == "..") {
        // On an empty list ".." is dropped, which is what keeps the result at or below "/".
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      i = j + 1;
    }
  };
  if (arg.empty() || arg.front() != '/') push(cwd);
  push(arg);
  std::string out;
  for (const std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// "/" and "/cache" always exist, like on the printers; other folders exist
// while a file lies under them.
bool isDir(const Files& files, const std::string& path) {
  if (path == "/" || path == "/cache") return true;
  // The slash in the prefix stops a partial name from matching: with "/model/x.3mf" stored,
  // "/model" finds it, but "/mod" searches for "/mod/" and lands on a key that does not start so.
  // The map is sorted, so the first key not below the prefix settles the question.
  const std::string prefix = path + "/";
  const auto it = files.lower_bound(prefix);
  return it != files.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// The entries right under dir (or the file itself), as NLST names or LIST lines.
std::string listing(const Files& files, const std::string& path, bool names) {
  struct Entry {
    bool dir = false;
    std::size_t size = 0;
  };
  // Keyed by name, so many files below one subfolder collapse into a single folder entry, and the
  // output comes out sorted. A path that is neither file nor folder leaves this empty and yields
  // an empty listing, not an error.
  std::map<std::string, Entry> entries;
  if (const auto f = files.find(path); f != files.end()) {
    entries[path.substr(path.rfind('/') + 1)] = {false, f->second->size()};
  } else if (isDir(files, path)) {
    // Root is special because appending a slash to it would give "//", which no stored path starts
    // with.
    const std::string prefix = path == "/" ? "/" : path + "/";
    if (path == "/") entries["cache"] = {true, 0};
    for (auto it = files.lower_bound(prefix);
         it != files.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      const std::string rest = it->first.substr(prefix.size());
      const std::size_t slash = rest.find('/');
      if (slash == std::string::npos) {
        entries[rest] = {false, it->second->size()};
      } else {
        // A slash in the remainder means the file lies deeper: under "/", "/cache/a.3mf" leaves
        // "cache/a.3mf" and is listed as the folder "cache".
        entries[rest.substr(0, slash)] = {true, 0};
      }
    }
  }
  std::string out;
  for (const auto& [name, e] : entries) {
    if (!names) {
      out += fmt::format("{} 1 bblp bblp {:>10} Jan 01 00:00 ", e.dir ? "drwxr-xr-x" : "-rw-r--r--",
                         e.size);
    }
    out += name;
    out += "\r\n";
  }
  return out;
}

}  // namespace

// Shared state and the coroutines that work on it. Functions that touch acceptors or sessions run
// on the loop thread, or on the caller's thread while no loop thread exists.
struct FarmFtps::Impl {
  struct Session;

  // Held by shared_ptr because accept loops and sessions keep using it across their waits. offline
  // is the wanted state and acceptor the actual one; apply() brings the second in line with the
  // first.
  struct Site {
    std::string address;
    asio::ip::address ip;
    // Under Impl::mu.
    std::string accessCode;
    TestCert cert;  // empty: the server's own
    // Contents are immutable and shared, so a download under way keeps its bytes when putFile
    // replaces or removeFile erases the entry.
    Files files;
    bool offline = false;
    // On the loop thread only.
    std::shared_ptr<tcp::acceptor> acceptor;
    std::set<Session*> sessions;  // open control connections
  };

  // One control connection and its data connection, on the loop thread.
  struct Session {
    Impl& m;
    std::shared_ptr<Site> site;
    TlsStream ctl;
    asio::steady_timer watchdog;
    // Moving the deadline does not re-arm the timer; watch() compares the two when the timer
    // fires.
    SteadyClock::time_point deadline;
    // Set by PASV and used up by the next transfer, so a client needs a new PASV for each one.
    std::optional<tcp::acceptor> pasv;
    std::optional<TlsStream> data;
    std::string user;
    std::string cwd = "/";
    bool loggedIn = false;
    bool closed = false;

    Session(Impl& impl, std::shared_ptr<Site> s, tcp::socket sock)
        : m(impl),
          site(std::move(s)),
          ctl(std::move(sock), impl.tls),
          watchdog(ctl.get_executor()),
          deadline(SteadyClock::now() + impl.idle) {
      // Registering in the constructor makes the connection count towards the address limit from
      // the moment it is accepted, before its handshake.
      site->sessions.insert(this);
    }
    // Covers sessions whose coroutines are destroyed unfinished together with ioc: the raw pointer
    // must leave site->sessions before the object goes.
    ~Session() { close(); }

    void touch() { deadline = SteadyClock::now() + m.idle; }

    // May be called repeatedly and from either coroutine or goOffline. Closing the sockets makes
    // pending reads, writes and accepts finish with an error, and cancelling the timer wakes
    // watch(), so both coroutines run out and release the session.
    void close() {
      if (closed) return;
      closed = true;
      site->sessions.erase(this);
      ErrorCode ignored;
      ctl.lowest_layer().close(ignored);
      if (pasv) pasv->close(ignored);
      if (data) data->lowest_layer().close(ignored);
      watchdog.cancel();
    }
  };

  // Under mu: the sites by address; port once started.
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Site>> sites;
  std::uint16_t port = 0;

  // Set before Start.
  int maxPerAddress = 10;
  std::chrono::milliseconds idle{60'000};

  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::atomic<int> controlConnections{0};
  std::atomic<int> transfers{0};
  std::atomic<int> resumedData{0};

  std::mutex runMu;  // Start, Stop and waits on the loop thread, one at a time
  bool running = false;
  std::thread thread;
  // Last, so that it goes first: pending sessions end while the rest lives.
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  ~Impl() {
    // Acceptors refer to ioc, which is destroyed before sites because it is declared later; any
    // still held must therefore be released here.
    for (auto& [address, site] : sites) site->acceptor.reset();
  }

  std::shared_ptr<Site> find(const std::string& address) const {
    std::lock_guard l(mu);
    const auto it = sites.find(address);
    return it == sites.end() ? nullptr : it->second;
  }

  // Runs fn on the loop thread and waits for it; runMu held by the caller.
  void onLoop(const std::function<void()>& fn) {
    // Waiting for a posted function on the loop thread itself would block forever, so there it is
    // called directly. Callers must not hold mu here, since fn may lock it, as apply() does.
    if (ioc.get_executor().running_in_this_thread()) {
      fn();
      return;
    }
    std::promise<void> done;
    asio::post(ioc, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // ---- listening (loop thread, or before the thread starts)

  Result<void> listen(const std::shared_ptr<Site>& site) {
    // Makes a repeated call harmless, for example when Start has bound a site that addPrinter was
    // just about to bind.
    if (site->acceptor) return {};
    auto acc = std::make_shared<tcp::acceptor>(ioc);
    const tcp::endpoint at(site->ip, port);
    ErrorCode ec;
    acc->open(at.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(at, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return Error{pelvu::ErrorCode::Failed,
                   fmt::format("{}:{} dinlenemiyor: {}", site->address, port, ec.message())};
    // With port 0 the first site takes whatever port the system hands out, and later sites bind
    // that same number on their own addresses. If the first gets 40123, the second also listens on
    // 40123.
    if (port == 0) port = acc->local_endpoint().port();
    site->acceptor = acc;
    asio::co_spawn(ioc, acceptLoop(site, acc), asio::detached);
    return {};
  }

  void goOffline(const std::shared_ptr<Site>& site) {
    if (site->acceptor) {
      ErrorCode ignored;
      site->acceptor->close(ignored);
      // acceptLoop holds its own reference, so the object outlives this reset until the aborted
      // accept has returned; a later listen() starts with a new acceptor and a new loop.
      site->acceptor.reset();
    }
    // A copy is needed because close() erases the session from the set being walked.
    const std::vector<Session*> open(site->sessions.begin(), site->sessions.end());
    for (Session* s : open) s->close();
  }

  void apply(const std::shared_ptr<Site>& site) {
    bool offline = false;
    {
      // The flag is read here, not passed in, so when several setOffline calls overlap, the last
      // one applied still follows the latest value.
      std::lock_guard l(mu);
      offline = site->offline;
    }
    if (offline) {
      goOffline(site);
    } else {
      (void)listen(site);  // the address may be gone meanwhile: it then stays silent
    }
  }

  awaitable<void> acceptLoop(std::shared_ptr<Site> site, std::shared_ptr<tcp::acceptor> acc) {
    asio::steady_timer pause(ioc);
    for (;;) {
      ErrorCode ec;
      tcp::socket sock = co_await acc->async_accept(asio::redirect_error(use_awaitable, ec));
      // Both tests are needed: closing during an accept gives operation_aborted, while closing
      // during the pause below makes the next accept fail with another error on an acceptor that
      // is no longer open.
      if (!acc->is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) {  // out of descriptors and the like: try again a little later
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      // Counted before the limit check, so refused connections are included in
      // controlConnections().
      ++controlConnections;
      // A few over the limit are told why (after the handshake); beyond
      // those, connections are closed at once so that a flood of silent
      // ones holds no more than that.
      if (static_cast<int>(site->sessions.size()) >= maxPerAddress + kOverLimitTold) {
        sock.close(ec);
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);  // replies go out whole, at once
      auto s = std::make_shared<Session>(*this, site, std::move(sock));
      // Both coroutines own the session, so it is destroyed when the later of the two ends.
      asio::co_spawn(ioc, watch(s), asio::detached);
      asio::co_spawn(ioc, session(s), asio::detached);
    }
  }

  // Closes the session once it has been silent for the idle time.
  awaitable<void> watch(std::shared_ptr<Session> s) {
    while (!s->closed) {
      // The timer is set to the deadline known now. If touch() has moved it meanwhile, the check
      // after the wait fails and the loop sleeps again until the new one, so activity costs no
      // timer work. Closing cancels the timer, hence the closed test right after waking.
      s->watchdog.expires_at(s->deadline);
      ErrorCode ec;
      co_await s->watchdog.async_wait(asio::redirect_error(use_awaitable, ec));
      if (s->closed) break;
      if (SteadyClock::now() >= s->deadline) s->close();
    }
  }

  // ---- one control connection

  // Temporaries inside co_await expressions are avoided on purpose: g++ 12
  // may destroy them twice.
  awaitable<bool> reply(Session& s, std::string_view text) {
    // Cutting to kMaxLine - 2 leaves room for the line end. The copy lives in the coroutine frame,
    // as the buffer must stay valid until the write ends. False means the write failed, which
    // callers pass on to end the connection.
    std::string line(text.substr(0, kMaxLine - 2));
    line += "\r\n";
    ErrorCode ec;
    co_await asio::async_write(s.ctl, asio::buffer(line), asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  awaitable<void> session(std::shared_ptr<Session> sp) {
    Session& s = *sp;
    try {
      co_await converse(s);
    } catch (const std::exception&) {  // out of memory: the connection just ends
    }
    s.close();
  }

  awaitable<void> converse(Session& s) {
    ErrorCode ec;
    // Must come before the handshake, because certForAddress reads this slot while the handshake
    // runs. The raw pointer holds because the session owns a reference to the site.
    SSL_set_ex_data(s.ctl.native_handle(), siteIndex(), s.site.get());
    co_await s.ctl.async_handshake(asio::ssl::stream_base::server,
                                   asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // The set already contains this session, hence ">" and not ">=": with a limit of 10 the tenth
    // passes and the eleventh is told. The count is taken after the handshake, so a place freed
    // meanwhile helps a late client.
    if (static_cast<int>(s.site->sessions.size()) > maxPerAddress) {
      co_await reply(s, "421 There are too many connections from your internet address.");
      co_return;
    }
    if (!co_await reply(s, "220 Bambu FTP ready")) co_return;
    // Kept across rounds because a read may bring more than one line. For "NOOP\r\nPWD\r\n" n is
    // 6, and "PWD\r\n" stays for the next round.
    std::string buf;
    for (;;) {
      auto in = asio::dynamic_buffer(buf, kMaxLine);
      const std::size_t n =
          co_await asio::async_read_until(s.ctl, in, "\n", asio::redirect_error(use_awaitable, ec));
      if (ec == asio::error::not_found) {
        co_await reply(s, "500 Command line too long.");
        co_return;
      }
      if (ec) co_return;
      s.touch();
      std::string line = buf.substr(0, n);
      buf.erase(0, n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      // Only the first space separates, so file names with spaces stay whole: "retr /cache/a
      // b.3mf" becomes RETR with "/cache/a b.3mf". Without a space, the whole line is the verb.
      const std::size_t sp = line.find(' ');
      std::string verb = line.substr(0, sp);
      for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
      if (!co_await command(s, verb, arg)) co_return;
    }
  }

  // Answers one command; false ends the connection.
  awaitable<bool> command(Session& s, const std::string& verb, const std::string& arg) {
    if (verb == "QUIT") {
      co_await reply(s, "221 Goodbye.");
      co_return false;
    }
    if (verb == "USER") {
      s.user = arg;
      // A new USER drops an earlier login, so PASS has to succeed again before files can be
      // reached.
      s.loggedIn = false;
      co_return co_await reply(s, "331 Please specify the password.");
    }
    if (verb == "PASS") {
      if (s.user.empty()) co_return co_await reply(s, "503 Login with USER first.");
      std::string code;
      {
        // Read at each PASS, so a code changed through addPrinter counts from the next login;
        // sessions already logged in stay so. The lock ends before the reply, since holding it
        // across a co_await would block the other threads.
        std::lock_guard l(mu);
        code = s.site->accessCode;
      }
      s.loggedIn = s.user == "bblp" && arg == code;
      const std::string_view answer = s.loggedIn ? "230 Login successful." : "530 Login incorrect.";
      co_return co_await reply(s, answer);
    }
    if (verb == "NOOP") co_return co_await reply(s, "200 NOOP ok.");
    // The gate for the commands below; those above it work without a login.
    if (!s.loggedIn) co_return co_await reply(s, "530 Please login with USER and PASS.");

    if (verb == "TYPE") co_return co_await reply(s, "200 Switching to Binary mode.");
    if (verb == "PBSZ") co_return co_await reply(s, "200 PBSZ set to 0.");
    if (verb == "PROT") {
      const std::string_view answer =
          arg == "P" ? "200 PROT now Private." : "536 Only PROT P is accepted.";
      co_return co_await reply(s, answer);
    }
    if (verb == "PWD") {
      const std::string text = "257 \"" + s.cwd + "\" is the current directory";
      co_return co_await reply(s, text);
    }
    if (verb == "CWD") {
      const std::string path = resolvePath(s.cwd, arg);
      bool dir = false;
      {
        std::lock_guard l(mu);
        dir = isDir(s.site->files, path);
      }
      if (dir) s.cwd = path;
      const std::string_view answer =
          dir ? "250 Directory successfully changed." : "550 Failed to change directory.";
      co_return co_await reply(s, answer);
    }
    if (verb == "PASV") {
      ErrorCode ec;
      // A second PASV replaces the first, so at most one passive port is open per session.
      if (s.pasv) s.pasv->close(ec);
      s.pasv.emplace(ioc);
      const tcp::endpoint at(s.site->ip, 0);
      s.pasv->open(at.protocol(), ec);
      if (!ec) s.pasv->bind(at, ec);
      if (!ec) s.pasv->listen(1, ec);
      if (ec) {
        s.pasv.reset();
        co_return co_await reply(s, "425 Could not open a passive port.");
      }
      const std::uint16_t p = s.pasv->local_endpoint().port();
      std::string a = s.site->address;
      std::replace(a.begin(), a.end(), '.', ',');
      const std::string text =
          fmt::format("227 Entering Passive Mode ({},{},{}).", a, p / 256, p % 256);
      co_return co_await reply(s, text);
    }
    if (verb == "SIZE" || verb == "RETR") {
      const std::string path = resolvePath(s.cwd, arg);
      FileRef file;
      {
        std::lock_guard l(mu);
        const auto it = s.site->files.find(path);
        // Taking a reference under the lock lets the transfer run without it.
        if (it != s.site->files.end()) file = it->second;
      }
      if (verb == "SIZE") {
        const std::string text =
            file ? fmt::format("213 {}", file->size()) : "550 Could not get file size.";
        co_return co_await reply(s, text);
      }
      if (!file) {
        // The unused passive port is dropped too, so a failed RETR also needs a new PASV before
        // the next attempt.
        if (s.pasv) s.pasv.reset();
        co_return co_await reply(s, "550 Failed to open file.");
      }
      co_return co_await sendData(s, file, true);
    }
    if (verb == "LIST" || verb == "NLST") {
      std::string_view target = arg;
      // Drops leading option words: "-la /cache" leaves "/cache", and "-la" alone leaves nothing,
      // which resolves to the current folder.
      while (target.substr(0, 1) == "-") {  // "-la" and the like
        const std::size_t sp = target.find(' ');
        target = sp == std::string_view::npos ? std::string_view() : target.substr(sp + 1);
      }
      const std::string path = resolvePath(s.cwd, target);
      std::string text;
      {
        std::lock_guard l(mu);
        text = listing(s.site->files, path, verb == "NLST");
      }
      auto content = std::make_shared<const std::string>(std::move(text));
      co_return co_await sendData(s, content, false);
    }
    co_return co_await reply(s, "502 Command not implemented.");
  }

  // Sends content on the data connection of the last PASV, then the
  // completion reply.
  awaitable<bool> sendData(Session& s, FileRef content, bool isFile) {
    if (!s.pasv) co_return co_await reply(s, "425 Use PORT or PASV first.");
    const std::string opening =
        isFile ? fmt::format("150 Opening BINARY mode data connection ({} bytes).", content->size())
               : std::string("150 Here comes the directory listing.");
    // Goes out before the accept, so clients that connect only after seeing 150 work as well as
    // those that connect right after PASV, whose connection waits in the listen queue.
    if (!co_await reply(s, opening)) co_return false;
    ErrorCode ec;
    tcp::socket sock = co_await s.pasv->async_accept(asio::redirect_error(use_awaitable, ec));
    // The watchdog or goOffline may close the session during a wait, so the flag is checked after
    // it, before the session's sockets are used again. The same holds for the later checks. The
    // wait for a client that does not connect ends this way too.
    if (s.closed) co_return false;
    s.pasv.reset();
    if (ec) co_return co_await reply(s, "425 Failed to establish connection.");
    // Only the control connection's host may take the data.
    ErrorCode ec1;
    ErrorCode ec2;
    const tcp::endpoint from = sock.remote_endpoint(ec1);
    const tcp::endpoint ctlFrom = s.ctl.lowest_layer().remote_endpoint(ec2);
    if (ec1 || ec2 || from.address() != ctlFrom.address()) {
      sock.close(ec);
      co_return co_await reply(s, "425 Security: Bad IP connecting.");
    }
    sock.set_option(tcp::no_delay(true), ec);
    // Uses the same TLS context as the control connection, so a client can offer that session
    // again here; line by line the setup mirrors converse(), including the site slot for the
    // certificate.
    s.data.emplace(std::move(sock), tls);
    SSL_set_ex_data(s.data->native_handle(), siteIndex(), s.site.get());
    co_await s.data->async_handshake(asio::ssl::stream_base::server,
                                     asio::redirect_error(use_awaitable, ec));
    if (s.closed) co_return false;
    if (ec) {
      s.data.reset();
      co_return co_await reply(s, "425 Failed to establish connection.");
    }
    if (SSL_session_reused(s.data->native_handle()) == 1) ++resumedData;
    bool ok = true;
    // 150000 bytes go out as 65536, 65536 and 18928. An empty file skips the loop and goes
    // straight to the TLS shutdown, so the client still sees a proper end.
    for (std::size_t off = 0; off < content->size(); off += kChunk) {
      const std::size_t n = std::min(kChunk, content->size() - off);
      co_await asio::async_write(*s.data, asio::buffer(content->data() + off, n),
                                 asio::redirect_error(use_awaitable, ec));
      if (ec) {
        ok = false;
        break;
      }
      // Extends the deadline per chunk, so a slow download survives as long as one chunk gets
      // through within the idle time. The shutdown below does not extend it, which bounds the wait
      // for the client's answer.
      s.touch();
    }
    if (ok) {
      // The client answers the close alert by closing; either ends the wait.
      co_await s.data->async_shutdown(asio::redirect_error(use_awaitable, ec));
    }
    if (s.closed) co_return false;
    s.data->lowest_layer().close(ec);
    s.data.reset();
    // Counted before the 226 goes out, so a client that has read the reply finds its download in
    // transfers(). Listings are not counted.
    if (ok && isFile) ++transfers;
    const std::string_view done =
        ok ? "226 Transfer complete." : "426 Failure writing network stream.";
    co_return co_await reply(s, done);
  }
};

FarmFtps::FarmFtps() : impl_(std::make_shared<Impl>()) {}

// Stop joins the thread; destroying a std::thread that is still joinable would end the process.
FarmFtps::~FarmFtps() { Stop(); }

std::string FarmFtps::unavailable(std::uint16_t port) {
  // Ports from 1024 up normally need no privilege, and 0 lets the system choose, so there is
  // nothing to probe.
  if (port == 0 || port >= 1024) return "";
  asio::io_context ioc;
  tcp::acceptor acc(ioc);
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  ErrorCode ec;
  acc.open(at.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(at, ec);
  // In use on that address is still a port this process may bind elsewhere.
  if (!ec || ec == asio::error::address_in_use) return "";
  if (ec == asio::error::access_denied) {
    return fmt::format("{} numaralı kapıyı açmak için root yetkisi gerekir", port);
  }
  return fmt::format("{} numaralı kapı açılamıyor: {}", port, ec.message());
}

void FarmFtps::setLimits(int maxPerAddress, std::chrono::milliseconds idle) {
  // Values are clamped, so a limit of 0 becomes 1 and a zero or negative idle time becomes 1 ms.
  impl_->maxPerAddress = std::max(1, maxPerAddress);
  impl_->idle = std::max(idle, std::chrono::milliseconds(1));
}

namespace {

// The TLS object's slot for its site (Asio keeps its own pointer in the
// application data slot).
int siteIndex() {
  // The function-local static reserves the index once, on first use, and the language makes that
  // initialisation thread-safe; setter and callback therefore agree on the slot.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Shows each address's printer certificate: the site the connection came
// in on rides with the TLS object (Asio's stream reads through memory BIOs,
// so the socket is not reachable from here).
int certForAddress(SSL* ssl, void* arg) {
  auto& m = *static_cast<FarmFtps::Impl*>(arg);
  const auto* site = static_cast<const FarmFtps::Impl::Site*>(SSL_get_ex_data(ssl, siteIndex()));
  if (site == nullptr) return 1;
  TestCert cert;
  {
    std::lock_guard l(m.mu);
    cert = site->cert;
  }
  if (cert.certPem.empty()) return 1;
  // The memory BIOs read straight from the strings in cert, so this local copy must live until
  // parsing is done; it also allows mu to be released before the parsing.
  BIO* cb = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
  BIO* kb = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
  X509* x = cb != nullptr ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* k = kb != nullptr ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  int ok = x != nullptr && k != nullptr && SSL_use_certificate(ssl, x) == 1 &&
           SSL_use_PrivateKey(ssl, k) == 1;
  // SSL_use_certificate and SSL_use_PrivateKey take references of their own, so these are released
  // on success as well; the free functions accept null, which covers a failed parse.
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);
  return ok ? 1 : 0;
}

}  // namespace

Result<void> FarmFtps::addPrinter(const std::string& address, const std::string& accessCode,
                                  const std::string& serial) {
  Impl& m = *impl_;
  ErrorCode ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) return Error{pelvu::ErrorCode::Failed, fmt::format("geçersiz adres: {}", address)};
  std::shared_ptr<Impl::Site> site;
  {
    std::lock_guard l(m.mu);
    auto& slot = m.sites[address];
    // A known address gets just the new access code; its certificate, files and listener stay as
    // they are, and serial is ignored.
    if (slot) {
      slot->accessCode = accessCode;
      return {};
    }
    slot = std::make_shared<Impl::Site>();
    slot->address = address;
    slot->ip = ip;
    slot->accessCode = accessCode;
    if (!serial.empty()) slot->cert = printerCert(serial);
    site = slot;
  }
  // Taken only after mu is released: Start locks runMu first and mu second, so holding mu here
  // could deadlock. Before Start, registering is enough, as Start binds the sites it finds.
  std::lock_guard run(m.runMu);
  if (!m.running) return {};
  Result<void> bound;
  m.onLoop([&] { bound = m.listen(site); });
  return bound;
}

Result<void> FarmFtps::Start(std::uint16_t port) {
  Impl& m = *impl_;
  std::lock_guard run(m.runMu);
  // A second Start while running is refused; after Stop the thread has been joined and a new Start
  // is possible.
  if (m.running || m.thread.joinable()) return Error{pelvu::ErrorCode::Failed, "zaten başlatıldı"};
  const TestCert cert = makeSelfSignedCert("printer");
  if (cert.certPem.empty()) return Error{pelvu::ErrorCode::Failed, "sertifika üretilemedi"};
  try {
    m.tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3);
    m.tls.use_certificate_chain(asio::buffer(cert.certPem));
    m.tls.use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
  } catch (const std::exception& e) {
    return Error{pelvu::ErrorCode::Failed, e.what()};
  }
  SSL_CTX* ctx = m.tls.native_handle();
  // With TLS 1.2 the session is ready when the handshake ends, so a client can offer it for the
  // data connection at once; TLS 1.3 sends its tickets after the handshake.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // Data connections may resume the control connection's session.
  static const unsigned char kSessionContext[] = "farm-ftps";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  // Registered once for the shared context, the callback picks the certificate per connection; m
  // must outlive the TLS objects made from it.
  SSL_CTX_set_cert_cb(ctx, certForAddress, &m);

  std::vector<std::shared_ptr<Impl::Site>> online;
  {
    std::lock_guard l(m.mu);
    m.port = port;
    for (const auto& [address, site] : m.sites) {
      if (!site->offline) online.push_back(site);
    }
  }
  for (const auto& site : online) {
    Result<void> r;
    {
      std::lock_guard l(m.mu);  // port is read under mu by port()
      r = m.listen(site);
    }
    if (!r) {
      // All or nothing: one address that cannot be bound takes down those already listening. No
      // loop thread exists yet, so this may run here.
      for (const auto& s : online) m.goOffline(s);
      m.ioc.poll();  // lets the aborted accepts end
      return r;
    }
  }
  // Keeps run() from returning when nothing is pending, for example while all printers are
  // offline.
  m.work.emplace(m.ioc.get_executor());
  m.running = true;
  // run() returns at once on a stopped context, which is what an earlier Stop or a failed Start
  // leaves behind.
  m.ioc.restart();
  m.thread = std::thread([&m] { m.ioc.run(); });
  return {};
}

void FarmFtps::Stop() {
  Impl& m = *impl_;
  std::lock_guard run(m.runMu);
  if (!m.running) return;
  // Sockets are closed on the loop thread, since the coroutines there use them without a lock.
  // Waiting with runMu held cannot deadlock, as the loop does not take it.
  m.onLoop([&m] {
    std::vector<std::shared_ptr<Impl::Site>> all;
    {
      std::lock_guard l(m.mu);
      for (const auto& [address, site] : m.sites) all.push_back(site);
    }
    for (const auto& site : all) m.goOffline(site);
  });
  m.running = false;
  m.work.reset();
  // Does not wait for the coroutines to finish; those still suspended stay in ioc until it runs
  // again or is destroyed.
  m.ioc.stop();
  m.thread.join();
}

std::uint16_t FarmFtps::port() const {
  std::lock_guard l(impl_->mu);
  return impl_->port;
}

void FarmFtps::putFile(const std::string& address, const std::string& path, std::string content) {
  auto file = std::make_shared<const std::string>(std::move(content));
  // Normalised like client paths, so "cache/a.3mf" is stored as "/cache/a.3mf" and found by RETR
  // whatever the current folder. An unknown address is ignored.
  const std::string at = resolvePath("/", path);
  std::lock_guard l(impl_->mu);
  const auto it = impl_->sites.find(address);
  if (it != impl_->sites.end()) it->second->files[at] = std::move(file);
}

void FarmFtps::removeFile(const std::string& address, const std::string& path) {
  const std::string at = resolvePath("/", path);
  std::lock_guard l(impl_->mu);
  const auto it = impl_->sites.find(address);
  if (it != impl_->sites.end()) it->second->files.erase(at);
}

void FarmFtps::setOffline(const std::string& address, bool offline) {
  Impl& m = *impl_;
  const std::shared_ptr<Impl::Site> site = m.find(address);
  if (!site) return;
  {
    // The flag is stored before the running check, so a change made while stopped is picked up by
    // the next Start.
    std::lock_guard l(m.mu);
    site->offline = offline;
  }
  std::lock_guard run(m.runMu);
  if (m.running) m.onLoop([&m, &site] { m.apply(site); });
}

// The counters are atomics, so tests may read them from any thread while the loop runs.
int FarmFtps::controlConnections() const { return impl_->controlConnections.load(); }
int FarmFtps::transfers() const { return impl_->transfers.load(); }
int FarmFtps::resumedDataConnections() const { return impl_->resumedData.load(); }

}  // namespace pelvu::peers
