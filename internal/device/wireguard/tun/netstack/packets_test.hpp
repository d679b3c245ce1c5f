// Hand-made IPv4/IPv6 packets with TCP, UDP and ICMP for the tests: the
// engine side of the stack, byte by byte, with checksums both ways.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/netip.hpp"

namespace rodiravo::wg::tun::netstack::testpkt {

using base::netip::Addr;

// The text has to be a valid address literal, as the parse result is dereferenced unchecked.
inline Addr A(const char* s) { return *base::netip::ParseAddr(s); }

// Adds big-endian 16-bit words; an odd last byte counts as the high half of a word padded with
// zero. Pass acc to chain several pieces, of which only the last may have an odd length. Carries
// collect in the upper 16 bits until Fold.
inline uint32_t SumWords(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) acc += static_cast<uint32_t>(p[n - 1] << 8);
  return acc;
}
// Adds the carries back in and inverts. Data that includes its own correct checksum sums to
// 0xffff, so the result is 0: 0x1fffe becomes 0xfffe + 1 = 0xffff, inverted 0. Parse relies on
// this to verify.
inline uint16_t Fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc & 0xffff);
}
// Overwrites in place, so b must already reach past off + 1.
inline void Put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}
inline void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline uint16_t Get16(const std::vector<uint8_t>& b, size_t off) { return static_cast<uint16_t>(b[off] << 8 | b[off + 1]); }
inline uint32_t Get32(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint32_t>(b[off]) << 24 | static_cast<uint32_t>(b[off + 1]) << 16 |
         static_cast<uint32_t>(b[off + 2]) << 8 | b[off + 3];
}

// Sums the address pair, protocol and length that TCP, UDP and ICMPv6 checksums cover besides
// their own bytes. Both addresses must be of one family.
inline uint32_t Pseudo(const Addr& src, const Addr& dst, uint8_t proto, size_t len) {
  uint32_t acc = 0;
  if (src.Is4()) {
    auto s = src.As4(), d = dst.As4();
    acc = SumWords(s.data(), 4, acc);
    acc = SumWords(d.data(), 4, acc);
  } else {
    acc = SumWords(src.As16().data(), 16, acc);
    acc = SumWords(dst.As16().data(), 16, acc);
  }
  acc += proto;
  // The length may need 32 bits, so its halves are added as two words: 70000 is 0x11170 and adds
  // 0x1170 and 1.
  acc += static_cast<uint32_t>(len & 0xffff) + static_cast<uint32_t>(len >> 16);
  return acc;
}

// Where the transport checksum sits (ICMPv4 has no pseudo-header).
inline int CsumOffset(uint8_t proto) { return proto == 6 ? 16 : proto == 17 ? 6 : 2; }

