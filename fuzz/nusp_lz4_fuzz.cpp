// LZ4 block decompressor on hostile blocks (first 3 bytes: declared size),
// and compress/decompress round trips of the raw input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "internal/nusp/lz4.hpp"

using namespace rodiravo::nusp;

namespace {

// Byte-at-a-time decoder of the same format: the fast decompressor must
// agree with it on every block, accepted or not.
bool slowDecode(const uint8_t* in, size_t m, size_t s, std::vector<uint8_t>& out) {
  out.clear();
  size_t i = 0;
  while (i < m) {
    uint8_t t = in[i++];
    size_t lit = t >> 4;
    // A nibble of 15 continues in further bytes until one is not 255: 15, then 255 and 10, gives
    // 280.
    if (lit == 15) {
      uint8_t b;
      do {
        if (i >= m) return false;
        b = in[i++];
        lit += b;
      } while (b == 255);
    }
    // Neither subtraction can wrap, since i stays within m and the output within s; a sum such as
    // i + lit is never formed.
    if (lit > m - i || lit > s - out.size()) return false;
    out.insert(out.end(), in + i, in + i + lit);
    i += lit;
    // The last sequence may stop after its literals, so this comes before the offset is required.
    if (i == m) break;
    if (m - i < 2) return false;
    size_t off = in[i] | in[i + 1] << 8;
    i += 2;
    if (off == 0) return false;
    size_t ml = (t & 15u) + 4;
    if ((t & 15u) == 15) {
      uint8_t b;
      do {
        if (i >= m) return false;
        b = in[i++];
        ml += b;
      } while (b == 255);
    }
    if (off > out.size() || ml > s - out.size()) return false;
    // Byte by byte, because a match may overlap its own output: offset 1 with length 5 repeats the
    // last byte five times.
    for (size_t k = 0; k < ml; ++k) out.push_back(out[out.size() - off]);
  }
  return out.size() == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kept across inputs, so state left over from an earlier call would show up as a mismatch.
  static lz4State st;
  if (size >= 3) {
    // The mask leaves 22 bits, so the declared size is at most 4194303.
    int64_t declared = static_cast<int64_t>(data[0]) | static_cast<int64_t>(data[1]) << 8 |
                       static_cast<int64_t>(data[2] & 0x3F) << 16;
    std::span<const uint8_t> block(data + 3, size - 3);
    auto out = st.decompress(block, declared);
    if (out && static_cast<int64_t>(out->size()) != declared) abort();
    // Sizes this check refuses are not compared, as slowDecode has no such rule.
    if (!lz4State::checkDeclaredSize(block.size(), declared)) {
      static std::vector<uint8_t> want;
      bool ok = slowDecode(block.data(), block.size(), static_cast<size_t>(declared), want);
      if (ok != out.has_value()) abort();
      if (ok && *out != want) abort();
    }
  }
  std::span<const uint8_t> raw(data, size);
  if (auto block = st.compress(raw)) {
    // A block must be strictly smaller than its input, so empty input must yield none.
    if (block->size() >= size) abort();
    auto back = st.decompress(*block, static_cast<int64_t>(size));
    if (!back || back->size() != size || std::memcmp(back->data(), data, size) != 0) abort();
  }
  return 0;
}
