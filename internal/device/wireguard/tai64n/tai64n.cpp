/*
 * Packs a system clock instant into the 12 wire bytes and unpacks them for display; String shows
 * the whitened instant, not the exact one Stamp was given.
 */
#include "internal/device/wireguard/tai64n/tai64n.hpp"

#include "internal/base/timefmt.hpp"

namespace rodiravo::wg::tai64n {

Timestamp Stamp(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t nano = ns % 1000000000;
  // Division truncates toward zero, so an instant before 1970 leaves a negative remainder: -1 ns
  // gives secs 0 and nano -1, which become -1 and 999999999.
  if (nano < 0) {
    nano += 1000000000;
    secs -= 1;
  }
  const uint64_t s = kBase + static_cast<uint64_t>(secs);
  const uint32_t n = static_cast<uint32_t>(nano) & ~kWhitenerMask;
  Timestamp ts;
  for (int i = 0; i < 8; ++i) ts.bytes[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) ts.bytes[8 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return ts;
}

Timestamp Now() { return Stamp(std::chrono::system_clock::now()); }

std::string Timestamp::String() const {
  uint64_t s = 0;
  uint32_t n = 0;
  for (int i = 0; i < 8; ++i) s = (s << 8) | bytes[i];
  for (int i = 0; i < 4; ++i) n = (n << 8) | bytes[8 + i];
  // The unsigned difference wraps, so seconds before 1970 come back negative.
  const auto secs = static_cast<int64_t>(s - kBase);
  return base::FormatLocalTime(base::TimePoint(std::chrono::seconds(secs) + std::chrono::nanoseconds(n)));
}

}  // namespace rodiravo::wg::tai64n
