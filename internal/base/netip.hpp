// IP addresses and prefixes with Go's net/netip rules: parsing (and its
// refusals and error texts), text form (RFC 5952 with Go's choices:
// IPv4-mapped as "::ffff:1.2.3.4", the ::/96 range as plain hex), masking
// and containment. Addr is a small trivially copyable value (16 bytes,
// family, zone index); zones are interned process-wide, at most kMaxZoneLen
// bytes each when parsed. Thread-safe.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/result.hpp"

namespace rodiravo::base::netip {

class Prefix;

// Longest zone the parsers take ("fe80::1%<zone>").
inline constexpr size_t kMaxZoneLen = 255;

class Addr {
 public:
  // The zero Addr: not valid, prints "invalid IP".
  constexpr Addr() = default;

  bool IsValid() const noexcept { return family_ != 0; }
  bool Is4() const noexcept { return family_ == 4; }
  bool Is6() const noexcept { return family_ == 6; }
  bool Is4In6() const noexcept;
  // An IPv4-mapped IPv6 address as IPv4 (zone dropped); others unchanged.
  Addr Unmap() const noexcept;
  // 0, 32 or 128.
  int BitLen() const noexcept { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }

  // The last four bytes (the IPv4 address for Is4 and Is4In6).
  std::array<uint8_t, 4> As4() const noexcept;
  // IPv4 as its IPv4-mapped IPv6 form.
  const std::array<uint8_t, 16>& As16() const noexcept { return b_; }

  bool IsLoopback() const noexcept;
  bool IsPrivate() const noexcept;
  bool IsLinkLocalUnicast() const noexcept;
  bool IsLinkLocalMulticast() const noexcept;
  bool IsInterfaceLocalMulticast() const noexcept;
  bool IsMulticast() const noexcept;
  bool IsUnspecified() const noexcept;
  bool IsGlobalUnicast() const noexcept;

  // IPv6 zone ("" when none or for IPv4).
  const std::string& Zone() const noexcept;
  bool HasZone() const noexcept { return zone_ != 0; }
  // IPv6 only; an IPv4 address is returned unchanged. "" removes the zone.
  Addr WithZone(std::string_view zone) const;

  // The next / previous address; the zero Addr on wrap-around.
  Addr Next() const noexcept;
  Addr Prev() const noexcept;

  // Orders by bit length, then address, then zone (as Go).
  int Compare(const Addr& o) const noexcept;
  friend bool operator==(const Addr& a, const Addr& b) noexcept {
    return a.family_ == b.family_ && a.zone_ == b.zone_ && a.b_ == b.b_;
  }
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b) noexcept {
    return a.Compare(b) <=> 0;
  }

  std::string String() const;
  size_t Hash() const noexcept;

  friend Addr AddrFrom4(const std::array<uint8_t, 4>& b) noexcept;
  friend Addr AddrFrom16(const std::array<uint8_t, 16>& b) noexcept;

 private:
  friend class Prefix;
  friend Prefix PrefixFrom(const Addr& a, int bits) noexcept;
  std::array<uint8_t, 16> b_{};
  uint32_t family_ : 8 = 0;  // 0 invalid, 4, 6
  uint32_t zone_ : 24 = 0;   // index into the zone table; 0 = no zone
};

Addr AddrFrom4(const std::array<uint8_t, 4>& b) noexcept;
Addr AddrFrom16(const std::array<uint8_t, 16>& b) noexcept;
// From 4 or 16 bytes; invalid Addr for any other length.
Addr AddrFromSlice(const uint8_t* data, size_t len) noexcept;
// Number of distinct zones interned so far (diagnostics and tests).
size_t InternedZones();
Addr IPv4Unspecified() noexcept;
Addr IPv6Unspecified() noexcept;
Addr IPv6Loopback() noexcept;

// Go's netip.ParseAddr; errors read `ParseAddr("x"): unable to parse IP`.
Result<Addr> ParseAddr(std::string_view s);

class Prefix {
 public:
  constexpr Prefix() = default;

  netip::Addr Addr() const noexcept { return ip_; }
  // -1 when invalid.
  int Bits() const noexcept { return bits_; }
  bool IsValid() const noexcept { return bits_ >= 0; }
  bool IsSingleIP() const noexcept { return IsValid() && bits_ == ip_.BitLen(); }
  // The prefix with host bits cleared.
  Prefix Masked() const noexcept;
  // False for a zoned address or a different family (IPv4 vs 4-in-6).
  bool Contains(const netip::Addr& a) const noexcept;
  bool Overlaps(const Prefix& o) const noexcept;

  std::string String() const;
  size_t Hash() const noexcept;
  friend bool operator==(const Prefix& a, const Prefix& b) noexcept = default;

  friend Prefix PrefixFrom(const netip::Addr& a, int bits) noexcept;

 private:
  netip::Addr ip_;
  int16_t bits_ = -1;
};

// Host bits are kept (Masked() clears them); the zone is dropped; bits
// outside 0..BitLen give an invalid Prefix.
Prefix PrefixFrom(const Addr& a, int bits) noexcept;
// The prefix of length `bits` containing `a` (host bits cleared).
Result<Prefix> AddrPrefix(const Addr& a, int bits);
// Go's netip.ParsePrefix: zones refused, host bits kept, bits without
// sign or leading zeros; errors read `netip.ParsePrefix("x"): no '/'`.
Result<Prefix> ParsePrefix(std::string_view s);

class AddrPort {
 public:
  constexpr AddrPort() = default;
  AddrPort(const netip::Addr& a, uint16_t port) noexcept : ip_(a), port_(port) {}
  netip::Addr Addr() const noexcept { return ip_; }
  uint16_t Port() const noexcept { return port_; }
  bool IsValid() const noexcept { return ip_.IsValid(); }
  // "1.2.3.4:80", "[::1]:80", "invalid AddrPort".
  std::string String() const;
  size_t Hash() const noexcept;
  friend bool operator==(const AddrPort& a, const AddrPort& b) noexcept = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) noexcept {
    if (auto c = a.ip_ <=> b.ip_; c != 0) return c;
    return a.port_ <=> b.port_;
  }

 private:
  netip::Addr ip_;
  uint16_t port_ = 0;
};

// Go's netip.ParseAddrPort ("1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:80").
Result<AddrPort> ParseAddrPort(std::string_view s);

}  // namespace rodiravo::base::netip

template <>
struct std::hash<rodiravo::base::netip::Addr> {
  size_t operator()(const rodiravo::base::netip::Addr& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<rodiravo::base::netip::Prefix> {
  size_t operator()(const rodiravo::base::netip::Prefix& p) const noexcept { return p.Hash(); }
};
template <>
struct std::hash<rodiravo::base::netip::AddrPort> {
  size_t operator()(const rodiravo::base::netip::AddrPort& p) const noexcept { return p.Hash(); }
};
