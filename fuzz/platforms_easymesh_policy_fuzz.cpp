// The EasyMesh topology policy: validation (its canonical text must be a
// fixed point), the vendor-reply search and the controller defaults.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/nusp/platforms/mesh/easymesh_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::nusp::platforms;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = validateEasyMeshTopology(text)) {
    auto again = validateEasyMeshTopology(*c);
    if (!again || *again != *c) std::abort();
    if (auto t = decodeEasyMeshTopology(*c)) (void)applyEasyMeshControllerDefaults(&*t);
  }
  (void)extractEasyMeshTopologyPolicy(text);
  return 0;
}
