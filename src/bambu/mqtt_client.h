// The MQTT client a Bambu Lab monitor talks through, behind a small interface
// of our own: the program's client runs MQTT 3.1.1 over TLS (OpenSSL on the socket) on
// the monitor's strand; unit tests use a fake that feeds reports in and
// records what goes out, or the real client over a scripted transport.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/timers.h"
#include "watch/connection_life.h"

typedef struct ssl_st SSL;

namespace pelvu {

// One byte stream to the broker: TCP, the TLS handshake, then the check of
// the broker's certificate, all in open(). Every handler runs on the
// executor the transport was made for.
class MqttTransport {
 public:
  using Done = std::function<void(boost::system::error_code)>;
  using IoDone = std::function<void(boost::system::error_code, std::size_t)>;
  // What one read brought; the bytes are valid only while the handler runs.
  using ReadDone = std::function<void(boost::system::error_code, std::string_view)>;
  virtual ~MqttTransport() = default;
  virtual void open(Done done) = 0;
  // Completes when bytes have come (at most one TLS record's worth), so a
  // connection holds no read buffer of its own while it waits.
  virtual void read(ReadDone done) = 0;
  // data stays alive until done runs.
  virtual void write(const std::string& data, IoDone done) = 0;
  // Closes at once; pending operations finish with an error.
  virtual void close() = 0;
  // Whether the TCP connection was made (a failed open() then failed in the
  // TLS handshake or the certificate check, not for want of an answer).
  virtual bool reachedPeer() const { return true; }
};

// Decides about the broker's certificate after the handshake; false closes
// the connection before anything is sent. Runs on the client's executor.
using MqttPeerCheck = std::function<bool(SSL* ssl)>;

using MqttTransportFactory = std::function<std::unique_ptr<MqttTransport>()>;

struct MqttOptions {
  std::string host;
  std::uint16_t port = 8883;
  std::string clientId;
  std::string user;
  std::string password;
  std::chrono::milliseconds keepAlive{60'000};
  std::chrono::milliseconds pingTimeout{10'000};     // PINGREQ to PINGRESP
  std::chrono::milliseconds connectTimeout{30'000};  // TCP, TLS and CONNACK together
  // Waits between automatic reconnections after a lost connection: the
  // first, doubled after every failed attempt up to the longest.
  std::chrono::milliseconds reconnectMin{1'000};
  std::chrono::milliseconds reconnectMax{120'000};
  // Off: the client never reconnects by itself; every failed attempt and
  // every lost connection is reported and the owner calls connect() again.
  bool autoReconnect = true;
  // Largest packet taken from the broker; a longer one closes the connection.
  std::size_t maxPacket = 8u << 20;
  // Largest amount of outgoing bytes queued; more is dropped (QoS 0).
  std::size_t maxQueued = 64u << 10;

  // Where the client runs (the monitor's strand), its timers, the TLS
  // client context and the certificate check. Fakes ignore them.
  boost::asio::any_io_executor executor;
  std::shared_ptr<Timers> timers;
  std::shared_ptr<boost::asio::ssl::context> tls;
  MqttPeerCheck checkPeer;
  // Tests replace the TLS transport; empty: TLS to host:port.
  MqttTransportFactory transport;
};

// Called on the client's executor (the monitor's strand); a handler hands
// things on and returns. It never blocks.
struct MqttHandlers {
  std::function<void()> connected;  // every successful connection
  // A connect() attempt failed, or an established connection broke; with why.
  std::function<void(ConnectionFailure)> connectFailed;
  std::function<void(ConnectionFailure)> connectionLost;
  std::function<void(std::string payload)> message;  // one message of a subscribed topic
};

class MqttClient {
 public:
  virtual ~MqttClient() = default;
  // Installs the handlers; called once, before connect.
  virtual void setHandlers(MqttHandlers h) = 0;
  // Starts one connection attempt; returns at once. The outcome arrives as
  // connected or connectFailed. With autoReconnect, after a first success
  // the client reconnects by itself whenever the connection is lost.
  virtual void connect() = 0;
  // None of these waits for the broker; failures are not reported.
  virtual void subscribe(const std::string& topic, int qos) = 0;
  virtual void publish(const std::string& topic, const std::string& payload, int qos,
                       bool retained) = 0;
  // Closes the connection, giving work in progress at most quiesce; returns
  // at once. The client does nothing more afterwards.
  virtual void disconnect(std::chrono::milliseconds quiesce) = 0;
  // Drops the connection or the wait under way and starts a new attempt at
  // once (a certificate accepted by the user). No-op after disconnect.
  virtual void reconnectNow() {}
};

using MqttClientFactory = std::function<std::shared_ptr<MqttClient>(const MqttOptions&)>;

// The program's client: MQTT 3.1.1 over TLS (o.tls) on o.executor, waits
// through o.timers. Safe to call from any thread; work runs on o.executor.
std::shared_ptr<MqttClient> NewMqttClient(const MqttOptions& o);

// The TLS transport the program uses (TCP to host:port, handshake, check).
std::unique_ptr<MqttTransport> NewTlsMqttTransport(const boost::asio::any_io_executor& ex,
                                                   std::shared_ptr<boost::asio::ssl::context> tls,
                                                   std::string host, std::uint16_t port,
                                                   MqttPeerCheck check);

}  // namespace pelvu
