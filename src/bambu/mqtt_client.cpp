/*
 * Keeps one MQTT session alive over a pluggable transport: it opens a connection, sends CONNECT,
 * waits for CONNACK, then exchanges packets and pings until the connection ends. Public calls only
 * post work to the options' executor, and the state has no lock, so that executor must run one
 * handler at a time. The current connection object doubles as an identity token: callbacks compare
 * theirs with it and give up when it was replaced or closed. Errors, time-outs and refusals meet
 * in fail(), which closes the connection, then tells the handlers or schedules a reconnect.
 */
#include "bambu/mqtt_client.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "bambu/mqtt_packet.h"
#include "core/error_text.h"

namespace pelvu {

namespace asio = boost::asio;

namespace {

// ---------------------------------------------------------------------------
// The client

class AsioMqttClient final : public MqttClient,
                             public std::enable_shared_from_this<AsioMqttClient> {
 public:
  explicit AsioMqttClient(const MqttOptions& o) : o_(o), backoff_(o.reconnectMin) {
    if (!o_.transport) {
      o_.transport = [ex = o_.executor, tls = o_.tls, host = o_.host, port = o_.port,
                      check = o_.checkPeer]() -> std::unique_ptr<MqttTransport> {
        // With no TLS context the factory yields no transport, which startAttempt reports as a
        // refused attempt.
        if (!tls) return nullptr;
        return NewTlsMqttTransport(ex, tls, host, port, check);
      };
    }
  }

  void setHandlers(MqttHandlers h) override {
    // Posted like the other calls, so handlers set before connect() are in place when the attempt
    // starts.
    run([h = std::move(h)](AsioMqttClient& c) mutable { c.h_ = std::move(h); });
  }

  void connect() override {
    run([](AsioMqttClient& c) {
      // A second connect() during an attempt or a live connection does nothing, and after
      // disconnect() the client never starts again.
      if (c.stopped_ || c.conn_) return;
      c.startAttempt();
    });
  }

  void subscribe(const std::string& topic, int qos) override {
    run([topic, qos](AsioMqttClient& c) {
      // A subscription asked for while offline is dropped and no topic is remembered, so the
      // caller has to subscribe again each time the connected handler runs.
      if (!c.connected_) return;
      c.send(c.conn_, mqtt::encodeSubscribe(c.nextPacketId(), topic, qos));
    });
  }

  void publish(const std::string& topic, const std::string& payload, int /*qos*/,
               bool retained) override {
    // Everything the monitor sends goes at QoS 0.
    run([topic, payload, retained](AsioMqttClient& c) {
      if (!c.connected_) return;
      c.send(c.conn_, mqtt::encodePublish(topic, payload, retained));
    });
  }

  void disconnect(std::chrono::milliseconds quiesce) override {
    run([quiesce](AsioMqttClient& c) {
      if (c.stopped_) return;
      c.stopped_ = true;
      // Dropping the handlers here means none is called after this point, and whatever they hold
      // is let go.
      c.h_ = MqttHandlers{};
      c.reconnect_.cancel();
      if (!c.conn_) return;
      if (!c.connected_) {
        c.closeConn();
        return;
      }
      // A polite goodbye, then the close, at the latest after quiesce.
      auto conn = c.conn_;
      // Set before the send, so that the write completion which empties the queue sees it; packets
      // already queued still go out ahead of DISCONNECT.
      conn->closeWhenSent = true;
      c.send(conn, mqtt::encodeDisconnect());
      std::weak_ptr<AsioMqttClient> weak = c.weak_from_this();
      // The connect deadline was cancelled at CONNACK, so its handle is free to bound the goodbye,
      // and closeConn() cancels it again.
      c.connectDeadline_ = c.after(quiesce, [weak, conn] {
        if (auto self = weak.lock(); self && self->conn_ == conn) self->closeConn();
      });
    });
  }

  void reconnectNow() override {
    run([](AsioMqttClient& c) {
      if (c.stopped_) return;
      c.backoff_ = c.o_.reconnectMin;
      // Read before closeConn() clears the flag; an attempt that was not yet accepted is replaced
      // without telling the handlers.
      const bool wasConnected = c.connected_;
      c.closeConn();
      if (wasConnected && c.h_.connectionLost) {
        c.h_.connectionLost({ConnFailure::Lost, "bağlantı yeniden kuruluyor"});
      }
      if (!c.stopped_) c.startAttempt();
    });
  }

 private:
  // One connection attempt and, once accepted, the connection.
  struct Conn {
    std::unique_ptr<MqttTransport> t;
    // Reads packets from what the transport brings, in place; it keeps
    // only the start of a packet that did not arrive whole.
    mqtt::Reader reader;
    std::deque<std::string> out;
    std::size_t queued = 0;
    bool writing = false;
    bool closeWhenSent = false;
    bool opened = false;  // TCP and TLS done, the check passed
    explicit Conn(std::size_t max) : reader(max) {}
  };
  using ConnPtr = std::shared_ptr<Conn>;

  template <typename F>
  void run(F&& f) {
    // Always posted, never run inline: a handler may call back into the client, and that work
    // starts only after the current step has returned. The captured pointer keeps the client alive
    // until then.
    asio::post(o_.executor,
               [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(*self); });
  }

  TimerHandle after(std::chrono::nanoseconds d, std::function<void()> fn) {
    if (!o_.timers) return {};
    return o_.timers->after(o_.executor, d, std::move(fn));
  }

  std::uint16_t nextPacketId() {
    // The 16-bit counter goes from 65535 to 0, which MQTT does not allow as a packet identifier,
    // so 1 follows 65535.
    if (++packetId_ == 0) packetId_ = 1;
    return packetId_;
  }

  void startAttempt() {
    reconnect_.cancel();
    auto conn = std::make_shared<Conn>(o_.maxPacket);
    conn->t = o_.transport ? o_.transport() : nullptr;
    // Stored before the transport is checked, because fail() ignores a connection that is not the
    // current one.
    conn_ = conn;
    connected_ = false;
    if (!conn->t) {
      fail(conn, {ConnFailure::Refused, "TLS bağlantısı kurulamıyor"});
      return;
    }
    std::weak_ptr<AsioMqttClient> weak = weak_from_this();
    // One deadline covers TCP, TLS and the wait for CONNACK; how far the attempt got picks the
    // reason reported. The weak pointer keeps a pending timer from holding the client alive.
    connectDeadline_ = after(o_.connectTimeout, [weak, conn] {
      auto self = weak.lock();
      if (!self || self->conn_ != conn) return;
      if (!conn->t->reachedPeer()) {
        return self->fail(conn, {ConnFailure::NoAnswer, "bağlantı zaman aşımına uğradı"});
      }
      if (!conn->opened) {
        return self->fail(conn, {ConnFailure::TlsRefused, "TLS el sıkışması zamanında bitmedi"});
      }
      self->fail(conn, {ConnFailure::TimedOut, "CONNACK zamanında gelmedi"});
    });
    auto self = shared_from_this();
    conn->t->open([self, conn](boost::system::error_code ec) {
      if (self->conn_ != conn) return;
      if (ec) return self->fail(conn, openFailure(*conn->t, ec));
      conn->opened = true;
      // CONNECT carries whole seconds, so a fraction is cut off: 1.5 s is announced as 1.
      const auto keepAlive = std::chrono::duration_cast<std::chrono::seconds>(self->o_.keepAlive);
      self->send(conn, mqtt::encodeConnect(self->o_.clientId, self->o_.user, self->o_.password,
                                           static_cast<unsigned>(keepAlive.count()), true));
      self->readMore(conn);
    });
  }

  void readMore(const ConnPtr& conn) {
    auto self = shared_from_this();
    conn->t->read([self, conn](boost::system::error_code ec, std::string_view bytes) {
      if (self->conn_ != conn) return;
      if (ec) return self->fail(conn, self->readFailure(ec));
      conn->reader.feed(bytes.data(), bytes.size());
      // One read may bring several packets or only part of one, so the reader is drained before
      // the next read is started.
      for (;;) {
        mqtt::Packet p;
        const auto st = conn->reader.next(p);
        if (st == mqtt::Reader::Status::NeedMore) break;
        if (st != mqtt::Reader::Status::Packet) {
          return self->fail(conn, self->lostOrRefused(packetText(st)));
        }
        self->onPacket(conn, p);
        if (self->conn_ != conn) return;  // the reader and its bytes are done with
      }
      self->readMore(conn);
    });
  }

  void onPacket(const ConnPtr& conn, mqtt::Packet& p) {
    switch (p.type) {
      case mqtt::PacketType::Connack:
        if (connected_) {  // a second CONNACK: not a broker we understand
          return fail(conn, {ConnFailure::Lost, "ikinci CONNACK geldi"});
        }
        if (p.connackCode >= 1 && p.connackCode <= 5) {
          return fail(conn, {ConnFailure::AccessRefused,
                             fmt::format("yazıcı erişim kodunu reddetti (CONNACK {})",
                                         static_cast<int>(p.connackCode))});
        }
        if (p.connackCode != 0) {
          return fail(conn, {ConnFailure::Refused,
                             fmt::format("CONNACK {}", static_cast<int>(p.connackCode))});
        }
        connected_ = true;
        everConnected_ = true;
        // The wait returns to its minimum only once a broker has accepted us, so a host that opens
        // but refuses each time still sees growing waits.
        if (o_.autoReconnect) backoff_ = o_.reconnectMin;
        connectDeadline_.cancel();
        schedulePing(conn);
        if (h_.connected) h_.connected();
        return;
      case mqtt::PacketType::Publish:
        if (!connected_)
          return fail(conn, {ConnFailure::Refused, "CONNACK'ten önce PUBLISH geldi"});
        // Bits 1 and 2 of the flags hold the QoS: flags 2 gives 1 and is acknowledged, flags 0 or
        // 4 give 0 or 2 and are not.
        if (((p.flags >> 1) & 3) == 1) send(conn, mqtt::encodePuback(p.packetId));
        if (h_.message) h_.message(std::move(p.payload));
        return;
      case mqtt::PacketType::Pingresp:
        pingDeadline_.cancel();
        return;
      default:
        return;  // SUBACK and the like: nothing to do
    }
  }

  void schedulePing(const ConnPtr& conn) {
    std::weak_ptr<AsioMqttClient> weak = weak_from_this();
    keepAlive_ = after(o_.keepAlive, [weak, conn] {
      auto self = weak.lock();
      if (!self || self->conn_ != conn || !self->connected_) return;
      self->send(conn, mqtt::encodePingreq());
      // A running deadline is not pushed back by later pings. With pings every 10 s and a 15 s
      // time-out, the ping at 10 s sets the limit at 25 s and the one at 20 s leaves it there.
      if (!self->pingDeadline_.active()) {
        self->pingDeadline_ = self->after(self->o_.pingTimeout, [weak, conn] {
          if (auto s = weak.lock()) s->fail(conn, {ConnFailure::Lost, "PINGRESP gelmedi"});
        });
      }
      self->schedulePing(conn);
    });
  }

  void send(const ConnPtr& conn, std::string bytes) {
    if (!conn || conn != conn_) return;
    // The count includes the packet being written. With a limit of 100 and 90 queued, 10 more
    // bytes fit and 11 are dropped whole.
    if (conn->queued + bytes.size() > o_.maxQueued) return;  // QoS 0: dropped
    conn->queued += bytes.size();
    conn->out.push_back(std::move(bytes));
    if (!conn->writing) writeNext(conn);
  }

  void writeNext(const ConnPtr& conn) {
    conn->writing = true;
    auto self = shared_from_this();
    // The packet stays at the front until its write completes, so its bytes outlive the operation;
    // appending to a deque leaves references to its elements valid.
    conn->t->write(conn->out.front(), [self, conn](boost::system::error_code ec, std::size_t) {
      conn->writing = false;
      conn->queued -= conn->out.front().size();
      conn->out.pop_front();
      // The bookkeeping above touches only this connection's own fields, so it is harmless when
      // the connection has already been replaced.
      if (self->conn_ != conn) return;
      if (ec) {
        return self->fail(
            conn,
            self->lostOrRefused(closedByPeer(ec) ? kClosedByPeer : "yazılamadı: " + errorText(ec)));
      }
      if (!conn->out.empty()) return self->writeNext(conn);
      if (conn->closeWhenSent) self->closeConn();
    });
  }

  void closeConn() {
    connectDeadline_.cancel();
    keepAlive_.cancel();
    pingDeadline_.cancel();
    connected_ = false;
    if (conn_) {
      conn_->t->close();
      // From here on, callbacks still outstanding for the old connection find a mismatch and
      // return.
      conn_.reset();
    }
  }

  // The attempt or the connection conn ended (error, time-out, refusal).
  void fail(const ConnPtr& conn, ConnectionFailure why) {
    // The first failure of a connection wins; a later one, such as the read ending after a failed
    // write, is ignored.
    if (conn_ != conn) return;
    const bool wasConnected = connected_;
    // closeConn() uses the transport, which is null when the factory gave none.
    if (conn_->t) {
      closeConn();
    } else {
      conn_.reset();
    }
    if (stopped_) return;
    if (wasConnected && h_.connectionLost) h_.connectionLost(why);
    // Once a connection was ever accepted, later failed attempts are retried without calling
    // connectFailed. Before that, a failure is reported and not retried.
    if (everConnected_ && o_.autoReconnect) {
      scheduleReconnect();
    } else if (!wasConnected && h_.connectFailed) {
      h_.connectFailed(std::move(why));
    }
  }

  // Why open() failed: no TCP connection, the handshake, or the check.
  static ConnectionFailure openFailure(const MqttTransport& t,
                                       const boost::system::error_code& ec) {
    if (!t.reachedPeer()) return {ConnFailure::NoAnswer, errorText(ec)};
    if (ec == asio::error::access_denied) {
      return {ConnFailure::CertChanged, "yazıcı sertifikası kabul edilmedi"};
    }
    return {ConnFailure::TlsRefused, "TLS el sıkışması başarısız: " + errorText(ec)};
  }

  // A read that ended: before CONNACK the broker refused us, after it the
  // connection was lost.
  ConnectionFailure readFailure(const boost::system::error_code& ec) const {
    return lostOrRefused(closedByPeer(ec) ? std::string(kClosedByPeer) : errorText(ec));
  }
  // The printer ended the connection: a clean close, or a reset when our own
  // bytes reached a socket it had already closed (the same drop, seen a
  // moment later), so that one kicking printer reads as one reason.
  static bool closedByPeer(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
  }
  static constexpr const char* kClosedByPeer = "yazıcı bağlantıyı kapattı";
  ConnectionFailure lostOrRefused(std::string detail) const {
    // Depends on the flag as it stands now, so the reason has to be built before fail() closes the
    // connection and clears it.
    return {connected_ ? ConnFailure::Lost : ConnFailure::Refused, std::move(detail)};
  }
  static std::string packetText(mqtt::Reader::Status st) {
    return st == mqtt::Reader::Status::TooLarge ? "sınırı aşan paket" : "bozuk paket";
  }

  void scheduleReconnect() {
    const auto wait = backoff_;
    // Doubles up to the maximum: from 1 s with a limit of 30 s the waits are 1, 2, 4, 8, 16, 30,
    // 30.
    backoff_ = std::min(backoff_ * 2, o_.reconnectMax);
    std::weak_ptr<AsioMqttClient> weak = weak_from_this();
    reconnect_ = after(wait, [weak] {
      auto self = weak.lock();
      // Another attempt may have begun while this timer was due, and it must not be replaced.
      if (!self || self->stopped_ || self->conn_) return;
      self->startAttempt();
    });
  }

  MqttOptions o_;
  // Everything below is touched only on o_.executor.
  MqttHandlers h_;
  ConnPtr conn_;            // the attempt or connection under way, none between attempts
  bool connected_ = false;  // CONNACK accepted on conn_
  bool everConnected_ = false;
  bool stopped_ = false;
  std::chrono::milliseconds backoff_;
  std::uint16_t packetId_ = 0;
  TimerHandle connectDeadline_, keepAlive_, pingDeadline_, reconnect_;
};

}  // namespace

std::shared_ptr<MqttClient> NewMqttClient(const MqttOptions& o) {
  // The client has to be owned by a shared pointer, since its methods call shared_from_this().
  // Nothing is opened until connect().
  return std::make_shared<AsioMqttClient>(o);
}

}  // namespace pelvu
