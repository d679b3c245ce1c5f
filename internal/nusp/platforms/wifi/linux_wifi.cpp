/*
 * Turns what the configured sources report into Device.WiFi. and Device.Hosts. rows.
 * appendLinuxWiFiFields reads the inventory once, gathers the stations of each ap and ap-vlan
 * interface through collectLinuxStations, and hands both to appendLinuxWiFiInventory. That step
 * returns the station paths which appendGenericLinuxHosts needs to link its hosts to their Wi-Fi
 * rows, so the inventory has to be written before the hosts. Row numbers follow from sorting by
 * PHY and interface name, not from the order in which the kernel lists devices.
 */
#include "internal/nusp/platforms/wifi/linux_wifi.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/link_discovery.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/openwrt_wifi_rules.hpp"
#include "internal/nusp/platforms/wifi/openwrt_wifi_stations.hpp"
#include "internal/nusp/platforms/wifi/wifi_readers.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// Takes MHz and tests from the highest limit down, so each band runs up to the limit above it.
// Unknown or 0 gives "", and the caller then writes no band field.
std::string bandOfFrequency(int64_t f) {
  if (f >= 5925) return "6GHz";
  if (f >= 4900) return "5GHz";
  if (f >= 2300) return "2.4GHz";
  return "";
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto l : base::Split(text, "\n")) out.emplace_back(l);
  return out;
}

}  // namespace

// Limits are tested from the top down, so a class reaches up to the next limit: 5320 gives 115 and
// 5720 gives 121. Under 5000 the channel number decides: 2484 is channel 14 and gives 82, while
// 2400 matches no channel and gives 0.
int operatingClassForFrequency(int f) {
  if (f >= 5955) return 131;
  if (f >= 5745) return 124;
  if (f >= 5500) return 121;
  if (f >= 5180) return 115;
  // Below channel 36 of the 5 GHz band nothing is a 2.4 GHz channel.
  if (f >= 5000) return 0;
  const int64_t ch = wifiChannelForFrequency(f);
  if (ch == 14) return 82;
  if (ch >= 1 && ch <= 13) return 81;
  return 0;
}

linuxWiFiSources defaultLinuxWiFiSources() {
  linuxWiFiSources s;
  s.inventory = RuntimeInterfaces;
  s.info = GetInfo;
  // The order matters: collectLinuxStations lets the earlier source win, so hostapd leads and
  // nl80211 fills the gaps.
  s.stationSources = {{"hostapd", GetHostapdAssocList}, {"nl80211", GetAssocList}};
  s.interfacePaths = [] { return ipInterfacePathByName(); };
  s.mergeLinkDiscovery = mergeMNDPLANHosts;
  return s;
}

linuxStationCollection collectLinuxStations(const linuxWiFiSources& src, const std::string& ifName) {
  linuxStationCollection c;
  for (const auto& [name, read] : src.stationSources) {
    // An empty reader is passed over before it is listed, so Attempted names just the sources that
    // were really called.
    if (!read) continue;
    c.Attempted.push_back(name);
    auto r = read(ifName);
    if (!r) {
      c.Errors.push_back(r.error().Text());
      continue;
    }
    // Set even for an empty list: "answered with no stations" must stay distinct from "nobody
    // answered", because the writer reports a count of 0 only for the former.
    c.Succeeded = true;
    for (auto& e : *r) {
      if (e.Source.empty()) e.Source = name;
    }
    // The later source fills what the earlier one lacks; where both report, the earlier wins.
    c.Stations = mergeWiFiAssociations(*r, c.Stations);
  }
  return c;
}

