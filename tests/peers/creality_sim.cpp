/*
 * Runs a WebSocket server on one background thread and keeps a set of printer fields that clients
 * read by request. A new connection gets all the fields at once; a later parameter request gets
 * what differs from what that connection was last told. Public setters change shared data under
 * the mutex, while work on sockets, queues and timers is posted to the io thread, which alone
 * touches them once it runs. Outgoing messages wait in a queue per connection and are written one
 * at a time. After a successful Start, a second one is refused, even after Stop.
 */
#include "peers/creality_sim.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <mutex>
#include <thread>

#include "core/docvalue.h"

namespace pelvu::peers {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// Messages waiting for a connection that does not read are dropped beyond this.
constexpr std::size_t kMaxQueued = 4096;

// Rounds to one decimal, so 1234.56 becomes "1234.6".
std::string fmtNumber(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

// The state behind the simulator, held by shared_ptr because each pending handler captures a
// reference to it and must find it alive when it runs.
struct CrealitySim::Impl : std::enable_shared_from_this<CrealitySim::Impl> {
  struct Out {
    bool binary = false;
    std::string bytes;
    // The closing handshake starts once this message's write has completed, so the client still
    // receives it.
    bool closeAfter = false;
  };
  struct Conn {
    explicit Conn(tcp::socket s, int n) : id(n), ws(std::move(s)) {}
    int id;
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buf;
    std::deque<Out> out;
    // True while an async_write is pending; Beast allows one write at a time per stream, so send
    // only queues then.
    bool writing = false;
    bool open = false;
    // Set once by drop. Handlers that complete later read it to see that the connection is gone.
    bool closed = false;
    json known = json::object();  // the fields this connection has been told
  };
  using ConnPtr = std::shared_ptr<Conn>;

  // Fields that are not a JSON object are replaced by an empty one, because later code looks them
  // up and lays them over by key.
  explicit Impl(CrealitySimOptions o)
      : opts(std::move(o)), acceptor(io), heartbeat(io), player(io) {
    fields = opts.fields.is_object() ? opts.fields : json::object();
    history = opts.history;
    files = opts.files;
    heartbeatEvery = opts.heartbeatEvery;
  }

  CrealitySimOptions opts;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer heartbeat;
  asio::steady_timer player;
  std::thread thread;
  bool started = false;

  // io thread only
  std::vector<ConnPtr> conns;
  // Sockets whose handshake is left unanswered. They are kept here because destroying a socket
  // would close it, and the client is meant to see an open but mute connection.
  std::vector<std::shared_ptr<tcp::socket>> stalled;
  std::vector<json> steps;
  std::size_t nextStep = 0;
  std::chrono::milliseconds stepEvery{0};
  // Number of the current heartbeat chain. A cancelled timer's handler may already be queued
  // without an error; the changed number tells it to end.
  std::uint64_t heartbeatGen = 0;

  // guarded by mu
  mutable std::mutex mu;
  json fields;
  json history;
  json files;
  std::chrono::milliseconds heartbeatEvery{0};
  std::vector<SimMessage> received;
  int accepted = 0;
  // Connections whose handshake succeeded and which are not dropped yet; conns also holds those
  // still shaking hands.
  int openCount = 0;
  int beats = 0;
  // Answers left until one is followed by a close; 0 means the fault is off.
  int closeAfterReplies = 0;
  bool stall = false;
  bool silent = false;
  bool isPlaying = false;

  // Accepts one connection and then arms itself for the next. An error ends the loop only if the
  // acceptor was closed or the wait aborted; other errors are retried.
  void accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        return self->accept();
      }
      int n;
      bool stallIt;
      {
        // The flags are read once, at accept time. Switching them off later does not revive a
        // socket that is already held in stalled.
        std::lock_guard l(self->mu);
        n = ++self->accepted;
        stallIt = self->stall || self->silent;
      }
      if (stallIt) {
        self->stalled.push_back(std::make_shared<tcp::socket>(std::move(s)));
      } else {
        auto c = std::make_shared<Conn>(std::move(s), n);
        self->conns.push_back(c);
        // Messages of up to 64 MiB (64 << 20 = 67108864 bytes) are accepted.
        c->ws.read_message_max(std::size_t{64} << 20);
        if (!self->opts.answerHeaders.empty()) {
          // The decorator acts on the handshake answer, so it has to be set before async_accept.
          c->ws.set_option(websocket::stream_base::decorator(
              [h = self->opts.answerHeaders](websocket::response_type& res) {
                for (const auto& [name, value] : h) res.set(name, value);
              }));
        }
        c->ws.async_accept([self, c](beast::error_code e) { self->onAccepted(c, e); });
      }
      self->accept();
    });
  }

  void onAccepted(const ConnPtr& c, beast::error_code ec) {
    if (ec) return drop(c);
    c->open = true;
    json snapshot;
    {
      std::lock_guard l(mu);
      ++openCount;
      snapshot = fields;
    }
    // What is sent now counts as told, so the first parameter request yields only changes made
    // after this snapshot.
    c->known = snapshot;
    send(c, Out{false, dumpJson(snapshot), false});
    read(c);
  }

  // Reads one message, records it, answers it, then arms the next read, so requests of a
  // connection are answered in the order they came.
  void read(const ConnPtr& c) {
    c->ws.async_read(c->buf, [self = shared_from_this(), c](beast::error_code ec, std::size_t) {
      if (ec) return self->drop(c);
      const auto data = c->buf.data();
      std::string payload(static_cast<const char*>(data.data()), data.size());
      // Without emptying the buffer, the next message would be appended to this one.
      c->buf.consume(c->buf.size());
      const bool text = c->ws.got_text();
      {
        std::lock_guard l(self->mu);
        self->received.push_back(SimMessage{c->id, text, payload});
      }
      if (text) self->answer(c, payload);
      if (!c->closed) self->read(c);
    });
  }

  // Answers one request; anything else is only recorded.
  void answer(const ConnPtr& c, const std::string& payload) {
    // With exceptions switched off, broken JSON gives a discarded value, which is not an object
    // and ends the method here.
    json req = json::parse(payload, nullptr, false);
    if (!req.is_object() || req.value("method", "") != "get") return;
    auto params = req.find("params");
    if (params == req.end() || !params->is_object()) return;
    // Each known name in params gets a message of its own, whatever its value; unknown names get
    // none.
    for (const auto& [name, v] : params->items()) {
      json reply;
      if (name == "ReqPrinterPara") {
        json now;
        {
          std::lock_guard l(mu);
          now = fields;
        }
        // The difference is taken per top-level field: told {"a":1,"b":2} and now {"a":1,"b":3}
        // gives {"b":3}. A changed nested object is sent whole.
        json diff = json::object();
        for (const auto& [k, val] : now.items()) {
          auto it = c->known.find(k);
          if (it == c->known.end() || *it != val) diff[k] = val;
        }
        // With nothing changed, the answer still carries one field, so that the client gets a
        // reply with content.
        if (diff.empty()) diff["deviceState"] = now.value("deviceState", json(0));
        c->known = now;
        reply = diff;
      } else if (name == "reqHistory") {
        std::lock_guard l(mu);
        reply = {{"historyList", history}, {"totalCount", history.size()}};
      } else if (name == "reqGcodeFile") {
        std::lock_guard l(mu);
        reply = {{"retGcodeFileInfo2", files}};
      } else {
        continue;
      }
      bool closeAfter = false;
      {
        std::lock_guard l(mu);
        // Counts down per answer: set to 2, the first answer leaves 1 and the second reaches 0 and
        // carries the close. Pushes, heartbeats and the first snapshot do not count.
        if (closeAfterReplies > 0 && --closeAfterReplies == 0) closeAfter = true;
      }
      send(c, Out{false, dumpJson(reply), closeAfter});
    }
  }

  // Queues a message and starts writing if no write is running. It is discarded without notice if
  // the connection is not open, its queue is full or the simulator is silent.
  void send(const ConnPtr& c, Out o) {
    if (!c->open || c->closed || c->out.size() >= kMaxQueued) return;
    {
      std::lock_guard l(mu);
      if (silent) return;
    }
    c->out.push_back(std::move(o));
    if (!c->writing) writeNext(c);
  }

  // Writes the front of the queue. The entry stays in the deque until the write completes, as the
  // operation reads its bytes; appending to a deque leaves references to its elements valid.
  void writeNext(const ConnPtr& c) {
    c->writing = true;
    // Set for each message, since text and binary ones share the queue.
    c->ws.binary(c->out.front().binary);
    c->ws.async_write(asio::buffer(c->out.front().bytes),
                      [self = shared_from_this(), c](beast::error_code ec, std::size_t) {
                        c->writing = false;
                        // If drop ran during the write, it left the queue alone; it is emptied
                        // here instead.
                        if (ec || c->closed) {
                          c->out.clear();
                          return self->drop(c);
                        }
                        const bool closeAfter = c->out.front().closeAfter;
                        c->out.pop_front();
                        if (closeAfter) {
                          c->ws.async_close(websocket::close_code::normal,
                                            [self, c](beast::error_code) { self->drop(c); });
                          return;
                        }
                        if (!c->out.empty()) self->writeNext(c);
                      });
  }

  // Closes the TCP socket without a closing handshake. Read and write handlers may both report the
  // same failure, so the second call does nothing and openCount falls once.
  void drop(const ConnPtr& c) {
    if (c->closed) return;
    c->closed = true;
    if (c->open) {
      std::lock_guard l(mu);
      --openCount;
    }
    c->open = false;
    // The message being written stays until its write has completed.
    if (!c->writing) c->out.clear();
    beast::error_code ignored;
    c->ws.next_layer().close(ignored);
    std::erase(conns, c);
  }

  // Arms one beat, which arms the next. A pace of zero or less ends the chain until
  // setHeartbeatEvery starts a new one.
  void scheduleHeartbeat() {
    std::chrono::milliseconds every;
    {
      std::lock_guard l(mu);
      every = heartbeatEvery;
    }
    if (every.count() <= 0) return;
    heartbeat.expires_after(every);
    heartbeat.async_wait([self = shared_from_this(), gen = heartbeatGen](beast::error_code ec) {
      if (ec || gen != self->heartbeatGen) return;
      const std::string beat = R"({"ModeCode":"heart_beat"})";
      for (const auto& c : std::vector<ConnPtr>(self->conns)) {
        if (!c->open) continue;
        self->send(c, Out{false, beat, false});
        std::lock_guard l(self->mu);
        // Counted per open connection: one beat with three of them adds three.
        ++self->beats;
      }
      self->scheduleHeartbeat();
    });
  }

  // Waits stepEvery before each step, the first included, then lays its fields over the printer's.
  // Clients learn of them at their next parameter request.
  void playNext() {
    if (nextStep >= steps.size()) {
      std::lock_guard l(mu);
      isPlaying = false;
      return;
    }
    player.expires_after(stepEvery);
    player.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      {
        std::lock_guard l(self->mu);
        for (const auto& [k, v] : self->steps[self->nextStep].items()) self->fields[k] = v;
      }
      ++self->nextStep;
      self->playNext();
    });
  }
};

