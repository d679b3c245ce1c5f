/*
 * Tracks received counters as bits in a ring of words, clearing the words that a new highest
 * counter moves into.
 */
#include "internal/device/wireguard/replay/replay.hpp"

namespace rodiravo::wg::replay {

bool Filter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t index = counter / kBlockBits;
  if (counter > last_) {
    uint64_t current = last_ / kBlockBits;
    uint64_t diff = index - current;
    if (diff > kRingBlocks) diff = kRingBlocks;  // the whole ring goes
    // From last_ 10000 to counter 22800 is block 156 to 356; the 200 is cut to 128, clearing each
    // slot once.
    for (uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  index %= kRingBlocks;
  const uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  const uint64_t old = ring_[index];
  ring_[index] = old | bit;
  return (old & bit) == 0;
}

}  // namespace rodiravo::wg::replay
