// ParseDuration: never crash; a parsed duration prints to a text that
// parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/timefmt.hpp"

using namespace rodiravo::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto d = ParseDuration(s)) {
    auto back = ParseDuration(FormatDuration(*d));
    if (!back || *back != *d) std::abort();
  }
  if (size == 8) {
    int64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = static_cast<int64_t>(static_cast<uint64_t>(v) << 8 | data[i]);
    auto back = ParseDuration(FormatDuration(Duration(v)));
    if (!back || back->count() != v) std::abort();
  }
  return 0;
}