std::map<std::string, std::string> appendLinuxWiFiInventory(Message& m, const std::vector<WirelessInterface>& invIn,
                                                            const linuxStationCollections& stations,
                                                            base::Clock::WallTime now,
                                                            const linuxWiFiSources& src) {
  std::vector<WirelessInterface> inv = invIn;
  // Grouping below compares each interface with the last group only, so equal PHYs must be
  // adjacent. The name order then fixes the row numbers: wlan0 comes before wlan0-1.
  std::stable_sort(inv.begin(), inv.end(), [](const auto& a, const auto& b) {
    return a.PHY != b.PHY ? a.PHY < b.PHY : a.Name < b.Name;
  });
  // The groups hold pointers into inv, so inv must not be changed from here on.
  std::vector<std::vector<const WirelessInterface*>> radios;
  for (const auto& i : inv) {
    if (radios.empty() || radios.back().front()->PHY != i.PHY) radios.emplace_back();
    radios.back().push_back(&i);
  }
  // Static because the lambda returns a reference, which has to stay valid for interfaces without
  // a collection.
  static const linuxStationCollection none;
  auto collection = [&](const std::string& n) -> const linuxStationCollection& {
    auto it = stations.find(n);
    return it == stations.end() ? none : it->second;
  };
  std::map<std::string, std::string> refs;
  int ssids = 0, aps = 0, endpoints = 0;
  for (size_t ri = 0; ri < radios.size(); ++ri) {
    const auto& ifs = radios[ri];
    const std::string R = base::Sprintf("Device.WiFi.Radio.%d.", ri + 1);
    bool up = false;
    int64_t freq = 0;
    std::string width;
    // One interface that is up makes the radio up. Frequency and width come from the first
    // interface that has one: if wlan0 reports 0 and wlan0-1 reports 5180, the radio gets 5180 and
    // channel 36.
    for (const auto* i : ifs) {
      up = up || i->Up;
      if (freq <= 0 && i->Frequency > 0) freq = i->Frequency;
      if (width.empty() && !i->ChannelWidth.empty()) width = i->ChannelWidth;
    }
    appendField(m, R + "Enable", Bool(up));
    appendField(m, R + "Status", String(up ? "Up" : "Down"));
    appendField(m, R + "Name", String(base::Sprintf("phy%d", ifs.front()->PHY)));
    if (auto band = bandOfFrequency(freq); !band.empty()) appendField(m, R + "OperatingFrequencyBand", String(band));
    if (auto ch = wifiChannelForFrequency(freq); ch > 0) appendField(m, R + "Channel", Uint(uint64_t(ch)));
    if (!width.empty()) {
      appendField(m, R + "OperatingChannelBandwidth", String(width + "MHz"));
      appendField(m, R + "CurrentOperatingChannelBandwidth", String(width + "MHz"));
    }
    // The first ap in name order stands for the PHY; an ap-vlan takes that place only when the PHY
    // has no ap.
    const WirelessInterface* parent = nullptr;
    for (const char* mode : {"ap", "ap-vlan"}) {
      for (const auto* i : ifs) {
        if (!parent && i->Mode == mode) parent = i;
      }
    }
    for (const auto* i : ifs) {
      // Other VLAN interfaces get no rows of their own; their stations are folded into the access
      // point row below.
      if (i->Mode == "ap-vlan" && (!parent || i->Name != parent->Name)) continue;
      const std::string S = base::Sprintf("Device.WiFi.SSID.%d.", ++ssids);
      appendField(m, S + "Enable", Bool(i->Up));
      appendField(m, S + "Status", String(i->Up ? "Up" : "Down"));
      appendField(m, S + "Name", String(i->Name));
      appendField(m, S + "LowerLayers", List({String(R)}));
      if (i->HardwareAddr && i->HardwareAddr->size() == 6) appendField(m, S + "BSSID", MAC(*i->HardwareAddr));
      if (src.info) {
        if (auto info = src.info(i->Name)) {
          if (auto ssid = base::TrimSpace(info->SSID); !ssid.empty()) appendField(m, S + "SSID", String(ssid));
        }
      }
      if (i->Mode == "ap" || i->Mode == "ap-vlan") {
        const std::string A = base::Sprintf("Device.WiFi.AccessPoint.%d.", ++aps);
        appendField(m, A + "Enable", Bool(i->Up));
        appendField(m, A + "Status", String(i->Up ? "Enabled" : "Disabled"));
        appendField(m, A + "SSIDReference", String(S));
        // A copy, since the VLAN stations, results and errors are added to it while the caller's
        // map stays const.
        linuxStationCollection c = collection(i->Name);
        for (const auto* o : ifs) {
          if (o->Mode != "ap-vlan" || o->Name == i->Name) continue;
          const auto& x = collection(o->Name);
          c.Stations = mergeWiFiAssociations(c.Stations, x.Stations);
          c.Succeeded = c.Succeeded || x.Succeeded;
          c.Attempted.insert(c.Attempted.end(), x.Attempted.begin(), x.Attempted.end());
          c.Errors.insert(c.Errors.end(), x.Errors.begin(), x.Errors.end());
        }
        // With no answer from any source the count is left out instead of being reported as 0.
        if (c.Succeeded) {
          appendField(m, A + "AssociatedDeviceNumberOfEntries", Uint(c.Stations.size()));
          for (size_t j = 0; j < c.Stations.size(); ++j) {
            const std::string D = base::Sprintf("%sAssociatedDevice.%d.", A, j + 1);
            appendWiFiAssociatedDeviceFields(m, D, now, c.Stations[j]);
            refs[hardwareAddrString(c.Stations[j].MAC)] = D;
          }
        }
      } else if (i->Mode == "station") {
        ++endpoints;
      }
    }
  }
  appendField(m, "Device.WiFi.RadioNumberOfEntries", Uint(radios.size()));
  appendField(m, "Device.WiFi.SSIDNumberOfEntries", Uint(uint64_t(ssids)));
  appendField(m, "Device.WiFi.AccessPointNumberOfEntries", Uint(uint64_t(aps)));
  appendField(m, "Device.WiFi.EndPointNumberOfEntries", Uint(uint64_t(endpoints)));
  return refs;
}