CrealitySim::CrealitySim(CrealitySimOptions opts)
    : impl_(std::make_shared<Impl>(std::move(opts))) {}

CrealitySim::~CrealitySim() { Stop(); }

// Each socket call runs only if the ones before it succeeded, so ec keeps the first failure for
// the message.
Result<void> CrealitySim::Start() {
  auto& d = *impl_;
  if (d.started) return Error{ErrorCode::Failed, "creality stand-in already started"};
  beast::error_code ec;
  const auto addr = asio::ip::make_address(d.opts.address, ec);
  if (ec) return Error{ErrorCode::Failed, "bad address " + d.opts.address};
  const tcp::endpoint ep(addr, d.opts.port);
  d.acceptor.open(ep.protocol(), ec);
  if (!ec) d.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) d.acceptor.bind(ep, ec);
  if (!ec) d.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error{ErrorCode::Failed, "cannot listen on " + d.opts.address + ":" +
                                        std::to_string(d.opts.port) + ": " + ec.message()};
  }
  // The accept and the heartbeat are armed before the thread exists. That keeps the io-only
  // members to one thread at a time and gives run() work, without which it would return at once.
  d.started = true;
  d.accept();
  d.scheduleHeartbeat();
  d.thread = std::thread([impl = impl_] { impl->io.run(); });
  return {};
}

