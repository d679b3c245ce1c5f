/*
 * Joins one reading of the radios with a device check on each radio's name, gathering names in a
 * set so duplicates merge.
 */
#include "internal/nusp/platforms/common/openwrt_wifi_inventory.hpp"

namespace rodiravo::nusp::platforms {

std::set<std::string> openWrtWiFiInterfaceSet(const openWrtWiFiInventory& wifi) {
  std::set<std::string> out;
  for (const auto& [name, radio] : wifi.openWrtWirelessRadios()) {
    if (!wifi.existingWiFiIfName(name).empty()) out.insert(name);
    for (const auto& f : radio.Interfaces) {
      if (!f.IfName.empty()) out.insert(f.IfName);
    }
  }
  return out;
}

}  // namespace rodiravo::nusp::platforms
