// TAI64N timestamps as the handshake carries them: 8 bytes of big-endian
// TAI seconds and 4 bytes of big-endian nanoseconds, the nanoseconds
// rounded down to a multiple of 2^24 so the value cannot serve as a fine
// clock. Compared as byte strings.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace rodiravo::wg::tai64n {

inline constexpr size_t kTimestampSize = 12;
inline constexpr uint64_t kBase = 0x400000000000000aULL;  // 2^62 + 10
inline constexpr uint32_t kWhitenerMask = 0x1000000 - 1;

struct Timestamp {
  std::array<uint8_t, kTimestampSize> bytes{};

  // True when this timestamp is strictly newer than t.
  bool After(const Timestamp& t) const { return bytes > t.bytes; }
  bool operator==(const Timestamp&) const = default;
  // The time it holds, in local time with fraction, offset and zone name.
  std::string String() const;
};

Timestamp Stamp(std::chrono::system_clock::time_point t);
Timestamp Now();

}  // namespace rodiravo::wg::tai64n
