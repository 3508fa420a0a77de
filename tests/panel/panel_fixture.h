// A panel handler over a settings file in a private folder, a scripted
// account and a settable clock; requests are built in memory.
#pragma once

#include <boost/beast/http.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/steady_clock.h"
#include "instance/marker.h"
#include "panel/panel_api.h"
#include "panel/panel_backend.h"
#include "support/test_support.h"

namespace pelvu::test {

namespace http = boost::beast::http;

// Runs every lane's job at once on the caller's thread, unless told to
// refuse hashing jobs or to keep reload jobs for later.
class FakeBackend : public PanelBackend {
 public:
  explicit FakeBackend(Settings& settings) : settings_(settings) {}

  Value Status() override {
    ++statusCalls;
    std::lock_guard l(mu);
    return status;
  }
  // Records the pair under mu, then lets the mutex go before calling signInHook. A hook may block
  // for seconds, and Status takes the same mutex, so holding it would stall every status request
  // meanwhile. With no hook set, the sign-in succeeds.
  Result<void> SignIn(const std::string& email, const std::string& password) override {
    {
      std::lock_guard l(mu);
      signIns.emplace_back(email, password);
    }
    if (signInHook) return signInHook(email, password);
    return {};
  }
  void SignOut() override { ++signOuts; }
  void ReloadPrinters() override { ++reloads; }
  void RetryRefusedEvents() override { ++retries; }
  Value Usage() override {
    std::lock_guard l(mu);
    return usage;
  }
  // Records the serial whatever the answer, so trusted also holds refused attempts. An unwatched
  // serial gives NoPrinter before the certificate flag is looked at. With certNotThePrinters set,
  // serial 01P00A123456789 and an empty confirm give ConfirmNeeded; repeating the serial as
  // confirm gives Trusted.
  TrustAnswer TrustPrinter(const std::string& serial, const std::string& confirm) override {
    std::lock_guard l(mu);
    trusted.push_back(serial);
    if (serial != watchedSerial) return TrustAnswer::NoPrinter;
    if (certNotThePrinters && confirm != serial) return TrustAnswer::ConfirmNeeded;
    return TrustAnswer::Trusted;
  }
  bool certNotThePrinters = false;  // the refused certificate names another serial
  void Show(const std::string& url) override {
    std::lock_guard l(mu);
    shown.push_back(url);
  }
  void Quit() override { ++quits; }
  SettingsValues ReadSettings() override { return settings_.get(); }
  // The change is made in memory first and written to disk only if the callback returned true.
  // When the write fails, undo has to reverse the change, or memory would hold values the file
  // does not; a null undo leaves the changed values in place.
  SettingsSave SaveSettings(const std::function<bool(SettingsValues&)>& change,
                            const std::function<void(SettingsValues&)>& undo) override {
    bool changed = false;
    settings_.change([&](SettingsValues& v) { changed = change(v); });
    if (!changed) return SettingsSave::Unchanged;
    if (settings_.trySave()) return SettingsSave::Saved;
    if (undo) settings_.change(undo);
    return SettingsSave::Failed;
  }
  void RunAccount(std::function<void()> job) override {
    if (accountLane) return accountLane(std::move(job));
    job();
  }
  Result<void> RunHashing(std::function<void()> job) override {
    if (hashingFull) return Error{ErrorCode::Busy, "full"};
    ++hashingJobs;
    // The count above has already gone up, so hashingJobs includes a job the lane then turns down.
    // The job is moved from only when a lane is set, which is why the inline call below tests for
    // the opposite case.
    if (hashingLane && !hashingLane(std::move(job))) return Error{ErrorCode::Busy, "full"};
    if (!hashingLane) job();
    return {};
  }
  Result<void> RunReload(std::function<void()> job) override {
    // A job that is not kept runs while mu is held, so it must not take mu itself. ReloadPrinters
    // fits, as it only raises an atomic counter.
    std::lock_guard l(mu);
    if (holdReloads) {
      heldReloads.push_back(std::move(job));
      return {};
    }
    job();
    return {};
  }
  // Runs the reload jobs kept so far.
  void runHeldReloads() {
    // The jobs are swapped out under the lock and run after it is released, so a job may lock mu
    // or queue a further reload. One queued that way waits for the next call.
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard l(mu);
      jobs.swap(heldReloads);
    }
    for (auto& j : jobs) j();
  }
  std::optional<std::uint64_t> StatusChanges() override {
    // Any negative count stands for a backend that cannot tell whether its status changed.
    if (changes < 0) return std::nullopt;
    return static_cast<std::uint64_t>(changes.load());
  }

