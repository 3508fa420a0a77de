// The machine's names as the system gives them, before the panel tidies them
// (host_names_posix.cpp, host_names_windows.cpp).
#pragma once

#include <string>
#include <vector>

namespace pelvu {

// The host name and, where the system knows them, the fully qualified ones;
// as the system writes them (any case, maybe with a trailing dot).
std::vector<std::string> systemHostNames();

}  // namespace pelvu
