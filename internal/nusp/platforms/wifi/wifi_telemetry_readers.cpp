/*
 * Finds the Wi-Fi interfaces that are up, gathers the stations of one interface from several
 * sources, and maps station hardware addresses to IPv4 addresses. Discovery takes the runtime
 * inventory first and then adds vendor interfaces found in the network class directory, and the
 * operstate filter runs over both. The Vendor flag set there later decides whether the vendor's
 * station list is read too. Neighbour entries use the same wifiStationKey as the sampler, so the
 * two can be joined by key. A source that cannot be read is skipped, and the others still count.
 */
#include "internal/nusp/platforms/wifi/wifi_telemetry_readers.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/base/files.hpp"
#include "internal/base/interfaces.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/wifi/openwrt_wifi.hpp"
#include "internal/nusp/platforms/wifi/openwrt_wifi_stations.hpp"
#include "internal/nusp/platforms/wifi/wifi_observed.hpp"
#include "internal/nusp/platforms/wifi/wifi_readers.hpp"

namespace rodiravo::nusp::platforms {
namespace {

std::string root(const std::string& dir) { return dir.empty() ? "/sys/class/net" : dir; }

// Used when operstate cannot be read. A failed listing and an unlisted name both count as down.
bool systemSaysUp(const std::string& name) {
  auto list = base::ListInterfaces();
  if (!list) return false;
  for (const base::HostInterface& i : *list) {
    if (i.name == name) return i.up;
  }
  return false;
}

}  // namespace

bool runtimeInterfaceIsUp(const std::string& dir, const std::string& name) {
  auto r = base::ReadFile(root(dir) + "/" + name + "/operstate");
  if (!r) return systemSaysUp(name);
  // The kernel ends the value with a newline, which would defeat the comparisons. Values such as
  // "unknown", "dormant" or an empty text count as up.
  const auto s = base::TrimSpace(*r);
  return s != "down" && s != "notpresent" && s != "lowerlayerdown";
}

std::vector<wifiTelemetryVAP> discoverWiFiTelemetryVAPs(const std::string& dir) {
  std::vector<wifiTelemetryVAP> out;
  std::set<std::string> names;
  if (auto inv = RuntimeInterfaces()) {
    for (const auto& w : *inv) {
      // The inventory comes first, so its entry wins over a vendor entry of the same name; the set
      // also drops repeats within the inventory.
      if (w.Name.empty() || !names.insert(w.Name).second) continue;
      out.push_back({w.Name, "phy" + std::to_string(w.PHY), "nl80211", w.Mode, false, int(w.Frequency)});
    }
  }
  std::error_code ec;
  // The error_code forms keep a missing or changing directory from throwing; an error just ends
  // the walk with what was found.
  for (std::filesystem::directory_iterator it(root(dir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (names.count(n) || base::HasPrefix(n, "wifi") || !isVendorWiFiVAPIn(dir, n)) continue;
    names.insert(n);
    // A vendor VAP has no phy number here, so it is its own radio, and its frequency of 0 leaves
    // that to later readers.
    out.push_back({n, n, "qca-wifi", "ap", true, 0});
  }
  std::erase_if(out, [&](const wifiTelemetryVAP& v) { return !runtimeInterfaceIsUp(dir, v.Name); });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

std::vector<AssocEntry> collectWiFiTelemetryStations(const std::string&, const wifiTelemetryVAP& vap) {
  std::vector<AssocEntry> list;
  // Starts from hostapd, adds the vendor list for vendor VAPs, then merges with the observed
  // stations, and last lets enrichStationsPerMAC look up single stations through NL80211Station.
  if (auto h = GetHostapdAssocList(vap.Name)) {
    for (auto& e : *h) {
      if (e.Source.empty()) e.Source = "hostapd";
    }
    list = mergeWiFiAssociations({}, *h);
  }
  if (vap.Vendor) {
    if (auto v = VendorAssocList(vap.Name)) list = mergeWiFiAssociations(list, *v);
  }
  list = mergeWiFiAssociations(observedWiFi().observedStations(vap.Name), list);
  return enrichStationsPerMAC(vap.Name, std::move(list), NL80211Station);
}

std::map<std::string, base::netip::Addr> parseProcNetARP(std::istream& in) {
  std::map<std::string, base::netip::Addr> out;
  constexpr size_t kMaxLine = 64 * 1024;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;
    if (std::exchange(first, false)) continue;
    std::vector<std::string_view> f;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      const size_t j = line.find_first_of(" \t", i);
      // The views point into line and hold only until the next getline. Trailing blanks leave i at
      // the end and add no field.
      if (i < line.size()) f.push_back(std::string_view(line).substr(i, (j == std::string::npos ? line.size() : j) - i));
      i = j == std::string::npos ? line.size() : j;
    }
    if (f.size() < 4) continue;
    std::string_view flags = f[2];
    // from_chars does not accept a 0x prefix in base 16, so it has to go first.
    if (base::HasPrefix(flags, "0x") || base::HasPrefix(flags, "0X")) flags.remove_prefix(2);
    uint32_t fl = 0;
    auto [p, ec] = std::from_chars(flags.data(), flags.data() + flags.size(), fl, 16);
    // The whole field must be hexadecimal, and bit 0x2 (complete) or 0x4 (permanent) must be set:
    // 0x6 passes, 0x8 and 0xzz do not.
    if (flags.empty() || ec != std::errc() || p != flags.data() + flags.size() || (fl & 0x6) == 0) continue;
    auto ip = base::netip::ParseAddr(f[0]);
    if (!ip || !ip->Is4()) continue;
    auto mac = parseHardwareAddr(f[3]);
    if (!mac || mac->size() != 6) continue;
    // Assignment lets the last line win when one hardware address has several IPv4 addresses.
    out[wifiStationKey(*mac)] = *ip;
  }
  return out;
}

std::map<std::string, base::netip::Addr> readIPv4Neighbors(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  return parseProcNetARP(in);
}

}  // namespace rodiravo::nusp::platforms
