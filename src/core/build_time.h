// The moment the program was built.
#pragma once

#include "core/clock.h"

namespace pelvu {

// The build's date, at midnight UTC.
SysTime buildTime();

}  // namespace pelvu
