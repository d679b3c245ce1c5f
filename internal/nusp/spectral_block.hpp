// The spectral block: up to 64 raw FFT scans of one radio packed for the
// hexBinary SampleBlock parameter (layout in doc/spectral_block.md). A pure
// function, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/base/result.hpp"

namespace rodiravo::nusp {

inline constexpr size_t kSpectralBlockMaxSamples = 64;
inline constexpr size_t kSpectralBlockMaxBins = 2048;

// One FFT scan. The bins are shared with the capture they came from and
// never changed by the encoder.
struct SpectralSample {
  uint32_t TimestampMicros = 0;
  int16_t RSSI = 0;
  int16_t NoiseFloor = 0;
  uint16_t MaxIndex = 0;
  std::shared_ptr<const std::vector<uint8_t>> Bins{};

  size_t binCount() const { return Bins ? Bins->size() : 0; }
};

// No samples give no bytes and no error; a failure gives no bytes at all.
base::Result<std::vector<uint8_t>> EncodeSpectralSampleBlock(const std::vector<SpectralSample>& samples);

}  // namespace rodiravo::nusp
