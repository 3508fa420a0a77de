// The cost of handling one Bambu Lab report (decode, merge, detect, and the
// summary made again when it changed) against only parsing its JSON with
// nlohmann, in the same run, as a ratio.
//
//   build/bench_bambu_report [ITERATIONS]

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bambu/bambu_monitor.h"
#include "events/event_sink.h"

namespace {

using namespace pelvu;

struct NullMqtt final : MqttClient {
  void setHandlers(MqttHandlers) override {}
  void connect() override {}
  void subscribe(const std::string&, int) override {}
  void publish(const std::string&, const std::string&, int, bool) override {}
  void disconnect(std::chrono::milliseconds) override {}
};

// Events and live jobs go nowhere: the monitor's own work is measured.
struct NullSink final : EventSink {
  void Emit(Event) override {}
  void UpdateLiveJob(const std::string&, const Value&) override {}
};

// A full report as an X1 sends it while printing (trimmed to the members
// that matter, with the usual bulk of temperatures and fans).
std::string fullReport() {
  Value print = Value::parse(R"({
    "gcode_state":"RUNNING","subtask_name":"dişli kutusu","task_id":"123456789",
    "gcode_file":"/data/Metadata/plate_1.gcode","mc_percent":42,"mc_remaining_time":71,
    "stg_cur":0,"hms":[{"attr":83887360,"code":131073}],"mapping":[0,1,2],
    "bed_temper":55.0,"bed_target_temper":55.0,"nozzle_temper":220.1,
    "nozzle_target_temper":220.0,"chamber_temper":31,"cooling_fan_speed":"15",
    "big_fan1_speed":"0","big_fan2_speed":"0","heatbreak_fan_speed":"15","layer_num":88,
    "total_layer_num":240,"spd_lvl":2,"spd_mag":100,"wifi_signal":"-51dBm",
    "lights_report":[{"node":"chamber_light","mode":"on"}],
    "ams":{"tray_exist_bits":"f","tray_now":"1","ams":[{"id":"0","humidity":"4","temp":"27.3",
      "tray":[
        {"id":"0","tray_uuid":"A1B2C3D4E5F600000000000000000001","tray_type":"PLA","tray_color":"FF0000FF","remain":80},
        {"id":"1","tray_uuid":"00000000000000000000000000000000","tray_type":"PETG","tray_color":"00FF00FF","remain":-1},
        {"id":"2","tray_uuid":"00000000000000000000000000000000","tray_type":"PLA","tray_color":"FFFFFFFF","remain":-1},
        {"id":"3","tray_uuid":"B1B2C3D4E5F600000000000000000002","tray_type":"ABS","tray_color":"000000FF","remain":12}]}]}
  })");
  print["command"] = "push_status";
  // A two-element list starting with a string becomes an object member in nlohmann, so this yields
  // {"print": {...}}, the same envelope the delta uses.
  return Value{{"print", print}}.dump();
}

// Returns the total seconds for n calls, loop overhead included; the caller divides by n.
template <typename F>
double timeIt(int n, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  boost::asio::io_context io;
  BambuContext ctx;
  ctx.io = io.get_executor();
  ctx.hub = std::make_shared<NullSink>();
  ctx.clock = std::make_shared<ManualClock>();
  BambuDeps deps;
  deps.mqtt = [](const MqttOptions&) { return std::make_shared<NullMqtt>(); };
  PrinterInfo p;
  p.kind = "bambu";
  p.serial = "01P00A123456789";
  auto monitor = NewBambuMonitor(p, ctx, deps);
  monitor->Start();

  // Each kind of report in two forms that alternate, so every report moves
  // what a reader sees (progress, remaining time) and the summary is made
  // anew every time: the dearest case. A report sent again as it was (a
  // full report repeating what the deltas said) changes nothing.
  const std::string full[2] = {fullReport(), [&] {
                                 std::string f = fullReport();
                                 const auto at = f.find("\"mc_percent\":42");
                                 return f.replace(at, 16, "\"mc_percent\":43");
                               }()};
  const std::string delta[2] = {
      R"({"print":{"mc_percent":"43","mc_remaining_time":70,"layer_num":89}})",
      R"({"print":{"mc_percent":"44","mc_remaining_time":69,"layer_num":90}})"};
  const std::string repeat[2] = {delta[1], delta[1]};
  std::size_t sink = 0;
  const std::pair<const char*, const std::string*> kinds[] = {
      {"full report", full}, {"delta report", delta}, {"same delta", repeat}};
  for (const auto& [label, payloads] : kinds) {
    const double parse = timeIt(n, [&](int i) {
      auto v = Value::parse(payloads[i & 1], nullptr, false);
      sink += v.size();
    });
    const double handle = timeIt(n, [&](int i) { monitor->onReport(payloads[i & 1]); });
    std::printf("%-13s %6zu bytes: parse %.2f us, handle %.2f us, ratio %.2f\n", label,
                payloads[0].size(), parse / n * 1e6, handle / n * 1e6, handle / parse);
  }
  monitor->Stop();
  return sink == 0 ? 1 : 0;
}
