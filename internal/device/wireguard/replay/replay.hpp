// Sliding-window filter of received counters (RFC 6479 style): a ring of
// 128 words of 64 bits behind the highest counter seen. Not thread-safe:
// one keypair's filter is used by its peer's receiver alone.
#pragma once

#include <array>
#include <cstdint>

namespace rodiravo::wg::replay {

inline constexpr uint64_t kBlockBits = 64;
inline constexpr uint64_t kRingBlocks = 128;
inline constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;  // 8128

class Filter {
 public:
  // Forgets every counter (a new keypair starts empty).
  void Reset() {
    last_ = 0;
    ring_[0] = 0;
  }
  // True when counter is new, inside the window and below limit; marks it.
  bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace rodiravo::wg::replay
