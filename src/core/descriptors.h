// The process's limit on open descriptors (sockets and files together).
#pragma once

#include <cstddef>

namespace pelvu {

// Raises the soft limit to the hard one; the limit in force afterwards, 0
// where the system sets none per process.
std::size_t raiseDescriptorLimit();
// The soft limit in force; 0 where the system sets none per process.
std::size_t descriptorLimit();

}  // namespace pelvu
