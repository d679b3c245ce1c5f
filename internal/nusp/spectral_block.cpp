#include "internal/nusp/spectral_block.hpp"

#include <cstring>

#include "internal/base/bytes.hpp"
#include "internal/base/format.hpp"

namespace rodiravo::nusp {

namespace {

// dst[k] = a[k] - b[k] modulo 256, eight bytes at a time: the high bit of
// each byte is set aside so that no borrow crosses into the next byte.
void subtractBytes(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    const uint64_t d = ((x | kHigh) - (y & ~kHigh)) ^ ((x ^ ~y) & kHigh);
    std::memcpy(dst + k, &d, 8);
  }
  for (; k < n; ++k) dst[k] = uint8_t(a[k] - b[k]);
}

}  // namespace

base::Result<std::vector<uint8_t>> EncodeSpectralSampleBlock(const std::vector<SpectralSample>& samples) {
  const size_t n = samples.size();
  if (n == 0) return std::vector<uint8_t>{};
  if (n > kSpectralBlockMaxSamples) {
    return base::Unexpected(
        base::Errorf("nusp: spectral block holds at most %d samples, got %d", kSpectralBlockMaxSamples, n));
  }
  const size_t bins = samples[0].binCount();
  if (bins == 0 || bins > kSpectralBlockMaxBins) {
    return base::Unexpected(base::Errorf("nusp: spectral bin count %d out of range", bins));
  }
  // Checked before writing so that a failure never leaves a partial block.
  for (size_t i = 1; i < n; ++i) {
    if (samples[i].binCount() != bins) {
      return base::Unexpected(
          base::Errorf("nusp: spectral sample %d has %d bins, want %d", i, samples[i].binCount(), bins));
    }
  }
  base::ByteWriter w;
  w.Reserve(n * (bins + 12) + 4);
  w.U8(0x53);
  w.U8(0x42);
  w.U8(1);
  w.U8(0x01);
  w.Uvarint(bins);
  w.Uvarint(n);
  const SpectralSample* prev = nullptr;
  for (const auto& s : samples) {
    // Steps modulo 2^32 so a wrapped driver counter still gives the small forward step.
    w.Uvarint(prev ? uint32_t(s.TimestampMicros - prev->TimestampMicros) : s.TimestampMicros);
    w.Varint(s.RSSI);
    w.Varint(s.NoiseFloor);
    w.Uvarint(s.MaxIndex);
    const auto& b = *s.Bins;
    if (!prev) {
      w.Append(base::ByteView(b.data(), b.size()));
    } else {
      auto& out = w.Mutable();
      const size_t at = out.size();
      out.resize(at + bins);
      subtractBytes(out.data() + at, b.data(), prev->Bins->data(), bins);
    }
    prev = &s;
  }
  return w.Take();
}

}  // namespace rodiravo::nusp
