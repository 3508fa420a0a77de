// Opening a URL with the desktop's default handler.
#pragma once

#include <string>

namespace pelvu {

// Returns at once; never fails the caller (a missing opener is ignored).
void openBrowser(const std::string& url);

}  // namespace pelvu
