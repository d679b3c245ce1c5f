#include "internal/device/peer_info.hpp"

#include "internal/base/netip.hpp"

namespace rodiravo::device {

namespace {

template <class J>
void fill(J& j, const PeerInfo& p) {
  j = J{{"public_key", p.PublicKey}, {"assigned_ip", p.AssignedIP}, {"hostname", p.Hostname},
        {"endpoint", p.Endpoint},     {"rx_bytes", p.RxBytes},       {"tx_bytes", p.TxBytes},
        {"is_p2p", p.IsP2P},          {"p2p_state", p.P2PState},     {"last_handshake", p.LastHandshake}};
}

// Non-empty before empty, then bytewise; nullopt when equal.
std::optional<bool> peerTextLess(const std::string& a, const std::string& b) {
  if (a == b) return std::nullopt;
  if (a.empty() != b.empty()) return !a.empty();
  return a < b;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PeerInfo& p) { fill(j, p); }
void to_json(nlohmann::json& j, const PeerInfo& p) {
  nlohmann::ordered_json o;
  fill(o, p);
  j = nlohmann::json::parse(o.dump());
}

bool peerInfoSortLess(const PeerInfo& a, const PeerInfo& b) {
  auto ia = base::netip::ParseAddr(a.AssignedIP);
  auto ib = base::netip::ParseAddr(b.AssignedIP);
  if (ia && ib && *ia != *ib) return ia->Compare(*ib) < 0;
  if (ia && !ib) return true;
  if (!ia && ib) return false;
  if (auto l = peerTextLess(a.Hostname, b.Hostname)) return *l;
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
