// What the tray shows: the status line, the tooltip and the icon state, from
// the account state and the printer counts. Pure, so every platform's tray
// and the tests share one rule.
#pragma once

#include <string>

#include "desktop/icon.h"

namespace pelvu {

struct TrayStatus {
  std::string text;     // the menu's status line
  std::string tooltip;  // "Tallymere Pelvü — " + text
  IconState icon = IconState::Active;

  bool operator==(const TrayStatus&) const = default;
};

// The texts before the first refresh.
inline constexpr const char* kTrayStarting = "Başlıyor…";
inline constexpr const char* kTrayTitle = "Tallymere Pelvü";
inline constexpr const char* kTrayOpen = "Paneli aç";
inline constexpr const char* kTrayQuit = "Çıkış";
inline constexpr const char* kTrayNotify = "Bildirimler";
inline constexpr const char* kTrayNotifyAll = "Tümü (biten baskılar da)";
inline constexpr const char* kTrayNotifyProblems = "Yalnızca sorunlar";
inline constexpr const char* kTrayNotifyNone = "Kapalı";
inline constexpr const char* kTrayStartAtSignIn = "Oturum açılınca başlat";
inline constexpr const char* kTrayLogFolder = "Günlük klasörünü aç";
// The balloon of a start at sign-in while no account is signed in.
inline constexpr const char* kSignInHint =
    "Pelvü çalışıyor — yazıcılarınızı izlemek için oturum açın";

// The menu's version line: "Sürüm " and the version.
std::string trayVersionLine();

// total: running monitors; connected: those whose status is not "offline".
TrayStatus trayStatus(bool signedIn, int total, int connected);

}  // namespace pelvu
