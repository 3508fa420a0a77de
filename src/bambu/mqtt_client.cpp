#include "bambu/mqtt_client.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <mutex>

namespace pelvu {
namespace {

// A certificate folder that can hold no certificates.
constexpr const char* kNoTrustedCertificates = "/dev/null";

int wholeSeconds(std::chrono::milliseconds d, int atLeast) {
  return std::max(atLeast, static_cast<int>((d.count() + 999) / 1000));
}

// The handlers live in a shared relay so that Paho's threads never touch a
// half-destroyed client of ours.
struct Relay {
  std::mutex mu;
  MqttHandlers h;

  template <typename F>
  void with(F&& f) {
    MqttHandlers copy;
    {
      std::lock_guard lock(mu);
      copy = h;
    }
    f(copy);
  }
};

class ConnectListener final : public mqtt::iaction_listener {
 public:
  explicit ConnectListener(std::shared_ptr<Relay> r) : relay_(std::move(r)) {}
  void on_failure(const mqtt::token&) override {
    relay_->with([](MqttHandlers& h) {
      if (h.connectFailed) h.connectFailed();
    });
  }
  void on_success(const mqtt::token&) override {}  // the connected handler reports it

 private:
  std::shared_ptr<Relay> relay_;
};

class PahoMqttClient final : public MqttClient {
 public:
  explicit PahoMqttClient(const MqttOptions& o)
      : relay_(std::make_shared<Relay>()), listener_(relay_) {
    try {
      cli_ = std::make_unique<mqtt::async_client>(o.uri, o.clientId, nullptr);
    } catch (...) {
      cli_.reset();
      return;
    }
    ssl_.set_enable_server_cert_auth(false);
    ssl_.set_verify(false);
    // Printers present certificates of their own making, which are not
    // verified. Without a folder of trusted certificates Paho loads the whole
    // system bundle into a TLS context of its own for every printer (about
    // 380 KB each); a folder that holds none keeps that empty. The options
    // live as long as the client: copies of them made by Paho's C++ layer
    // may keep pointing at this folder name.
    ssl_.ca_path(kNoTrustedCertificates);

    opts_.set_mqtt_version(MQTTVERSION_3_1_1);
    opts_.set_user_name(o.user);
    opts_.set_password(o.password);
    opts_.set_clean_session(true);
    opts_.set_keep_alive_interval(wholeSeconds(o.keepAlive, 1));
    opts_.set_connect_timeout(wholeSeconds(o.connectTimeout, 1));
    opts_.set_automatic_reconnect(wholeSeconds(o.reconnectMin, 1), wholeSeconds(o.reconnectMax, 1));
    opts_.set_ssl(ssl_);

    auto relay = relay_;
    cli_->set_connected_handler([relay](const std::string&) {
      relay->with([](MqttHandlers& h) {
        if (h.connected) h.connected();
      });
    });
    cli_->set_connection_lost_handler([relay](const std::string&) {
      relay->with([](MqttHandlers& h) {
        if (h.connectionLost) h.connectionLost();
      });
    });
    cli_->set_message_callback([relay](mqtt::const_message_ptr msg) {
      if (!msg) return;
      const auto& payload = msg->get_payload_ref();
      if (payload.size() > kMaxMqttPayload) return;  // dropped before any copy
      relay->with([&](MqttHandlers& h) {
        if (h.message) h.message(std::string(payload.data(), payload.size()));
      });
    });
  }

  // Runs off Paho's threads (the monitor hands its client to the worker
  // pool): closes the connection, giving it a quarter of a second, then frees
  // the Paho client so that no callback of it can run afterwards.
  ~PahoMqttClient() override {
    {
      std::lock_guard lock(relay_->mu);
      relay_->h = MqttHandlers{};
    }
    if (!cli_) return;
    try {
      cli_->disconnect(0)->wait_for(std::chrono::milliseconds(250));
    } catch (...) {
    }
  }

  void setHandlers(MqttHandlers h) override {
    std::lock_guard lock(relay_->mu);
    relay_->h = std::move(h);
  }

  void connect() override {
    bool failed = !cli_;
    if (!failed) {
      try {
        cli_->connect(opts_, nullptr, listener_);
      } catch (...) {
        failed = true;
      }
    }
    if (failed) {
      relay_->with([](MqttHandlers& h) {
        if (h.connectFailed) h.connectFailed();
      });
    }
  }

  void subscribe(const std::string& topic, int qos) override {
    if (!cli_) return;
    try {
      cli_->subscribe(topic, qos);
    } catch (...) {
    }
  }

  void publish(const std::string& topic, const std::string& payload, int qos,
               bool retained) override {
    if (!cli_) return;
    try {
      cli_->publish(topic, payload.data(), payload.size(), qos, retained);
    } catch (...) {
    }
  }

  void disconnect(std::chrono::milliseconds quiesce) override {
    if (!cli_) return;
    try {
      cli_->disconnect(static_cast<int>(quiesce.count()));
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<Relay> relay_;
  ConnectListener listener_;
  mqtt::ssl_options ssl_;
  mqtt::connect_options opts_;
  std::unique_ptr<mqtt::async_client> cli_;
};

}  // namespace

std::shared_ptr<MqttClient> NewPahoMqttClient(const MqttOptions& o) {
  return std::make_shared<PahoMqttClient>(o);
}

}  // namespace pelvu
