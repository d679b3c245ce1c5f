/*
 * Gives the peer list its order and its text: a comparison for std::sort that ends on the public
 * key, so that rows with distinct keys never tie, and wording for endpoints and states that is
 * empty where there is nothing to show.
 */
#include "internal/device/peer_info.hpp"

#include "internal/base/netip.hpp"

namespace rodiravo::device {

namespace {

// Non-empty before empty, then bytewise; nullopt when equal.
std::optional<bool> peerTextLess(const std::string& a, const std::string& b) {
  if (a == b) return std::nullopt;
  if (a.empty() != b.empty()) return !a.empty();
  return a < b;
}

}  // namespace

bool peerInfoSortLess(const PeerInfo& a, const PeerInfo& b) {
  auto ia = base::netip::ParseAddr(a.AssignedIP);
  auto ib = base::netip::ParseAddr(b.AssignedIP);
  if (ia && ib && *ia != *ib) return ia->Compare(*ib) < 0;
  if (ia && !ib) return true;
  if (!ia && ib) return false;
  if (auto l = peerTextLess(a.Hostname, b.Hostname)) return *l;
  // Tells rows apart when neither address parses.
  if (auto l = peerTextLess(a.AssignedIP, b.AssignedIP)) return *l;
  return a.PublicKey < b.PublicKey;
}

std::string p2pObservedEndpoint(const wg::device::DiscoveredPeer& p) {
  const auto& o = p.ObservedAddr;
  if (o.Port() == 0 || !o.Addr().IsValid() || o.Addr().IsUnspecified()) return "";
  return o.String();
}

std::string p2pStateText(wg::device::P2PState s) {
  switch (s) {
    case wg::device::P2PState::Discovered:
      return "discovered";
    case wg::device::P2PState::Trying:
      return "trying";
    case wg::device::P2PState::Established:
      return "established";
    case wg::device::P2PState::Failed:
      return "failed";
  }
  return "";
}

}  // namespace rodiravo::device
