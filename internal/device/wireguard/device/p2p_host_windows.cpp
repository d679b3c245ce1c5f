// The peer-to-peer client's view of the host on Windows: the default
// route's source from a connected UDP socket.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "internal/base/sockaddr.hpp"
#include "internal/base/sockets.hpp"
#include "internal/device/wireguard/device/p2p_client.hpp"

namespace rodiravo::wg::device {

namespace netip = base::netip;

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
