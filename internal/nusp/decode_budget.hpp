// One budget per decoded message for what its decoding may build: a number
// of elements (fields, list items, strings, map entries) and the memory
// they take. Counts read from outside bytes are trusted only as far as the
// bytes left could hold them, but an element costs tens of bytes for one or
// two input bytes, and a body may expand 255 times; the budget keeps the
// memory of one message a small multiple of the largest body the format
// can carry (16 MiB, the decompressor's bound).
//
// A budget belongs to one decoding on one task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/base/errors.hpp"
#include "internal/nusp/lz4.hpp"

namespace rodiravo::nusp {

// "nusp: decode budget exceeded".
extern const base::Error& ErrDecodeBudgetExceeded;

// Elements: one per 16 bytes of the largest body; memory: four times the
// largest body.
inline constexpr uint64_t kDecodeMaxElements = static_cast<uint64_t>(kLz4MaxRawSize) / 16;
inline constexpr uint64_t kDecodeMaxBytes = 4 * static_cast<uint64_t>(kLz4MaxRawSize);

class DecodeBudget {
 public:
  DecodeBudget() = default;
  DecodeBudget(uint64_t maxElements, uint64_t maxBytes) : elements_(maxElements), bytes_(maxBytes) {}

  // Takes `elements` elements costing `bytes` in total before they are
  // built; false (and nothing taken) when that would pass the budget.
  // Counts come from input, so the product is formed without overflow.
  bool Take(uint64_t elements, uint64_t elementSize, uint64_t extraBytes = 0) noexcept {
    if (elements > elements_) return false;
    if (elementSize != 0 && elements > bytes_ / elementSize) return false;
    const uint64_t cost = elements * elementSize;
    if (extraBytes > bytes_ - cost) return false;
    elements_ -= elements;
    bytes_ -= cost + extraBytes;
    return true;
  }
  // Memory only (the bytes of a string or byte run).
  bool TakeBytes(uint64_t bytes) noexcept { return Take(0, 0, bytes); }

  uint64_t ElementsLeft() const noexcept { return elements_; }
  uint64_t BytesLeft() const noexcept { return bytes_; }

 private:
  uint64_t elements_ = kDecodeMaxElements;
  uint64_t bytes_ = kDecodeMaxBytes;
};

}  // namespace rodiravo::nusp
