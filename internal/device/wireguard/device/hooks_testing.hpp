// A device on the in-memory pair with a way to feed it TUN-control
// messages, for the hook tests.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"
#include "internal/device/wireguard/device/pair_testing.hpp"

namespace rodiravo::wg::device {

// Builds a device over in-memory TUN and bind ends with a fake clock, and frames numbered TUN
// control messages straight into its receive path. The lines, network and clock stand before the
// device, so they are destroyed after it.
struct hookWorld {
  testing::Lines lines;
  testing::MemNet net;
  base::FakeClock clock;
  std::shared_ptr<Device> dev;
  hookWorld() {
    dev = NewDevice(std::make_shared<testing::MemTUN>(),
                    std::make_shared<testing::MemBind>(&net, *base::netip::ParseAddr("192.0.2.1")), lines.logger(),
                    &clock);
  }
  PeerPtr peer() { return *dev->NewPeer(newPrivateKey()->PublicKey()); }
  void control(const PeerPtr& p, uint32_t seq) {
    const std::vector<uint8_t> b = {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8)};
    dev->receiveTUNControl(p, *frameTUNControlPayload(b));
  }
};

// Reads back the low 16 bits that control() packed: 258 travels as bytes 2, 1 and returns as 2 | 1
// << 8. Shorter input gives UINT32_MAX.
inline uint32_t seqOf(std::span<const uint8_t> b) { return b.size() < 2 ? UINT32_MAX : uint32_t{b[0]} | uint32_t{b[1]} << 8; }

}  // namespace rodiravo::wg::device
