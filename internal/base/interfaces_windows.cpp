/*
 * Fetches the adapter table with GetAdaptersAddresses and converts it to HostInterface values.
 * Each adapter node carries its own chain of unicast addresses, so one node becomes one record and
 * no folding by name is needed. The nodes and their chains lie inside buf, which therefore has to
 * outlive the walk.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <array>
#include <cstring>
#include <memory>

#include "internal/base/interfaces.hpp"
#include "internal/base/sockaddr.hpp"
#include "internal/base/wide_windows.hpp"

namespace rodiravo::base {

Result<std::vector<HostInterface>> ListInterfaces() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::unique_ptr<uint8_t[]> buf;
  // Starts as overflow so that the loop makes its first call.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The table may grow between the sizing call and the next.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf = std::make_unique<uint8_t[]>(size);
    // On overflow the call stores the needed length in size, which the next round allocates.
    rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size);
  }
  std::vector<HostInterface> out;
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR) return Error::New("GetAdaptersAddresses: " + WindowsErrorText(rc));
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); a; a = a->Next) {
    HostInterface& n = out.emplace_back();
    n.name = a->FriendlyName ? Utf8(a->FriendlyName) : std::string(a->AdapterName ? a->AdapterName : "");
    // IfIndex is zero on an adapter without IPv4; the IPv6 index then stands in.
    n.index = static_cast<int>(a->IfIndex ? a->IfIndex : a->Ipv6IfIndex);
    // An all-ones MTU would become -1 as an int, so it is reported as 0.
    n.mtu = a->Mtu == ULONG(-1) ? 0 : static_cast<int>(a->Mtu);
    n.up = n.running = a->OperStatus == IfOperStatusUp;
    n.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    n.pointToPoint = a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL;
    const size_t hl = std::min<size_t>(a->PhysicalAddressLength, sizeof a->PhysicalAddress);
    for (size_t i = 0; i < hl; ++i) {
      if (a->PhysicalAddress[i] != 0) {
        n.hardwareAddr.assign(a->PhysicalAddress, a->PhysicalAddress + hl);
        break;
      }
    }
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const netip::Addr ip = AddrOfSockaddr(u->Address.lpSockaddr);
      if (!ip.IsValid()) continue;
      InterfaceAddr e;
      // A length beyond the address width, such as 255 on an IPv4 address, counts as no mask and
      // yields a /32.
      e.masked = u->OnLinkPrefixLength <= ip.BitLen();
      e.prefix = netip::PrefixFrom(ip, e.masked ? u->OnLinkPrefixLength : ip.BitLen());
      n.addrs.push_back(e);
    }
  }
  return out;
}

}  // namespace rodiravo::base
