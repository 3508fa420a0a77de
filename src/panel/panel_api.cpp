/*
 * Turns parsed panel requests into replies and decides which thread does the work. dispatch sorts
 * a request into a lane: ordinary ones are answered at once through handle, account and hashing
 * ones become backend jobs that call handle later. handle runs the gate, then route, then adds the
 * security headers. The last status text is kept under statusMu_ and reused until it ages, the
 * backend's change count moves or forgetStatus drops it.
 */
#include "panel/panel_api.h"

#include <boost/beast/http.hpp>

#include <memory>
#include <thread>

#include "core/build_config.h"
#include "core/log.h"
#include "instance/instance.h"
#include "panel/panel_page.h"
#include "panel/panel_reply.h"

namespace pelvu {

namespace http = boost::beast::http;
using namespace panel_reply;

// Names given in the limits are only lower-cased, with no short form added. The system is asked
// only for a network panel, so otherwise hostNames_ stays empty. The body reads limits_, because
// the parameter has been moved from.
PanelApi::PanelApi(PanelBackend& backend, const SteadyClock& clock, PanelLimits limits)
    : backend_(backend), clock_(clock), limits_(std::move(limits)) {
  if (limits_.hostNames) {
    for (const auto& n : *limits_.hostNames) {
      std::string lower = n;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      hostNames_.push_back(lower);
    }
  } else if (networkPanel()) {
    hostNames_ = machineHostNames();
  }
}

PanelApi::~PanelApi() = default;

void PanelApi::later(std::chrono::milliseconds delay, std::function<void()> fn) {
  // Its own thread: the hooks may block (a window to raise) and must not
  // hold a loop thread or a worker.
  std::thread([delay, fn = std::move(fn)] {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    fn();
  }).detach();
}

// Runs the gate itself, even for a request laneOf has already passed, so a queued job is judged
// again by the state at the time it runs.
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
  // The gate let only an origin-form path through.
  const Result<std::string> path = requestPath(req.target());
  // An empty path matches no route and ends as a 404.
  PanelReply r = route(req, path ? path.value() : std::string(), ip);
  securityHeaders(r);
  return r;
}

// Only POSTs to the five listed paths get a lane. A request the gate refuses gets None, so its
// refusal is written on the caller's thread and takes no place in a queue.
PanelApi::Lane PanelApi::laneOf(const PanelRequest& req) const {
  if (req.method() != http::verb::post) return Lane::None;
  const Result<std::string> target = requestPath(req.target());
  if (!target) return Lane::None;
  const std::string& path = target.value();
  Lane lane = Lane::None;
  if (path == "/api/login" || path == "/api/logout") {
    lane = Lane::Account;
  } else if (path == "/api/panel/login" || path == "/api/panel/setup" ||
             path == "/api/panel/password") {
    lane = Lane::Hashing;
  }
  if (lane == Lane::None || gate(req) != Gate::Pass) return Lane::None;
  return lane;
}

void PanelApi::dispatch(PanelRequest req, std::string ip, std::function<void(PanelReply)> done) {
  const Lane lane = laneOf(req);
  if (lane == Lane::None) return done(handle(req, ip));
  // The job may run after dispatch has returned, and the checks below read the same request, so
  // both share ownership of it.
  auto shared = std::make_shared<PanelRequest>(std::move(req));
  // done is copied, not moved: an early reply below still needs it.
  auto job = [this, shared, ip, done] { done(handle(*shared, ip)); };
  if (lane == Lane::Account) return backend_.RunAccount(std::move(job));

  // What can be answered without deriving a key is answered here: a refused
  // or rate-limited attempt never takes a place in the hashing queue.
  const Result<std::string> target = requestPath(shared->target());
  const std::string path = target ? target.value() : std::string();
  std::optional<PanelReply> early;
  if (path == "/api/panel/login") {
    early = loginChecks(*shared, ip);
  } else if (path == "/api/panel/setup") {
    early = setupChecks(*shared, ip);
  } else {
    early = passwordChecks(*shared, ip);
  }
  // The job is queued only when the checks gave no answer; a refused job becomes a 503 that asks
  // the client to retry after one second.
  if (!early && !backend_.RunHashing(std::move(job)).ok()) {
    early = errorReply(*shared, http::status::service_unavailable,
                       "Panel şu anda meşgul. Biraz sonra tekrar deneyin.");
    early->set(http::field::retry_after, "1");
  }
  // These replies bypass handle, so the security headers are added here.
  if (early) {
    securityHeaders(*early);
    done(std::move(*early));
  }
}

