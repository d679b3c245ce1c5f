// The router's LAN hosts (Device.Hosts.): one list of clients merged by
// MAC from the Wi-Fi stations, the kernel's neighbour table, the DHCP
// leases file, the ARP table and link discovery, built afresh at every
// Wi-Fi collection, and the router's Wi-Fi interface set. The host record
// and the helpers other observers share are in common/lan_hosts.hpp.
// Plain functions and records; nothing here keeps state between calls.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/platforms/common/lan_hosts.hpp"
#include "internal/nusp/platforms/common/wifi_records.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

// What the host list reads of the router; fixed before the first collection.
struct openWrtLANHostSources {
  std::string dhcpLeasesPath;
  std::string arpPath;
  std::function<base::Result<std::vector<linuxNeighborObservation>>()> routeNeighbors;
  base::Clock* now = nullptr;
  std::function<std::set<std::string>()> wifiInterfaces;
  std::function<std::map<std::string, std::string>()> interfacePaths;
  // Adds what link discovery heard (MNDP neighbours); may be null.
  std::function<void(openWrtLANHostMap&)> mergeLinkDiscovery;
};

// The hosts of all sources, sorted by MAC text, each address list sorted.
std::vector<openWrtLANHost> collectLANHosts(const openWrtLANHostSources& src, const wifiStationRowMap& stations);

}  // namespace rodiravo::nusp::platforms
