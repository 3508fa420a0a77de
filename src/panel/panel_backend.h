// What the panel needs of the rest of the program, and nothing more: the
// status, the account's sign-in and sign-out, the printer reload, the window
// and the end of the program, its own settings, and where its blocking work
// runs. The program wires it to the supervisor; tests to a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/docvalue.h"
#include "core/result.h"
#include "core/settings.h"
#include "watch/connection_life.h"

namespace pelvu {

enum class SettingsSave {
  Unchanged,  // the change found nothing to do; nothing written
  Saved,      // changed and written to the file
  Failed,     // the file could not be written: the change was taken back
};

class PanelBackend {
 public:
  virtual ~PanelBackend() = default;

  // The object behind GET /api/status.
  virtual Value Status() = 0;
  // The status as the JSON text the panel answers with.
  virtual std::string StatusText() { return dumpJson(Status()); }
  // A count that grows whenever the status may have changed; nullopt when
  // the backend keeps none (answers are then reused for their time alone).
  virtual std::optional<std::uint64_t> StatusChanges() { return std::nullopt; }

  // Blocks for the account request. An Auth error: the account refused the
  // credentials (its text is for the user); a Transport error: the account
  // service could not be reached or did not answer as itself.
  virtual Result<void> SignIn(const std::string& email, const std::string& password) = 0;
  virtual void SignOut() = 0;
  // Blocks while the account's printer list is read and applied.
  virtual void ReloadPrinters() = 0;
  // Accepts the certificate a watched printer now shows (its serial); one
  // that does not name the printer only with confirm equal to the serial.
  virtual TrustAnswer TrustPrinter(const std::string& /*serial*/, const std::string& /*confirm*/) {
    return TrustAnswer::NoPrinter;
  }
  // Puts the events the account refused for good back into the queue.
  virtual void RetryRefusedEvents() {}
  // The object behind GET /api/usage: the grams used in the last 24 hours
  // and the last 7 days per material and colour; null when nothing keeps it.
  virtual Value Usage() { return nullptr; }

  // Shows or raises the panel window (may block); ends the program.
  virtual void Show(const std::string& url) = 0;
  virtual void Quit() = 0;

  // The page's icon, a PNG served at /favicon.png; empty: that route
  // answers 404.
  virtual std::string Icon() { return {}; }

  virtual SettingsValues ReadSettings() = 0;
  // change edits the record and returns whether it changed anything; a change
  // is written to the file, and taken back with undo when that fails.
  virtual SettingsSave SaveSettings(const std::function<bool(SettingsValues&)>& change,
                                    const std::function<void(SettingsValues&)>& undo) = 0;

  // Where blocking work runs, off the loop: account requests; password
  // hashing (bounded: Busy at once when its queue is full, the job dropped);
  // printer reloads (Busy when not taken). Each a lane of its own, so none
  // waits behind another.
  virtual void RunAccount(std::function<void()> job) = 0;
  virtual Result<void> RunHashing(std::function<void()> job) = 0;
  virtual Result<void> RunReload(std::function<void()> job) = 0;
};

}  // namespace pelvu
