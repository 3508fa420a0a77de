#include "panel/panel_api.h"

#include <openssl/crypto.h>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <thread>

#include "core/build_config.h"
#include "core/log.h"
#include "core/text.h"
#include "instance/instance.h"
#include "instance/marker.h"
#include "panel/panel_page.h"
#include "panel/password.h"
#include "watch/supervisor.h"

namespace pelvu {

namespace http = boost::beast::http;

namespace {

// The drawn icon the page names as its own (open: a browser asks for it
// before any panel login).
constexpr std::string_view kIconPath = "/favicon.png";

constexpr std::string_view kTooMany = "Çok fazla deneme. 5 dakika bekleyin.";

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

bool isOpenRoute(std::string_view path) {
  return path == "/" || path == kIconPath || path == "/api/panel" || path == "/api/panel/login" ||
         path == "/api/panel/setup";
}

// A plain-text error in the HTTP server's standard form.
PanelReply plain(const PanelRequest& req, http::status st, std::string_view text) {
  PanelReply r{st, req.version()};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body() = std::string(text) + "\n";
  return r;
}

void securityHeaders(PanelReply& r) {
  r.set(http::field::cache_control, "no-store");
  r.set("X-Frame-Options", "DENY");
  r.set("X-Content-Type-Options", "nosniff");
  r.set("Referrer-Policy", "no-referrer");
  r.set("Content-Security-Policy",
        "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'");
}

PanelReply json(const PanelRequest& req, http::status st, const Value& v) {
  PanelReply r{st, req.version()};
  r.set(http::field::content_type, "application/json; charset=utf-8");
  r.body() = dumpJson(v) + "\n";
  return r;
}

PanelReply okReply(const PanelRequest& req) { return json(req, http::status::ok, {{"ok", true}}); }

PanelReply errorReply(const PanelRequest& req, http::status st, std::string_view msg) {
  return json(req, st, {{"error", std::string(msg)}});
}

// The body as one JSON object; anything else (nothing, not JSON, null, an
// array, a string, a body cut at the limit) reads as an empty object.
Value readBody(const PanelRequest& req) {
  Value v = Value::parse(req.body(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return Value::object();
  return v;
}

// Equal length and equal bytes, every byte examined.
bool sameCode(std::string_view got, std::string_view want) {
  if (want.empty() || got.size() != want.size()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

std::unique_ptr<PanelBackend> supervisorBackend(Supervisor& sup) {
  return std::make_unique<SupervisorBackend>(sup);
}

bool requestPath(std::string_view target, std::string& path) {
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return false;
  path = u->path();
  return true;
}

std::string clientIP(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    const auto close = remote.find("]:");
    if (close != std::string_view::npos && remote.find(']') == close) {
      return std::string(remote.substr(1, close - 1));
    }
    return std::string(remote);
  }
  const auto colon = remote.find(':');
  if (colon == std::string_view::npos || remote.find(':', colon + 1) != std::string_view::npos) {
    return std::string(remote);
  }
  return std::string(remote.substr(0, colon));
}

bool findCookie(const PanelRequest& req, std::string_view name, std::string& value) {
  auto range = req.equal_range(http::field::cookie);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      const auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      value.assign(v);
      return true;
    }
  }
  return false;
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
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

bool PanelApi::networkPanel() const { return settings_.PanelRequiresPassword(); }

bool PanelApi::hostOK(const PanelRequest& req) const {
  if (networkPanel()) return true;
  // Exactly one Host header; its port, when it splits as host and port, is
  // left out; the rest compared without case.
  if (req.count(http::field::host) != 1) return false;
  const auto hv = req[http::field::host];
  std::string_view host(hv.data(), hv.size());
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':' &&
        host.find(':', close + 2) == std::string_view::npos) {
      host = host.substr(1, close - 1);
    }
  } else if (const auto colon = host.find(':');
             colon != std::string_view::npos &&
             host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string lower(host);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return lower == "127.0.0.1" || lower == "localhost";
}

bool PanelApi::authed(const PanelRequest& req) const {
  if (!networkPanel()) return true;
  std::string token;
  if (!findCookie(req, kSessionCookie, token)) return false;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  return it != sessions_.end() && clock_.now() < it->second;
}

Gate PanelApi::gate(const PanelRequest& req) const {
  if (!hostOK(req)) return Gate::Forbidden;
  if (req.method() == http::verb::post) {
    auto it = req.find(kPanelHeader);
    if (it == req.end() || it->value() != kPanelMarker) return Gate::Forbidden;
  }
  std::string path;
  if (!requestPath(req.target(), path)) return Gate::BadRequest;
  if (!isOpenRoute(path) && !authed(req)) return Gate::LoginRequired;
  return Gate::Pass;
}

bool PanelApi::blocking(const PanelRequest& req) const {
  if (req.method() != http::verb::post) return false;
  std::string path;
  if (!requestPath(req.target(), path)) return false;
  if (path != "/api/login" && path != "/api/logout" && path != "/api/panel/login" &&
      path != "/api/panel/setup") {
    return false;
  }
  return gate(req) == Gate::Pass;
}

bool PanelApi::rateLimited(const std::string& ip) {
  std::lock_guard lock(mu_);
  auto it = attempts_.find(ip);
  if (it == attempts_.end()) return false;
  const SysTime now = clock_.now();
  auto& list = it->second;
  while (!list.empty() && now - list.front() >= limits_.failureWindow) list.pop_front();
  if (list.empty()) {
    attempts_.erase(it);
    return false;
  }
  return list.size() >= limits_.failureLimit;
}

void PanelApi::fail(const std::string& ip) {
  std::lock_guard lock(mu_);
  const SysTime now = clock_.now();
  // Addresses whose failures have all aged out are forgotten now and then,
  // so the table does not grow with every address ever seen.
  if (attempts_.size() >= 1024) {
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      if (it->second.empty() || now - it->second.back() >= limits_.failureWindow) {
        it = attempts_.erase(it);
      } else {
        ++it;
      }
    }
  }
  attempts_[ip].push_back(now);
}

std::string PanelApi::newSession() {
  unsigned char raw[32];
  if (!secureRandom(raw, sizeof raw)) return {};
  std::string token = base64UrlEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  {
    std::lock_guard lock(mu_);
    const SysTime now = clock_.now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      it = now < it->second ? std::next(it) : sessions_.erase(it);
    }
    sessions_[token] = now + limits_.sessionLifetime;
  }
  return std::string(kSessionCookie) + "=" + token +
         "; Path=/; Max-Age=" + std::to_string(limits_.sessionLifetime.count()) +
         "; HttpOnly; SameSite=Strict";
}

std::size_t PanelApi::sessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::size_t PanelApi::trackedAddresses() const {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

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
  if (get && path == kIconPath && !hooks_.icon.empty()) {
    PanelReply r{http::status::ok, req.version()};
    r.set(http::field::content_type, "image/png");
    r.body() = hooks_.icon;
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

PanelReply PanelApi::accountLogin(const PanelRequest& req, const std::string& ip) {
  if (rateLimited(ip)) return errorReply(req, http::status::too_many_requests, kTooMany);
  const Value body = readBody(req);
  const std::string email = trimSpace(str(body, "email"));
  const std::string password = str(body, "password");
  if (email.empty() || password.empty()) {
    return errorReply(req, http::status::bad_request, "E-posta ve şifre gerekli.");
  }
  Result<void> st = backend_.SignIn(email, password);
  forgetStatus();
  if (st) return okReply(req);
  if (st.error().isAuth()) {
    fail(ip);
    return errorReply(req, http::status::unauthorized, st.error().text());
  }
  return errorReply(req, http::status::internal_server_error, "Giriş yapılamadı.");
}

PanelReply PanelApi::accountLogout(const PanelRequest& req) {
  backend_.SignOut();
  forgetStatus();
  return okReply(req);
}

PanelReply PanelApi::panelLogin(const PanelRequest& req, const std::string& ip) {
  if (rateLimited(ip)) return errorReply(req, http::status::too_many_requests, kTooMany);
  const std::string password = str(readBody(req), "password");
  const std::string stored = settings_.get().PanelPasswordHash;
  if (!stored.empty() && VerifyPassword(password, stored)) {
    PanelReply r = okReply(req);
    const std::string cookie = newSession();
    if (cookie.empty()) {
      return errorReply(req, http::status::internal_server_error, "Oturum açılamadı.");
    }
    r.set(http::field::set_cookie, cookie);
    return r;
  }
  fail(ip);
  return errorReply(req, http::status::unauthorized, "Panel şifresi hatalı.");
}

PanelReply PanelApi::panelSetup(const PanelRequest& req, const std::string& ip) {
  const SettingsValues before = settings_.get();
  if (!before.PanelRequiresPassword() || !before.PanelPasswordHash.empty()) {
    return errorReply(req, http::status::bad_request, "not_allowed");
  }
  if (rateLimited(ip)) return errorReply(req, http::status::too_many_requests, kTooMany);
  const Value body = readBody(req);
  const std::string password = str(body, "password");
  const std::string code = str(body, "code");
  if (!sameCode(code, before.SetupCode)) {
    fail(ip);
    return errorReply(req, http::status::unauthorized, "Kurulum kodu hatalı.");
  }
  if (codePoints(password) < kPanelPasswordMin) {
    return errorReply(req, http::status::bad_request, "Panel şifresi en az 8 karakter olmalı.");
  }
  const std::string hash = HashPassword(password);
  if (hash.empty()) {
    return errorReply(req, http::status::internal_server_error, "Panel şifresi kaydedilemedi.");
  }

  // One setup at a time: the first to get here sets the password, a second
  // one that checked the same code meanwhile finds it set.
  std::lock_guard setup(setupMu_);
  bool mine = false;
  settings_.change([&](SettingsValues& v) {
    if (!v.PanelPasswordHash.empty() || v.SetupCode != code) return;
    v.PanelPasswordHash = hash;
    v.SetupCode.clear();
    mine = true;
  });
  if (!mine) return errorReply(req, http::status::bad_request, "not_allowed");
  if (!settings_.trySave()) {
    // A password that did not reach the file is not set: the code stays valid.
    settings_.change([&](SettingsValues& v) {
      if (v.PanelPasswordHash != hash) return;
      v.PanelPasswordHash.clear();
      v.SetupCode = code;
    });
    logf("Panel şifresi kaydedilemedi: ayarlar dosyası yazılamadı");
    return errorReply(req, http::status::internal_server_error, "Panel şifresi kaydedilemedi.");
  }
  logf("Panel şifresi oluşturuldu");
  PanelReply r = okReply(req);
  const std::string cookie = newSession();
  if (!cookie.empty()) r.set(http::field::set_cookie, cookie);
  return r;
}

}  // namespace pelvu
