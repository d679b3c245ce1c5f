#include "internal/base/memory.hpp"

namespace rodiravo::base {

// The Windows heap gives large blocks back by itself.
void ReleaseFreeMemory() {}

}  // namespace rodiravo::base
