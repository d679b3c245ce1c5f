// ParseJSON: never crash or throw; a parsed document dumps to a text that
// parses back to the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/json.hpp"

using namespace rodiravo::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto j = ParseJSON(s, 32)) {
    auto back = ParseJSON(DumpOrdered(*j), 32);
    if (!back) std::abort();
    // NaN cannot appear in parsed JSON, so equality is exact.
    if (*back != *j) std::abort();
    (void)GetString(*j, "k");
    (void)GetInt(*j, "k");
  }
  return 0;
}
