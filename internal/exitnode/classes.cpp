#include "internal/exitnode/classes.hpp"

namespace rodiravo::exitnode {

namespace {

// IPv4 (also mapped) by its bytes, as the exit guard asks for every
// packet: global unicast, not private, not the shared 100.64.0.0/10.
bool internet4(const std::array<uint8_t, 16>& a) {
  const uint8_t b0 = a[12], b1 = a[13];
  const bool zero = b0 == 0 && b1 == 0 && a[14] == 0 && a[15] == 0;
  const bool broadcast = b0 == 255 && b1 == 255 && a[14] == 255 && a[15] == 255;
  if (zero || broadcast || b0 == 127 || (b0 >= 224 && b0 < 240) || (b0 == 169 && b1 == 254)) return false;
  if (b0 == 10 || (b0 == 172 && (b1 & 0xf0) == 16) || (b0 == 192 && b1 == 168)) return false;
  return !(b0 == 100 && (b1 & 0xc0) == 64);
}

}  // namespace

bool IsInternet(const Addr& in) {
  if (in.Is4() || in.Is4In6()) return internet4(in.As16());
  return in.IsGlobalUnicast() && !in.IsPrivate();
}

PacketAddresses PacketAddrs(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return {};
  switch (pkt[0] >> 4) {
    case 4:
      if (pkt.size() < 20) return {};
      return {base::netip::AddrFromSlice(pkt.data() + 12, 4), base::netip::AddrFromSlice(pkt.data() + 16, 4), true};
    case 6:
      if (pkt.size() < 40) return {};
      return {base::netip::AddrFromSlice(pkt.data() + 8, 16), base::netip::AddrFromSlice(pkt.data() + 24, 16), true};
    default:
      return {};
  }
}

PhaseResult NextPhase(bool listed, bool direct, std::chrono::system_clock::time_point lastHandshake,
                      std::optional<bool> offer, bool granted, std::chrono::system_clock::time_point now) {
  using namespace std::chrono_literals;
  if (!listed) return {kPhaseStandby, "exit peer is offline or no longer in this network"};
  if (offer && !*offer) {
    return {kPhaseStandby, "exit peer has not enabled exit-node (run `sudo rodiravo exit-node on` there)"};
  }
  if (!direct) {
    return {kPhaseStandby, "no direct path to the exit peer yet (relayed exit traffic needs hub support); routing normally"};
  }
  if (lastHandshake == std::chrono::system_clock::time_point{} || now - lastHandshake > 200s) {
    return {kPhaseStandby, "direct path to the exit peer is stale; routing normally"};
  }
  if (granted) return {kPhaseActive, ""};
  return {kPhasePending, "waiting for the exit peer to confirm"};
}

}  // namespace rodiravo::exitnode
