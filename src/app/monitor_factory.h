// Chooses the monitor for a printer by its kind.
#pragma once

#include "watch/supervisor.h"

namespace pelvu {

// The factory the program runs with.
MonitorFactory NewMonitorFactory();

}  // namespace pelvu
