// The Windows controller over the host's IP Helper, with netsh and
// powershell.exe from the system folder.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>

#include "internal/base/wide_windows.hpp"
#include "internal/netctl/netctl.hpp"

namespace rodiravo::netctl {

namespace {

// wine's IP Helper writes are stubs that end the process.
bool writesAreStubs() { return base::UnderWine(); }

// Writes an address in the union form the IP Helper rows embed. The whole union is cleared first
// because only the family and address are set afterwards, so port, flow and scope fields stay
// zero. The family tag tells the API which member to read.
void toSockaddr(const base::netip::Addr& a, SOCKADDR_INET& out) {
  std::memset(&out, 0, sizeof out);
  if (a.Is4()) {
    out.Ipv4.sin_family = AF_INET;
    const auto b = a.As4();
    std::memcpy(&out.Ipv4.sin_addr, b.data(), 4);
  } else {
    out.Ipv6.sin6_family = AF_INET6;
    const auto b = a.As16();
    std::memcpy(&out.Ipv6.sin6_addr, b.data(), 16);
  }
}

MIB_UNICASTIPADDRESS_ROW addressRow(uint64_t luid, const base::netip::Prefix& p) {
  MIB_UNICASTIPADDRESS_ROW r{};
  r.InterfaceLuid.Value = luid;
  toSockaddr(p.Addr(), r.Address);
  r.OnLinkPrefixLength = static_cast<UINT8>(p.Bits());
  r.PrefixOrigin = IpPrefixOriginManual;
  r.SuffixOrigin = IpSuffixOriginManual;
  // All ones is the IP Helper's infinite lifetime, so the address does not age out.
  r.ValidLifetime = r.PreferredLifetime = 0xffffffff;
  r.DadState = IpDadStatePreferred;
  return r;
}

// Shared by addRoute and deleteRoute. The address is copied without clearing host bits, so the
// caller passes a masked prefix, as the controller does.
MIB_IPFORWARD_ROW2 routeRow(uint64_t luid, const base::netip::Prefix& p, uint32_t metric) {
  MIB_IPFORWARD_ROW2 r{};
  r.InterfaceLuid.Value = luid;
  toSockaddr(p.Addr(), r.DestinationPrefix.Prefix);
  r.DestinationPrefix.PrefixLength = static_cast<UINT8>(p.Bits());
  // On-link: the next hop is the family's unspecified address.
  r.NextHop.si_family = r.DestinationPrefix.Prefix.si_family;
  r.Metric = metric;
  // The cast is needed because the constant does not have the field's enum type.
  r.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
  r.ValidLifetime = r.PreferredLifetime = 0xffffffff;
  return r;
}

}  // namespace

// The entries return Windows error codes, with 0 for success, and leave the wording to the
// controller. The reads are filled in before the wine check, so they are present on both kinds of
// host.
IPHelper HostIPHelper() {
  IPHelper h;
  h.errorText = [](uint32_t rc) { return base::WindowsErrorText(rc); };
  h.luidOfAlias = [](const std::string& alias, uint64_t& luid) -> uint32_t {
    NET_LUID l{};
    const std::wstring w = base::Utf16(alias);
    DWORD rc = ::ConvertInterfaceAliasToLuid(w.c_str(), &l);
    // Copied out whatever rc says, so the value counts only when rc is 0.
    luid = l.Value;
    return rc;
  };
  h.aliasOfLuid = [](uint64_t luid, std::string& alias) -> uint32_t {
    NET_LUID l{};
    l.Value = luid;
    wchar_t buf[NDIS_IF_MAX_STRING_SIZE + 1];
    DWORD rc = ::ConvertInterfaceLuidToAlias(&l, buf, NDIS_IF_MAX_STRING_SIZE + 1);
    if (rc == NO_ERROR) alias = base::Utf8(buf);
    return rc;
  };
  h.defaultRoutes = [](std::vector<DefaultRouteRow>& rows) -> uint32_t {
    PMIB_IPFORWARD_TABLE2 t = nullptr;
    // On failure there is no table to free, so returning here leaks nothing.
    if (DWORD rc = ::GetIpForwardTable2(AF_INET, &t); rc != NO_ERROR) return rc;
    for (ULONG i = 0; i < t->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& r = t->Table[i];
      if (r.DestinationPrefix.PrefixLength != 0 || r.NextHop.si_family != AF_INET) continue;
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &r.NextHop.Ipv4.sin_addr, 4);
      DefaultRouteRow row;
      row.Luid = r.InterfaceLuid.Value;
      row.NextHop = base::netip::AddrFrom4(b);
      row.Metric = r.Metric;
      if (!writesAreStubs()) {  // GetIpInterfaceEntry is one of wine's stubs
        MIB_IPINTERFACE_ROW ir{};
        ir.Family = AF_INET;
        ir.InterfaceLuid = r.InterfaceLuid;
        // Windows ranks routes by route metric plus interface metric: a route metric of 0 on an
        // interface of metric 25 counts as 25. If the lookup fails, the route's own metric stands
        // alone.
        if (::GetIpInterfaceEntry(&ir) == NO_ERROR) row.Metric += ir.Metric;
      }
      rows.push_back(row);
    }
    ::FreeMibTable(t);
    return NO_ERROR;
  };
  if (writesAreStubs()) {
    auto stub = [](auto&&...) -> uint32_t { return ERROR_NOT_SUPPORTED; };
    // The writes are set to a failing stub rather than left empty, because the controller takes an
    // empty entry as a cue to use netsh or to call the operation unsupported.
    h.addAddress = h.deleteAddress = stub;
    h.addRoute = stub;
    h.deleteRoute = stub;
    h.setMTU = stub;
    h.setForwarding = stub;
    return h;
  }
  h.addAddress = [](uint64_t luid, const base::netip::Prefix& p) -> uint32_t {
    MIB_UNICASTIPADDRESS_ROW r = addressRow(luid, p);
    return ::CreateUnicastIpAddressEntry(&r);
  };
  h.deleteAddress = [](uint64_t luid, const base::netip::Prefix& p) -> uint32_t {
    MIB_UNICASTIPADDRESS_ROW r = addressRow(luid, p);
    return ::DeleteUnicastIpAddressEntry(&r);
  };
  h.addRoute = [](uint64_t luid, const base::netip::Prefix& p, uint32_t metric) -> uint32_t {
    MIB_IPFORWARD_ROW2 r = routeRow(luid, p, metric);
    return ::CreateIpForwardEntry2(&r);
  };
  h.deleteRoute = [](uint64_t luid, const base::netip::Prefix& p) -> uint32_t {
    // A route is found by interface, destination and next hop, so the metric of 0 does not matter
    // here.
    MIB_IPFORWARD_ROW2 r = routeRow(luid, p, 0);
    return ::DeleteIpForwardEntry2(&r);
  };
  h.setMTU = [](uint64_t luid, bool ipv6, uint32_t mtu) -> uint32_t {
    MIB_IPINTERFACE_ROW r{};
    r.Family = ipv6 ? AF_INET6 : AF_INET;
    r.InterfaceLuid.Value = luid;
    // Read first, then change: the set call takes a whole row, and starting from the current one
    // keeps the interface's other settings.
    if (DWORD rc = ::GetIpInterfaceEntry(&r); rc != NO_ERROR) return rc;
    r.NlMtu = mtu;
    r.SitePrefixLength = 0;  // SetIpInterfaceEntry refuses the value GetIpInterfaceEntry gives for IPv4
    return ::SetIpInterfaceEntry(&r);
  };
  h.setForwarding = [](bool on) -> uint32_t {
    PMIB_IPINTERFACE_TABLE t = nullptr;
    if (DWORD rc = ::GetIpInterfaceTable(AF_INET, &t); rc != NO_ERROR) return rc;
    DWORD first = NO_ERROR;
    for (ULONG i = 0; i < t->NumEntries; ++i) {
      MIB_IPINTERFACE_ROW r = t->Table[i];
      // Interfaces already in the wanted state are not written, so repeating the call causes no
      // needless changes or errors.
      if (bool(r.ForwardingEnabled) == on) continue;
      r.ForwardingEnabled = on;
      r.SitePrefixLength = 0;
      // One refusing interface does not stop the rest; the first failure is remembered and
      // returned after the loop.
      if (DWORD rc = ::SetIpInterfaceEntry(&r); rc != NO_ERROR && first == NO_ERROR) first = rc;
    }
    ::FreeMibTable(t);
    return first;
  };
  return h;
}

std::shared_ptr<Controller> NewController() {
  return NewWindowsController(base::SystemFolderRunner(base::HostCommandRunner()), kCommandTimeout, HostIPHelper());
}

}  // namespace rodiravo::netctl
