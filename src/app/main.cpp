// Tallymere Pelvü: start-up, single-instance hand-over and wiring.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/monitor_factory.h"
#include "app/setup_code.h"
#include "app/stop.h"
#include "app/tray_model.h"
#include "cloud/endpoints.h"
#include "cloud/firebase.h"
#include "cloud/http_client.h"
#include "core/bounded_lane.h"
#include "core/build_config.h"
#include "core/descriptors.h"
#include "core/log.h"
#include "core/printer_pins.h"
#include "core/runtime.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "core/timings.h"
#include "core/work.h"
#include "desktop/browser.h"
#include "desktop/desktop.h"
#include "desktop/icon.h"
#include "events/event_hub.h"
#include "instance/instance.h"
#include "panel/panel_server.h"
#include "panel/supervisor_backend.h"
#include "watch/supervisor.h"

namespace {

// The event hub, once it exists: its seen-file writes still pending are
// finished before the process ends, also when the stop's watchdog fires.
std::atomic<pelvu::EventHub*> g_hub{nullptr};

// Every end after start-up goes through here, after the orderly stop (or its
// watchdog): threads of the loop and the workers may still be running, so no
// static destructor runs.
[[noreturn]] void quit(int code) {
  if (pelvu::EventHub* hub = g_hub.load()) hub->Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelvu;
  const std::string program = argc > 0 && argv[0] ? argv[0] : "pelvu";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const CommandLine cl = parseCommandLine(args);
  if (cl.outcome == CommandLine::Outcome::Help) {
    std::fputs(usageText(program).c_str(), stderr);
    return 0;
  }
  if (cl.outcome == CommandLine::Outcome::Error) {
    std::fprintf(stderr, "%s\n%s", cl.error.c_str(), usageText(program).c_str());
    return 2;
  }
  if (!cl.rest.empty() && cl.rest.front() == "setup-code") return runSetupCodeCommand();

  // Before any other thread starts: SIGINT and SIGTERM become a stop request.
  handleStopSignals();
  programStop().setDeadline(Timings::defaults().stopLimit, [](int code) {
    logf("Kapanış süresi aşıldı; süreç sonlandırılıyor");
    quit(code);
  });

  setupLog();
  std::unique_ptr<Settings> settings = LoadSettings();
  const SettingsValues sv = settings->get();
  const Timings& timings = Timings::defaults();
  const std::string url = panelURL(sv.PanelPort);

  if (alreadyRunning(sv.PanelPort, timings.probeTimeout)) {
    if (!requestShow(sv.PanelPort, sv.PanelRequiresPassword(), timings.showTimeout)) {
      openBrowser(url);
    }
    return 0;
  }

  logf("Tallymere Pelvü {} başlıyor", build::kVersion);
  // The code is a secret until used: the console shows it (and "setup-code"
  // again later), the log only says that there is one.
  if (!sv.SetupCode.empty()) {
    std::printf("Panel kurulum kodu: %s (panel şifresi oluştururken istenir)\n",
                sv.SetupCode.c_str());
    std::fflush(stdout);
    logf("Panel kurulum kodu bekliyor; kodu programın setup-code komutu gösterir");
  }
  // Sockets to printers, the panel's connections and files share one limit.
  raiseDescriptorLimit();

  // One loop thread carries every printer: a second one cost a farm of 1000
  // printers half again as much CPU (wake-ups and handoffs between the two)
  // and bought neither a faster start nor a shorter delay.
  static Runtime rt(1, 4);
  // Password hashing, printer reloads and the account's live-job writes each
  // get a lane of their own, so that none waits behind another (a flood of
  // log-ins, a slow account, a reload listing a long printer list). Live-job
  // writes are coalesced per printer, so their lane holds at most one job per
  // printer and is never full; a ticker reload the reload lane cannot take is
  // left to the next tick, and the panel's reload is coalesced. The rest
  // (monitors' file work, the panel's other blocking routes) shares the
  // runtime's workers.
  static BoundedLane hashing(1, 4);
  static BoundedLane reloads(1, 2);
  static BoundedLane accountWrites(2, std::numeric_limits<std::size_t>::max());
  const WorkLanes lanes{accountWrites.lane(), reloads.lane(), rt.lane(), rt.lane()};
  static std::unique_ptr<SecretStore> secrets = NewSecretStore(DataDir());
  static CurlHttpClient http(timings);
  auto fb = std::make_shared<Firebase>(http, *secrets, defaultEndpoints());
  std::shared_ptr<EventHub> hub = NewEventHub(*fb, sv.DeviceID, sv.Language, seenPath(),
                                              lanes.accounts, SystemClock::instance(), timings);
  g_hub = hub.get();
  MonitorContext ctx = defaultMonitorContext(rt, hub, timings);
  ctx.work = lanes.monitors;
  ctx.pins = PrinterPins::load(DataDir() / "printer_pins.json", ctx.work);
  static Supervisor sup(*settings, fb, std::move(ctx), NewMonitorFactory(), lanes.reloads);
  sup.Start();

  // The page's icon is the tray's drawing.
  const Bytes iconBytes = iconPNG(64, IconState::Active);
  static std::unique_ptr<PanelBackend> panel = NewPanelBackend(PanelWiring{
      sup, *settings, lanes.panel, hashing, reloads, [](const std::string& url) { showPanel(url); },
      [] { requestStop(0); },  // the panel's quit ends in the orderly stop
      std::string(iconBytes.begin(), iconBytes.end())});

  // The panel server's one result: an error ends the program with status 1;
  // a plain end of the server ends it with 0 only without a tray.
  std::thread([noTray = cl.noTray] {
    const Result<void> st = serve(*panel, rt.io());
    if (!st) {
      logf("Panel başlatılamadı: {}", st.error().text());
      requestStop(1);
    } else if (noTray) {
      requestStop(0);
    }
  }).detach();

  if (cl.open) {
    std::thread([url, delay = timings.openPanelDelay] {
      std::this_thread::sleep_for(delay);
      showPanel(url);
    }).detach();
  }

  // The orderly stop runs on a thread of its own, so that a window handler
  // that waits for it (the end of the session on Windows) does not hold it up.
  int code = 0;
  std::thread stopper([&code, hub, &settings] {
    code = waitForStop();
    orderlyStop(sup, *hub, *settings);
    programStop().finished();
  });
  // Tray mode returns from runTray once a stop is requested; without a tray
  // the main thread just waits for the stopper. Both end in the same orderly
  // stop.
  if (!cl.noTray) {
    ProgramTray tray(sup, programStop(), url);
    runTray(tray);
  }
  stopper.join();
  quit(code);
}
