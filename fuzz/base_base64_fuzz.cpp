// Base64 decoding of outside input in all four forms: never crashes; what
// decodes re-encodes and decodes again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::base;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (Base64Kind k : {Base64Kind::Std, Base64Kind::URL, Base64Kind::RawStd, Base64Kind::RawURL}) {
    auto r = Base64Decode(in, k);
    if (!r) continue;
    if (r->size() > in.size()) std::abort();
    auto again = Base64Decode(Base64Encode(*r, k), k);
    if (!again || *again != *r) std::abort();
  }
  return 0;
}
