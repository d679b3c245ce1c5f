// Packets made inside the process (the in-process forwarders' replies) enter
// the tunnel here as if read from the TUN. No log line, no source check,
// and no report of the destination to the peer-to-peer client.
#include <cstring>
#include <exception>

#include "internal/device/wireguard/device/device.hpp"

namespace rodiravo::wg::device {

bool Device::InjectOutbound(std::span<const uint8_t> packet) {
  try {
    if (packet.empty() || packet.size() > MaxInjectedPacketSize) return false;
    std::span<const uint8_t> dst;
    switch (packet[0] >> 4) {
      case 4:
        if (packet.size() < 20) return false;
        dst = packet.subspan(16, 4);
        break;
      case 6:
        if (packet.size() < 40) return false;
        dst = packet.subspan(24, 16);
        break;
      default:
        return false;
    }
    PeerPtr peer = allowedips.WithReadLock([&]() -> PeerPtr {
      Peer* p = allowedips.lookupLocked(dst);
      return p ? p->shared_from_this() : nullptr;
    });
    if (!peer || !peer->isRunning.load()) return false;

    auto e = NewOutboundElement();
    std::memcpy(e->buffer->data() + e->packetOffset, packet.data(), packet.size());
    e->packetLen = packet.size();
    auto c = GetOutboundElementsContainer();
    c->elems.push_back(std::move(e));
    peer->StagePackets(std::move(c));
    peer->SendStagedPackets();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace rodiravo::wg::device
