// One member of the overlay as the peer-to-peer client lists it, in the
// copy the client hands out (GetDiscoveredPeers).
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "internal/base/netip.hpp"
#include "internal/device/wireguard/device/noise_types.hpp"

namespace rodiravo::wg::device {

// State of the direct path towards a member.
enum class P2PState : int { Discovered = 0, Trying = 1, Established = 2, Failed = 3 };

struct DiscoveredPeer {
  uint32_t ID = 0;
  NoisePublicKey PublicKey;
  base::netip::AddrPort LocalAddr;
  base::netip::AddrPort ObservedAddr;
  int NATType = 0;
  bool P2PCapable = false;
  P2PState State = P2PState::Discovered;
  base::netip::Addr AssignedIP;  // overlay IPv4 address, 4 bytes
  std::vector<base::netip::AddrPort> CandidateAddrs;
  base::netip::AddrPort Endpoint;  // the direct path's endpoint; invalid when none
  std::chrono::system_clock::time_point LastSeen{};  // last peer list from the coordinator naming it
};

}  // namespace rodiravo::wg::device
