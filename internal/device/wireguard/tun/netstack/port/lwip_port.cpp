// What our lwIP build asks of the platform: a millisecond clock, random
// numbers (initial sequence numbers, ports) and a fatal assertion.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/base/random.hpp"

extern "C" {

uint32_t sys_now(void) {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

uint32_t rodiravo_lwip_rand(void) {
  uint32_t v = 0;
  rodiravo::base::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

void rodiravo_lwip_assert(const char* msg, const char* file, int line) {
  std::fprintf(stderr, "lwip assertion failed: %s at %s:%d\n", msg, file, line);
  std::abort();
}

}  // extern "C"
