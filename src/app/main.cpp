// Tallymere Pelvü: start-up, single-instance hand-over, wiring and the end.
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/cli.h"
#include "app/desktop_notices.h"
#include "app/first_start.h"
#include "app/printer_kinds.h"
#include "app/setup_code.h"
#include "app/stop.h"
#include "app/supervisor_backend.h"
#include "app/timings.h"
#include "app/tray_model.h"
#include "cloud/endpoints.h"
#include "cloud/firebase.h"
#include "cloud/http_client.h"
#include "core/bounded_lane.h"
#include "core/build_config.h"
#include "core/descriptors.h"
#include "core/log.h"
#include "core/network_watch.h"
#include "core/runtime.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "core/sockets.h"
#include "core/work.h"
#include "desktop/browser.h"
#include "desktop/desktop.h"
#include "desktop/icon.h"
#include "desktop/start_at_sign_in.h"
#include "desktop/user_notice.h"
#include "events/event_hub.h"
#include "events/usage_ledger.h"
#include "instance/instance.h"
#include "instance/instance_lock.h"
#include "panel/panel_api.h"
#include "panel/panel_server.h"
#include "watch/printer_pins.h"
#include "watch/supervisor.h"

namespace {

using namespace pelvu;
using namespace std::chrono_literals;

// How long a second start waits for the running watcher's panel to answer
// (it may be starting itself) before it opens the browser.
constexpr auto kHandOverWait = 10s;

// A watcher runs on this data folder: bring its panel up, or the browser, and
// touch no file (no log line either: the log is the running one's).
int handOver(const std::filesystem::path& dir, const Timings& timings) {
  Result<SettingsValues> stored = peekSettings(dir);
  const std::optional<SettingsValues> sv =
      stored ? std::optional(std::move(stored).value()) : std::nullopt;
  const long long port = sv ? sv->panelPort : 8765;
  const bool networkPanel = sv && sv->PanelRequiresPassword();
  const std::string url = panelURL(port);
  if (!networkPanel) {
    const auto until = std::chrono::steady_clock::now() + kHandOverWait;
    while (!alreadyRunning(port, timings.probeTimeout)) {
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(200ms);
    }
    if (requestShow(port, networkPanel, timings.showTimeout)) return 0;
  }
  openBrowser(url);
  return 0;
}

// What the user is told when another program holds the panel's port.
std::string portTakenText(long long port) {
  return fmt::format(
      "Panel kapısı {} başka bir program tarafından kullanılıyor; ayarlardaki panelPort ile "
      "başka bir kapı seçin",
      port);
}

// Whether another program holds the panel's address: it answers there, or
// the address cannot be bound for being in use.
bool portTaken(const SettingsValues& sv, const Timings& timings) {
  if (alreadyRunning(sv.panelPort, timings.probeTimeout)) return true;
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  const std::string host =
      sv.panelHost == "localhost" || sv.panelHost == "::1" ? "127.0.0.1" : sv.panelHost;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec || sv.panelPort <= 0 || sv.panelPort > 65535) return false;
  asio::io_context io;
  tcp::acceptor a(io);
  const tcp::endpoint ep(addr, static_cast<unsigned short>(sv.panelPort));
  a.open(ep.protocol(), ec);
  if (ec) return false;
  reuseListenAddress(a, ec);
  a.bind(ep, ec);
  return ec == asio::error::address_in_use;
}