// Tears down on the io thread, then joins it. A repeated call returns early because the thread is
// no longer joinable.
void CrealitySim::Stop() {
  auto& d = *impl_;
  if (!d.started || !d.thread.joinable()) return;
  asio::post(d.io, [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->heartbeat.cancel();
    impl->player.cancel();
    // Loops over a copy because drop erases from conns.
    for (const auto& c : std::vector<Impl::ConnPtr>(impl->conns)) impl->drop(c);
    for (auto& s : impl->stalled) s->close(ignored);
    impl->stalled.clear();
    impl->io.stop();
  });
  d.thread.join();
}

std::string CrealitySim::address() const { return impl_->opts.address; }

// Replaces whole top-level fields; a nested object such as "err" is not merged.
void CrealitySim::set(const json& fields) {
  std::lock_guard l(impl_->mu);
  for (const auto& [k, v] : fields.items()) impl_->fields[k] = v;
}

json CrealitySim::fields() const {
  std::lock_guard l(impl_->mu);
  return impl_->fields;
}

void CrealitySim::setHistory(json list) {
  std::lock_guard l(impl_->mu);
  impl_->history = std::move(list);
}

void CrealitySim::setFiles(json list) {
  std::lock_guard l(impl_->mu);
  impl_->files = std::move(list);
}

// Leaves each connection's known fields as they are, so a field pushed here may come again in the
// next parameter answer.
void CrealitySim::push(const std::string& text) {
  asio::post(impl_->io, [impl = impl_, text] {
    for (const auto& c : std::vector<Impl::ConnPtr>(impl->conns)) {
      impl->send(c, Impl::Out{false, text, false});
    }
  });
}

