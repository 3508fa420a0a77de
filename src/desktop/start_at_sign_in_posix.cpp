/*
 * The version for systems without a Run entry: the queries answer false and the setter reports
 * NotFound.
 */
#include "desktop/start_at_sign_in.h"

namespace pelvu {

bool hasDesktop() { return false; }
bool startsAtSignIn() { return false; }
Result<void> setStartAtSignIn(bool) {
  return Error{ErrorCode::NotFound, "bu sistemde oturum açılışında başlatma yok"};
}
bool takeFirstStartMark() { return false; }

}  // namespace pelvu
