/*
 * Packs WiFi samples into a small binary block: a four-byte header and a body, deflated when that
 * makes it shorter. Samples are first filtered, sorted and thinned to one per second; the body
 * then holds the counts, the series ids, the times as differences, and for each series a presence
 * bitmap with its value differences. The only state kept between calls is one compressor per
 * thread.
 */
#include "internal/nusp/wifi_history.hpp"

#include <algorithm>
#include <set>

#include <zlib.h>

#include "internal/base/bytes.hpp"
#include "internal/base/format.hpp"

namespace rodiravo::nusp {

namespace {

// The block's first four bytes are these two, the version and the flags. Flag bit 0 tells the
// reader that a raw DEFLATE stream follows.
constexpr uint8_t kMagic0 = 0x57, kMagic1 = 0x48, kVersion = 1, kFlagDeflate = 0x01;

int64_t unixSeconds(Instant t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// One compressor per thread, reset for every block: setting one up at level
// 9 allocates and clears some 300 KiB, far more than a block's own work.
struct historyDeflater {
  z_stream zs{};
  bool ok = false;
  // Window bits of -15 ask for raw DEFLATE without zlib's header and checksum, so a reader must
  // inflate with -15 too.
  historyDeflater() { ok = deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~historyDeflater() {
    if (ok) deflateEnd(&zs);
  }
  // A copy would share zlib's internal state and free it a second time.
  historyDeflater(const historyDeflater&) = delete;
  historyDeflater& operator=(const historyDeflater&) = delete;
};

// The samples kept, oldest first, by pointer into samples.
std::vector<const WiFiHistorySample*> normalisedView(const std::vector<WiFiHistorySample>& samples, int depth) {
  if (depth <= 0) depth = kWiFiHistoryDepth;
  std::map<int64_t, const WiFiHistorySample*> bySecond;
  for (const auto& s : samples) {
    if (s.Time.time_since_epoch().count() == 0 || s.Time < Instant{}) continue;
    // The map sorts by second and a later sample overwrites an earlier one. It stores addresses,
    // so samples must outlive the result.
    bySecond[unixSeconds(s.Time)] = &s;
  }
  std::vector<const WiFiHistorySample*> out;
  out.reserve(bySecond.size());
  for (const auto& [sec, s] : bySecond) out.push_back(s);
  if (out.size() > size_t(depth)) out.erase(out.begin(), out.end() - depth);
  return out;
}

}  // namespace

std::vector<uint8_t> DeflateWiFiHistoryBody(const std::vector<uint8_t>& in) {
  thread_local historyDeflater d;
  if (!d.ok || deflateReset(&d.zs) != Z_OK) return {};
  z_stream& zs = d.zs;
  // deflateBound covers the worst case, so one Z_FINISH call can complete the stream.
  std::vector<uint8_t> out(deflateBound(&zs, in.size()));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = out.size() - zs.avail_out;
  if (rc != Z_STREAM_END) return {};
  out.resize(n);
  return out;
}

std::vector<WiFiHistorySample> normaliseWiFiHistory(const std::vector<WiFiHistorySample>& samples, int depth) {
  std::vector<WiFiHistorySample> out;
  for (const auto* s : normalisedView(samples, depth)) out.push_back(*s);
  return out;
}

base::Result<std::vector<uint8_t>> EncodeWiFiHistoryBody(const std::vector<WiFiHistorySample>& samples) {
  const auto list = normalisedView(samples, kWiFiHistoryDepth);
  if (list.empty()) return std::vector<uint8_t>{};
  // The set gives ascending ids, and the same order is used for the id list and the series below.
  std::set<uint8_t> idSet;
  for (const auto* s : list) {
    for (const auto& [id, v] : s->Values) {
      if (id != 0) idSet.insert(id);
    }
  }
  if (idSet.size() > kWiFiHistoryMaxSeries) {
    return base::Unexpected(
        base::Errorf("nusp: WiFi history holds at most %d series, got %d", kWiFiHistoryMaxSeries, idSet.size()));
  }
  const size_t n = list.size();
  base::ByteWriter body;
  body.Reserve(2 * n * idSet.size() + 64);
  body.Uvarint(n);
  body.Uvarint(idSet.size());
  for (uint8_t id : idSet) body.U8(id);
  int64_t prevTime = 0;
  for (size_t k = 0; k < n; ++k) {
    int64_t t = unixSeconds(list[k]->Time);
    // The first time is absolute and the rest are differences, at least 1 because seconds are
    // unique and ascending: 300, 360 is written as 300, 60.
    body.Uvarint(k == 0 ? uint64_t(t) : uint64_t(t - prevTime));
    prevTime = t;
  }
  for (uint8_t id : idSet) {
    std::vector<uint8_t> bitmap((n + 7) / 8);
    for (size_t k = 0; k < n; ++k) {
      if (list[k]->Values.count(id)) bitmap[k / 8] |= uint8_t(1u << (k % 8));
    }
    body.Append(bitmap);
    uint64_t prev = 0;
    for (const auto* s : list) {
      auto it = s->Values.find(id);
      if (it == s->Values.end()) continue;
      uint64_t v = uint64_t(it->second);
      // Unsigned subtraction wraps instead of overflowing: from INT64_MAX to INT64_MIN the
      // difference is 1. ZigZag keeps small negatives short, so -2 becomes 3.
      body.Uvarint(base::ZigZag(int64_t(v - prev)));
      prev = v;
    }
  }
  return body.Take();
}

base::Result<std::vector<uint8_t>> EncodeWiFiHistoryBlock(const std::vector<WiFiHistorySample>& samples) {
  auto body = EncodeWiFiHistoryBody(samples);
  if (!body) return body;
  if (body->empty()) return body;
  const auto& raw = *body;
  auto packed = DeflateWiFiHistoryBody(raw);
  // A failed compression comes back empty and falls through to the raw body.
  bool compressed = !packed.empty() && packed.size() < raw.size();
  const auto& payload = compressed ? packed : raw;
  std::vector<uint8_t> block{kMagic0, kMagic1, kVersion, uint8_t(compressed ? kFlagDeflate : 0)};
  block.insert(block.end(), payload.begin(), payload.end());
  // The limit includes the four header bytes.
  if (block.size() > kWiFiHistoryMaxBytes) {
    return base::Unexpected(
        base::Errorf("nusp: WiFi history block of %d bytes exceeds %d", block.size(), kWiFiHistoryMaxBytes));
  }
  return block;
}

}  // namespace rodiravo::nusp
