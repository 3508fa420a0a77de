#include "desktop/start_at_sign_in.h"

namespace pelvu {

bool hasDesktop() { return false; }
bool startsAtSignIn() { return false; }
bool setStartAtSignIn(bool) { return false; }
bool takeFirstStartMark() { return false; }

}  // namespace pelvu
