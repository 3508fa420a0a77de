// A stand-in for a Creality printer's WebSocket service: listens on port 9999
// of a loopback address of its own, answers the "get" requests for the
// printer's parameters, its print history and its file list, pushes a full
// snapshot on connect and then mostly the fields that changed, sends
// heartbeats and counts the "ok" answers, plays a job timeline, and records
// every message it receives. Faults (dropped connections, a close after a
// reply, a handshake that never completes, raw frames) can be switched on at
// any time.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace pelvu::peers {

struct CrealitySimOptions {
  std::string address = "127.0.0.9";
  std::uint16_t port = 9999;
  // The printer's fields at start (numbers may be given as strings, the way
  // the printers send some of them).
  nlohmann::json fields = nlohmann::json::object();
  // "historyList" entries and "retGcodeFileInfo2" entries.
  nlohmann::json history = nlohmann::json::array();
  nlohmann::json files = nlohmann::json::array();
  // Heartbeat pace; zero sends none.
  std::chrono::milliseconds heartbeatEvery{0};
  // Extra header fields in the answer to the opening request (an extension
  // or a subprotocol the client did not ask for).
  std::vector<std::pair<std::string, std::string>> answerHeaders;
};

// One received message.
struct SimMessage {
  int connection = 0;  // 1 for the first accepted connection, and so on
  bool text = true;
  std::string payload;
};

class CrealitySim {
 public:
  explicit CrealitySim(CrealitySimOptions opts = {});
  ~CrealitySim();  // stops
  CrealitySim(const CrealitySim&) = delete;
  CrealitySim& operator=(const CrealitySim&) = delete;

  // Binds and serves on a thread of its own. Once per simulator.
  Result<void> Start();
  void Stop();
  std::string address() const;

  // ---- the printer
  // Lays these fields over the printer's fields. Connections learn them from
  // the answer to their next parameter request (only what changed for them).
  void set(const nlohmann::json& fields);
  nlohmann::json fields() const;
  void setHistory(nlohmann::json list);
  void setFiles(nlohmann::json list);
  // Sends one text message to every open connection now.
  void push(const std::string& text);
  // Sends one binary message to every open connection now.
  void pushBinary(const std::string& bytes);
  void setHeartbeatEvery(std::chrono::milliseconds every);
  // Plays the steps one after the other, each `every` after the last, as set().
  void play(std::vector<nlohmann::json> steps, std::chrono::milliseconds every);
  bool playing() const;

  // ---- faults
  // Closes every open connection at once (no closing handshake).
  void dropAll();
  // The n-th answer from now on (1: the next one) is followed by a close.
  void closeAfterReply(int n);
  // Accepted connections get no answer to their opening handshake.
  void stallHandshakes(bool on);
  // A printer that lost power or Wi-Fi without a reset: open connections stay
  // open but get nothing more (no answers, heartbeats or pushes), and new
  // ones get no answer to their opening handshake. Off: new connections are
  // served again.
  void goSilent(bool on);

  // ---- what arrived
  std::vector<SimMessage> received() const;
  // Received text messages equal to payload.
  int count(const std::string& payload) const;
  // Received "get" requests for this name ("ReqPrinterPara", ...).
  int requests(const std::string& name) const;
  int connections() const;      // accepted TCP connections
  int openConnections() const;  // WebSocket connections open now
  int heartbeatsSent() const;
  void clearReceived();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A job from start to finish in `steps` steps: printing ("state" 1) with
// progress, job time and used length rising, then finished ("state" 2) with
// the whole length. Some numbers are strings, as the printers send them.
std::vector<nlohmann::json> crealityJobTimeline(const std::string& path, double totalMM, int steps,
                                                int jobSeconds);

}  // namespace pelvu::peers
