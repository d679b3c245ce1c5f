// The router's Wi-Fi inventory as the router and its mesh read it: the
// radios with their interfaces, joined from UCI, the bus and sysfs, and
// the stations the kernel lists on an interface. The Wi-Fi family's
// openWrtWiFi (wifi/openwrt_wifi.hpp) is the one implementation; every
// reading is built afresh, so it may be read from several tasks at once.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/nusp/platforms/common/openwrt_wifi_rules.hpp"
#include "internal/nusp/platforms/common/wifi_records.hpp"

namespace rodiravo::nusp::platforms {

struct openWrtWirelessIfaceStatus {
  std::string Section{};
  std::string IfName{};
  bool Up = false;
  wifiConfigMap Config = wifiConfigMap::object();
  bool Configured = false;  // from the UCI wireless file
};

struct openWrtWirelessRadioStatus {
  bool Up = false;
  bool Disabled = false;
  std::vector<openWrtWirelessIfaceStatus> Interfaces;
  wifiConfigMap Config = wifiConfigMap::object();
};

using openWrtRadioMap = std::map<std::string, openWrtWirelessRadioStatus>;

using wifiStationList = std::vector<AssocEntry>;

class openWrtWiFiInventory {
 public:
  virtual ~openWrtWiFiInventory() = default;
  // Every radio, configured and running, merged.
  virtual openWrtRadioMap openWrtWirelessRadios() const = 0;
  // The bus's network.wireless status; none without a readable reply.
  virtual std::optional<openWrtRadioMap> readWirelessRadioStatus() const = 0;
  // The radios and interfaces of the UCI wireless file; none without one.
  virtual std::optional<openWrtRadioMap> readWirelessRadioStatusFromUCI() const = 0;
  // The candidate, trimmed, when it names a network device here (sysfs or
  // the OS), else "".
  virtual std::string existingWiFiIfName(std::string_view candidate) const = 0;
  // The stations iwinfo lists on an interface.
  virtual base::Result<wifiStationList> readIWInfoAssociations(const std::string& ifName) const = 0;
};

// The router's Wi-Fi interfaces: radios that are network devices of their
// own and every named interface of a radio.
std::set<std::string> openWrtWiFiInterfaceSet(const openWrtWiFiInventory& wifi);

}  // namespace rodiravo::nusp::platforms
