/*
 * Builds the LAN host list by running the sources one after another over a map of hosts keyed by
 * MAC. The order matters, because later sources overwrite some fields and merely fill others:
 * stations come first, then kernel neighbours, DHCP leases, the ARP table and link discovery. A
 * source that is missing or fails adds nothing and does not stop the rest. The backend methods at
 * the end bundle the backend's own paths and callbacks into the sources record and pass the result
 * on to the message.
 */
#include "internal/nusp/platforms/openwrt/openwrt_hosts.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/collector.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// A file of a source that may be missing: its lines, none when unreadable.
std::vector<std::string> fileLines(const std::string& path) {
  // A blank path means the source is not configured.
  if (base::TrimSpace(path).empty()) return {};
  auto text = base::ReadFile(path);
  if (!text) return {};
  return base::Split(*text, "\n");
}

// "Wi-Fi" on a Wi-Fi interface, else the name's type when none is known yet.
void seenOn(openWrtLANHost& h, const std::string& ifName, const std::set<std::string>& wifi) {
  // The latest sighting names the interface, but a type once set changes only to "Wi-Fi". A
  // station also seen on a bridge therefore stays "Wi-Fi" while its interface name becomes the
  // bridge's.
  h.interfaceName = ifName;
  if (openWrtWiFiInterfaceMatch(ifName, wifi)) {
    h.interfaceType = "Wi-Fi";
  } else if (h.interfaceType.empty()) {
    h.interfaceType = hostInterfaceType(ifName);
  }
}

std::string pathFor(const std::map<std::string, std::string>& paths, const std::string& name) {
  auto it = paths.find(name);
  return it == paths.end() ? std::string() : it->second;
}

// Seconds left of a lease that ends at the expiry text (Unix seconds).
int64_t leaseSecondsLeft(std::string_view expiry, int64_t now) {
  // from_chars takes no plus sign, so one is removed first; a second one makes the text invalid.
  if (base::HasPrefix(expiry, "+")) expiry.remove_prefix(1);
  if (expiry.empty() || expiry[0] == '+') return 0;
  int64_t e = 0;
  const auto* end = expiry.data() + expiry.size();
  auto [p, ec] = std::from_chars(expiry.data(), end, e);
  if (ec != std::errc() || p != end) return 0;
  // An expiry of 0 marks a lease without end, reported as -1. Otherwise 1700003600 read at
  // 1700000000 leaves 3600, and a past or unreadable expiry leaves 0.
  if (e == 0) return -1;
  return e > now ? e - now : 0;
}

}  // namespace

std::vector<openWrtLANHost> collectLANHosts(const openWrtLANHostSources& src, const wifiStationRowMap& stations) {
  openWrtLANHostMap hosts;
  // Both lookups run once per collection, so the neighbour and ARP passes judge interfaces by the
  // same snapshot.
  const auto wifi = src.wifiInterfaces ? src.wifiInterfaces() : std::set<std::string>{};
  const auto paths = src.interfacePaths ? src.interfacePaths() : std::map<std::string, std::string>{};

  for (const auto& [mac, row] : stations) {
    auto* h = lanHostFor(hosts, mac);
    // No host comes back for an entry that cannot be keyed; the other passes skip such entries in
    // the same way.
    if (!h) continue;
    h->associatedDevice = row;
    h->interfaceType = "Wi-Fi";
    h->active = true;
  }

  if (src.routeNeighbors) {
    auto neigh = src.routeNeighbors();
    if (!neigh) {
      logCollectorError("openwrt.hosts.rtnetlink", neigh.error());
    } else {
      for (const auto& e : *neigh) {
        auto* h = lanHostFor(hosts, e.MAC.empty() ? std::string() : hardwareAddrString(e.MAC));
        if (!h) continue;
        if (e.IP.IsValid()) addHostIP(h, e.IP.String());
        seenOn(*h, e.InterfaceName, wifi);
        // Set even when no path is known, so the last neighbour entry of a host decides; the ARP
        // pass fills it in if it is still empty.
        h->layer3Interface = pathFor(paths, e.InterfaceName);
      }
    }
  }

  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>((src.now ? src.now : &base::SystemClock())->Now().time_since_epoch())
          .count();
  for (const auto& line : fileLines(src.dhcpLeasesPath)) {
    const auto f = base::Fields(line);
    // The columns used are expiry, MAC, address and host name.
    if (f.size() < 4) continue;
    auto* h = lanHostFor(hosts, f[1]);
    if (!h) continue;
    addHostIP(h, f[2]);
    // A "*" means the client gave no name.
    if (f[3] != "*") h->hostname = f[3];
    h->addressSource = "DHCP";
    h->leaseTimeRemaining = leaseSecondsLeft(f[0], now);
  }

  const auto arp = fileLines(src.arpPath);
  for (size_t i = 0; i < arp.size(); ++i) {
    // Skips the heading, and only on the first line, so a table without one loses no entry.
    if (i == 0 && base::ToLower(arp[0]).find("ip address") != std::string::npos) continue;
    const auto f = base::Fields(arp[i]);
    // Column 0 is the address, 3 the MAC and 5 the interface.
    if (f.size() < 6) continue;
    auto* h = lanHostFor(hosts, f[3]);
    if (!h) continue;
    addHostIP(h, f[0]);
    seenOn(*h, f[5], wifi);
    if (h->layer3Interface.empty()) h->layer3Interface = pathFor(paths, f[5]);
  }

  // Runs last, so it sees the hosts the other sources have already found.
  if (src.mergeLinkDiscovery) src.mergeLinkDiscovery(hosts);
  return sortedLANHosts(std::move(hosts));
}

// ---- the backend's view ----

std::set<std::string> OpenWrtBackend::openWrtWiFiInterfaceSet() const {
  return wifiInventory ? platforms::openWrtWiFiInterfaceSet(*wifiInventory) : std::set<std::string>{};
}

std::vector<openWrtLANHost> OpenWrtBackend::collectLANHosts(const wifiStationRowMap& stations) const {
  openWrtLANHostSources s;
  s.dhcpLeasesPath = dhcpLeasesPath;
  s.arpPath = arpPath;
  s.routeNeighbors = routeNeighbors;
  s.now = now;
  // The callback holds this backend, which is fine as the record does not outlive the call.
  s.wifiInterfaces = [this] { return openWrtWiFiInterfaceSet(); };
  s.interfacePaths = interfacePaths;
  s.mergeLinkDiscovery = mergeLinkDiscoveryHosts;
  return platforms::collectLANHosts(s, stations);
}

void OpenWrtBackend::appendHostFields(Message& m, const wifiStationRowMap& stations) const {
  appendLANHostFields(m, collectLANHosts(stations));
}

}  // namespace rodiravo::nusp::platforms
