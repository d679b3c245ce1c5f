#include "internal/base/memory.hpp"

#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace rodiravo::base {

void ReleaseFreeMemory() { malloc_trim(0); }

namespace {

// Whether a loaded object patches its code at load time (text relocations):
// its read-only segments are made writable meanwhile.
bool hasTextRelocations(const dl_phdr_info* info) {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL))) return true;
    }
  }
  return false;
}

struct dropState {
  uintptr_t page;
  uintptr_t vdso;  // the kernel's own object, not backed by a file
};

int dropReadOnlySegments(dl_phdr_info* info, size_t, void* data) {
  const auto& st = *static_cast<const dropState*>(data);
  const uintptr_t page = st.page;
  // The object's name is not read: the loader frees it once a library is
  // closed, and sanitizers cannot see the lock that orders the two.
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && st.vdso >= start && st.vdso < start + ph.p_memsz) return 0;
  }
  if (hasTextRelocations(info)) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
    // Whole pages inside the segment only: a page it shares with a
    // neighbour is left alone.
    const uintptr_t from = (info->dlpi_addr + ph.p_vaddr + page - 1) & ~(page - 1);
    const uintptr_t to = (info->dlpi_addr + ph.p_vaddr + ph.p_filesz) & ~(page - 1);
    if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
  return 0;
}

}  // namespace

void ReleaseStartupMemory() {
  ReleaseFreeMemory();
  // Start-up runs code spread over the whole program and its libraries,
  // and the kernel maps the neighbours of every page it faults in: most of
  // it is never run again. Only the read-only segments of loaded objects are
  // dropped: their pages equal the file's, so a later fault reads them back
  // unchanged. They are found through the loader, under its lock, and never
  // from a reading of the process's map: another thread may map a library
  // meanwhile (the first HTTP request loads libcurl), and a range that read
  // as read-only may by then hold that library's relocated data.
  dropState st{static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)), static_cast<uintptr_t>(::getauxval(AT_SYSINFO_EHDR))};
  dl_iterate_phdr(dropReadOnlySegments, &st);
}

}  // namespace rodiravo::base
