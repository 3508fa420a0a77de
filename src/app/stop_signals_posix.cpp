#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "app/stop.h"
#include "core/log.h"

namespace pelvu {

void handleStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked here, so in every thread started from now on; only the waiter
  // below receives them, outside any signal handler.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (!programStop().requested()) {
        logf("Durdurma sinyali alındı ({})", sig == SIGTERM ? "SIGTERM" : "SIGINT");
      }
      requestStop(0);
    }
  }).detach();
}

void endProcessNow(int code) { ::_exit(code); }

}  // namespace pelvu
