// What the file layer builds on its platform's calls, the same everywhere.
#include "core/platform.h"

namespace pelvu::platform {

bool writeAll(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const long long n = writeSome(fd, data.data() + off, data.size() - off);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace pelvu::platform
