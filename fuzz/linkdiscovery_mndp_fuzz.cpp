// MNDP announcements from the LAN: never crash; accepted addresses and
// MACs have their fixed lengths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/linkdiscovery/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::linkdiscovery;
  auto n = DecodeMNDP({data, size});
  if (!n) return 0;
  if (!n->MAC.empty() && n->MAC.size() != 6) std::abort();
  for (const auto& a : n->IPv4) if (a.size() != 4) std::abort();
  for (const auto& a : n->IPv6) if (a.size() != 16) std::abort();
  if (n->Identity.size() > 255) std::abort();
  return 0;
}