// Hosts are keyed by MAC, so each source adds to the entry an earlier one made. Stations go first,
// then ARP, leases and link discovery; an address for which lanHostFor gives null is skipped.
void appendGenericLinuxHosts(Message& m, const std::map<std::string, std::string>& refs, base::Clock::WallTime now,
                             const linuxWiFiSources& src) {
  openWrtLANHostMap hosts;
  for (const auto& [mac, path] : refs) {
    if (auto* h = lanHostFor(hosts, base::TrimSpace(mac))) {
      h->associatedDevice = path;
      h->interfaceType = "Wi-Fi";
      h->active = true;
    }
  }
  const auto paths = src.interfacePaths ? src.interfacePaths() : std::map<std::string, std::string>{};
  if (auto arp = base::ReadFile(src.arpPath)) {
    const auto ls = lines(*arp);
    for (size_t i = 1; i < ls.size(); ++i) {  // the first line is the header
      const auto f = base::Fields(ls[i]);
      // The columns used are IP address (0), flags (2), hardware address (3) and device (5).
      if (f.size() < 6) continue;
      auto* h = lanHostFor(hosts, f[3]);
      if (!h) continue;
      addHostIP(h, f[0]);
      h->interfaceName = std::string(f[5]);
      auto p = paths.find(h->interfaceName);
      h->layer3Interface = p == paths.end() ? std::string() : p->second;
      // Fills only a missing type, so a station already marked Wi-Fi keeps that when ARP sees it
      // on a bridge.
      if (h->interfaceType.empty()) h->interfaceType = hostInterfaceType(f[5]);
      std::string flags = base::ToLower(f[2]);
      if (base::HasPrefix(flags, "0x")) flags.erase(0, 2);
      uint32_t bits = 0;
      // from_chars takes no 0x prefix, hence the cut above. The whole text must parse: "0xzz"
      // counts as 0, "0x2" as 2.
      if (std::from_chars(flags.data(), flags.data() + flags.size(), bits, 16).ptr != flags.data() + flags.size()) {
        bits = 0;
      }
      // 0x2 marks a completed ARP entry. An incomplete entry does not undo the active mark of a
      // connected station.
      h->active = h->active || (bits & 0x2) != 0;
    }
  }
  const int64_t nowUnix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (const auto& path : src.leasePaths) {
    auto text = base::ReadFile(path);
    if (!text) continue;
    for (const auto& l : lines(*text)) {
      const auto f = base::Fields(l);
      if (f.size() < 4) continue;
      auto* h = lanHostFor(hosts, f[1]);
      if (!h) continue;
      addHostIP(h, f[2]);
      if (f[3] != "*") h->hostname = std::string(f[3]);
      h->addressSource = "DHCP";
      h->active = true;
      int64_t expiry = 0;
      const auto* end = f[0].data() + f[0].size();
      // An expiry of 0 means the lease never ends and becomes -1; unreadable text becomes 0. With
      // the clock at 1700000000, an expiry of 1700000600 leaves 600 seconds, and a past expiry
      // leaves the field untouched.
      if (auto [p, ec] = std::from_chars(f[0].data(), end, expiry); ec != std::errc() || p != end) {
        h->leaseTimeRemaining = 0;
      } else if (expiry == 0) {
        h->leaseTimeRemaining = -1;
      } else if (expiry > nowUnix) {
        h->leaseTimeRemaining = expiry - nowUnix;
      }
    }
    break;  // only the first readable file
  }
  if (src.mergeLinkDiscovery) src.mergeLinkDiscovery(hosts);
  appendLANHostFields(m, sortedLANHosts(std::move(hosts)));
}

base::Error appendLinuxWiFiFields(const base::Context&, Message& m, base::Clock::WallTime now,
                                  const linuxWiFiSources& src) {
  auto inv = src.inventory ? src.inventory()
                           : base::Result<std::vector<WirelessInterface>>(
                                 base::Unexpected(base::Error::New("no Wi-Fi inventory reader")));
  if (!inv) {
    appendGenericLinuxHosts(m, {}, now, src);
    return inv.error();
  }
  linuxStationCollections stations;
  for (const auto& i : *inv) {
    if (i.Mode == "ap" || i.Mode == "ap-vlan") stations[i.Name] = collectLinuxStations(src, i.Name);
  }
  const auto refs = appendLinuxWiFiInventory(m, *inv, stations, now, src);
  appendGenericLinuxHosts(m, refs, now, src);
  return {};
}

}  // namespace rodiravo::nusp::platforms
