// Handing freed heap memory back to the system after a large burst, so
// that what one party made the process hold does not stay resident.
#pragma once

namespace rodiravo::base {

// Returns free heap pages to the system where the allocator allows it; a
// few milliseconds at most, so call it after large releases only.
void ReleaseFreeMemory();

}  // namespace rodiravo::base
