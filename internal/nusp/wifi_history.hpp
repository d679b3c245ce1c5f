// The history block: a short time series of integer samples packed for a
// hexBinary History parameter (layout in doc/history_block.md). Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp {

inline constexpr int kWiFiHistoryDepth = 30;
inline constexpr size_t kWiFiHistoryMaxSeries = 16;
inline constexpr size_t kWiFiHistoryMaxBytes = 4096;

struct WiFiHistorySample {
  Instant Time{};
  // Series id -> value; id 0 is never encoded.
  std::map<uint8_t, int64_t> Values;
  bool operator==(const WiFiHistorySample&) const = default;
};

// Samples before 1970 or unset dropped, one per whole second (the later in
// list order wins), oldest first, the newest depth kept (depth <= 0: 30).
std::vector<WiFiHistorySample> normaliseWiFiHistory(const std::vector<WiFiHistorySample>& samples, int depth);

// The uncompressed body of the block; no samples left gives no bytes.
base::Result<std::vector<uint8_t>> EncodeWiFiHistoryBody(const std::vector<WiFiHistorySample>& samples);
// One raw DEFLATE stream of a body at level 9; empty on failure.
std::vector<uint8_t> DeflateWiFiHistoryBody(const std::vector<uint8_t>& body);

// The block; no samples left after normalisation gives no bytes and no error.
base::Result<std::vector<uint8_t>> EncodeWiFiHistoryBlock(const std::vector<WiFiHistorySample>& samples);

}  // namespace rodiravo::nusp
