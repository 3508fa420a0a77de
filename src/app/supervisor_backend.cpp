/*
 * Passes the panel's calls on to the supervisor, the hub and the settings, which it holds by
 * reference, so they must outlive it. Blocking work goes to the lanes it was given: account jobs
 * are posted without a result, while hashing and reload jobs hand back the result of tryPost. A
 * settings change is applied in memory first and saved after that.
 */
#include "app/supervisor_backend.h"

#include "events/event_hub.h"
#include "watch/supervisor.h"

namespace pelvu {

namespace {

class SupervisorBackend final : public PanelBackend {
 public:
  explicit SupervisorBackend(PanelWiring w) : w_(std::move(w)) {}

  Value Status() override { return w_.supervisor.Status(); }
  std::string StatusText() override { return w_.supervisor.StatusText(); }
  std::optional<std::uint64_t> StatusChanges() override { return w_.supervisor.Changes(); }
  Result<void> SignIn(const std::string& email, const std::string& password) override {
    return w_.supervisor.SignIn(email, password);
  }
  void SignOut() override { w_.supervisor.SignOut(); }
  void ReloadPrinters() override { w_.supervisor.ReloadPrinters(); }
  void RetryRefusedEvents() override { w_.hub.RetryRefused(); }
  TrustAnswer TrustPrinter(const std::string& serial, const std::string& confirm) override {
    return w_.supervisor.TrustPrinter(serial, confirm);
  }

  void Show(const std::string& url) override {
    if (w_.show) w_.show(url);
  }
  void Quit() override {
    if (w_.quit) w_.quit();
  }

  std::string Icon() override { return w_.icon; }
  Value Usage() override { return w_.usage ? w_.usage() : Value(nullptr); }

  SettingsValues ReadSettings() override { return w_.settings.get(); }
  // When change returns false the save is skipped, so it must then have left the values as they
  // were.
  SettingsSave SaveSettings(const std::function<bool(SettingsValues&)>& change,
                            const std::function<void(SettingsValues&)>& undo) override {
    bool changed = false;
    w_.settings.change([&](SettingsValues& v) { changed = change(v); });
    if (!changed) return SettingsSave::Unchanged;
    if (w_.settings.trySave()) return SettingsSave::Saved;
    // No copy from before the change is kept: undo itself must put back what change set, and
    // nothing else. Without an undo, the new values stay in memory although the save failed.
    if (undo) w_.settings.change(undo);
    return SettingsSave::Failed;
  }

  void RunAccount(std::function<void()> job) override { w_.account(std::move(job)); }
  Result<void> RunHashing(std::function<void()> job) override {
    return w_.hashing.tryPost(std::move(job));
  }
  Result<void> RunReload(std::function<void()> job) override {
    return w_.reload.tryPost(std::move(job));
  }

 private:
  PanelWiring w_;
};

}  // namespace

std::unique_ptr<PanelBackend> NewPanelBackend(PanelWiring wiring) {
  return std::make_unique<SupervisorBackend>(std::move(wiring));
}

}  // namespace pelvu
