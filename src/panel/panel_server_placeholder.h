// PLACEHOLDER, to be replaced by the panel server: listens on the panel host
// and port, answers the show request of a second instance and the status
// request, and nothing else.
#pragma once

#include "core/result.h"
#include "core/runtime.h"

namespace pelvu {

class Supervisor;

// Blocks while the server runs; returns the reason when it stops (for now only
// when it cannot listen).
Result<void> serve(Supervisor& sup, Runtime& rt);

}  // namespace pelvu
