// The host-state file decoder: never crash or throw; a decoded record
// encodes to a file that decodes back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/nusp/platforms/common/host_state.hpp"

using namespace rodiravo::nusp::platforms;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  auto st = decodeHostState(s);
  if (!st) return 0;
  auto back = decodeHostState(encodeHostState(*st));
  if (!back || !(*back == *st)) std::abort();
  return 0;
}
