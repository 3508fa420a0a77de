/*
 * Picks the status line first and builds the tooltip from it, so the two can't disagree.
 */
#include "desktop/tray_status.h"

#include <fmt/format.h>

#include "core/build_config.h"

namespace pelvu {

TrayStatus trayStatus(bool signedIn, int total, int connected) {
  TrayStatus s;
  if (!signedIn) {
    s.text = "Giriş yapılmadı";
  } else if (total <= 0) {
    s.text = "İzlenen yazıcı yok";
  } else {
    s.text = fmt::format("{}/{} yazıcı bağlı", connected, total);
  }
  s.tooltip = fmt::format("{} — {}", kTrayTitle, s.text);
  // Having nothing to watch is no fault: signed in, 0 of 0 and 1 of 3 are Active, 0 of 3 is
  // Inactive.
  s.icon = signedIn && (total <= 0 || connected > 0) ? IconState::Active : IconState::Inactive;
  return s;
}

std::string trayVersionLine() { return fmt::format("Sürüm {}", build::kVersion); }

}  // namespace pelvu
