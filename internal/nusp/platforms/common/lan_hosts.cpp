/*
 * Builds LAN client records keyed by MAC text and turns them into Device.Hosts. fields. A caller
 * gets a record from lanHostFor, adds addresses through addHostIP, then passes the map to
 * sortedLANHosts and the resulting vector to appendLANHostFields. Row numbers come from the
 * vector's order, so sorting by MAC and address is what keeps the numbering independent of the
 * order in which clients were seen. The remaining helpers classify interface names and map them to
 * Device.IP.Interface. paths.
 */
#include "internal/nusp/platforms/common/lan_hosts.hpp"

#include <algorithm>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/collector.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"

namespace rodiravo::nusp::platforms {

// The pointer leads into the map and stays valid while other hosts are added, until its own entry
// is erased or the map goes away.
openWrtLANHost* lanHostFor(openWrtLANHostMap& hosts, std::string_view macText) {
  auto mac = validClientMAC(macText);
  if (!mac) return nullptr;
  auto [it, added] = hosts.try_emplace(wifiStationKey(*mac));
  if (added) it->second.mac = *mac;
  return &it->second;
}

void addHostIP(openWrtLANHost* host, std::string_view text) {
  if (!host) return;
  // With no '%', find gives npos and substr keeps the whole text; "fe80::1%br-lan" becomes
  // "fe80::1".
  text = base::TrimSpace(text.substr(0, text.find('%')));
  auto parsed = base::netip::ParseAddr(text);
  if (!parsed) return;
  const auto a = parsed->Unmap();
  if (a.IsUnspecified() || a.IsMulticast() || a.IsLoopback()) return;
  if (a.Is4()) {
    const auto b = a.As4();
    if (std::find(host->ipv4.begin(), host->ipv4.end(), b) == host->ipv4.end()) host->ipv4.push_back(b);
  } else {
    const auto& b = a.As16();
    if (std::find(host->ipv6.begin(), host->ipv6.end(), b) == host->ipv6.end()) host->ipv6.push_back(b);
  }
}

std::string hostInterfaceType(std::string_view name) {
  const auto n = base::ToLower(base::TrimSpace(name));
  if (base::HasPrefix(n, "wlan") || base::HasPrefix(n, "phy")) return "Wi-Fi";
  if (base::HasPrefix(n, "eth")) return "Ethernet";
  return "Other";
}

std::map<std::string, std::string> ipInterfacePathsFor(const std::vector<osInterface>& ifaces) {
  std::map<std::string, std::string> out;
  int n = 0;
  for (const auto& i : ifaces) {
    // The number advances only for listed interfaces, so a skipped one leaves no gap: listed,
    // unlisted, listed gives 1 and 2.
    if (isListedInterface(i)) out[i.name] = base::Sprintf("Device.IP.Interface.%d.", ++n);
  }
  return out;
}

std::map<std::string, std::string> ipInterfacePathByName() {
  auto ifaces = listOSInterfaces();
  if (!ifaces) return {};
  return ipInterfacePathsFor(*ifaces);
}

bool openWrtWiFiInterfaceMatch(std::string_view name, const std::set<std::string>& set) {
  const std::string n(base::TrimSpace(name));
  if (set.count(n)) return true;
  for (const auto& m : set) {
    // The dot must follow the member directly: with "wlan0" in the set, "wlan0.20" matches but
    // "wlan01" does not.
    if (!m.empty() && n.size() > m.size() && base::HasPrefix(n, m) && n[m.size()] == '.') return true;
  }
  return false;
}

// Takes the map by value because the records are sorted in place and moved out; a caller that
// still needs its map passes a copy.
std::vector<openWrtLANHost> sortedLANHosts(openWrtLANHostMap hosts) {
  std::vector<openWrtLANHost> out;
  out.reserve(hosts.size());
  for (auto& [_, h] : hosts) {
    std::sort(h.ipv4.begin(), h.ipv4.end());
    std::sort(h.ipv6.begin(), h.ipv6.end());
    out.push_back(std::move(h));
  }
  return out;  // the map's order is the MAC text's byte order
}

void appendLANHostFields(Message& m, const std::vector<openWrtLANHost>& hosts) {
  appendField(m, "Device.Hosts.HostNumberOfEntries", Uint(hosts.size()));
  int i = 0;
  for (const auto& h : hosts) {
    const auto p = base::Sprintf("Device.Hosts.Host.%d.", ++i);
    appendField(m, p + "PhysAddress", String(hardwareAddrString(h.mac)));
    // IPv4 wins over IPv6 for the single IPAddress field. After sortedLANHosts, front() is the
    // lowest address in byte order.
    if (!h.ipv4.empty()) {
      appendField(m, p + "IPAddress", String(base::netip::AddrFrom4(h.ipv4.front()).String()));
    } else if (!h.ipv6.empty()) {
      appendField(m, p + "IPAddress", String(base::netip::AddrFrom16(h.ipv6.front()).String()));
    }
    // The lease time is written only along with a source, since its default of 0 would otherwise
    // read as an expired lease.
    if (!h.addressSource.empty()) {
      appendField(m, p + "AddressSource", String(h.addressSource));
      appendField(m, p + "LeaseTimeRemaining", Int(h.leaseTimeRemaining));
    }
    if (!h.associatedDevice.empty()) appendField(m, p + "AssociatedDevice", String(h.associatedDevice));
    if (!h.layer3Interface.empty()) appendField(m, p + "Layer3Interface", String(h.layer3Interface));
    if (!h.interfaceType.empty()) appendField(m, p + "InterfaceType", String(h.interfaceType));
    if (!h.hostname.empty()) appendField(m, p + "HostName", String(h.hostname));
    appendField(m, p + "Active", Bool(h.active));
    appendField(m, p + "IPv4AddressNumberOfEntries", Uint(h.ipv4.size()));
    appendField(m, p + "IPv6AddressNumberOfEntries", Uint(h.ipv6.size()));
    int n = 0;
    for (const auto& a : h.ipv4) appendField(m, base::Sprintf("%sIPv4Address.%d.IPAddress", p, ++n), IP4(a));
    // IPv6 rows have their own table, so the count starts again at 1.
    n = 0;
    for (const auto& a : h.ipv6) appendField(m, base::Sprintf("%sIPv6Address.%d.IPAddress", p, ++n), IP6(a));
  }
}

}  // namespace rodiravo::nusp::platforms
