#include "app/first_start.h"

namespace pelvu {

StartView startView(const StartFacts& f) {
  StartView v;
  // A service, an account already there, or a panel that first needs the
  // setup code from the console: nothing to push in front of the user.
  if (!f.desktop || f.accountKept || f.passwordPending) return v;
  if (f.atSignIn && !f.firstAfterInstall) {
    v.signInBalloon = true;
  } else {
    v.openPanel = true;
  }
  return v;
}

}  // namespace pelvu