// Matches method and exact path together, so a known path with the wrong method also falls through
// to the final 404.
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
  if (get && path == "/favicon.png") {
    std::string icon = backend_.Icon();
    if (icon.empty()) return plain(req, http::status::not_found, "404 page not found");
    PanelReply r{http::status::ok, req.version()};
    r.set(http::field::content_type, "image/png");
    r.body() = std::move(icon);
    return r;
  }
  if (get && path == "/api/panel") return panelInfo(req);
  if (get && path == "/api/status") {
    PanelReply r{http::status::ok, req.version()};
    r.set(http::field::content_type, "application/json; charset=utf-8");
    r.body() = statusBody();
    return r;
  }
  if (get && path == "/api/usage") {
    Value usage = backend_.Usage();
    if (usage.is_null()) return plain(req, http::status::not_found, "404 page not found");
    PanelReply r{http::status::ok, req.version()};
    r.set(http::field::content_type, "application/json; charset=utf-8");
    r.body() = dumpJson(usage) + "\n";
    return r;
  }
  if (post && path == "/api/login") return accountLogin(req, ip);
  if (post && path == "/api/logout") return accountLogout(req);
  if (post && path == "/api/printers/trust") return trustPrinter(req);
  if (post && path == "/api/events/retry") {
    backend_.RetryRefusedEvents();
    // Without this, a status request within the reuse window could still get the text from before
    // the retry.
    forgetStatus();
    return okReply(req);
  }
  if (post && path == "/api/reload") {
    forgetStatus();
    // One reload waits at most: requests while it waits join it.
    if (!reloadQueued_.exchange(true)) {
      const Result<void> taken = backend_.RunReload([this] {
        // Cleared before the reload starts: a request arriving while it runs queues another, since
        // this one may already have read the older settings.
        reloadQueued_ = false;
        backend_.ReloadPrinters();
        // Dropped a second time, because a status built between the request and the end of the
        // reload may show the old printers.
        forgetStatus();
      });
      // A refused job never clears the flag itself; left set, it would block every later reload.
      if (!taken) reloadQueued_ = false;
    }
    return okReply(req);
  }
  if (post && (path == "/api/show" || path == "/api/quit")) {
    // A network panel answers as if these two routes did not exist.
    if (networkPanel()) return plain(req, http::status::not_found, "404 page not found");
    if (path == "/api/show") {
      const std::string url = panelURL(backend_.ReadSettings().panelPort);
      later(std::chrono::milliseconds(0), [this, url] { backend_.Show(url); });
    } else {
      logf("Panelden çıkış istendi");
      // The delay, 200 ms by default, gives the reply a head start on the quit.
      later(limits_.quitDelay, [this] { backend_.Quit(); });
    }
    return okReply(req);
  }
  if (post && path == "/api/panel/login") return panelLogin(req, ip);
  if (post && path == "/api/panel/logout") return panelLogout(req);
  if (post && path == "/api/panel/setup") return panelSetup(req, ip);
  if (post && path == "/api/panel/password") return panelPassword(req, ip);
  return plain(req, http::status::not_found, "404 page not found");
}

// Returns the kept text while it is younger than statusReuse and the change count is the same.
// With the default 100 ms, a text stamped at 0 serves a request at 99 ms, and one at 100 ms builds
// anew. Requests that miss together each build their own.
std::string PanelApi::statusBody() {
  const auto now = std::chrono::steady_clock::now();
  // Read before the status is built: a change made while building makes the
  // next request build again.
  const std::optional<std::uint64_t> changes = backend_.StatusChanges();
  if (limits_.statusReuse.count() > 0) {
    std::lock_guard lock(statusMu_);
    // Two empty change counts compare equal, so without a count age alone decides.
    if (statusValid_ && now - statusAt_ < limits_.statusReuse && changes == statusChanges_) {
      return statusBody_;
    }
  }
  // Built outside the lock: the supervisor and the monitors take their own.
  std::string body = backend_.StatusText() + "\n";
  if (limits_.statusReuse.count() > 0) {
    std::lock_guard lock(statusMu_);
    statusBody_ = body;
    // The stamp is the time before building, so a slow build uses up part of its own reuse window.
    statusAt_ = now;
    statusChanges_ = changes;
    statusValid_ = true;
  }
  return body;
}

// Clears just the flag; the old text stays in memory until the next build replaces it.
void PanelApi::forgetStatus() {
  std::lock_guard lock(statusMu_);
  statusValid_ = false;
}

PanelReply PanelApi::panelInfo(const PanelRequest& req) {
  const SettingsValues sv = backend_.ReadSettings();
  Value info = {{"requiresPassword", sv.PanelRequiresPassword()},
                {"passwordSet", !sv.panelPasswordHash.empty()},
                {"authed", authed(req)},
                {"version", build::kVersion}};
  // The key is sent only while a required password is still unset and the code is void; otherwise
  // it is left out, not sent as false.
  if (sv.PanelRequiresPassword() && sv.panelPasswordHash.empty() && setupCodeVoid(sv)) {
    info["setupCodeVoid"] = true;
  }
  return json(req, http::status::ok, info);
}

}  // namespace pelvu
