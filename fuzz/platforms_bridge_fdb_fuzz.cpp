// brforward records: whole 16-byte records only, never a group address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/nusp/platforms/host/traffic_telemetry.hpp"

using namespace rodiravo::nusp::platforms;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = parseBridgeFDB(std::span<const uint8_t>(data, size));
  if (list.size() > size / 16) std::abort();
  for (const auto& e : list) {
    if (e.mac[0] & 1) std::abort();
  }
  return 0;
}
