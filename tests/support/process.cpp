/*
 * Runs a child to its end in one call; the local Process cleans up on return.
 */
#include "support/process.h"

namespace pelvu::test {

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env,
                         std::chrono::milliseconds limit) {
  Process p(argv, env);
  return p.wait(limit);
}

}  // namespace pelvu::test
