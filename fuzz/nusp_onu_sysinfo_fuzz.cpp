// The ONU's system-information page: never crash; every entry has a key
// that holds no angle bracket and a non-empty value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/nusp/fiberonu/fiberonu.hpp"

using namespace rodiravo::nusp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  auto info = fiberonu::parseSysinfo(s);
  for (const auto& [k, v] : info) {
    if (k.empty() || v.empty() || k.find_first_of("<>") != std::string::npos) std::abort();
  }
  Message m;
  fiberonu::applySysinfo(m, info);
  if (m.Fields().size() > 8) std::abort();
  return 0;
}
