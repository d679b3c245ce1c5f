// ParseRFC3339: never crash; a parsed time prints (with its offset) to a
// text that parses back to the same instant and offset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/timefmt.hpp"

using namespace rodiravo::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  int offset = 0;
  if (auto t = ParseRFC3339(s, &offset)) {
    auto back = ParseRFC3339(FormatRFC3339Nano(*t));
    if (!back || *back != *t) std::abort();
    if (*t != kZeroTime && offset <= 24 * 3600 && offset >= -24 * 3600) {
      int offset2 = 0;
      // Offsets print as hours and minutes; only those survive.
      auto withOffset = ParseRFC3339(FormatRFC3339Nano(*t, offset), &offset2);
      if (!withOffset || *withOffset != *t || offset2 != offset) std::abort();
    }
  }
  return 0;
}
