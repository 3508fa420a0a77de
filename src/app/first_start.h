// What the program shows at start while nobody has signed in yet: a start by
// the user (the Start menu, the installer's last page) opens the panel so
// that signing in is the first thing seen; the start at sign-in stays quiet
// and leaves a balloon at the tray icon instead.
#pragma once

namespace pelvu {

struct StartFacts {
  bool desktop = false;            // a tray and a desktop exist (Windows, not -no-tray)
  bool atSignIn = false;           // the Run entry's option
  bool firstAfterInstall = false;  // the installer's mark was there
  bool accountKept = false;        // a session is stored (restored now or later)
  bool passwordPending = false;    // a network panel waits for its first password
};

struct StartView {
  bool openPanel = false;
  bool signInBalloon = false;
  bool operator==(const StartView&) const = default;
};

StartView startView(const StartFacts& f);

}  // namespace pelvu
