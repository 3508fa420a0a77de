// Plays a Bambu Lab printer on a broker: answers the full-report request on
// "device/<serial>/request" with its whole state on "device/<serial>/report",
// and publishes the reports of a job timeline as P1/A1 printers send them
// (deltas, numbers sometimes as text) or as X1 printers do (full objects).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/docvalue.h"
#include "core/result.h"

namespace mqtt {
class async_client;
}

namespace pelvu::peers {

enum class PrinterStyle { P1, X1 };

struct JobScript {
  std::string name = "kutu";
  std::string taskId = "0";  // LAN jobs carry "0"
  std::string gcodeFile = "/data/Metadata/plate_1.gcode";
  int progressSteps = 4;  // reports between start and end
  bool fails = false;     // ends in FAILED (with an error code) instead of FINISH
};

// The state of an idle printer: IDLE, stage 255, one AMS unit whose first
// tray holds an untagged spool and whose other trays are empty ({"id":"n"}).
Value idlePrinterState();

// The reports of one job from PREPARE to FINISH (or FAILED). P1 style: only what changed
// (FINISH and the name stay after the end); X1 style: the full object each time.
std::vector<Value> jobTimeline(PrinterStyle style, const JobScript& job,
                               const Value& initial = idlePrinterState());

class BambuPlayer {
 public:
  BambuPlayer(std::string brokerUri, std::string serial, std::string accessCode,
              Value state = idlePrinterState());
  ~BambuPlayer();
  BambuPlayer(const BambuPlayer&) = delete;
  BambuPlayer& operator=(const BambuPlayer&) = delete;

  // Connects (waiting at most 10 s) and listens for requests; reconnects by
  // itself when the broker goes away.
  Result<void> Start();
  void Stop();

  // Publishes one report's "print" object and merges it into the state.
  void send(const Value& print);
  // Sends the reports one after the other, gap apart.
  void play(const std::vector<Value>& reports, std::chrono::milliseconds gap);
  // Publishes a raw payload as it is (faults).
  void sendRaw(const std::string& payload);

  Value state() const;
  int pushallRequests() const { return pushalls_.load(); }
  bool connected() const;

 private:
  void answerPushall();

  std::string uri_, serial_, accessCode_;
  mutable std::mutex mu_;
  Value state_;
  std::atomic<int> pushalls_{0};
  std::unique_ptr<::mqtt::async_client> cli_;
};

}  // namespace pelvu::peers
