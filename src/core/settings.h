// The installation's settings ("settings.json" in the data folder) and the
// data folder itself.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"

namespace pelvu {

// The balloons the tray shows when the settings name none or an unknown value.
inline constexpr const char* kNotifyDefault = "problems";

// The data folder: PELVU_DATA_DIR when set and not empty; otherwise
// LOCALAPPDATA/TallymerePelvu on Windows, $XDG_DATA_HOME/TallymerePelvu (else
// ~/.local/share/TallymerePelvu) elsewhere. Created (0700, with parents) on
// every call; a failure to create it is ignored.
std::filesystem::path DataDir();
// The same folder, without creating it.
std::filesystem::path dataDirPath();
std::filesystem::path settingsPath();

// The stored fields, in file order.
struct SettingsValues {
  std::string email;
  std::string uid;
  std::string deviceId;
  std::string language;
  std::string panelHost;
  long long panelPort = 0;
  std::string panelPasswordHash;
  std::string setupCode;  // left out of the file when empty
  double pollActiveSeconds = 0;
  double pollIdleSeconds = 0;
  // Which events the tray reports in a balloon: "all", "problems" or "none".
  // Left out of the file while it is the default, "problems".
  std::string notify;

  bool PanelRequiresPassword() const;
};

// One record per process, shared by reference. Field reads and changes go
// through a lock of their own; Save writes the whole record atomically.
class Settings {
 public:
  explicit Settings(std::filesystem::path file, SettingsValues v = {});

  SettingsValues get() const;
  // Applies fn to the fields under the lock, then saves.
  void update(const std::function<void(SettingsValues&)>& fn);
  // Applies fn to the fields under the lock without saving.
  void change(const std::function<void(SettingsValues&)>& fn);
  // Writes the whole record through settings.json.tmp and a rename (0600).
  void Save();
  // Waits for a Save under way to end (orderly stop); writes nothing itself.
  void Flush();
  // Save that tells whether the file was written: Refused while the file
  // is kept as it is (keepFile).
  Result<void> trySave();
  // From now on nothing is written over the file: it was there and could
  // not be read, and what it holds must not be lost.
  void keepFile();
  bool PanelRequiresPassword() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  mutable std::mutex fieldsMu_;
  std::mutex mu_;  // serialises Save
  SettingsValues v_;
  std::filesystem::path file_;
  bool keepFile_ = false;  // guarded by mu_
};

// Serialises the record exactly as the settings file holds it.
std::string serializeSettings(const SettingsValues& v);
// Reads settings.json in dir, fills defaults, may create the device id and a
// setup code, and writes the file back. Never fails. A file that is there and
// cannot be read is never written over (the run goes on with defaults); one
// that does not read as JSON is kept in a ".damaged" copy first.
std::unique_ptr<Settings> LoadSettings();
std::unique_ptr<Settings> LoadSettingsFrom(const std::filesystem::path& dir);
// Reads settings.json in dir as it is, with the defaults of the fields that
// decide the panel's mode filled in, and writes nothing; NotFound when there
// is no file, Failed when it cannot be read.
Result<SettingsValues> peekSettings(const std::filesystem::path& dir);

// A new setup code (its form: core/setup_code.h).
std::string newSetupCode();
// "watcher-" and 12 lower-case hex digits from six secure random bytes.
std::string newDeviceID();

// Secure random bytes from the operating system; Failed when none could be had.
Result<void> secureRandom(unsigned char* out, std::size_t n);

}  // namespace pelvu
