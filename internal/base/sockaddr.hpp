// Socket addresses from netip values, for the places that talk to the
// kernel's socket calls directly.
#pragma once

#include "internal/base/netip.hpp"
#include "internal/base/sockets.hpp"

namespace rodiravo::base {

// Fills ss with ap (an IPv6 zone as an interface index: numeric or by
// name) and returns its length.
socklen_t ToSockaddr(const netip::AddrPort& ap, sockaddr_storage& ss);
// The other way: an IPv6 scope as the interface's name (its number when it
// has none); the zero AddrPort for other families.
netip::AddrPort FromSockaddr(const sockaddr_storage& ss);
// The address alone (no port, no zone) of an IPv4 or IPv6 socket address,
// as interface listings hand them; the zero Addr for null or other families.
netip::Addr AddrOfSockaddr(const sockaddr* sa);

}  // namespace rodiravo::base
