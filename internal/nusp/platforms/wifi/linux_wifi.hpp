// The Wi-Fi inventory and LAN hosts of a plain Linux host, from what the
// kernel shows: Device.WiFi. from the runtime inventory with the stations
// of each access point, Device.Hosts. from those stations, the ARP table,
// the dnsmasq lease file and MNDP neighbours. Everything is local to one
// collection.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/platforms/common/lan_hosts.hpp"
#include "internal/nusp/platforms/common/wifi_records.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

// The stations of one interface and how they were gathered.
struct linuxStationCollection {
  std::vector<AssocEntry> Stations{};
  std::vector<std::string> Attempted{};
  bool Succeeded = false;
  std::vector<std::string> Errors{};
};
using linuxStationCollections = std::map<std::string, linuxStationCollection>;

// What the collector reads; the defaults are the running system's.
struct linuxWiFiSources {
  std::function<base::Result<std::vector<WirelessInterface>>()> inventory;
  std::function<base::Result<InterfaceInfo>(const std::string&)> info;
  // The station sources of an interface, tried in order and merged.
  std::vector<std::pair<std::string, std::function<base::Result<std::vector<AssocEntry>>(const std::string&)>>>
      stationSources;
  std::string arpPath = "/proc/net/arp";
  std::vector<std::string> leasePaths = {"/tmp/dhcp.leases", "/var/lib/misc/dnsmasq.leases",
                                         "/var/lib/dnsmasq/dnsmasq.leases"};
  std::function<std::map<std::string, std::string>()> interfacePaths;
  std::function<void(openWrtLANHostMap&)> mergeLinkDiscovery;  // may be empty
};
linuxWiFiSources defaultLinuxWiFiSources();

// The IEEE operating class the neighbour scans group a frequency by; 0 none.
int operatingClassForFrequency(int mhz);

// hostapd's control socket, then the kernel's station list, merged.
linuxStationCollection collectLinuxStations(const linuxWiFiSources& src, const std::string& ifName);

// Device.WiFi. objects and counts; returns station MAC text -> AssociatedDevice path.
std::map<std::string, std::string> appendLinuxWiFiInventory(Message& m, const std::vector<WirelessInterface>& inv,
                                                            const linuxStationCollections& stations,
                                                            base::Clock::WallTime now,
                                                            const linuxWiFiSources& src);
void appendGenericLinuxHosts(Message& m, const std::map<std::string, std::string>& hostRefs, base::Clock::WallTime now,
                             const linuxWiFiSources& src);
// The collector "linux.wifi": the hosts always, the inventory when there is one;
// without an inventory its error is returned after the hosts are written.
base::Error appendLinuxWiFiFields(const base::Context& ctx, Message& m, base::Clock::WallTime now,
                                  const linuxWiFiSources& src);

}  // namespace rodiravo::nusp::platforms
