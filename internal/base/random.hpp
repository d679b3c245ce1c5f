// Cryptographic randomness and constant-time comparison over libsodium.
// Thread-safe; the library is initialised once on first use.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/bytes.hpp"

namespace rodiravo::base {

// Fills out with random bytes from the OS generator.
void RandomBytes(std::span<uint8_t> out);
Bytes RandomBytes(size_t n);
uint32_t RandomU32();
uint64_t RandomU64();
// Uniform in [0, upper); 0 when upper is 0.
uint32_t RandomUniform(uint32_t upper);

// Equal contents, in time that depends only on the lengths.
bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace rodiravo::base
