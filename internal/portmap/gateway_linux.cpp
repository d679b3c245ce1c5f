/*
 * Finds the default gateway by opening the kernel's route table and leaving the parsing to
 * parseProcNetRoute, which accepts any stream.
 */
#include <cerrno>
#include <cstring>
#include <fstream>

#include "internal/portmap/portmap_internal.hpp"

namespace rodiravo::portmap {

base::Result<base::netip::Addr> defaultGateway() {
  std::ifstream f("/proc/net/route");
  if (!f) return base::Error::New(std::string("open /proc/net/route: ") + std::strerror(errno));
  return parseProcNetRoute(f);
}

}  // namespace rodiravo::portmap