void CrealitySim::pushBinary(const std::string& bytes) {
  asio::post(impl_->io, [impl = impl_, bytes] {
    for (const auto& c : std::vector<Impl::ConnPtr>(impl->conns)) {
      impl->send(c, Impl::Out{true, bytes, false});
    }
  });
}

// Ends the running chain and starts a new one, so the new pace counts from now.
void CrealitySim::setHeartbeatEvery(std::chrono::milliseconds every) {
  {
    std::lock_guard l(impl_->mu);
    impl_->heartbeatEvery = every;
  }
  asio::post(impl_->io, [impl = impl_] {
    ++impl->heartbeatGen;
    impl->heartbeat.cancel();
    impl->scheduleHeartbeat();
  });
}

void CrealitySim::play(std::vector<json> steps, std::chrono::milliseconds every) {
  {
    std::lock_guard l(impl_->mu);
    // Set before the work is posted, so playing() is true as soon as this returns.
    impl_->isPlaying = true;
  }
  asio::post(impl_->io, [impl = impl_, steps = std::move(steps), every]() mutable {
    impl->player.cancel();
    impl->steps = std::move(steps);
    impl->nextStep = 0;
    impl->stepEvery = every;
    impl->playNext();
  });
}

bool CrealitySim::playing() const {
  std::lock_guard l(impl_->mu);
  return impl_->isPlaying;
}

void CrealitySim::dropAll() {
  asio::post(impl_->io, [impl = impl_] {
    for (const auto& c : std::vector<Impl::ConnPtr>(impl->conns)) impl->drop(c);
    beast::error_code ignored;
    for (auto& s : impl->stalled) s->close(ignored);
    impl->stalled.clear();
  });
}

void CrealitySim::closeAfterReply(int n) {
  std::lock_guard l(impl_->mu);
  impl_->closeAfterReplies = n;
}

void CrealitySim::stallHandshakes(bool on) {
  std::lock_guard l(impl_->mu);
  impl_->stall = on;
}

void CrealitySim::goSilent(bool on) {
  std::lock_guard l(impl_->mu);
  impl_->silent = on;
}

std::vector<SimMessage> CrealitySim::received() const {
  std::lock_guard l(impl_->mu);
  return impl_->received;
}

int CrealitySim::count(const std::string& payload) const {
  std::lock_guard l(impl_->mu);
  int n = 0;
  for (const auto& m : impl_->received) n += m.text && m.payload == payload ? 1 : 0;
  return n;
}

// Compares the exact text, so a request with other spacing, another value or several names is not
// counted.
int CrealitySim::requests(const std::string& name) const {
  return count(R"({"method":"get","params":{")" + name + R"(":1}})");
}

int CrealitySim::connections() const {
  std::lock_guard l(impl_->mu);
  return impl_->accepted;
}

int CrealitySim::openConnections() const {
  std::lock_guard l(impl_->mu);
  return impl_->openCount;
}

int CrealitySim::heartbeatsSent() const {
  std::lock_guard l(impl_->mu);
  return impl_->beats;
}

void CrealitySim::clearReceived() {
  std::lock_guard l(impl_->mu);
  impl_->received.clear();
}

// Step i stands at i/steps of the job, and one finishing entry follows. With 4 steps and 600
// seconds the progress is 0, 25, 50, 75, 100 and the time left "600", "450", "300", "150", "0".
// Fewer than 1 step counts as 1.
std::vector<json> crealityJobTimeline(const std::string& path, double totalMM, int steps,
                                      int jobSeconds) {
  std::vector<json> out;
  steps = std::max(steps, 1);
  for (int i = 0; i < steps; ++i) {
    const double f = static_cast<double>(i) / steps;
    out.push_back({{"state", 1},
                   {"deviceState", 1},
                   {"printFileName", path},
                   {"printProgress", static_cast<int>(f * 100)},
                   {"printJobTime", static_cast<int>(f * jobSeconds)},
                   {"printLeftTime", std::to_string(static_cast<int>((1 - f) * jobSeconds))},
                   {"usedMaterialLength", fmtNumber(f * totalMM)},
                   {"materialStatus", 0},
                   {"err", {{"errcode", 0}}}});
  }
  // Leaves out the file name; laid over the earlier steps, the last name stays.
  out.push_back({{"state", 2},
                 {"deviceState", 0},
                 {"printProgress", 100},
                 {"printJobTime", jobSeconds},
                 {"printLeftTime", "0"},
                 {"usedMaterialLength", fmtNumber(totalMM)}});
  return out;
}

}  // namespace pelvu::peers
