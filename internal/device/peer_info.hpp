// One row of the peer status list, and its order.
#pragma once

#include <cstdint>
#include <string>

#include "internal/controlapi/records.hpp"
#include "internal/device/wireguard/device/discovered_peer.hpp"

namespace rodiravo::device {

// The row is the control API's record.
using controlapi::PeerInfo;

// The link to the hub as the engine sees it.
struct HubLinkStatus {
  std::string Transport = "udp";  // "udp", or "tcp" while the TLS-over-TCP fallback carries it
  // False once data to the hub went unanswered for the engine's keepalive
  // and rekey timeouts (it then asks for a new handshake).
  bool Answering = true;
  int64_t SilentSec = -1;  // seconds since the hub's last authenticated packet, -1 when none yet
};

// Address (IPv4 before IPv6, then value; rows with one first), then
// name (non-empty first), then address text, then key.
bool peerInfoSortLess(const PeerInfo& a, const PeerInfo& b);
// The member's observed address and port when both are set, else empty.
std::string p2pObservedEndpoint(const wg::device::DiscoveredPeer& p);
std::string p2pStateText(wg::device::P2PState s);

}  // namespace rodiravo::device
