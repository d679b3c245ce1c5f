// LZ4 block decompressor on hostile blocks (first 3 bytes: declared size),
// and compress/decompress round trips of the raw input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "internal/nusp/lz4.hpp"

using namespace rodiravo::nusp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static lz4State st;
  if (size >= 3) {
    int64_t declared = static_cast<int64_t>(data[0]) | static_cast<int64_t>(data[1]) << 8 |
                       static_cast<int64_t>(data[2] & 0x3F) << 16;
    std::span<const uint8_t> block(data + 3, size - 3);
    auto out = st.decompress(block, declared);
    if (out && static_cast<int64_t>(out->size()) != declared) abort();
  }
  std::span<const uint8_t> raw(data, size);
  if (auto block = st.compress(raw)) {
    if (block->size() >= size) abort();
    auto back = st.decompress(*block, static_cast<int64_t>(size));
    if (!back || back->size() != size || std::memcmp(back->data(), data, size) != 0) abort();
  }
  return 0;
}
