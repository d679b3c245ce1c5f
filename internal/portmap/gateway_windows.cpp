// The IPv4 default route with the lowest metric from the IP helper's table.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <array>
#include <cstring>

#include "internal/base/wide_windows.hpp"
#include "internal/portmap/portmap_internal.hpp"

namespace rodiravo::portmap {

base::Result<base::netip::Addr> defaultGateway() {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (DWORD rc = ::GetIpForwardTable2(AF_INET, &table); rc != NO_ERROR) {
    return base::Error::New("GetIpForwardTable2: " + base::WindowsErrorText(rc));
  }
  const MIB_IPFORWARD_ROW2* best = nullptr;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    if (r.DestinationPrefix.PrefixLength != 0 || r.NextHop.si_family != AF_INET) continue;
    if (r.NextHop.Ipv4.sin_addr.s_addr == 0) continue;
    // Strictly less, so the first of several equal metrics stays.
    if (!best || r.Metric < best->Metric) best = &r;
  }
  base::Result<base::netip::Addr> out = base::Error::New("no default IPv4 gateway");
  if (best) {
    // best points into the table, so the address is copied out before FreeMibTable.
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &best->NextHop.Ipv4.sin_addr, 4);
    out = base::netip::AddrFrom4(b);
  }
  ::FreeMibTable(table);
  return out;
}

}  // namespace rodiravo::portmap
