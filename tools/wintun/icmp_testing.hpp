// IPv4 echo packets for the double's and the bridge's tests (both trees):
// a real kernel on the bridge's TUN answers them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace rodiravo::tools::wintun::testing {

using Addr4 = std::array<uint8_t, 4>;

inline uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// An IPv4 ICMP echo of `total` bytes (28 at least): type 8 request, 0
// reply; identifier 0x5200, the payload byte i is i.
inline std::vector<uint8_t> Echo(const Addr4& src, const Addr4& dst, size_t total, uint16_t seq, uint8_t type = 8) {
  std::vector<uint8_t> p(total);
  p[0] = 0x45;
  put16(&p[2], static_cast<uint16_t>(total));
  p[8] = 64;
  p[9] = 1;
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  put16(&p[10], Checksum(p.data(), 20));
  p[20] = type;
  p[24] = 0x52;
  put16(&p[26], seq);
  for (size_t i = 28; i < total; ++i) p[i] = static_cast<uint8_t>(i);
  put16(&p[22], Checksum(p.data() + 20, total - 20));
  return p;
}

// The answer to an echo request packet: addresses swapped, type 0, both
// checksums new; empty when pkt is not an IPv4 echo request.
inline std::vector<uint8_t> EchoAnswer(const std::vector<uint8_t>& pkt) {
  if (pkt.size() < 28 || (pkt[0] >> 4) != 4 || pkt[9] != 1) return {};
  const size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
  if (ihl < 20 || pkt.size() < ihl + 8 || pkt[ihl] != 8) return {};
  std::vector<uint8_t> r = pkt;
  std::memcpy(&r[12], &pkt[16], 4);
  std::memcpy(&r[16], &pkt[12], 4);
  r[10] = r[11] = 0;
  put16(&r[10], Checksum(r.data(), ihl));
  r[ihl] = 0;
  r[ihl + 2] = r[ihl + 3] = 0;
  put16(&r[ihl + 2], Checksum(r.data() + ihl, r.size() - ihl));
  return r;
}

// Whether pkt is an IPv4 echo reply (the kernel's own IPv6 packets, router
// solicitations, also cross a TUN).
inline bool IsEchoReply(const uint8_t* pkt, size_t n) {
  return n >= 28 && (pkt[0] >> 4) == 4 && pkt[9] == 1 && pkt[20] == 0;
}

}  // namespace rodiravo::tools::wintun::testing
