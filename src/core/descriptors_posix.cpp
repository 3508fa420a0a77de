#include "core/descriptors.h"

#include <sys/resource.h>

namespace pelvu {

std::size_t descriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(rl.rlim_cur);
}

std::size_t raiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    // Some systems refuse an unlimited soft limit; the old one then stays.
    (void)setrlimit(RLIMIT_NOFILE, &raised);
  }
  return descriptorLimit();
}

}  // namespace pelvu
