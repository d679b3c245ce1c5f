/*
 * Converts between netip values and the kernel's socket address structures, choosing the layout by
 * address family. Ports are swapped between host and network order, while address bytes are copied
 * as they stand.
 */
#include "internal/base/sockaddr.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <string>

namespace rodiravo::base {

socklen_t ToSockaddr(const netip::AddrPort& ap, sockaddr_storage& ss) {
  // Fields not set below, such as the flow label and the scope of an address without a zone, must
  // read as zero.
  std::memset(&ss, 0, sizeof ss);
  const auto a = ap.Addr();
  if (a.Is4()) {
    auto& sa = reinterpret_cast<sockaddr_in&>(ss);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ap.Port());
    const auto b = a.As4();
    std::memcpy(&sa.sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(ap.Port());
  std::memcpy(&sa.sin6_addr, a.As16().data(), 16);
  if (a.HasZone()) {
    const std::string& z = a.Zone();
    uint32_t idx = 0;
    auto [p, ec] = std::from_chars(z.data(), z.data() + z.size(), idx);
    // "7" is used up whole and is the index 7; "eth0" or "7x" leaves characters over and is looked
    // up as a name. An unknown name gives 0, which means no scope.
    if (ec != std::errc() || p != z.data() + z.size()) idx = if_nametoindex(z.c_str());
    sa.sin6_scope_id = idx;
  }
  return sizeof(sockaddr_in6);
}

netip::Addr AddrOfSockaddr(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return netip::AddrFrom4(b);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return netip::AddrFrom16(b);
  }
  return {};
}

netip::AddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sa.sin_addr, 4);
    return {netip::AddrFrom4(b), ntohs(sa.sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sa = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sa.sin6_addr, 16);
    auto a = netip::AddrFrom16(b);
    if (sa.sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      // A scope of 7 becomes the name of interface 7, or the zone "7" when no interface has that
      // index.
      a = a.WithZone(if_indextoname(sa.sin6_scope_id, name) ? std::string(name) : std::to_string(sa.sin6_scope_id));
    }
    return {a, ntohs(sa.sin6_port)};
  }
  return {};
}

}  // namespace rodiravo::base
