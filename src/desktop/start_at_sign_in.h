// The start at sign-in (the user's Run entry on Windows) and the installer's
// mark that asks the first start after an installation to show the panel.
// Elsewhere none of these exists: a service manager starts the program.
#pragma once

#include "core/result.h"

namespace pelvu {

// The option the Run entry's command line carries, so that the program knows
// it was started at sign-in (and stays quiet) rather than by the user.
inline constexpr const char* kSignInStartOption = "autostart";

// Whether this platform has a tray and a desktop to show the panel on.
bool hasDesktop();
// Whether the Run entry exists.
bool startsAtSignIn();
// Writes the Run entry (this executable with the sign-in option) or removes
// it; Failed when the registry refused, NotFound where there is no Run entry.
Result<void> setStartAtSignIn(bool on);
// True once after an installation: reads and removes the installer's mark.
bool takeFirstStartMark();

}  // namespace pelvu
