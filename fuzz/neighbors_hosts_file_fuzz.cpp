// The hosts file: any text, at most 4096 addresses, keys in canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/netip.hpp"
#include "internal/nusp/neighbors/neighbors.hpp"

using namespace rodiravo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = nusp::neighbors::ParseHostsFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (t.size() > nusp::neighbors::kMaxHostsAddresses) std::abort();
  for (const auto& [k, v] : t) {
    if (!base::netip::ParseAddr(k) || v.empty()) std::abort();
  }
  return 0;
}
