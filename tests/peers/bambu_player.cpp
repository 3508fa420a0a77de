/*
 * Plays the printer's side of an MQTT conversation: it publishes status reports for one serial and
 * answers requests for the full status. Report lists are built beforehand from a job script and a
 * starting state, then played in order with a pause after each one. A mutex-guarded state absorbs
 * each report that goes through send, so a full answer reflects what has been played so far.
 * Nothing is published until Start has created the client, nor after Stop has destroyed it.
 */
#include "peers/bambu_player.h"

#include <mqtt/async_client.h>

#include <thread>

#include "bambu/report.h"

namespace pelvu::peers {

// Only tray 0 has a filament type and colour; trays 1 to 3 carry just an id, the form an empty
// slot takes here.
Value idlePrinterState() {
  return Value::parse(R"({
    "gcode_state": "IDLE", "stg_cur": 255, "subtask_name": "", "task_id": "0",
    "gcode_file": "", "mc_percent": 0, "mc_remaining_time": 0, "hms": [],
    "mapping": [0],
    "ams": {"tray_exist_bits": "1", "ams": [{"id": "0", "tray": [
      {"id": "0", "tray_uuid": "00000000000000000000000000000000", "tray_type": "PLA",
       "tray_color": "FF0000FF"},
      {"id": "1"}, {"id": "2"}, {"id": "3"}]}]}
  })");
}

// The order is PREPARE, RUNNING, the progress steps, then FAILED or FINISH. The deltas are built
// first, whatever the style, and expanded to full states only at the end.
std::vector<Value> jobTimeline(PrinterStyle style, const JobScript& job, const Value& initial) {
  std::vector<Value> deltas;
  deltas.push_back(Value{{"gcode_state", "PREPARE"},
                         {"subtask_name", job.name},
                         {"task_id", job.taskId},
                         {"gcode_file", job.gcodeFile},
                         {"stg_cur", 2},
                         {"mc_percent", 0}});
  deltas.push_back(
      Value{{"gcode_state", "RUNNING"}, {"stg_cur", "0"}, {"mc_remaining_time", "30"}});
  // At least one progress report is made, even for zero or negative input, which also keeps the
  // divisor below at 2 or more.
  const int steps = std::max(1, job.progressSteps);
  for (int i = 1; i <= steps; ++i) {
    // Dividing by steps + 1 keeps progress strictly between the start and the end. With 3 steps
    // the percentages are 25, 50 and 75, and the remaining times 23, 15 and 8 through integer
    // division.
    const int pct = i * 100 / (steps + 1);
    Value d{{"mc_remaining_time", 30 - 30 * i / (steps + 1)}};
    if (i % 2) {
      d["mc_percent"] = std::to_string(pct);  // P1 sends some numbers as text
    } else {
      d["mc_percent"] = pct;
    }
    deltas.push_back(std::move(d));
  }
  if (job.fails) {
    // A failure the printer reports in the middle of the job (a clogged
    // nozzle's code), not one the user asked for.
    deltas.push_back(
        Value{{"gcode_state", "FAILED"}, {"print_error", 117473284}, {"stg_cur", 255}});
  } else {
    deltas.push_back(Value{{"gcode_state", "FINISH"},
                           {"mc_percent", 100},
                           {"mc_remaining_time", 0},
                           {"stg_cur", 255}});
  }
  // P1 reports hold only the changed members. For other styles each report is the whole state so
  // far, so the RUNNING one still carries the job name set by PREPARE.
  if (style == PrinterStyle::P1) return deltas;
  std::vector<Value> full;
  Value state = initial;
  for (const auto& d : deltas) {
    deepMerge(state, d);
    full.push_back(state);
  }
  return full;
}

BambuPlayer::BambuPlayer(std::string brokerUri, std::string serial, std::string accessCode,
                         Value state)
    : uri_(std::move(brokerUri)),
      serial_(std::move(serial)),
      accessCode_(std::move(accessCode)),
      state_(std::move(state)) {}

