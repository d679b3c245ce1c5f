// Handing freed heap memory back to the system after a large burst, so
// that what one party made the process hold does not stay resident.
#pragma once

namespace rodiravo::base {

// Returns free heap pages to the system where the allocator allows it; a
// few milliseconds at most, so call it after large releases only.
void ReleaseFreeMemory();

// ReleaseFreeMemory, and unmaps the pages of program and library code and
// constants that start-up alone touched: they stay in the page cache and
// come back from there when a task needs them again. Call once start-up is
// done; reading the process's map costs a few milliseconds.
void ReleaseStartupMemory();

}  // namespace rodiravo::base
