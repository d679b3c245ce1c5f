// Handing freed heap memory back to the system after a large burst, so
// that what one party made the process hold does not stay resident.
#pragma once

#include <cstddef>

namespace rodiravo::base {

// Returns free heap pages to the system where the allocator allows it; a
// few milliseconds at most, so call it after large releases only.
void ReleaseFreeMemory();

// Once start-up is over: frees the heap's free pages and unmaps the pages
// of program code and read-only data that start-up alone touched (they
// stay in the page cache and come back on the next use). Pages written
// since loading are never dropped. Returns the bytes of code and data no
// longer mapped (0 where the platform keeps them).
size_t ReleaseStartupMemory();

}  // namespace rodiravo::base
