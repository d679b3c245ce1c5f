#include "internal/base/memory.hpp"

#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

namespace rodiravo::base {

void ReleaseFreeMemory() { malloc_trim(0); }

namespace {

struct dropState {
  uintptr_t page = 4096;
  uintptr_t vdso = 0;
  size_t dropped = 0;
};

// True when the loader had to write into the object's read-only segments
// (text relocations): their pages are no longer the file's.
bool hasTextRelocations(const struct dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL) return true;
      if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

// Only segments that are never written are dropped: their pages are the
// file's own, so a later fault reads back the same bytes. Writable
// segments, the part made read-only after relocation (RELRO) and any page
// they share with a read-only segment keep theirs.
int dropObjectPages(struct dl_phdr_info* info, size_t, void* arg) {
  auto* st = static_cast<dropState*>(arg);
  if (st->vdso != 0 && info->dlpi_addr == st->vdso) return 0;
  if (info->dlpi_name != nullptr && std::string_view(info->dlpi_name).starts_with("linux-vdso")) return 0;
  if (hasTextRelocations(info)) return 0;
  const uintptr_t page = st->page;
  auto down = [page](uintptr_t a) { return a & ~(page - 1); };
  auto up = [page](uintptr_t a) { return (a + page - 1) & ~(page - 1); };
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || ph.p_filesz == 0) continue;
    uintptr_t start = up(info->dlpi_addr + ph.p_vaddr);
    uintptr_t end = down(info->dlpi_addr + ph.p_vaddr + ph.p_filesz);
    for (int k = 0; k < info->dlpi_phnum && start < end; ++k) {
      const ElfW(Phdr)& o = info->dlpi_phdr[k];
      const bool written = (o.p_type == PT_LOAD && (o.p_flags & PF_W) != 0) || o.p_type == PT_GNU_RELRO;
      if (!written || o.p_memsz == 0) continue;
      const uintptr_t ws = down(info->dlpi_addr + o.p_vaddr);
      const uintptr_t we = up(info->dlpi_addr + o.p_vaddr + o.p_memsz);
      if (we <= start || ws >= end) continue;
      if (ws <= start) {
        start = we;
      } else if (we >= end) {
        end = ws;
      } else if (ws - start >= end - we) {  // inside: the longer side stays
        end = ws;
      } else {
        start = we;
      }
    }
    if (start >= end) continue;
    if (madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0) st->dropped += end - start;
  }
  return 0;
}

}  // namespace

size_t ReleaseStartupMemory() {
  malloc_trim(0);
  dropState st;
  if (long p = sysconf(_SC_PAGESIZE); p > 0) st.page = uintptr_t(p);
  st.vdso = getauxval(AT_SYSINFO_EHDR);
  dl_iterate_phdr(dropObjectPages, &st);
  return st.dropped;
}

}  // namespace rodiravo::base
