#include "internal/base/memory.hpp"

namespace rodiravo::base {

// The Windows heap gives large blocks back by itself.
void ReleaseFreeMemory() {}

// The working set is the memory manager's to trim.
void ReleaseStartupMemory() {}

}  // namespace rodiravo::base