// An IP packet around the transport bytes l4, transport checksum filled in.
inline std::vector<uint8_t> IP(const Addr& src, const Addr& dst, uint8_t proto, std::vector<uint8_t> l4) {
  int co = CsumOffset(proto);
  // The checksum field is part of the summed bytes and must be zero while the sum is taken.
  l4[co] = l4[co + 1] = 0;
  uint32_t acc = proto == 1 ? 0 : Pseudo(src, dst, proto, l4.size());
  uint16_t c = Fold(SumWords(l4.data(), l4.size(), acc));
  // In UDP a zero checksum means none was computed, so a computed zero is sent as 0xffff, its
  // equal in this arithmetic.
  if (proto == 17 && c == 0) c = 0xffff;
  Put16(l4, co, c);
  std::vector<uint8_t> p;
  if (src.Is4()) {
    p.assign(20, 0);
    // Version 4 and a header of 5 words, 20 bytes, without options.
    p[0] = 0x45;
    Put16(p, 2, static_cast<uint16_t>(20 + l4.size()));
    p[8] = 64;
    p[9] = proto;
    auto s = src.As4(), d = dst.As4();
    std::memcpy(&p[12], s.data(), 4);
    std::memcpy(&p[16], d.data(), 4);
    // Comes after the other header fields, since it covers them all; its own bytes are still zero
    // here.
    Put16(p, 10, Fold(SumWords(p.data(), 20)));
  } else {
    p.assign(40, 0);
    p[0] = 0x60;
    // Unlike the IPv4 total length, this leaves the header out: 8 transport bytes give 8 here and
    // 28 there.
    Put16(p, 4, static_cast<uint16_t>(l4.size()));
    p[6] = proto;
    p[7] = 64;
    std::memcpy(&p[8], src.As16().data(), 16);
    std::memcpy(&p[24], dst.As16().data(), 16);
  }
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

// The checksum stays zero until IP() fills it, since it depends on the addresses.
inline std::vector<uint8_t> UDP(uint16_t sport, uint16_t dport, const std::string& data) {
  std::vector<uint8_t> u(8);
  Put16(u, 0, sport);
  Put16(u, 2, dport);
  Put16(u, 4, static_cast<uint16_t>(8 + data.size()));
  u.insert(u.end(), data.begin(), data.end());
  return u;
}

// Code and checksum stay zero; IP() or the sending connection fills in the checksum.
inline std::vector<uint8_t> Echo(bool v6, bool reply, uint16_t id, uint16_t seq, const std::string& data) {
  std::vector<uint8_t> m(8);
  m[0] = v6 ? (reply ? 129 : 128) : (reply ? 0 : 8);
  Put16(m, 4, id);
  Put16(m, 6, seq);
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

enum TcpFlags : uint8_t { FIN = 1, SYN = 2, RST = 4, PSH = 8, ACK = 16 };

inline std::vector<uint8_t> TCP(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags,
                                uint16_t window, std::vector<uint8_t> options, const std::string& data) {
  while (options.size() % 4) options.push_back(1);  // NOP padding
  std::vector<uint8_t> t(20);
  Put16(t, 0, sport);
  Put16(t, 2, dport);
  Put32(t, 4, seq);
  Put32(t, 8, ack);
  // The header length in 32-bit words goes in the upper nibble: 6 option bytes are padded to 8, 28
  // / 4 is 7, and the byte is 0x70.
  t[12] = static_cast<uint8_t>(((20 + options.size()) / 4) << 4);
  t[13] = flags;
  Put16(t, 14, window);
  t.insert(t.end(), options.begin(), options.end());
  t.insert(t.end(), data.begin(), data.end());
  return t;
}

// A packet read from the stack, its checksums checked.
struct Parsed {
  bool ok = false;
  // Says which check failed; stays empty when ok is true.
  std::string why;
  int version = 0;
  Addr src, dst;
  uint8_t proto = 0;
  // The whole transport part, header included; for ICMP this is where the message is found.
  std::vector<uint8_t> l4;
  // TCP fields
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  std::vector<uint8_t> options;
  std::string data;
};

// Each early return leaves ok false with the reason in why, and fields read up to then stay set.
inline Parsed Parse(const std::vector<uint8_t>& p) {
  Parsed r;
  if (p.empty()) return r.why = "empty", r;
  r.version = p[0] >> 4;
  size_t hl = 0;
  if (r.version == 4) {
    hl = static_cast<size_t>(p[0] & 0xf) * 4;
    // The length must match exactly, so the caller has to cut the buffer to the packet first.
    if (p.size() < hl || Get16(p, 2) != p.size()) return r.why = "ipv4 length", r;
    if (Fold(SumWords(p.data(), hl)) != 0) return r.why = "ipv4 header checksum", r;
    std::array<uint8_t, 4> s{}, d{};
    std::memcpy(s.data(), &p[12], 4);
    std::memcpy(d.data(), &p[16], 4);
    r.src = base::netip::AddrFrom4(s);
    r.dst = base::netip::AddrFrom4(d);
    r.proto = p[9];
  } else if (r.version == 6) {
    hl = 40;
    if (p.size() < 40 || Get16(p, 4) + 40u != p.size()) return r.why = "ipv6 length", r;
    std::array<uint8_t, 16> s{}, d{};
    std::memcpy(s.data(), &p[8], 16);
    std::memcpy(d.data(), &p[24], 16);
    r.src = base::netip::AddrFrom16(s);
    r.dst = base::netip::AddrFrom16(d);
    r.proto = p[6];
  } else {
    return r.why = "version", r;
  }
  r.l4.assign(p.begin() + static_cast<long>(hl), p.end());
  uint32_t acc = r.proto == 1 ? 0 : Pseudo(r.src, r.dst, r.proto, r.l4.size());
  // Other protocols are accepted without a transport check.
  if (r.proto == 1 || r.proto == 6 || r.proto == 17 || r.proto == 58) {
    if (Fold(SumWords(r.l4.data(), r.l4.size(), acc)) != 0) return r.why = "transport checksum", r;
  }
  if (r.proto == 6 && r.l4.size() >= 20) {
    r.sport = Get16(r.l4, 0);
    r.dport = Get16(r.l4, 2);
    r.seq = Get32(r.l4, 4);
    r.ack = Get32(r.l4, 8);
    // Data offset in 32-bit words: 7 means options from byte 20 to 27 and data from 28.
    size_t off = static_cast<size_t>(r.l4[12] >> 4) * 4;
    r.flags = r.l4[13];
    r.options.assign(r.l4.begin() + 20, r.l4.begin() + static_cast<long>(off));
    r.data.assign(r.l4.begin() + static_cast<long>(off), r.l4.end());
  } else if (r.proto == 17 && r.l4.size() >= 8) {
    r.sport = Get16(r.l4, 0);
    r.dport = Get16(r.l4, 2);
    r.data.assign(r.l4.begin() + 8, r.l4.end());
  }
  r.ok = true;
  return r;
}

// The TCP option of this kind in a parsed segment, if present.
inline std::optional<std::vector<uint8_t>> TcpOption(const Parsed& p, uint8_t kind) {
  // Kinds 0 (end) and 1 (padding) are single bytes; the others carry a length that counts their
  // kind and length bytes too.
  const auto& o = p.options;
  for (size_t i = 0; i < o.size();) {
    if (o[i] == 0) break;
    if (o[i] == 1) {
      i++;
      continue;
    }
    // A length below 2 would stall the walk and one past the end would overrun it, so either ends
    // the search.
    if (i + 1 >= o.size() || o[i + 1] < 2 || i + o[i + 1] > o.size()) break;
    // The kind and length bytes are returned as well, so the option's values start at index 2.
    if (o[i] == kind) return std::vector<uint8_t>(o.begin() + static_cast<long>(i), o.begin() + static_cast<long>(i + o[i + 1]));
    i += o[i + 1];
  }
  return std::nullopt;
}

}  // namespace rodiravo::wg::tun::netstack::testpkt