BambuPlayer::~BambuPlayer() { Stop(); }

Result<void> BambuPlayer::Start() {
  try {
    cli_ = std::make_unique<mqtt::async_client>(uri_, "player-" + serial_, nullptr);
    mqtt::ssl_options ssl;
    ssl.set_enable_server_cert_auth(false);
    ssl.set_verify(false);
    mqtt::connect_options opts;
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    opts.set_user_name("bblp");
    opts.set_password(accessCode_);
    opts.set_clean_session(true);
    opts.set_keep_alive_interval(30);
    opts.set_connect_timeout(5);
    opts.set_automatic_reconnect(1, 2);
    opts.set_ssl(ssl);
    const std::string request = "device/" + serial_ + "/request";
    auto* cli = cli_.get();
    // Shared with the handler, which outlives this call; it tells the first connection from later
    // ones.
    auto first = std::make_shared<std::atomic<bool>>(true);
    // Runs on every connect. A clean session loses its subscriptions, so the topic must be
    // subscribed again after each reconnect.
    cli_->set_connected_handler([this, cli, request, first](const std::string&) {
      try {
        cli->subscribe(request, 0);
      } catch (...) {
      }
      // Back after an outage: like a printer coming up, say everything once.
      if (!first->exchange(false)) answerPushall();
    });
    cli_->set_message_callback([this](mqtt::const_message_ptr msg) {
      if (msg && msg->get_payload_str().find("\"pushall\"") != std::string::npos) {
        ++pushalls_;
        answerPushall();
      }
    });
    // A timeout returns false here, while a refused connection throws and becomes an Error in the
    // catch below.
    if (!cli_->connect(opts)->wait_for(std::chrono::seconds(10))) {
      return Error{ErrorCode::Failed, "player: no connection to " + uri_};
    }
    // Wait until the request topic is subscribed before anyone asks.
    for (int i = 0; i < 100 && !cli_->is_connected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The handler does not wait for its own subscription, so this repeats it and waits up to five
    // seconds for the acknowledgement. Subscribing twice to one topic just replaces the
    // subscription.
    cli_->subscribe(request, 0)->wait_for(std::chrono::seconds(5));
  } catch (const std::exception& e) {
    return Error{ErrorCode::Failed, std::string("player: ") + e.what()};
  }
  return {};
}

void BambuPlayer::Stop() {
  if (!cli_) return;
  try {
    cli_->disconnect(0)->wait_for(std::chrono::seconds(2));
  } catch (...) {
  }
  cli_.reset();
}

bool BambuPlayer::connected() const { return cli_ && cli_->is_connected(); }

Value BambuPlayer::state() const {
  std::lock_guard l(mu_);
  return state_;
}

// Publishes the text unchanged and leaves the stored state alone, so a later full answer won't
// include it.
void BambuPlayer::sendRaw(const std::string& payload) {
  if (!cli_) return;
  try {
    cli_->publish("device/" + serial_ + "/report", payload.data(), payload.size(), 0, false);
  } catch (...) {
  }
}

// Merges before publishing, so a full answer made after the report already contains it. The lock
// is released before the network call.
void BambuPlayer::send(const Value& print) {
  {
    std::lock_guard l(mu_);
    deepMerge(state_, print);
  }
  sendRaw(dumpJson(Value{{"print", print}}));
}

void BambuPlayer::play(const std::vector<Value>& reports, std::chrono::milliseconds gap) {
  for (const auto& r : reports) {
    send(r);
    std::this_thread::sleep_for(gap);
  }
}

// Works on a copy, so the lock isn't held while publishing and the two members added below never
// enter the stored state.
void BambuPlayer::answerPushall() {
  Value full;
  {
    std::lock_guard l(mu_);
    full = state_;
  }
  full["command"] = "push_status";
  full["msg"] = 0;
  sendRaw(dumpJson(Value{{"print", full}}));
}

}  // namespace pelvu::peers
