#include "internal/base/memory.hpp"

#include <malloc.h>

namespace rodiravo::base {

void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace rodiravo::base
