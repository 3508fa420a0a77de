// The names this machine answers to, as the system reports them.
#include <algorithm>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "panel/panel_api.h"

namespace pelvu {

namespace {

// Trailing dots are stripped before lowercasing, so "Farm.Lan." adds "farm.lan" and "farm". A name
// made only of dots, or an empty one, adds nothing.
void addName(std::vector<std::string>& out, std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (name.empty()) return;
  const std::string shortName = name.substr(0, name.find('.'));
  // A name without a dot yields a short name equal to itself, because substr up to npos takes the
  // whole text. The lookup then keeps the second copy out, and also names repeated between calls.
  for (const std::string& n : {name, shortName}) {
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
}

}  // namespace

std::vector<std::string> machineHostNames() {
  std::vector<std::string> out;
#ifdef _WIN32
  for (auto kind : {ComputerNameDnsHostname, ComputerNameDnsFullyQualified,
                    ComputerNamePhysicalDnsFullyQualified}) {
    char buf[256];
    DWORD size = sizeof buf;
    // On success the call has set size to the length without the terminating zero, so buf and size
    // together give exactly the name.
    if (GetComputerNameExA(kind, buf, &size)) addName(out, std::string(buf, size));
  }
#else
  char buf[256] = {};
  // The last byte is held back from the size passed and stays zero, so buf is terminated even when
  // a long name is cut.
  if (gethostname(buf, sizeof buf - 1) == 0) {
    addName(out, buf);
    // The fully qualified name, where the resolver knows one.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (getaddrinfo(buf, nullptr, &hints, &res) == 0 && res != nullptr) {
      if (res->ai_canonname != nullptr) addName(out, res->ai_canonname);
      freeaddrinfo(res);
    }
  }
#endif
  return out;
}

}  // namespace pelvu
