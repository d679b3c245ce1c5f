// What the user-space exit's shared loop and its platform files both use:
// the byte helpers of the packets they build, and the platform's part of
// the stack's task and of the host echo.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/base/sockets.hpp"

namespace rodiravo::device::exit {

inline constexpr size_t kMaxEchoData = 1472;

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// RFC 1071 one's-complement sum (not yet folded and inverted).
inline uint32_t sum16(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) acc += static_cast<uint32_t>(p[n - 1] << 8);
  return acc;
}
inline uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

// Called first on the stack's task (the Linux file blocks SIGPIPE there).
void prepareStackTask();
// Makes the stack's wake-up (base::PollWake's socket) unreadable again
// after a poll found it signalled: an eventfd's count on Linux, the
// loopback datagrams on Windows.
void drainWake(base::PollSocket s);
// The poll event for urgent data: WSAPoll refuses POLLPRI (it reports such
// data as readable).
short urgentPollEvent();

}  // namespace rodiravo::device::exit
