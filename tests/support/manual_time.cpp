/*
 * Points the program's log at the test's own file, then reads it afresh for each query.
 */
#include "support/manual_time.h"

#include "core/log.h"

namespace pelvu::test {

TestLog::TestLog() {
  setupLogAt(file());
  setLogToStderr(false);
}

std::string TestLog::text() const { return readFile(file()); }

int TestLog::count(const std::string& needle) const {
  const std::string log = text();
  int n = 0;
  // Overlapping hits count: "aa" occurs twice in "aaa".
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace pelvu::test
