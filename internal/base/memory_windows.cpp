#include "internal/base/memory.hpp"

namespace rodiravo::base {

// The Windows heap gives large blocks back by itself.
void ReleaseFreeMemory() {}

size_t ReleaseStartupMemory() { return 0; }

}  // namespace rodiravo::base
