#include "core/descriptors.h"

namespace pelvu {

// Windows sets no per-process limit on handles that a program could raise.
std::size_t raiseDescriptorLimit() { return 0; }
std::size_t descriptorLimit() { return 0; }

}  // namespace pelvu
