// One row of the peer status list, and its order.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/device/wireguard/device/discovered_peer.hpp"

namespace rodiravo::device {

struct PeerInfo {
  std::string PublicKey;   // 64 lowercase hex digits
  std::string AssignedIP;  // dotted IPv4 or empty
  std::string Hostname;
  std::string Endpoint;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  bool IsP2P = false;
  std::string P2PState;  // "discovered", "trying", "established", "failed", or empty for the hub
  int64_t LastHandshake = 0;  // Unix seconds, 0 when none
  bool operator==(const PeerInfo&) const = default;
};

// The link to the hub as the engine sees it.
struct HubLinkStatus {
  std::string Transport = "udp";  // "udp", or "tcp" while the TLS-over-TCP fallback carries it
  // False once data to the hub went unanswered for the engine's keepalive
  // and rekey timeouts (it then asks for a new handshake).
  bool Answering = true;
  int64_t SilentSec = -1;  // seconds since the hub's last authenticated packet, -1 when none yet
};

void to_json(nlohmann::ordered_json& j, const PeerInfo& p);
void to_json(nlohmann::json& j, const PeerInfo& p);

// Address (IPv4 before IPv6, then value; rows with one first), then
// name (non-empty first), then address text, then key.
bool peerInfoSortLess(const PeerInfo& a, const PeerInfo& b);
// The member's observed address and port when both are set, else empty.
std::string p2pObservedEndpoint(const wg::device::DiscoveredPeer& p);
std::string p2pStateText(wg::device::P2PState s);

}  // namespace rodiravo::device
