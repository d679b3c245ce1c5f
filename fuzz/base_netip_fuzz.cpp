// ParseAddr / ParsePrefix / ParseAddrPort: never crash; whatever parses
// prints to a text that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/netip.hpp"

using namespace rodiravo::base::netip;

// Tries the same text as an address, a prefix and an address with port, each independently, so one
// input can exercise several parsers; a failed parse is simply skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto a = ParseAddr(s)) {
    auto back = ParseAddr(a->String());
    if (!back || *back != *a) std::abort();
    (void)a->IsGlobalUnicast();
    (void)a->Next();
    if (a->Is4In6() && !a->Unmap().Is4()) std::abort();
  }
  if (auto p = ParsePrefix(s)) {
    auto back = ParsePrefix(p->String());
    if (!back || *back != *p) std::abort();
    const Prefix m = p->Masked();
    if (!m.Contains(m.Addr()) || !p->Contains(p->Addr()) || !m.Overlaps(*p)) std::abort();
  }
  if (auto ap = ParseAddrPort(s)) {
    auto back = ParseAddrPort(ap->String());
    if (!back || *back != *ap) std::abort();
  }
  return 0;
}