// Everything the running program owns, in the order it is built; the end
// takes it apart in the opposite order, after stopping what still runs.
int run(const CommandLine& cl) {
  keepFewAllocatorArenas();
  const Timings& timings = Timings::defaults();
  // The hub, once it exists: a stop that overruns its deadline still ends
  // the seen-file and outbox writes first.
  std::atomic<EventHub*> hubAtExit{nullptr};
  programStop().setDeadline(timings.stopLimit, [&hubAtExit](int code) {
    logf("Kapanış süresi aşıldı; süreç sonlandırılıyor");
    if (EventHub* hub = hubAtExit.load()) hub->Flush();
    std::fflush(stdout);
    std::fflush(stderr);
    endProcessNow(code);
  });

  setupLog();
  // The lock comes before any other file of the data folder is opened.
  const std::filesystem::path dir = DataDir();
  Result<std::unique_ptr<InstanceLock>> locked = InstanceLock::take(dir);
  if (!locked && locked.error().code == ErrorCode::InUse) return handOver(dir, timings);
  const std::string lockError = locked ? std::string() : locked.error().detail;
  std::unique_ptr<InstanceLock> lock = locked ? std::move(locked).value() : nullptr;

  std::unique_ptr<Settings> settings = LoadSettings();
  const SettingsValues sv = settings->get();
  const std::string url = panelURL(sv.panelPort);

  logf("Tallymere Pelvü {} başlıyor", build::kVersion);
  if (!lock) {
    logf("UYARI: veri klasörünün kilidi alınamadı ({}); ikinci bir başlatma fark edilmeyebilir",
         lockError);
  }
  // No Pelvü runs on this folder (the lock says so): whoever holds the
  // panel's port is another program, and it gets no hand-over.
  if (portTaken(sv, timings)) {
    const std::string text = portTakenText(sv.panelPort);
    logf("Panel başlatılamadı: {}", text);
    tellUser(text);
    return 1;
  }
  // The code is a secret until used: the console shows it (and "setup-code"
  // again later), the log only says that there is one.
  if (!sv.setupCode.empty()) {
    std::printf("Panel kurulum kodu: %s (panel şifresi oluştururken istenir)\n",
                sv.setupCode.c_str());
    std::fflush(stdout);
    logf("Panel kurulum kodu bekliyor; kodu programın setup-code komutu gösterir");
  }
  // Sockets to printers, the panel's connections and files share one limit.
  raiseDescriptorLimit();

  std::unique_ptr<SecretStore> secrets = NewSecretStore(dir);
  CurlHttpClient http(timings);
  auto fb = std::make_shared<Firebase>(http, *secrets, defaultEndpoints());
  // Password hashing, printer reloads and the account's live-job writes each
  // get a lane of their own, so that none waits behind another (a flood of
  // log-ins, a slow account, a reload listing a long printer list). Live-job
  // writes are coalesced per printer, so their lane holds at most one job per
  // printer and is never full; a ticker reload the reload lane cannot take is
  // left to the next tick, and the panel's reload is coalesced. The rest
  // (monitors' file work, the panel's other blocking routes) shares the
  // runtime's workers.
  BoundedLane hashing(1, 4);
  BoundedLane reloads(1, 2);
  BoundedLane accountWrites(2, std::numeric_limits<std::size_t>::max());
  // One loop thread carries every printer: a second one cost a farm of 1000
  // printers half again as much CPU (wake-ups and handoffs between the two)
  // and bought neither a faster start nor a shorter delay.
  Runtime rt(1, 4);
  rt.releaseFreeMemoryEvery(std::chrono::seconds(30));
  const WorkLanes lanes{accountWrites.lane(), reloads.lane(), rt.lane(), rt.lane()};
  std::shared_ptr<EventHub> hub = NewEventHub(*fb, sv.deviceId, sv.language, seenPath(),
                                              lanes.accounts, SystemClock::instance(), timings);
  // Finished and failed jobs are counted on their way to the hub.
  auto usage = std::make_shared<UsageLedger>(dir / "usage.json", rt.lane());
  hub = withUsageLedger(hub, usage);
  hubAtExit = hub.get();
  MonitorContext ctx = defaultMonitorContext(rt, hub);
  ctx.work = lanes.monitors;
  auto pins = PrinterPins::load(dir / "printer_pins.json", ctx.work);
  auto sup = std::make_unique<Supervisor>(*settings, fb, fb, hub, std::move(ctx),
                                          NewPrinterKinds(pins, timings), lanes.reloads, timings);
  // Balloons hear the events the hub accepts from the first one on; what the
  // start shows while nobody is signed in is decided before the restore.
  DesktopNotices notices(*settings, dir / "notified_problems.json");
  hub->OnAccepted([&notices](const Event& e) { notices.onEvent(e); });
  const StartView view =
      startView({hasDesktop() && !cl.noTray, cl.autostart, takeFirstStartMark(),
                 !secrets->GetSecret(kRefreshTokenSecret).empty(), !sv.setupCode.empty()});
  if (view.signInBalloon) notices.hintSignIn();

  // The panel comes first, whatever the account does.
  const Bytes iconBytes = iconPNG(64, IconState::Active);
  std::unique_ptr<PanelBackend> backend = NewPanelBackend(PanelWiring{
      *sup, *hub, *settings, lanes.panel, hashing, reloads,
      [](const std::string& u) { showPanel(u); },
      [] { requestStop(0); },  // the panel's quit ends in the orderly stop
      std::string(iconBytes.begin(), iconBytes.end()), [usage] { return usage->Totals(); }});
  PanelLimits limits;
  limits.sessionLifetime = timings.panelSession;
  limits.failureWindow = timings.panelFailureWindow;
  limits.quitDelay = timings.panelQuitDelay;
  auto api = std::make_unique<PanelApi>(*backend, SteadyClock::instance(), limits);
  auto server = std::make_unique<PanelServer>(rt.io(), *api, panelServerLimits(descriptorLimit()));
  logf("Panel: {}", url);
  if (Result<void> st = server->listen(sv.panelHost, sv.panelPort); !st) {
    // Taken between the check above and now: told the same way.
    if (st.error().code == ErrorCode::InUse) {
      const std::string text = portTakenText(sv.panelPort);
      logf("Panel başlatılamadı: {}", text);
      tellUser(text);
    } else {
      logf("Panel başlatılamadı: {}", st.error().detail);
    }
    server->stop();
    rt.stop();
    return 1;
  }
  // The panel server's one result: an error ends the program with status 1;
  // a plain end of the server ends it with 0 only without a tray.
  std::thread panelWatch([done = server->done(), noTray = cl.noTray] {
    const Result<void> st = done.get();
    if (programStop().requested()) return;  // the end closed it
    if (!st) {
      logf("Panel başlatılamadı: {}", st.error().detail);
      requestStop(1);
    } else if (noTray) {
      requestStop(0);
    }
  });

  // Restoring the session, listing the printers and connecting them run in
  // the background; a change of the network retries a restore that waits.
  sup->Start();
  std::unique_ptr<NetworkWatch> network = watchNetwork([s = sup.get()] { s->RetryAccountNow(); });

  std::thread opener;
  if (cl.open || view.openPanel) {
    opener = std::thread([url, delay = timings.openPanelDelay] {
      if (!programStop().waitFor(delay)) showPanel(url);
    });
  }

  // The orderly stop runs on a thread of its own, so that a window handler
  // that waits for it (the end of the session on Windows) does not hold it up.
  int code = 0;
  std::thread stopper([&] {
    code = waitForStop();
    // No request still on its way to the account holds the stop up.
    http.Close();
    orderlyStop(*sup, *hub, *settings);
    programStop().finished();
  });
  // Tray mode returns from runTray once a stop is requested; without a tray
  // the main thread just waits for the stopper. Both end in the same orderly
  // stop.
  if (!cl.noTray) {
    ProgramTray tray(*sup, *fb, *settings, programStop(), url, &notices);
    runTray(tray);
  }
  stopper.join();

  // What still runs, stopped in order: the network watch, the panel's
  // listener, the loop and the workers, the lanes; then the owners go in the
  // opposite order of their making.
  network.reset();
  if (opener.joinable()) opener.join();
  server->stop();
  panelWatch.join();
  rt.stop();
  hashing.stop();
  reloads.stop();
  accountWrites.stop();
  server.reset();
  api.reset();
  backend.reset();
  sup.reset();
  hubAtExit = nullptr;
  hub.reset();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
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
  const int code = run(cl);
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}
