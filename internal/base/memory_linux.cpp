#include "internal/base/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace rodiravo::base {

void ReleaseFreeMemory() { malloc_trim(0); }

void ReleaseStartupMemory() {
  ReleaseFreeMemory();
  // Start-up runs code spread over the whole program and its libraries,
  // and the kernel maps the neighbours of every page it faults in: most of
  // it is never run again. Only private read-only file mappings without a
  // single anonymous page are dropped: their pages equal the file's, so a
  // later fault reads them back unchanged. Relocated read-only data (RELRO)
  // holds anonymous copies and is left alone, as is anything writable or
  // shared.
  std::FILE* f = std::fopen("/proc/self/smaps", "re");
  if (!f) return;
  char line[512];
  uintptr_t from = 0, to = 0;
  bool candidate = false;
  while (std::fgets(line, sizeof line, f)) {
    uintptr_t a = 0, b = 0;
    char perm[5] = {};
    unsigned long long offset = 0, inode = 0;
    char dev[16] = {};
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s %llx %15s %llu", &a, &b, perm, &offset, dev, &inode) == 6) {
      from = a;
      to = b;
      candidate = inode != 0 && perm[1] == '-' && perm[3] == 'p';
      continue;
    }
    long anonKB = -1;
    if (candidate && std::sscanf(line, "Anonymous: %ld", &anonKB) == 1) {
      if (anonKB == 0) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
      candidate = false;
    }
  }
  std::fclose(f);
}

}  // namespace rodiravo::base
