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

// A transport checksum that a read left for its caller to finish: the
// field at start + offset holds the pseudo-header's sum, and the one's
// complement of the sum from start to the packet's end belongs there
// (FinishChecksum). start == 0: the packet is whole.
struct PendingChecksum {
  uint16_t start = 0;
  uint16_t offset = 0;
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
  // Read, but a TUN that cuts packets may leave their transport checksums to
  // finish (pending[i] for packet i): then the engine's parallel workers sum
  // them, not the one task that reads. Every TUN that finishes them itself
  // keeps this one.
  virtual base::Result<int> ReadDeferred(std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                         std::span<PendingChecksum> pending, int offset) {
    auto n = Read(bufs, sizes, offset);
    if (n) {
      for (size_t i = 0; i < pending.size() && i < static_cast<size_t>(*n); ++i) pending[i] = {};
    }
    return n;
  }
  // Writes bufs[i][offset:]; returns how many were given.
  virtual base::Result<int> Write(std::span<std::span<uint8_t>> bufs, int offset) = 0;
  // Write without waiting: how many of bufs, from the front, were taken; the
  // rest are left for a Write from a task that may wait. The engine writes
  // this way from the tasks that serve every peer. A TUN whose writes never
  // wait long (the kernel's drops when its queue is full) keeps this one.
  virtual base::Result<int> TryWrite(std::span<std::span<uint8_t>> bufs, int offset) { return Write(bufs, offset); }
};

}  // namespace rodiravo::wg::tun
