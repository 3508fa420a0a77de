#include "panel/panel_api.h"

#include <boost/beast/http.hpp>

#include <thread>

#include "app/instance.h"
#include "core/build_config.h"
#include "core/log.h"
#include "panel/panel_page.h"
#include "panel/panel_reply.h"
#include "watch/supervisor.h"

namespace pelvu {

namespace http = boost::beast::http;
using namespace panel_reply;

namespace {

class SupervisorBackend final : public PanelBackend {
 public:
  explicit SupervisorBackend(Supervisor& sup) : sup_(sup) {}
  Value Status() override { return sup_.Status(); }
  std::optional<std::uint64_t> StatusChanges() override { return sup_.Changes(); }
  Result<void> SignIn(const std::string& email, const std::string& password) override {
    return sup_.SignIn(email, password);
  }
  void SignOut() override { sup_.SignOut(); }
  void ReloadPrinters() override { sup_.ReloadPrinters(); }

 private:
  Supervisor& sup_;
};

}  // namespace

std::unique_ptr<PanelBackend> supervisorBackend(Supervisor& sup) {
  return std::make_unique<SupervisorBackend>(sup);
}

PanelApi::PanelApi(Settings& settings, PanelBackend& backend, const Clock& clock, PanelHooks hooks,
                   std::function<void(std::function<void()>)> work, PanelLimits limits)
    : settings_(settings),
      backend_(backend),
      clock_(clock),
      hooks_(std::move(hooks)),
      work_(std::move(work)),
      limits_(limits) {}

PanelApi::~PanelApi() = default;

void PanelApi::later(std::chrono::milliseconds delay, std::function<void()> fn) {
  // Its own thread: the hooks may block (a window to raise) and must not
  // hold a loop thread or a worker.
  std::thread([delay, fn = std::move(fn)] {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    fn();
  }).detach();
}

PanelReply PanelApi::handle(const PanelRequest& req, const std::string& ip) {
  switch (gate(req)) {
    case Gate::Forbidden:
      return plain(req, http::status::forbidden, "Forbidden");
    case Gate::BadRequest:
      return plain(req, http::status::bad_request, "400 Bad Request");
    case Gate::LoginRequired: {
      PanelReply r = errorReply(req, http::status::unauthorized, "panel_login_required");
      securityHeaders(r);
      return r;
    }
    case Gate::Pass:
      break;
  }
  std::string path;
  (void)requestPath(req.target(), path);
  PanelReply r = route(req, path, ip);
  securityHeaders(r);
  return r;
}

PanelReply PanelApi::route(const PanelRequest& req, const std::string& path,
                           const std::string& ip) {
  const auto m = req.method();
  const bool get = m == http::verb::get, post = m == http::verb::post;
  if (get && path == "/") {
    PanelReply r{http::status::ok, req.version()};
    r.set(http::field::content_type, "text/html; charset=utf-8");
    r.body() = std::string(panelHTML());
    return r;
  }
  if (get && path == "/api/panel") return panelInfo(req);
  if (get && path == "/api/status") {
    PanelReply r{http::status::ok, req.version()};
    r.set(http::field::content_type, "application/json; charset=utf-8");
    r.body() = statusBody();
    return r;
  }
  if (post && path == "/api/login") return accountLogin(req, ip);
  if (post && path == "/api/logout") return accountLogout(req);
  if (post && path == "/api/reload") {
    forgetStatus();
    work_([this] { backend_.ReloadPrinters(); });
    return okReply(req);
  }
  if (post && (path == "/api/show" || path == "/api/quit")) {
    if (networkPanel()) return plain(req, http::status::not_found, "404 page not found");
    if (path == "/api/show") {
      const std::string url = panelURL(settings_.get().PanelPort);
      if (hooks_.show)
        later(std::chrono::milliseconds(0), [show = hooks_.show, url] { show(url); });
    } else if (hooks_.quit) {
      logf("Panelden çıkış istendi");
      later(limits_.quitDelay, hooks_.quit);
    }
    return okReply(req);
  }
  if (post && path == "/api/panel/login") return panelLogin(req, ip);
  if (post && path == "/api/panel/setup") return panelSetup(req, ip);
  return plain(req, http::status::not_found, "404 page not found");
}

std::string PanelApi::statusBody() {
  const auto now = std::chrono::steady_clock::now();
  // Read before the status is built: a change made while building makes the
  // next request build again.
  const std::optional<std::uint64_t> changes = backend_.StatusChanges();
  if (limits_.statusReuse.count() > 0) {
    std::lock_guard lock(statusMu_);
    if (statusValid_ && now - statusAt_ < limits_.statusReuse && changes == statusChanges_) {
      return statusBody_;
    }
  }
  // Built outside the lock: the supervisor and the monitors take their own.
  std::string body = dumpJson(backend_.Status()) + "\n";
  if (limits_.statusReuse.count() > 0) {
    std::lock_guard lock(statusMu_);
    statusBody_ = body;
    statusAt_ = now;
    statusChanges_ = changes;
    statusValid_ = true;
  }
  return body;
}

void PanelApi::forgetStatus() {
  std::lock_guard lock(statusMu_);
  statusValid_ = false;
}

PanelReply PanelApi::panelInfo(const PanelRequest& req) {
  const SettingsValues sv = settings_.get();
  return json(req, http::status::ok,
              {{"requiresPassword", sv.PanelRequiresPassword()},
               {"passwordSet", !sv.PanelPasswordHash.empty()},
               {"authed", authed(req)},
               {"version", build::kVersion}});
}

}  // namespace pelvu
