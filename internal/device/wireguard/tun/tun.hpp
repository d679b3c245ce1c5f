// The engine's view of a TUN device: batched packet reads and writes at an
// offset (room for the transport header in front), the MTU and a queue of
// up/down/MTU events. Implementations are thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/base/channel.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::wg::tun {

enum Event : int {
  EventUp = 1,
  EventDown = 2,
  EventMTUUpdate = 4,
};

class Device {
 public:
  virtual ~Device() = default;
  virtual int BatchSize() = 0;
  virtual base::Error Close() = 0;
  // Event bits; closed when the device closes.
  virtual base::Channel<int>& Events() = 0;
  virtual base::Result<int> MTU() = 0;
  virtual base::Result<std::string> Name() = 0;
  // Reads packets into bufs[i][offset:], their sizes into sizes[i].
  virtual base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) = 0;
  // Writes bufs[i][offset:]; returns how many were given.
  virtual base::Result<int> Write(std::span<std::span<uint8_t>> bufs, int offset) = 0;
  // Write without waiting: how many of bufs, from the front, were taken; the
  // rest are left for a Write from a task that may wait. The engine writes
  // this way from the tasks that serve every peer. A TUN whose writes never
  // wait long (the kernel's drops when its queue is full) keeps this one.
  virtual base::Result<int> TryWrite(std::span<std::span<uint8_t>> bufs, int offset) { return Write(bufs, offset); }
};

}  // namespace rodiravo::wg::tun
