#include "internal/base/random.hpp"

#include <sodium.h>

#include <cstdlib>

namespace rodiravo::base {
namespace {

void ensureSodium() {
  // sodium_init is itself idempotent and thread-safe; the static makes the
  // check free after the first call. Without a working generator nothing
  // secure can go on.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  ensureSodium();
  randombytes_buf(out.data(), out.size());
}

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  RandomBytes(std::span<uint8_t>(b));
  return b;
}

uint32_t RandomU32() {
  ensureSodium();
  return randombytes_random();
}

uint64_t RandomU64() {
  uint64_t v;
  RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

uint32_t RandomUniform(uint32_t upper) {
  if (upper == 0) return 0;
  ensureSodium();
  return randombytes_uniform(upper);
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  ensureSodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace rodiravo::base
