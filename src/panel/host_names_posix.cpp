/*
 * Asks the POSIX host name first, then has the resolver look that name up for its canonical form;
 * a failed lookup still leaves the plain name.
 */
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "panel/host_names.h"

namespace pelvu {

std::vector<std::string> systemHostNames() {
  std::vector<std::string> out;
  char buf[256] = {};
  // The zeroed last byte stays out of reach, keeping buf terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return out;
  out.emplace_back(buf);
  // The fully qualified name, where the resolver knows one.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  if (getaddrinfo(buf, nullptr, &hints, &res) == 0 && res != nullptr) {
    if (res->ai_canonname != nullptr) out.emplace_back(res->ai_canonname);
    freeaddrinfo(res);
  }
  return out;
}

}  // namespace pelvu