  std::mutex mu;
  Value status = Value{{"version", "0.4.0"},
                       {"signedIn", true},
                       {"email", "a@b.c"},
                       {"printers", Value::array()},
                       {"events", Value::array()}};
  // null: the program keeps no ledger
  Value usage = Value{{"last24h", {{"grams", 12.5}, {"jobs", 1}, {"items", Value::array()}}},
                      {"last7d", {{"grams", 12.5}, {"jobs", 1}, {"items", Value::array()}}}};
  std::vector<std::pair<std::string, std::string>> signIns;
  std::vector<std::string> trusted;
  std::string watchedSerial = "01P00A123456789";
  std::function<Result<void>(const std::string&, const std::string&)> signInHook;
  std::atomic<int> statusCalls{0}, signOuts{0}, reloads{0}, quits{0}, hashingJobs{0}, retries{0};
  std::atomic<long> changes{-1};  // -1: keeps no count
  std::vector<std::string> shown;
  std::atomic<bool> hashingFull{false};
  // Where the lanes' jobs run when set (a server test's real threads).
  std::function<void(std::function<void()>)> accountLane;
  std::function<bool(std::function<void()>)> hashingLane;
  bool holdReloads = false;
  std::vector<std::function<void()>> heldReloads;

 private:
  Settings& settings_;
};

// Builds one request; host "-" leaves the Host header out.
inline PanelRequest makeRequest(http::verb method, std::string target,
                                std::string host = "127.0.0.1:8765",
                                const char* marker = kPanelMarker, std::string body = {}) {
  // The 11 is how Beast writes HTTP/1.1. A null marker leaves the marker header out, as "-" does
  // for Host.
  PanelRequest r{method, target, 11};
  if (host != "-") r.set(http::field::host, host);
  if (marker != nullptr) r.set(kPanelHeader, marker);
  r.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  r.prepare_payload();
  return r;
}

struct PanelFixture {
  explicit PanelFixture(std::string panelHost = "127.0.0.1", std::string setupCode = {},
                        std::filesystem::path file = {})
      : settings(file.empty() ? dir / "settings.json" : file, values(panelHost, setupCode)),
        backend(settings),
        api(backend, clock, limits()) {}

  static SettingsValues values(const std::string& host, const std::string& code) {
    SettingsValues v;
    v.deviceId = "watcher-000000000000";
    v.language = "tr";
    v.panelHost = host;
    v.panelPort = 8765;
    v.setupCode = code;
    v.pollActiveSeconds = 2;
    v.pollIdleSeconds = 15;
    return v;
  }
  static PanelLimits limits() {
    PanelLimits l;
    // The short delay keeps a quit test from waiting, and a reuse time of zero is meant to give a
    // test fresh status on each request.
    l.quitDelay = std::chrono::milliseconds(1);
    l.statusReuse = std::chrono::milliseconds(0);
    l.hostNames = std::vector<std::string>{"farm-pc", "farm-pc.example.lan"};
    return l;
  }

  PanelReply send(PanelRequest req, const std::string& ip = "127.0.0.1") {
    return api.handle(req, ip);
  }
  PanelReply post(const std::string& target, const Value& body, const std::string& cookie = {},
                  const std::string& ip = "127.0.0.1") {
    PanelRequest r =
        makeRequest(http::verb::post, target, "127.0.0.1:8765", kPanelMarker, dumpJson(body));
    if (!cookie.empty()) r.set(http::field::cookie, cookie);
    return api.handle(r, ip);
  }
  PanelReply get(const std::string& target, const std::string& cookie = {}) {
    // Reads go out without the marker header, while post always sends it.
    PanelRequest r = makeRequest(http::verb::get, target, "127.0.0.1:8765", nullptr);
    if (!cookie.empty()) r.set(http::field::cookie, cookie);
    return api.handle(r, "127.0.0.1");
  }

  // Members are built in this order: the settings path is made from dir, the backend refers to
  // settings, and the api refers to the backend and the clock. Moving one above what it uses would
  // hand out an unbuilt object.
  TempDir dir;
  Settings settings;
  FakeBackend backend;
  ManualSteadyClock clock;
  PanelApi api;
};

// Parses without exceptions: a body that is not JSON comes back as a discarded value.
inline Value bodyOf(const PanelReply& r) { return Value::parse(r.body(), nullptr, false); }

// "pelvu_session=TOKEN" from a Set-Cookie value.
inline std::string cookiePair(const PanelReply& r) {
  std::string sc(r[http::field::set_cookie]);
  // Without a ";" the whole value is returned, and a reply with no such header gives an empty
  // string.
  return sc.substr(0, sc.find(';'));
}

}  // namespace pelvu::test
