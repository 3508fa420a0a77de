// Tallymere Pelvü: start-up, single-instance hand-over and wiring.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/instance.h"
#include "app/setup_code.h"
#include "cloud/endpoints.h"
#include "cloud/firebase.h"
#include "cloud/http_client.h"
#include "core/build_config.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "core/timings.h"
#include "desktop/browser.h"
#include "desktop/desktop_placeholder.h"
#include "events/event_hub.h"
#include "panel/panel_server.h"
#include "watch/monitor_factory.h"
#include "watch/supervisor.h"

namespace {

// Every end after start-up is an explicit exit: nothing is saved at exit and
// the monitors are not stopped.
[[noreturn]] void quit(int code) {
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
  if (!sv.SetupCode.empty()) {
    logf("Panel kurulum kodu: {} (panel şifresi oluştururken istenir)", sv.SetupCode);
  }

  static Runtime rt(2, 4);
  static std::unique_ptr<SecretStore> secrets = NewSecretStore(DataDir());
  static CurlHttpClient http(timings);
  auto fb = std::make_shared<Firebase>(http, *secrets, defaultEndpoints());
  std::shared_ptr<EventHub> hub =
      NewEventHub(*fb, sv.DeviceID, sv.Language, seenPath(), rt, SystemClock::instance(), timings);
  static Supervisor sup(*settings, fb, defaultMonitorContext(rt, hub, timings), NewMonitorFactory(),
                        rt);
  sup.Start();

  // The panel server's one result; the server never blocks on handing it over.
  auto result = std::make_shared<std::promise<Result<void>>>();
  std::shared_future<Result<void>> served = result->get_future().share();
  std::thread([result] { result->set_value(serve(sup, rt)); }).detach();

  if (cl.open) {
    std::thread([url, delay = timings.openPanelDelay] {
      std::this_thread::sleep_for(delay);
      showPanel(url);
    }).detach();
  }

  if (!cl.noTray) {
    std::thread([served] {
      const Result<void>& st = served.get();
      if (!st) {
        logf("Panel başlatılamadı: {}", st.error().text());
        quit(1);
      }
    }).detach();
    runTray(sup);
    quit(0);
  }

  const Result<void>& st = served.get();
  if (!st) {
    logf("Panel başlatılamadı: {}", st.error().text());
    quit(1);
  }
  quit(0);
}
