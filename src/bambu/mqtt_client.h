// The MQTT client a Bambu Lab monitor talks through, behind a small interface
// of our own: the program uses Eclipse Paho over TLS, unit tests a fake that
// feeds reports in and records what goes out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace pelvu {

struct MqttOptions {
  std::string uri;  // "ssl://host:8883"
  std::string clientId;
  std::string user;
  std::string password;
  std::chrono::milliseconds keepAlive{60'000};
  std::chrono::milliseconds connectTimeout{30'000};
  // Waits between automatic reconnections after a lost connection.
  std::chrono::milliseconds reconnectMin{1'000};
  std::chrono::milliseconds reconnectMax{120'000};
};

// Called on the client's own threads; a handler copies what it needs, hands
// it on and returns. It never blocks.
struct MqttHandlers {
  std::function<void()> connected;                   // every successful connection
  std::function<void()> connectFailed;               // a connect() attempt failed
  std::function<void()> connectionLost;              // an established connection broke
  std::function<void(std::string payload)> message;  // one message of a subscribed topic
};

class MqttClient {
 public:
  virtual ~MqttClient() = default;
  // Installs the handlers; called once, before connect.
  virtual void setHandlers(MqttHandlers h) = 0;
  // Starts one connection attempt; returns at once. The outcome arrives as
  // connected or connectFailed.
  virtual void connect() = 0;
  // None of these waits for the broker; failures are not reported.
  virtual void subscribe(const std::string& topic, int qos) = 0;
  virtual void publish(const std::string& topic, const std::string& payload, int qos,
                       bool retained) = 0;
  // Closes the connection, giving work in progress at most quiesce; returns at once.
  virtual void disconnect(std::chrono::milliseconds quiesce) = 0;
};

using MqttClientFactory = std::function<std::shared_ptr<MqttClient>(const MqttOptions&)>;

// Paho MQTT (3.1.1 over TLS, the server's certificate not verified, clean
// session, automatic reconnection). Messages larger than kMaxMqttPayload are
// dropped before they are copied.
std::shared_ptr<MqttClient> NewPahoMqttClient(const MqttOptions& o);

inline constexpr std::size_t kMaxMqttPayload = 8u << 20;

}  // namespace pelvu
