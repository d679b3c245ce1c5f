/*
 * Builds one HostInterface per network link out of the getifaddrs list, which has an entry per
 * address, so several entries fold into one record. A map from name to position in the result does
 * the folding. Packet-family entries supply the hardware address and index, IP entries the address
 * and prefix. The MTU is not in that list, so a second pass asks for it by name through an ioctl.
 */
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "internal/base/files.hpp"
#include "internal/base/interfaces.hpp"
#include "internal/base/sockaddr.hpp"

namespace rodiravo::base {
namespace {

int maskBits(const netip::Addr& m) {
  int bits = 0;
  if (m.Is4()) {
    for (uint8_t b : m.As4()) bits += __builtin_popcount(b);
  } else {
    for (uint8_t b : m.As16()) bits += __builtin_popcount(b);
  }
  return bits;
}

}  // namespace

Result<std::vector<HostInterface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return SyscallError("getifaddrs", errno);
  std::vector<HostInterface> out;
  // Holds positions, not pointers, because growing out may move its elements.
  std::map<std::string, size_t> at;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    std::string name = a->ifa_name;
    // An IPv4 label ("eth0:1") is an address of its link.
    if (const size_t colon = name.find(':'); colon != std::string::npos && at.count(name.substr(0, colon))) {
      name.resize(colon);
    }
    auto [it, fresh] = at.try_emplace(name, out.size());
    if (fresh) {
      HostInterface& n = out.emplace_back();
      n.name = name;
      n.index = static_cast<int>(::if_nametoindex(name.c_str()));
    }
    HostInterface& n = out[it->second];
    n.up = n.up || (a->ifa_flags & IFF_UP);
    n.running = n.running || (a->ifa_flags & IFF_RUNNING);
    n.loopback = n.loopback || (a->ifa_flags & IFF_LOOPBACK);
    n.pointToPoint = n.pointToPoint || (a->ifa_flags & IFF_POINTOPOINT);
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // The reported length may exceed the fixed array, so the copy is capped.
      const size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      // An all-zero address (lo's) counts as none.
      if (std::any_of(ll->sll_addr, ll->sll_addr + len, [](uint8_t b) { return b != 0; })) {
        n.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + len);
      }
      if (ll->sll_ifindex > 0) n.index = ll->sll_ifindex;
      continue;
    }
    const netip::Addr ip = AddrOfSockaddr(a->ifa_addr);
    if (!ip.IsValid()) continue;
    InterfaceAddr e;
    const netip::Addr mask = AddrOfSockaddr(a->ifa_netmask);
    // Without a mask of the address's own family the prefix takes the full width, 32 or 128 bits,
    // and masked stays false to tell the two cases apart.
    e.masked = mask.IsValid() && mask.Is4() == ip.Is4();
    e.prefix = netip::PrefixFrom(ip, e.masked ? maskBits(mask) : ip.BitLen());
    // ifa_dstaddr shares storage with the broadcast address, so the flag must be tested first.
    if ((a->ifa_flags & IFF_POINTOPOINT) && a->ifa_dstaddr) e.peer = AddrOfSockaddr(a->ifa_dstaddr);
    n.addrs.push_back(e);
  }
  ::freeifaddrs(list);
  if (int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); sock >= 0) {
    for (HostInterface& n : out) {
      ifreq req{};
      std::strncpy(req.ifr_name, n.name.c_str(), IFNAMSIZ - 1);
      if (::ioctl(sock, SIOCGIFMTU, &req) == 0) n.mtu = req.ifr_mtu;
    }
    ::close(sock);
  }
  return out;
}

}  // namespace rodiravo::base
