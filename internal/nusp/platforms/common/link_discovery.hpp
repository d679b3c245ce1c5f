// The LLDP side of a link-discovery snapshot as Device.LLDP.Discovery.,
// the Wi-Fi interface sets and link medium of local interfaces, and the
// merge of MNDP neighbours into a LAN host list. Run on the collecting
// task; stateless.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/base/strings.hpp"
#include "internal/linkdiscovery/linkdiscovery.hpp"
#include "internal/nusp/platforms/common/lan_hosts.hpp"
#include "internal/nusp/platforms/common/wifi_records.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

// Local interface names that are Wi-Fi; a member covers member + "." + suffix
// (openWrtWiFiInterfaceMatch sits with the LAN-host record, the router's
// openWrtWiFiInterfaceSet with its host list).
using wifiInterfaceSet = std::set<std::string>;

// The names of the nl80211 runtime inventory (empty when it cannot be read).
wifiInterfaceSet runtimeWiFiInterfaceSet();
wifiInterfaceSet runtimeWiFiInterfaceSetFrom(
    const std::function<base::Result<std::vector<WirelessInterface>>()>& inventory);
// "Wi-Fi", "Ethernet" or "" (unknown: no such interface, or a bridge).
std::string lldpLinkMedium(const std::string& netClassDir, std::string_view name, const wifiInterfaceSet& set);

using lldpOrganizations = std::vector<linkdiscovery::OrganizationTLV>;
bool containsOrganization(const lldpOrganizations& list, std::string_view oui, uint8_t subtype, base::ByteView data);
// 71 (ieee80211), 6 (ethernetCsmacd) or 0 (not written).
uint64_t lldpInterfaceType(std::string_view localInterface, const wifiInterfaceSet& set);

struct lldpDeviceObservation {
  uint8_t chassisSubtype = 0;
  std::string chassisID;
  std::vector<linkdiscovery::LLDPNeighbor> ports;
  lldpOrganizations organizations;
};
// Address text (lower case) -> "Device.Hosts.Host.N.", from the message's host rows.
std::map<std::string, std::string> lldpHostReferences(const Message& msg);
std::vector<std::string> lldpMatchingHostRefs(const lldpDeviceObservation& dev,
                                              const std::map<std::string, std::string>& refs);

void appendLinkDiscoveryFields(Message& msg, const std::vector<linkdiscovery::LLDPNeighbor>& lldp,
                               const std::vector<linkdiscovery::MNDPNeighbor>& mndp, bool lldpReady, bool mndpReady,
                               const wifiInterfaceSet& wifi);
// The same with the OS interface -> "Device.IP.Interface.N." map given.
void appendLinkDiscoveryFieldsWith(Message& msg, const std::vector<linkdiscovery::LLDPNeighbor>& lldp, bool lldpReady,
                                   const wifiInterfaceSet& wifi, const std::map<std::string, std::string>& ifacePaths);

// Folds MNDP neighbours into a LAN host map keyed by lower-case MAC text.
// Host needs the members mac, hostname, interfaceName and active; addHostIP
// (host, address text) adds one address, ignoring unusable and repeated ones.
// The router's list passes openWrtLANHostMap and addHostIP (mergeMNDPLANHosts).
template <class HostMap, class AddHostIP>
void mergeMNDPHosts(HostMap& hosts, const std::vector<linkdiscovery::LLDPNeighbor>& /*lldp*/,
                    const std::vector<linkdiscovery::MNDPNeighbor>& mndp, bool /*lldpReady*/, bool mndpReady,
                    AddHostIP&& addHostIP) {
  if (!mndpReady) return;
  for (const auto& n : mndp) {
    if (n.MAC.size() != 6) continue;
    const std::string key = linkdiscovery::macText(n.MAC);
    auto it = hosts.find(key);
    if (it == hosts.end()) {
      it = hosts.emplace(key, typename HostMap::mapped_type{}).first;
      it->second.mac.assign(n.MAC.begin(), n.MAC.end());
    }
    auto& h = it->second;
    if (h.hostname.empty()) h.hostname = std::string(base::TrimSpace(n.Identity));
    if (h.interfaceName.empty()) h.interfaceName = std::string(base::TrimSpace(n.LocalInterface));
    for (const auto& a : n.IPv4) addHostIP(h, linkdiscovery::ipText(a));
    for (const auto& a : n.IPv6) addHostIP(h, linkdiscovery::ipText(a));
    if (!n.SourceAddress.empty()) addHostIP(h, linkdiscovery::ipText(n.SourceAddress));
    h.active = true;
  }
}

// The default monitor's MNDP neighbours into the router's LAN hosts.
void mergeMNDPLANHosts(openWrtLANHostMap& hosts);

}  // namespace rodiravo::nusp::platforms
