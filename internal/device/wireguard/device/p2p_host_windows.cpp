// The peer-to-peer client's view of the host on Windows: adapters and their
// unicast addresses from GetAdaptersAddresses (named by their friendly
// names, as the system shows them), the default route's source from a
// connected UDP socket.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/base/sockaddr.hpp"
#include "internal/base/sockets.hpp"
#include "internal/base/wide_windows.hpp"
#include "internal/device/wireguard/device/p2p_client.hpp"

namespace rodiravo::wg::device {

namespace netip = base::netip;

std::vector<p2pLocalInterface> hostInterfaces() {
  std::vector<p2pLocalInterface> out;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<uint64_t> buf(2048);  // 16 KiB, 8-byte aligned; grown on ERROR_BUFFER_OVERFLOW
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    ULONG size = static_cast<ULONG>(buf.size() * sizeof(uint64_t));
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) buf.resize(size / sizeof(uint64_t) + 1);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    p2pLocalInterface ifc;
    ifc.name = a->FriendlyName != nullptr ? base::Utf8(a->FriendlyName) : std::string(a->AdapterName);
    ifc.up = a->OperStatus == IfOperStatusUp;
    ifc.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKET_ADDRESS& sa = u->Address;
      if (sa.lpSockaddr == nullptr || sa.iSockaddrLength <= 0) continue;
      sockaddr_storage ss{};
      std::memcpy(&ss, sa.lpSockaddr, std::min<size_t>(sizeof ss, static_cast<size_t>(sa.iSockaddrLength)));
      const netip::Addr ip = base::FromSockaddr(ss).Addr();
      if (ip.IsValid()) ifc.ips.push_back(ip.WithZone(""));
    }
    out.push_back(std::move(ifc));
  }
  return out;
}

netip::Addr defaultRouteSource(bool v6) {
  if (base::StartSockets()) return {};
  // Nothing is sent: connecting a UDP socket only makes the system pick a route.
  const SOCKET s = ::WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return {};
  const auto target = *netip::ParseAddrPort(v6 ? "[2001:4860:4860::8888]:80" : "8.8.8.8:80");
  sockaddr_storage ss{};
  const int sl = static_cast<int>(base::ToSockaddr(target, ss));
  netip::Addr out;
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), sl) == 0) {
    sockaddr_storage local{};
    int ll = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll) == 0) {
      out = base::FromSockaddr(local).Addr().WithZone("").Unmap();
    }
  }
  ::closesocket(s);
  return out;
}

}  // namespace rodiravo::wg::device
