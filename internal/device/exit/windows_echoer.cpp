#include "internal/device/exit/windows_echoer.hpp"

#include <cstring>
#include <vector>

namespace rodiravo::device::exit {

bool windowsEchoer::echo(const base::netip::Addr& dst, std::span<const uint8_t> data, std::chrono::milliseconds limit) {
  if (!dst.Is4() || data.size() > 1472) return false;
  IcmpAPI::Handle h = api_.createFile();
  if (h == 0 || h == -1) return false;
  auto b = dst.As4();
  uint32_t addr;
  std::memcpy(&addr, b.data(), 4);  // network byte order as it lies in memory
  // ICMP_ECHO_REPLY records (address, status, ...) followed by the data.
  std::vector<uint8_t> reply(data.size() + 72);
  uint32_t n = api_.sendEcho(h, addr, data.empty() ? nullptr : data.data(), static_cast<uint16_t>(data.size()),
                             reply.data(), static_cast<uint32_t>(reply.size()), static_cast<uint32_t>(limit.count()));
  uint32_t status = 1;
  std::memcpy(&status, reply.data() + 4, 4);
  api_.closeHandle(h);
  return n >= 1 && status == 0;
}

}  // namespace rodiravo::device::exit
