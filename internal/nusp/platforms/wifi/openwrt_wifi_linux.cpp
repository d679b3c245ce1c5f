/*
 * Asks the kernel through a short-lived datagram socket whether an interface is administratively
 * up.
 */
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "internal/nusp/platforms/wifi/openwrt_wifi.hpp"

namespace rodiravo::nusp::platforms {

std::optional<bool> osInterfaceUpFlag(const std::string& name) {
  // IFNAMSIZ counts the closing NUL, so a name that long cannot fit; the zeroed req supplies the
  // terminator.
  if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  const int rc = ::ioctl(fd, SIOCGIFFLAGS, &req);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  return (req.ifr_flags & IFF_UP) != 0;
}

}  // namespace rodiravo::nusp::platforms
