#include "internal/exitnode/classes.hpp"

namespace rodiravo::exitnode {

bool IsInternet(const Addr& in) {
  Addr a = in.Unmap();
  if (!a.IsGlobalUnicast()) return false;
  if (a.IsPrivate()) return false;
  if (a.Is4()) {
    auto b = a.As4();
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;
  }
  return true;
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
