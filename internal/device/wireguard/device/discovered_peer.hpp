// One member of the overlay as the peer-to-peer client lists it, in the
// copy the client hands out (GetDiscoveredPeers).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/netip.hpp"
#include "internal/device/wireguard/conn/conn.hpp"
#include "internal/device/wireguard/device/noise_types.hpp"

namespace rodiravo::wg::device {

class Peer;

// State of the direct path towards a member.
enum class P2PState : int { Discovered = 0, Trying = 1, Established = 2, Failed = 3 };

struct DiscoveredPeer {
  uint32_t ID = 0;
  NoisePublicKey PublicKey;
  base::netip::AddrPort LocalAddr;
  base::netip::AddrPort ObservedAddr;
  std::vector<base::netip::AddrPort> CandidateAddrs;
  int NATType = 0;
  bool P2PCapable = false;
  P2PState State = P2PState::Discovered;
  conn::EndpointPtr Endpoint;          // the direct path while established
  std::shared_ptr<Peer> RelayPeer;     // carried the overlay address before the direct path
  base::Clock::WallTime LastUsed{};    // zero: never
  base::Clock::WallTime LastSeen{};
  base::Clock::WallTime EstablishedAt{};
  base::netip::Addr AssignedIP;  // overlay IPv4 address, 4 bytes
  int PunchAttempts = 0;
  uint64_t lastTxBytes = 0;
  base::Clock::WallTime lastTxAt{};
};

}  // namespace rodiravo::wg::device
