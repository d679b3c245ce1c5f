// The LAN-host record (Device.Hosts.) and the helpers every observer of
// LAN clients shares: the router's host list, link discovery and the
// Linux Wi-Fi collector. The address rule, the interface type by name, the
// Device.IP.Interface. path of an OS interface and the kernel's neighbour
// table. Plain functions and records; nothing here keeps state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/platforms/common/interfaces.hpp"
#include "internal/nusp/platforms/common/wifi_records.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

// One LAN client.
struct openWrtLANHost {
  hardwareAddr mac;  // 6 bytes, set at creation
  std::string hostname;
  std::string interfaceName;     // where it was last seen
  std::string interfaceType;     // "Wi-Fi", "Ethernet", "Other" or empty
  std::string associatedDevice;  // AssociatedDevice row path, ending in "."
  std::string layer3Interface;   // Device.IP.Interface.{i}. path
  std::string addressSource;     // "DHCP" or empty
  int64_t leaseTimeRemaining = 0;  // seconds; -1 without expiry
  bool active = false;             // an associated station or a link-discovery neighbour
  std::vector<std::array<uint8_t, 4>> ipv4;
  std::vector<std::array<uint8_t, 16>> ipv6;
};

// Keyed by the lower-case colon MAC text.
using openWrtLANHostMap = std::map<std::string, openWrtLANHost>;

// One entry of the kernel's neighbour table.
struct linuxNeighborObservation {
  base::netip::Addr IP;
  hardwareAddr MAC;
  std::string InterfaceName;
  uint16_t State = 0;  // the kernel's NUD_* bits
  bool Active = false;  // reachable, being probed or permanent
};

// The host under the MAC text, made when missing; null when the text is no
// client MAC (group bit, all zeros, all 0xFF, not 6 bytes).
openWrtLANHost* lanHostFor(openWrtLANHostMap& hosts, std::string_view macText);
// Adds the address (a "%zone" dropped) to the host's IPv4 or IPv6 list,
// once; unparsable, unspecified, multicast and loopback addresses are not
// kept. An IPv4-mapped address counts as IPv4. A null host is ignored.
void addHostIP(openWrtLANHost* host, std::string_view text);
// "Wi-Fi", "Ethernet" or "Other" by the name alone.
std::string hostInterfaceType(std::string_view name);
// OS interface name -> "Device.IP.Interface.%d." numbered as the
// network-interfaces collector numbers its rows; empty when the OS
// interface list cannot be read.
std::map<std::string, std::string> ipInterfacePathByName();
std::map<std::string, std::string> ipInterfacePathsFor(const std::vector<osInterface>& ifaces);
// The kernel's neighbour table over rtnetlink: entries with an address and
// a link-layer address that are neither incomplete, failed nor "noarp".
base::Result<std::vector<linuxNeighborObservation>> readRouteNeighbors();

// The name, trimmed, is a member or a member's sub-interface ("wlan0.20").
bool openWrtWiFiInterfaceMatch(std::string_view name, const std::set<std::string>& set);
// The hosts by MAC text, each address list sorted.
std::vector<openWrtLANHost> sortedLANHosts(openWrtLANHostMap hosts);
// Device.Hosts. for the hosts in the order given.
void appendLANHostFields(Message& m, const std::vector<openWrtLANHost>& hosts);

}  // namespace rodiravo::nusp::platforms
