/*
 * Collects three Windows DNS forms of the computer name, skipping each one the system cannot give.
 */
#include <windows.h>

#include "panel/host_names.h"

namespace pelvu {

std::vector<std::string> systemHostNames() {
  std::vector<std::string> out;
  for (auto kind : {ComputerNameDnsHostname, ComputerNameDnsFullyQualified,
                    ComputerNamePhysicalDnsFullyQualified}) {
    char buf[256];
    // In: the buffer's capacity; out: the length without the terminator.
    DWORD size = sizeof buf;
    if (GetComputerNameExA(kind, buf, &size)) out.emplace_back(buf, size);
  }
  return out;
}

}  // namespace pelvu
