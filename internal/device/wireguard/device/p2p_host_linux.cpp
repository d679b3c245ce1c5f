// The peer-to-peer client's view of the host on Linux: the default route's
// source from a connected UDP socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal/device/wireguard/device/p2p_client.hpp"

namespace rodiravo::wg::device {

namespace netip = base::netip;

netip::Addr defaultRouteSource(bool v6) {
  // Nothing is sent: connecting a UDP socket only makes the kernel pick a route.
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  netip::Addr out;
  sockaddr_storage ss{};
  socklen_t sl;
  if (v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(80);
    ::inet_pton(AF_INET6, "2001:4860:4860::8888", &s6->sin6_addr);
    sl = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &s4->sin_addr);
    sl = sizeof *s4;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) == 0) {
    sockaddr_storage local{};
    socklen_t ll = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0) {
      if (local.ss_family == AF_INET) {
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, 4);
        out = netip::AddrFrom4(b);
      } else if (local.ss_family == AF_INET6) {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, 16);
        out = netip::AddrFrom16(b).Unmap();
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace rodiravo::wg::device
