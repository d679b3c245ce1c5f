#include "internal/exitnode/classes.hpp"

namespace rodiravo::exitnode {

namespace {

// IPv4 by its bytes, as the exit guard asks for every packet: none of the
// ranges that are not reachable on the internet (the special-purpose
// registry's), nor the shared 100.64.0.0/10 where overlay addresses live.
bool internet4(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  switch (b0) {
    case 0:    // "this network"
    case 10:   // private
    case 127:  // loopback
      return false;
    case 100:  // shared address space
      return (b1 & 0xc0) != 64;
    case 169:  // link-local
      return b1 != 254;
    case 172:  // private
      return (b1 & 0xf0) != 16;
    case 192:
      if (b1 == 168) return false;  // private
      // Protocol assignments (but the PCP and TURN anycast addresses), TEST-NET-1.
      if (b1 == 0 && b2 == 0) return b3 == 9 || b3 == 10;
      return !(b1 == 0 && b2 == 2);
    case 198:  // benchmarking, TEST-NET-2
      return (b1 & 0xfe) != 18 && !(b1 == 51 && b2 == 100);
    case 203:  // TEST-NET-3
      return !(b1 == 0 && b2 == 113);
    default:
      return b0 < 224;  // multicast, reserved, the limited broadcast
  }
}

bool internet4At(const std::array<uint8_t, 16>& a, size_t at) {
  return internet4(a[at], a[at + 1], a[at + 2], a[at + 3]);
}

bool zeros(const std::array<uint8_t, 16>& a, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (a[i] != 0) return false;
  }
  return true;
}

// IPv6 outside the IPv4-mapped form. Only 2000::/3 is global unicast
// space; forms that carry an IPv4 address are judged by that address.
bool internet6(const std::array<uint8_t, 16>& a) {
  const uint16_t w0 = static_cast<uint16_t>(a[0] << 8 | a[1]), w1 = static_cast<uint16_t>(a[2] << 8 | a[3]);
  // IPv4-compatible ::a.b.c.d (:: and ::1 among them) and IPv4-translated ::ffff:0:a.b.c.d.
  if (zeros(a, 0, 8) && a[10] == 0 && a[11] == 0 && ((a[8] == 0 && a[9] == 0) || (a[8] == 0xff && a[9] == 0xff))) {
    return internet4At(a, 12);
  }
  if (w0 == 0x0064 && w1 == 0xff9b) {
    if (zeros(a, 4, 12)) return internet4At(a, 12);  // NAT64 well-known prefix
    // The local-use NAT64 prefix: its /96 form with a zero subnet is judged
    // by the IPv4 inside; other layouts are a local translator's own.
    if (a[4] == 0 && a[5] == 1) return zeros(a, 6, 12) && internet4At(a, 12);
    return false;
  }
  if ((a[0] & 0xe0) != 0x20) return false;  // outside 2000::/3: ULA, link- and site-local, multicast, reserved
  if (w0 == 0x2002) return internet4At(a, 2);  // 6to4
  if (w0 == 0x3fff && (a[2] & 0xf0) == 0) return false;  // documentation 3fff::/20
  if (w0 == 0x2001) {
    if (w1 == 0) {  // Teredo: the server's IPv4 and the client's (inverted)
      return internet4At(a, 4) &&
             internet4(static_cast<uint8_t>(~a[12]), static_cast<uint8_t>(~a[13]), static_cast<uint8_t>(~a[14]),
                       static_cast<uint8_t>(~a[15]));
    }
    if (w1 == 0x0db8) return false;  // documentation
    if (w1 < 0x0200) {
      // Protocol assignments, 2001::/23, but those reachable on the internet.
      if (w1 == 1) return zeros(a, 4, 15) && a[15] >= 1 && a[15] <= 3;  // anycast services
      if (w1 == 3) return true;                                          // AMT
      if (w1 == 4) return a[4] == 0x01 && a[5] == 0x12;                  // AS112
      return (w1 & 0xfff0) == 0x20 || (w1 & 0xfff0) == 0x30;            // ORCHIDv2, DRIP
    }
  }
  return true;
}

}  // namespace

bool IsInternet(const Addr& in) {
  if (in.Is4()) {
    const auto b = in.As4();
    return internet4(b[0], b[1], b[2], b[3]);
  }
  if (!in.Is6()) return false;
  const auto& b = in.As16();
  if (in.Is4In6()) return internet4At(b, 12);
  return internet6(b);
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
