/*
 * Looks up one interface by exact name in the host's list; a failed listing and an unknown name
 * both give nullopt.
 */
#include "internal/base/interfaces.hpp"
#include "internal/nusp/platforms/wifi/openwrt_wifi.hpp"

namespace rodiravo::nusp::platforms {

std::optional<bool> osInterfaceUpFlag(const std::string& name) {
  auto list = base::ListInterfaces();
  if (!list) return std::nullopt;
  for (const base::HostInterface& i : *list) {
    if (i.name == name) return i.up;
  }
  return std::nullopt;
}

}  // namespace rodiravo::nusp::platforms
