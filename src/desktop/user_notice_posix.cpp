/*
 * Writes the notice to standard error and returns without waiting for the user.
 */
#include <cstdio>

#include "desktop/user_notice.h"

namespace pelvu {

void tellUser(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace pelvu
