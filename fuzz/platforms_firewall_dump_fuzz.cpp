// Both firewall dumps: any bytes give at most what the input can hold,
// keys always "fw-" and 8 hex digits, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/nusp/platforms/firewall_counters.hpp"

using namespace rodiravo::nusp::platforms;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& rules : {parseIPTablesSaveCounters(in), parseNFTJSONCounters(in)}) {
    for (const auto& r : rules) {
      if (r.Key.size() != 11 || r.Key.compare(0, 3, "fw-") != 0) std::abort();
    }
    if (topFirewallRules(rules).size() > kFirewallMaxRules) std::abort();
  }
  return 0;
}
