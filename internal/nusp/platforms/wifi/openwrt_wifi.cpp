/*
 * Builds the Device.WiFi. rows of an OpenWrt system and carries writes to those rows back into
 * UCI. openWrtWirelessRadios joins the UCI configuration, the ubus status and the runtime
 * interfaces into one view, which appendWiFiFields numbers and fills with capabilities, telemetry
 * and stations. setWiFiParam turns a row number back into a UCI section by repeating the same
 * ordering and filtering, so a change to either side must be made to both. Station rows are
 * collected on the way and handed to hostFields at the end, so that hosts can refer to them.
 */
#include "internal/nusp/platforms/wifi/openwrt_wifi.hpp"


#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "internal/base/errors.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/diaglog/diaglog.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/common/collector.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"

namespace rodiravo::nusp::platforms {

namespace fs = std::filesystem;

namespace {

std::string wifiTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A name that may stand as one path element or reach the hostapd socket.
bool safeIfName(std::string_view n) {
  if (n.empty() || n == "." || n == "..") return false;
  return n.find_first_of(" /\t\r\n") == std::string_view::npos && n.find('\0') == std::string_view::npos;
}

// An unreadable file and an empty one both give "", so callers treat them alike and go on to their
// next source.
std::string readTrimmed(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? wifiTrimmed(*r) : std::string();
}

// The error_code overloads make a missing folder an empty list, or a partial one if reading stops
// midway. Sorting matters because several callers return the first match, which would otherwise
// depend on directory order.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Looks at the entry itself without following it, so a symbolic link counts as existing even when
// its target is gone.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

// Accepts the prefix followed by digits alone: "phy1" gives 1, "phy" and "phy1-ap0" give nothing.
// The upper limit keeps the cast to int in range.
std::optional<int> phyNumber(std::string_view s, std::string_view prefix) {
  if (!base::HasPrefix(s, prefix)) return std::nullopt;
  auto rest = s.substr(prefix.size());
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto n = parseDecimalInt(rest);
  if (!n || *n > 1 << 20) return std::nullopt;
  return static_cast<int>(*n);
}

wifiConfigMap sectionConfig(const openWrtUCISection& s) {
  wifiConfigMap c = wifiConfigMap::object();
  for (const auto& [k, v] : s.Options) c[k] = v;
  return c;
}

// Values of `over` win over those of `base`.
wifiConfigMap overlay(const wifiConfigMap& base, const wifiConfigMap& over) {
  wifiConfigMap c = base.is_object() ? base : wifiConfigMap::object();
  if (over.is_object()) {
    for (auto it = over.begin(); it != over.end(); ++it) c[it.key()] = it.value();
  }
  return c;
}

// Blank names match nothing. Without this, two interfaces that both lack a name would be taken for
// the same one.
bool sameNonEmpty(std::string_view a, std::string_view b) {
  auto x = base::TrimSpace(a);
  return !x.empty() && x == base::TrimSpace(b);
}

// An interface without a mode counts as an access point, and the result is lower case for the mode
// tests that follow.
std::string ifaceMode(const openWrtWirelessIfaceStatus& f) {
  auto m = wifiTrimmed(configString(f.Config, {"mode"}));
  return base::ToLower(m.empty() ? "ap" : m);
}

// Gives the radio row order, by bytes and not by number: "radio10" comes before "radio2". Blank
// names get no row.
std::vector<std::string> sortedRadioNames(const openWrtRadioMap& m, bool trimNames) {
  std::vector<std::string> out;
  for (const auto& [name, _] : m) {
    if (base::TrimSpace(name).empty()) continue;
    out.push_back(trimNames ? wifiTrimmed(name) : name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An absent or null member keeps its default, while a member of the wrong type fails the decoding,
// so a half-read interface is not passed on.
base::Error decodeIface(const nlohmann::json& j, openWrtWirelessIfaceStatus& f) {
  if (!j.is_object()) return base::Error::New("interface: wrong type");
  for (auto [k, v] : {std::pair{"section", &f.Section}, {"ifname", &f.IfName}}) {
    if (auto it = j.find(k); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return base::Error::New(std::string(k) + ": wrong type");
      *v = it->get<std::string>();
    }
  }
  if (auto it = j.find("up"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Error::New("up: wrong type");
    f.Up = it->get<bool>();
  }
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Error::New("config: wrong type");
    f.Config = *it;
  }
  return {};
}

}  // namespace

// All or nothing: one member of the wrong type rejects the entire reply, and
// readWirelessRadioStatus then reports no bus view. Absent and null members are accepted and keep
// their defaults.
base::Result<openWrtRadioMap> decodeWirelessRadioStatus(std::string_view data) {
  auto j = base::ParseJSON(data);
  if (!j) return base::Unexpected(j.error());
  if (!j->is_object()) return base::Unexpected(base::Error::New("network.wireless status: not an object"));
  openWrtRadioMap out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const auto& v = it.value();
    if (!v.is_object()) return base::Unexpected(base::Error::New("network.wireless status: radio: wrong type"));
    openWrtWirelessRadioStatus r;
    for (auto [k, dst] : {std::pair{"up", &r.Up}, {"disabled", &r.Disabled}}) {
      if (auto f = v.find(k); f != v.end() && !f->is_null()) {
        if (!f->is_boolean()) return base::Unexpected(base::Error::New(std::string(k) + ": wrong type"));
        *dst = f->get<bool>();
      }
    }
    if (auto f = v.find("config"); f != v.end() && !f->is_null()) {
      if (!f->is_object()) return base::Unexpected(base::Error::New("config: wrong type"));
      r.Config = *f;
    }
    if (auto f = v.find("interfaces"); f != v.end() && !f->is_null()) {
      if (!f->is_array()) return base::Unexpected(base::Error::New("interfaces: wrong type"));
      for (const auto& e : *f) {
        openWrtWirelessIfaceStatus iface;
        if (auto err = decodeIface(e, iface)) return base::Unexpected(base::Wrap(err, "network.wireless status"));
        r.Interfaces.push_back(std::move(iface));
      }
    }
    out[it.key()] = std::move(r);
  }
  return out;
}

// One pair with the same section or the same device name is enough.
bool wirelessRadiosShareInterface(const openWrtWirelessRadioStatus& a, const openWrtWirelessRadioStatus& b) {
  for (const auto& y : b.Interfaces) {
    for (const auto& x : a.Interfaces) {
      if (sameNonEmpty(y.Section, x.Section) || sameNonEmpty(y.IfName, x.IfName)) return true;
    }
  }
  return false;
}

// Here c is the configured side and u the runtime side. Up comes from the runtime, Disabled from
// the configuration, and where both have a config value the configured one wins.
openWrtWirelessRadioStatus mergeOpenWrtRadioStatus(const openWrtWirelessRadioStatus& c,
                                                   const openWrtWirelessRadioStatus& u) {
  openWrtWirelessRadioStatus out;
  out.Up = u.Up;
  out.Disabled = c.Disabled;
  out.Config = overlay(u.Config, c.Config);
  out.Interfaces = c.Interfaces;
  // A radio with configured interfaces keeps exactly that list; runtime interfaces may update its
  // entries but not extend it. Only a radio without any takes over unmatched runtime ones.
  const bool anyConfigured =
      std::any_of(c.Interfaces.begin(), c.Interfaces.end(), [](const auto& f) { return f.Configured; });
  for (const auto& x : u.Interfaces) {
    auto y = std::find_if(out.Interfaces.begin(), out.Interfaces.end(), [&](const auto& y) {
      return sameNonEmpty(x.Section, y.Section) || sameNonEmpty(x.IfName, y.IfName);
    });
    if (y != out.Interfaces.end()) {
      // The runtime device name fills a blank and does not replace a name already known.
      if (base::TrimSpace(y->IfName).empty()) y->IfName = x.IfName;
      y->Up = x.Up;
      y->Config = overlay(x.Config, y->Config);
    } else if (!anyConfigured) {
      out.Interfaces.push_back(x);
    }
  }
  return out;
}

// Cuts each text at separators and drops a leading 802.11, so "802.11ax/n" sets AX and N. Unknown
// words are ignored, and the results of all texts add up.
HWModes parseWiFiHWModes(const std::vector<std::string>& texts) {
  HWModes m;
  for (const auto& t : texts) {
    std::string field;
    auto flush = [&] {
      std::string_view f = field;
      if (base::HasPrefix(f, "802.11")) f.remove_prefix(6);
      const auto w = base::TrimSpace(f);
      if (w == "a") m.A = true;
      if (w == "b") m.B = true;
      if (w == "g") m.G = true;
      if (w == "n") m.N = true;
      if (w == "ac") m.AC = true;
      if (w == "ax") m.AX = true;
      if (w == "be") m.BE = true;
      field.clear();
    };
    for (char c : base::ToLower(t)) {
      // strchr also finds the terminating zero of its search text, so a zero byte in the input
      // needs the extra test to avoid being taken for a separator.
      if (std::strchr(",/[]|\"", c) && c != '\0') {
        flush();
      } else {
        field.push_back(c);
      }
    }
    // The last word has no separator after it and would be lost without this call.
    flush();
  }
  return m;
}

// Cleans both lists of brackets, commas and quotes, turns them to upper case and joins them
// without duplicates: a raw item ["ht20" becomes HT20. The result is in text order, so EHT and HE
// names come before HT and VHT ones. Anything else but NOHT is dropped.
std::vector<std::string> mergeWiFiHTModes(const std::vector<std::string>& p, const std::vector<std::string>& q) {
  std::set<std::string> out;
  for (const auto* list : {&p, &q}) {
    for (const auto& raw : *list) {
      std::string_view s = base::TrimSpace(raw);
      auto strip = [](char c) { return c == '[' || c == ']' || c == ',' || c == '"' || c == '\''; };
      while (!s.empty() && strip(s.front())) s.remove_prefix(1);
      while (!s.empty() && strip(s.back())) s.remove_suffix(1);
      const auto m = base::ToUpper(s);
      if (m == "NOHT" || base::HasPrefix(m, "HT") || base::HasPrefix(m, "VHT") || base::HasPrefix(m, "HE") ||
          base::HasPrefix(m, "EHT")) {
        out.insert(m);
      }
    }
  }
  return {out.begin(), out.end()};
}

void logWiFiCollectionSummary(const std::string& ifName, const std::string& sources, bool ok, size_t stations,
                              const std::vector<std::string>& errors) {
  constexpr const char* kFormat =
      "[USP] wifi_collection_summary interface=%q sources_attempted=%q successful=%t selected_station_count=%d "
      "errors=%q";
  const auto joined = base::Join(errors, "; ");
  // A success, or a row without a device, goes to the diagnostic log; a named interface for which
  // no source answered goes to the general log.
  if (ok || ifName.empty()) {
    diaglog::Printf(kFormat, ifName, sources, ok, stations, joined);
  } else {
    base::Logf(kFormat, ifName, sources, ok, stations, joined);
  }
}

// Chooses the BSSID by role. A client reports the access point it is joined to: the uplink's MAC
// first, then the reader's text. An access point reports the reader's text, or its own address if
// that is missing or unusable.
std::optional<hardwareAddr> wifiSSIDRowBSSID(bool stationMode, std::string_view bssidText,
                                             const std::optional<hardwareAddr>& own, const wifiTelemetryUplink* uplink) {
  std::optional<hardwareAddr> parsed = parseHardwareAddr(base::TrimSpace(bssidText));
  if (parsed && (parsed->size() != 6 || !validClientMAC(hardwareAddrString(*parsed)))) parsed.reset();
  if (stationMode) {
    if (uplink && uplink->Entry.MAC.size() == 6) return uplink->Entry.MAC;
    // Our own address is no access point's.
    if (parsed && (!own || !base::EqualFold(hardwareAddrString(*parsed), hardwareAddrString(*own)))) return parsed;
    return std::nullopt;
  }
  return parsed ? parsed : own;
}

// Asks for single stations only where signal, byte counters or expected throughput are still
// unknown. The number of look-ups per interface is bounded; stations beyond it stay in the list as
// they are.
wifiStationList enrichStationsPerMAC(
    const std::string& ifName, wifiStationList list,
    const std::function<base::Result<AssocEntry>(const std::string& ifName, const hardwareAddr& mac)>& lookup) {
  constexpr int kMaxLookups = 128;
  if (base::TrimSpace(ifName).empty() || !lookup) return list;
  int lookups = 0;
  for (auto& e : list) {
    if (e.SignalKnown && e.RxBytesKnown && e.TxBytesKnown && e.ExpectedThroughputKnown) continue;
    if (lookups >= kMaxLookups) break;
    ++lookups;
    auto got = lookup(ifName, e.MAC);
    if (!got) {
      // The station may have left since the list was read, which says nothing about the others, so
      // the loop goes on.
      if (base::Is(got.error(), ErrStationNotFound)) continue;
      // A failing look-up facility is not asked again.
      break;
    }
    // The answer takes the MAC that was asked for, so that the merge sees one station and not two.
    got->MAC = e.MAC;
    if (got->Source.empty()) got->Source = "nl80211-get";
    auto merged = mergeWiFiAssociations({e}, {*got});
    // Replaces the entry only if the merge gave a single station; otherwise the original stays.
    if (merged.size() == 1) e = std::move(merged.front());
  }
  return list;
}

openWrtWiFiReaders defaultOpenWrtWiFiReaders() {
  openWrtWiFiReaders r;
  r.info = GetInfo;
  r.hwModes = GetHWModeList;
  r.htModes = GetHTModeList;
  r.runtimeInterfaces = RuntimeInterfaces;
  r.osInterfaceUp = osInterfaceUpFlag;
  // Held by shared pointer, so copies of the readers use one cache.
  r.wiphy = std::make_shared<wiphyCache>(readWiphy);
  r.hostapdAssocList = GetHostapdAssocList;
  r.assocList = GetAssocList;
  r.vendorAssocList = VendorAssocList;
  r.station = NL80211Station;
  return r;
}

// ---- inventory ----

std::string openWrtWiFi::netPath(const std::string& ifName, const std::string& rest) const {
  // A name that could leave the folder reads nothing.
  if (!safeIfName(ifName)) return "/nonexistent/" + rest;
  // With an empty rest this is the interface folder itself, which callers use to test whether the
  // device exists.
  return netClassDir_ + "/" + ifName + (rest.empty() ? "" : "/" + rest);
}

// UCI decides which radios exist whenever it lists any. The bus status is merged into them, and
// the runtime enriches the result. Without UCI radios, the bus view, or an empty map, is enriched
// alone and radios found at runtime stay.
openWrtRadioMap openWrtWiFi::openWrtWirelessRadios() const {
  auto uciView = readWirelessRadioStatusFromUCI();
  auto busView = readWirelessRadioStatus();
  if (!uciView || uciView->empty()) return enrichWirelessRuntime(std::move(busView));
  // Taken before enriching, because enrichWirelessRuntime may add radios for devices it cannot
  // place; the loop at the end removes those again.
  std::set<std::string> names;
  for (const auto& [n, _] : *uciView) names.insert(n);
  openWrtRadioMap m = *uciView;
  if (busView) {
    for (const auto& [name, radio] : *busView) {
      // The bus may use another name for the radio: "phy0" can end up in "radio0". A radio that
      // fits none is left out.
      const auto key = configuredRadioForRuntime(*uciView, name, radio);
      if (key.empty()) continue;
      m[key] = mergeOpenWrtRadioStatus(m[key], radio);
    }
  }
  m = enrichWirelessRuntime(std::move(m));
  for (auto it = m.begin(); it != m.end();) {
    it = names.count(it->first) ? std::next(it) : m.erase(it);
  }
  return m;
}

// A missing bus, a failed call, an empty or "null" reply and a reply that does not decode all give
// no view, so the caller goes on with UCI and the runtime.
std::optional<openWrtRadioMap> openWrtWiFi::readWirelessRadioStatus() const {
  if (!callUbus_) return std::nullopt;
  auto r = callUbus_(base::Background(), "network.wireless", "status", nlohmann::json());
  if (!r || base::TrimSpace(*r).empty() || base::TrimSpace(*r) == "null") return std::nullopt;
  auto m = decodeWirelessRadioStatus(*r);
  if (!m) return std::nullopt;
  for (auto& [_, radio] : *m) {
    // Marks these interfaces as runtime ones, which the merge and the row filter tell apart from
    // those in UCI.
    for (auto& f : radio.Interfaces) f.Configured = false;
  }
  return *m;
}

// Reads the radios in a first pass and the interfaces in a second, so an interface section may
// stand before its device in the file.
std::optional<openWrtRadioMap> openWrtWiFi::readWirelessRadioStatusFromUCI() const {
  auto cfg = reader_.readUCIConfig("wireless");
  if (!cfg) return std::nullopt;
  openWrtRadioMap m;
  int devices = 0;
  for (const auto& s : cfg->Sections) {
    if (s.Type != "wifi-device") continue;
    // An unnamed section is named by its position among all wifi-device sections: after one named
    // device, an unnamed one becomes "radio1".
    const std::string name = s.Name.empty() ? "radio" + std::to_string(devices) : s.Name;
    ++devices;
    openWrtWirelessRadioStatus r;
    r.Disabled = parseOpenWrtBool(s.Options.count("disabled") ? s.Options.at("disabled") : "", false);
    r.Config = sectionConfig(s);
    m[name] = std::move(r);
  }
  int ifaces = 0;
  for (const auto& s : cfg->Sections) {
    if (s.Type != "wifi-iface") continue;
    auto dev = s.Options.find("device");
    const std::string device = dev == s.Options.end() ? "" : wifiTrimmed(dev->second);
    // An interface without a device belongs to no radio. It is skipped before counting, so it does
    // not shift the generated section names.
    if (device.empty()) continue;
    openWrtWirelessIfaceStatus f;
    f.Section = s.Name.empty() ? "wifi-iface-" + std::to_string(ifaces) : s.Name;
    ++ifaces;
    auto ifn = s.Options.find("ifname");
    // Kept only if the device exists right now; otherwise the name is "" and later steps may fill
    // it from the bus.
    f.IfName = existingWiFiIfName(ifn == s.Options.end() ? "" : ifn->second);
    f.Config = sectionConfig(s);
    f.Configured = true;
    // If the device has no section of its own, this creates a radio with default values.
    m[device].Interfaces.push_back(std::move(f));
  }
  return m;
}

// Tries the strongest evidence first: the same name, then a shared interface, then the number in
// "phyN" or "radioN". An empty result tells the caller to drop the runtime radio.
std::string openWrtWiFi::configuredRadioForRuntime(const openWrtRadioMap& uci, const std::string& nameIn,
                                                   const openWrtWirelessRadioStatus& radio) const {
  const auto name = wifiTrimmed(nameIn);
  if (uci.count(name)) return name;
  // The map is ordered by name, so the first sharing radio in name order wins.
  for (const auto& [n, r] : uci) {
    if (wirelessRadiosShareInterface(r, radio)) return n;
  }
  if (auto n = phyNumber(name, "phy")) return runtimeRadioKey(uci, *n);
  if (auto n = phyNumber(name, "radio")) return runtimeRadioKey(uci, *n);
  return "";
}

// Works in three steps: build an inventory of runtime devices, refresh the interfaces already in
// the map from it, then add the devices no interface mentioned.
openWrtRadioMap openWrtWiFi::enrichWirelessRuntime(std::optional<openWrtRadioMap> in) const {
  openWrtRadioMap m = in ? std::move(*in) : openWrtRadioMap();
  std::map<std::string, WirelessInterface> inv;
  if (readers.runtimeInterfaces) {
    if (auto r = readers.runtimeInterfaces()) {
      for (auto& w : *r) inv[w.Name] = std::move(w);
    } else {
      logCollectorError("openwrt.wifi.nl80211.interfaces", r.error());
    }
  }
  // Sysfs supplies devices the reader did not list, and the whole inventory when the reader
  // failed. Entries already known are kept, as the reader may also have given a frequency.
  for (const auto& name : discoverWiFiInterfacesFromSysfs()) {
    if (inv.count(name)) continue;
    WirelessInterface w;
    w.Name = name;
    w.PHY = runtimePHYIndex(name);
    w.Mode = runtimeWiFiMode(name);
    w.HardwareAddr = runtimeHardwareAddr(name);
    inv[name] = std::move(w);
  }
  std::set<std::string> seen;
  for (auto& [radioName, radio] : m) {
    for (auto& f : radio.Interfaces) {
      const auto n = wifiTrimmed(f.IfName);
      if (n.empty()) continue;
      seen.insert(n);
      auto it = inv.find(n);
      if (it == inv.end()) {
        // A vendor interface can be absent from the inventory and still be real, so its state is
        // read from the system. Other absent devices keep the state they came with.
        if (isVendorWiFiVAP(n)) f.Up = runtimeInterfaceUp(n);
        continue;
      }
      f.Up = runtimeInterfaceUp(n);
      if (!f.Config.is_object()) f.Config = wifiConfigMap::object();
      // The configured mode stands; the runtime mode fills only a blank.
      if (configString(f.Config, {"mode"}).empty()) f.Config["mode"] = it->second.Mode;
    }
    // Replaces the state reported before with what the interfaces show: one that is up is enough.
    radio.Up = std::any_of(radio.Interfaces.begin(), radio.Interfaces.end(), [](const auto& f) { return f.Up; });
    // A radio named like "wifi0" may be a network device itself; its own state then counts when
    // none of its interfaces is up.
    if (!radio.Up && base::HasPrefix(radioName, "wifi") && safeIfName(radioName) && exists(netPath(radioName))) {
      radio.Up = runtimeInterfaceUp(radioName);
    }
  }
  for (const auto& [name, w] : inv) {
    if (seen.count(name)) continue;
    const auto key = runtimeRadioKey(m, w.PHY);
    auto found = m.find(key);
    // Works on a copy found without operator[], so a radio that is passed over below leaves no
    // empty entry in the map.
    openWrtWirelessRadioStatus r = found == m.end() ? openWrtWirelessRadioStatus() : found->second;
    // A radio configured in UCI is not given extra interfaces from the runtime.
    if (std::any_of(r.Interfaces.begin(), r.Interfaces.end(), [](const auto& f) { return f.Configured; })) continue;
    if (!r.Config.is_object()) r.Config = wifiConfigMap::object();
    auto band = r.Config.find("band");
    // Sets the band only when none is known: 5180 gives "5g", 2412 gives "2g".
    if ((band == r.Config.end() || band->is_null()) && w.Frequency > 0) {
      const auto f = w.Frequency;
      r.Config["band"] = f >= 5925 ? "6g" : f >= 4900 ? "5g" : f >= 2300 ? "2g" : "";
    }
    const bool up = runtimeInterfaceUp(w.Name);
    if (up) r.Up = true;
    openWrtWirelessIfaceStatus f;
    f.Section = w.Name;
    f.IfName = w.Name;
    f.Up = up;
    f.Config = {{"mode", w.Mode}, {"ifname", w.Name}};
    r.Interfaces.push_back(std::move(f));
    m[key] = std::move(r);
  }
  return m;
}

// A phy80211 entry marks a wireless device. "hostapd.wlan0" counts as wlan0, and the set joins the
// two. Names over 15 characters are dropped, since Linux allows no longer interface name.
std::vector<std::string> openWrtWiFi::discoverWiFiInterfacesFromSysfs() const {
  std::set<std::string> out;
  for (const auto& entry : listDir(netClassDir_)) {
    if (!exists(netClassDir_ + "/" + entry + "/phy80211")) continue;
    std::string_view n = entry;
    if (base::HasPrefix(n, "hostapd.")) n.remove_prefix(8);
    const auto name = wifiTrimmed(n);
    if (name.size() > 15 || !safeIfName(name)) continue;
    out.insert(name);
  }
  return {out.begin(), out.end()};
}

// Finds the map key for PHY n: "radioN", then "phyN", then the n-th key in name order, then the
// only radio there is. With keys wifi0 and wifi1, n = 1 gives wifi1. If nothing fits, "phyN" comes
// back as a new key, so callers must not assume that the key exists.
std::string openWrtWiFi::runtimeRadioKey(const openWrtRadioMap& m, int n) const {
  const auto radio = "radio" + std::to_string(n), phy = "phy" + std::to_string(n);
  if (m.count(radio)) return radio;
  if (m.count(phy)) return phy;
  if (n >= 0 && static_cast<size_t>(n) < m.size()) return std::next(m.begin(), n)->first;
  if (m.size() == 1) return m.begin()->first;
  return phy;
}

// Tries the index file, then the name file, then the target of the phy80211 link. If none yields a
// number the device is counted to PHY 0.
int openWrtWiFi::runtimePHYIndex(const std::string& ifName) const {
  if (auto n = parseDecimalInt(readTrimmed(netPath(ifName, "phy80211/index"))); n && *n >= 0 && *n < 1 << 20) {
    return static_cast<int>(*n);
  }
  if (auto n = phyNumber(readTrimmed(netPath(ifName, "phy80211/name")), "phy")) return *n;
  std::error_code ec;
  auto target = fs::canonical(netPath(ifName, "phy80211"), ec);
  if (!ec) {
    if (auto n = phyNumber(target.filename().string(), "phy")) return *n;
  }
  return 0;
}

// Only a reader that reports client mode gives "station"; a failed or missing reader and every
// other mode give "ap".
std::string openWrtWiFi::runtimeWiFiMode(const std::string& ifName) const {
  if (readers.info) {
    if (auto r = readers.info(ifName); r && r->Mode == InterfaceInfo::kModeClient) return "station";
  }
  return "ap";
}

std::optional<hardwareAddr> openWrtWiFi::runtimeHardwareAddr(const std::string& ifName) const {
  return parseHardwareAddr(readTrimmed(netPath(ifName, "address")));
}

// Unlike runtimeHardwareAddr, this also rejects addresses that validRuntimeMAC refuses, so its
// result can go straight into a row.
std::optional<hardwareAddr> openWrtWiFi::runtimeHardwareAddrIfAny(const std::string& ifName) const {
  if (base::TrimSpace(ifName).empty()) return std::nullopt;
  auto a = runtimeHardwareAddr(ifName);
  if (a && validRuntimeMAC(*a)) return a;
  return std::nullopt;
}

// The state file decides if it can be read. Only three words mean down, so "unknown", which
// drivers without state reporting show, counts as up. The reader is asked only when there is no
// such text.
bool openWrtWiFi::runtimeInterfaceUp(const std::string& ifName) const {
  const auto state = base::ToLower(readTrimmed(netPath(ifName, "operstate")));
  if (!state.empty()) return state != "down" && state != "notpresent" && state != "lowerlayerdown";
  if (!readers.osInterfaceUp || !safeIfName(ifName)) return false;
  return readers.osInterfaceUp(ifName).value_or(false);
}

std::string openWrtWiFi::existingWiFiIfName(std::string_view candidate) const {
  const auto n = wifiTrimmed(candidate);
  if (!safeIfName(n)) return "";
  if (exists(netPath(n))) return n;
  // Tests whether the reader has an answer, not whether the answer is true: a device that is down
  // still exists.
  if (readers.osInterfaceUp && readers.osInterfaceUp(n)) return n;
  return "";
}

// Defines which interfaces get an SSID row, and in which order. Both the writer and the functions
// that resolve rows use it, so a change to the filter or the sort moves the numbers on both sides
// together.
std::vector<openWrtWirelessIfaceStatus> openWrtWiFi::reportableWiFiInterfaces(
    const openWrtWirelessRadioStatus& r) const {
  const bool anyConfigured =
      std::any_of(r.Interfaces.begin(), r.Interfaces.end(), [](const auto& f) { return f.Configured; });
  std::vector<openWrtWirelessIfaceStatus> out;
  for (const auto& f : r.Interfaces) {
    if (anyConfigured && !f.Configured) continue;
    auto ssid = configExactString(f.Config, {"ssid"});
    auto dev = wifiTrimmed(f.IfName);
    if (dev.empty()) dev = existingWiFiIfName(configString(f.Config, {"ifname"}));
    // The runtime SSID only decides whether the interface is listed; the entry itself is returned
    // unchanged.
    if (base::TrimSpace(ssid).empty() && !dev.empty() && readers.info) {
      if (auto i = readers.info(dev)) ssid = i->SSID;
    }
    if (!base::TrimSpace(ssid).empty()) out.push_back(f);
  }
  // Sorts by section, or by device name where the section is blank; the stable sort keeps equal
  // keys in their given order.
  auto key = [](const openWrtWirelessIfaceStatus& f) {
    auto s = wifiTrimmed(f.Section);
    return s.empty() ? wifiTrimmed(f.IfName) : s;
  };
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return out;
}

// Collects the union of what the readers, ubus and the wiphy report: a source can add a mode but
// not remove one. If no hardware mode was found the first part is empty, though channel width
// modes may still be returned.
std::pair<std::optional<HWModes>, std::vector<std::string>> openWrtWiFi::readOpenWrtWiFiCapabilities(
    const base::Context& ctx, std::string_view deviceIn) const {
  const auto d = wifiTrimmed(deviceIn);
  if (d.empty()) return {std::nullopt, {}};
  HWModes m;
  std::vector<std::string> ht;
  auto add = [&](const HWModes& x) {
    m.A |= x.A, m.B |= x.B, m.G |= x.G, m.N |= x.N, m.AC |= x.AC, m.AX |= x.AX, m.BE |= x.BE;
  };
  if (readers.hwModes) {
    if (auto r = readers.hwModes(d)) add(*r);
  }
  if (readers.htModes) {
    if (auto r = readers.htModes(d)) ht = mergeWiFiHTModes({}, *r);
  }
  if (callUbus_) {
    if (auto r = callUbus_(ctx, "iwinfo", "info", {{"device", d}})) {
      auto j = base::ParseJSON(*r);
      // Reads one string list. An absent or null key is fine and leaves the list empty; any other
      // type, or an item that is no string, returns false.
      auto texts = [&](const char* key, std::vector<std::string>& out) {
        auto it = j->find(key);
        if (it == j->end() || it->is_null()) return true;
        if (!it->is_array()) return false;
        for (const auto& e : *it) {
          if (!e.is_string()) return false;
          out.push_back(e.get<std::string>());
        }
        return true;
      };
      std::vector<std::string> hw, hm;
      // The checks on j must come first, because texts dereferences it. Both lists have to decode
      // before either is used, so a malformed reply adds nothing.
      if (j && j->is_object() && texts("hwmodes", hw) && texts("htmodes", hm)) {
        add(parseWiFiHWModes(hw));
        ht = mergeWiFiHTModes(ht, hm);
      }
    }
  }
  if (readers.wiphy) {
    if (auto w = readers.wiphy->get(d)) {
      std::vector<std::string> bandModes;
      for (const auto& b : w->Bands) {
        if (b.Band == "5GHz") {
          m.A = true;
          if (b.VHT) m.AC = true;
        }
        if (b.Band == "2.4GHz") m.B = m.G = true;
        // HT reported on a 6GHz band does not count as n support.
        if (b.HT && b.Band != "6GHz") m.N = true;
        if (b.HE) m.AX = true;
        if (b.EHT) m.BE = true;
        auto x = bandHTModes(b);
        bandModes.insert(bandModes.end(), x.begin(), x.end());
      }
      ht = mergeWiFiHTModes(ht, bandModes);
    }
  }
  if (!m.any()) return {std::nullopt, ht};
  return {m, ht};
}

// A name starting with "ath" is needed in any case. Without a phy80211 entry that suffices; with
// one, a device named "wifi" plus digits must be present too.
bool isVendorWiFiVAPIn(const std::string& dir, std::string_view nameIn) {
  const auto n = wifiTrimmed(nameIn);
  if (!base::HasPrefix(n, "ath") || !safeIfName(n)) return false;
  const std::string root = dir.empty() ? "/sys/class/net" : dir;
  if (!exists(root + "/" + n + "/phy80211")) return true;
  for (const auto& e : listDir(root)) {
    if (base::HasPrefix(e, "wifi") &&
        std::all_of(e.begin() + 4, e.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;
}

bool openWrtWiFi::isVendorWiFiVAP(std::string_view nameIn) const { return isVendorWiFiVAPIn(netClassDir_, nameIn); }

// Prefers a device whose parent file names the radio, and otherwise takes the radio name itself if
// it is a network device.
std::string openWrtWiFi::vendorRadioNetdev(std::string_view radioIn) const {
  const auto radio = wifiTrimmed(radioIn);
  if (radio.empty() || radio.find_first_of("/ \t") != std::string::npos) return "";
  for (const auto& e : listDir(netClassDir_)) {
    if (readTrimmed(netClassDir_ + "/" + e + "/parent") == radio) return e;
  }
  if (safeIfName(radio) && exists(netPath(radio))) return radio;
  return "";
}

std::string openWrtWiFi::radioNetdev(const std::string& radio, const openWrtWirelessRadioStatus& r) const {
  for (const auto& f : r.Interfaces) {
    if (auto n = existingWiFiIfName(f.IfName); !n.empty()) return n;
  }
  return vendorRadioNetdev(radio);
}

// ---- radio device, runtime channel, capabilities ----

std::vector<int64_t> openWrtWiFi::readWiFiTxPowerLevels(const base::Context& ctx, const std::string& ifName) const {
  // A supplied reader replaces the wiphy entirely: its empty list is returned as it is and does
  // not lead to the wiphy values.
  if (readers.txPowerLevels) return readers.txPowerLevels(ctx, ifName);
  return wiphyTxPowerLevels(readers.wiphy ? readers.wiphy->get(ifName) : std::nullopt, 0);
}

// Finds any device that can be asked about this radio: an existing interface of the view, then the
// vendor device, then a device whose PHY has the matching name, where "radio0" is looked up as
// "phy0". Returns "" if there is none.
std::string openWrtWiFi::radioToIfname(std::string_view radioIn) const {
  const auto radio = wifiTrimmed(radioIn);
  const auto inv = openWrtWirelessRadios();
  if (auto it = inv.find(radio); it != inv.end()) {
    for (const auto& f : it->second.Interfaces) {
      if (auto n = existingWiFiIfName(f.IfName); !n.empty()) return n;
    }
  }
  if (auto v = vendorRadioNetdev(radio); !v.empty()) return v;
  std::string phy = radio;
  if (auto at = phy.find("radio"); at != std::string::npos) phy.replace(at, 5, "phy");
  for (const auto& e : listDir(netClassDir_)) {
    if (readTrimmed(netClassDir_ + "/" + e + "/phy80211/name") == phy) return e;
  }
  return "";
}

// Returns the first device that reports a positive frequency, since info without one says nothing
// about the channel. Failing that, the runtime inventory supplies frequency and channel, and the
// other members keep their defaults.
std::optional<InterfaceInfo> openWrtWiFi::openWrtRadioRuntimeInfo(const std::string& radio,
                                                                  const openWrtWirelessRadioStatus& r) const {
  if (!readers.info) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& f : r.Interfaces) names.push_back(wifiTrimmed(f.IfName));
  // Also true for a radio with no interfaces at all, so the vendor device is tried there too.
  if (std::all_of(names.begin(), names.end(), [](const auto& n) { return n.empty(); })) {
    if (auto v = vendorRadioNetdev(radio); !v.empty()) names.push_back(v);
  }
  for (const auto& n : names) {
    if (n.empty()) continue;
    if (auto i = readers.info(n); i && i->Frequency > 0) return *i;
  }
  if (readers.runtimeInterfaces) {
    if (auto inv = readers.runtimeInterfaces()) {
      for (const auto& n : names) {
        for (const auto& w : *inv) {
          if (!n.empty() && w.Name == n && w.Frequency > 0) {
            InterfaceInfo i;
            i.Name = n;
            i.Frequency = w.Frequency;
            i.Channel = wifiChannelForFrequency(w.Frequency);
            return i;
          }
        }
      }
    }
  }
  return std::nullopt;
}

// Returns 0 if the channel is unknown. setWiFiParam relies on this to refuse turning off automatic
// selection when there is no channel to pin.
int64_t openWrtWiFi::currentRadioChannel(const std::string& radio) const {
  const auto inv = openWrtWirelessRadios();
  auto it = inv.find(radio);
  if (it == inv.end()) return 0;
  auto i = openWrtRadioRuntimeInfo(radio, it->second);
  if (!i) return 0;
  return i->Channel > 0 ? i->Channel : wifiChannelForFrequency(i->Frequency);
}

void openWrtWiFi::appendWiFiRadioCapabilities(const base::Context& ctx, Message& m, const std::string& radio,
                                              const std::string& ifName, int row, const std::string& band,
                                              const wifiConfigMap& config) const {
  const auto p = base::Sprintf("Device.WiFi.Radio.%d.", row);
  const auto d = base::TrimSpace(ifName).empty() ? radioToIfname(radio) : ifName;
  const auto operating = wifiOperatingStandards(config);
  // The configured standards are the fallback; they are replaced as soon as the hardware modes
  // give a non-empty set for this band.
  auto supported = operating;
  auto [modes, htNames] = readOpenWrtWiFiCapabilities(ctx, d);
  if (modes) {
    if (auto s = wifiSupportedStandards(modes, band); !s.empty()) supported = s;
  }
  if (!supported.empty()) appendField(m, p + "SupportedStandards", wifiStringList(supported));
  if (!operating.empty()) appendField(m, p + "OperatingStandards", wifiStringList(operating));
  const auto wiphy = readers.wiphy ? readers.wiphy->get(d) : std::nullopt;
  // The list for this band is preferred, because htNames mixes the modes of all bands the device
  // supports.
  auto ht = wiphyBandHTModes(wiphy, band);
  if (ht.empty()) ht = htNames;
  appendField(m, p + "SupportedOperatingChannelBandwidths",
              wifiStringList(wifiSupportedBandwidths(ht, wifiBandwidthFromConfig(config))));
  if (wiphy) {
    std::vector<std::string> bands;
    for (const auto& b : wiphy->Bands) bands.push_back(b.Band);
    appendField(m, p + "SupportedFrequencyBands", wifiStringList(bands));
    if (auto ch = wiphyChannelList(wiphy, band); !ch.empty()) appendField(m, p + "PossibleChannels", wifiStringList(ch));
  }
  const auto levels = readWiFiTxPowerLevels(ctx, d);
  std::vector<Value> pcts;
  for (auto x : txPowerSupportedPercentages(levels)) pcts.push_back(Int(x));
  appendField(m, p + "TransmitPowerSupported", List(std::move(pcts)));
  const auto t = wifiTrimmed(configString(config, {"txpower"}));
  // No configured power is reported as -1, the same value setWiFiParam takes to remove the option.
  if (t.empty()) {
    appendField(m, p + "TransmitPower", Int(-1));
  } else if (auto dbm = parseDecimalInt(t); dbm && !levels.empty()) {
    // The percentage is relative to the last level of the list. If the setting is no number or no
    // levels are known, the field is left out.
    appendField(m, p + "TransmitPower", Int(txPowerPercentForDBM(*dbm, levels.back())));
  }
}

// ---- stations ----

std::pair<std::map<std::string, wifiStationList>, base::Error> openWrtWiFi::readWiFiStations() const {
  // One call covers all interfaces, so the caller reads it once and passes it to each access
  // point. On failure the map is empty and the error tells that apart from having no stations.
  if (!callUbus_) return {{}, base::Error::New("ubus unavailable")};
  auto r = callUbus_(base::Background(), "device", "getStaList", nlohmann::json::object());
  if (!r) return {{}, r.error()};
  auto list = decodeOpenWrtWiFiStations(*r);
  if (!list) return {{}, list.error()};
  return {mapOpenWrtWiFiStations(*list), base::Error()};
}

// Asks the control socket first and falls back to ubus. If both fail the error names both reasons,
// with the ubus cause wrapped so that callers can still test for it.
base::Result<wifiStationList> openWrtWiFi::readHostapdAssociations(const std::string& ifName) const {
  const auto n = wifiTrimmed(ifName);
  if (n.empty()) return base::Unexpected(base::Error::New("missing runtime interface"));
  base::Error socketErr = base::Error::New("hostapd control socket is not available");
  if (readers.hostapdAssocList) {
    auto r = readers.hostapdAssocList(n);
    if (r) return r;
    socketErr = r.error();
  }
  base::Error cause;
  if (!safeIfName(n)) {
    // The object name is built from it: no bus call for such a name.
    cause = base::Error::New(base::Sprintf("invalid hostapd interface %q", n));
  } else if (!callUbus_) {
    cause = base::Error::New("ubus unavailable");
  } else if (auto reply = callUbus_(base::Background(), "hostapd." + n, "get_clients", nlohmann::json::object());
             !reply) {
    cause = reply.error();
  } else if (auto p = decodeOpenWrtHostapdClients(*reply); !p) {
    cause = p.error();
  } else if (!p->Clients) {
    // A reply without a clients object is an error and not an empty list, so it does not count as
    // an answer.
    cause = base::Error::New("hostapd returned no clients object");
  } else {
    return associationsFromHostapdPayload(*p);
  }
  return base::Unexpected(base::Errorf("hostapd socket: %v; ubus: %w", socketErr.Text(), cause));
}

base::Result<wifiStationList> openWrtWiFi::readIWInfoUBusAssociations(const std::string& ifName) const {
  const auto n = wifiTrimmed(ifName);
  if (n.empty() || !callUbus_) return base::Unexpected(base::Error::New("iwinfo ubus unavailable"));
  auto r = callUbus_(base::Background(), "iwinfo", "assoclist", {{"device", n}});
  if (!r) return base::Unexpected(r.error());
  // An empty reply is an error too; taken as an empty list it would count as "no stations".
  if (base::TrimSpace(*r).empty()) return base::Unexpected(base::Error::New("empty iwinfo ubus response"));
  return decodeIWInfoAssociationsKnown(*r);
}

base::Result<wifiStationList> openWrtWiFi::readIWInfoAssociations(const std::string& ifName) const {
  if (base::TrimSpace(ifName).empty() || !readers.assocList) {
    return base::Unexpected(base::Error::New("missing runtime interface"));
  }
  return readers.assocList(ifName);
}

// ErrNotVendorVAP says that this source does not apply. appendWiFiStations recognises it and keeps
// it out of the reported errors.
base::Result<wifiStationList> openWrtWiFi::readVendorAssociations(const std::string& ifName) const {
  if (!isVendorWiFiVAP(ifName) || !readers.vendorAssocList) return base::Unexpected(ErrNotVendorVAP);
  return readers.vendorAssocList(ifName);
}

void openWrtWiFi::appendWiFiStations(Message& m, const std::string& n, const std::string& ap,
                                     const std::pair<std::map<std::string, wifiStationList>, base::Error>& device,
                                     const wifiRuntimeFill& fill, wifiStationRowMap& rows) const {
  if (n.empty()) {
    logWiFiCollectionSummary(n, "none", false, 0, {});
    return;
  }
  wifiStationList list;
  if (auto it = device.first.find(n); it != device.first.end()) list = it->second;
  std::vector<std::string> errors;
  if (device.second) errors.push_back("device.getStaList: " + device.second.Text());
  // The device-wide list counts as an answer if the call worked, even when it has no entry for
  // this interface.
  bool known = !device.second;
  // Member function pointers let one loop handle all four sources. A source that fails adds its
  // labelled error and does not stop the next.
  const std::pair<const char*, base::Result<wifiStationList> (openWrtWiFi::*)(const std::string&) const> sources[] = {
      {"hostapd", &openWrtWiFi::readHostapdAssociations},
      {"iwinfo-ubus", &openWrtWiFi::readIWInfoUBusAssociations},
      {"nl80211", &openWrtWiFi::readIWInfoAssociations},
      {"vendor", &openWrtWiFi::readVendorAssociations},
  };
  for (const auto& [label, read] : sources) {
    auto r = (this->*read)(n);
    if (!r) {
      if (!base::Is(r.error(), ErrNotVendorVAP)) errors.push_back(std::string(label) + ": " + r.error().Text());
      continue;
    }
    list = mergeWiFiAssociations(list, *r);
    known = true;
  }
  // If no source answered, no count is written, so an unknown station list is not shown as 0.
  if (known) {
    // Runs after all merges, so single look-ups are spent only on values that none of the lists
    // had.
    list = enrichStationsPerMAC(n, std::move(list), readers.station);
    if (observed) observed->recordObservedStations(n, list);
    appendField(m, ap + "AssociatedDeviceNumberOfEntries", Uint(list.size()));
    for (size_t i = 0; i < list.size(); ++i) {
      const auto row = base::Sprintf("%sAssociatedDevice.%d.", ap, i + 1);
      appendWiFiAssociatedDeviceFields(m, row, clock->Now(), list[i]);
      if (auto [pct, ok] = fill.stationRetransPercent(n, list[i].MAC); ok) {
        appendField(m, row + "Retransmissions", Uint(pct));
      }
      // Remembers where the station was written; hostFields receives this map after all rows
      // exist.
      rows[wifiStationKey(list[i].MAC)] = row;
    }
  }
  logWiFiCollectionSummary(n, "device.getStaList,hostapd,iwinfo-ubus,nl80211,vendor", known,
                           known ? list.size() : 0, errors);
}

// ---- Device.WiFi. ----

void openWrtWiFi::appendWiFiFields(const base::Context& ctx, Message& m) const {
  // The radio view, the device-wide station list and the telemetry are taken before the loops, so
  // the rows below are built from the same readings.
  const auto inv = openWrtWirelessRadios();
  const auto device = readWiFiStations();
  const wifiRuntimeFill fill(readers.telemetry ? readers.telemetry() : wifiTelemetrySnapshot());
  int radios = 0, ssids = 0, aps = 0;
  struct endPoint {
    std::string ssidPath, ifName;
    bool enabled;
  };
  std::vector<endPoint> endPoints;
  wifiStationRowMap stationRows;
  std::map<std::string, int> telemetryRadioRows;
  // seen holds device names that already have an SSID row. namelessSSIDs holds configured rows
  // without a device, as "row|ssid", for example "1|home". Both keep the sampler loop below from
  // writing the same network twice.
  std::set<std::string> seen, namelessSSIDs;
  // The same byte order as in resolveWiFiRadioSection, which has to find the section again from
  // the row number.
  for (const auto& name : sortedRadioNames(inv, false)) {
    const auto& r = inv.at(name);
    const int j = ++radios;
    const auto rp = base::Sprintf("Device.WiFi.Radio.%d.", j);
    const auto info = openWrtRadioRuntimeInfo(name, r);
    if (info && observed) {
      for (const auto& f : r.Interfaces) observed->recordObservedRadio(f.IfName, info);
    }
    const auto netdev = radioNetdev(name, r);
    std::vector<std::string> devices = {netdev};
    for (const auto& f : r.Interfaces) devices.push_back(f.IfName);
    const wifiTelemetryRadio* t = fill.radioFor(name, devices);
    // Records which row a sampled radio already has. emplace keeps the first row if two configured
    // radios match the same one.
    if (t) telemetryRadioRows.emplace(t->Name, j);
    // The band starts from the wiphy and the configuration. A measured frequency overrides both:
    // the runtime info if there is any, otherwise the telemetry.
    auto band = wifiBandFromWiphy(readers.wiphy ? readers.wiphy->get(netdev) : std::nullopt,
                                  wifiBandFromConfig(r.Config));
    if (info) {
      if (auto b = wifiBandForFrequency(info->Frequency); !b.empty()) band = b;
    } else if (t) {
      if (auto b = wifiBandForFrequency(t->Frequency); !b.empty()) band = b;
    }
    int64_t channel = configInt(r.Config, {"channel"});
    // A configured channel number wins. With "auto" there is no positive number, so the channel in
    // use is taken from the runtime info, then from the telemetry.
    if (channel <= 0 && info && info->Channel > 0) channel = info->Channel;
    if (channel <= 0 && t) channel = wifiChannelForFrequency(t->Frequency);
    std::optional<int64_t> noise;
    if (info && validNoiseDBM(info->Noise)) {
      noise = info->Noise;
    } else if (t && validNoiseDBM(t->Noise)) {
      noise = t->Noise;
    }
    const bool enabled = !r.Disabled && !parseOpenWrtBool(configString(r.Config, {"disabled"}), false);
    appendField(m, rp + "Enable", Bool(enabled));
    // Down means switched off by configuration, while Dormant means enabled but not running.
    appendField(m, rp + "Status", String(!enabled ? "Down" : r.Up ? "Up" : "Dormant"));
    appendField(m, rp + "Name", String(name));
    appendField(m, rp + "OperatingFrequencyBand", String(band));
    if (channel > 0) appendField(m, rp + "Channel", Uint(static_cast<uint64_t>(channel)));
    if (noise) appendField(m, rp + "Stats.Noise", Int(*noise));
    appendField(m, rp + "AutoChannelSupported", Bool(true));
    appendField(m, rp + "AutoChannelEnable",
                Bool(base::EqualFold(base::TrimSpace(configString(r.Config, {"channel"})), "auto")));
    const auto width = wifiBandwidthFromConfig(r.Config);
    appendField(m, rp + "OperatingChannelBandwidth", String(width));
    // A fixed configured width is also reported as the current one. For "Auto" and "Unknown" only
    // the telemetry can tell the width in use, and without it the field is left out.
    if (width != "Unknown" && width != "Auto") {
      appendField(m, rp + "CurrentOperatingChannelBandwidth", String(width));
    } else if (t) {
      if (auto w = tr181CurrentBandwidth(t->ChannelWidth, t->CenterFrequency); !w.empty()) {
        appendField(m, rp + "CurrentOperatingChannelBandwidth", String(w));
      }
    }
    appendWiFiRadioCapabilities(ctx, m, name, netdev, j, band, r.Config);
    const auto htmode = wifiTrimmed(configString(r.Config, {"htmode"}));
    // With no fixed htmode the configuration does not pin the standards, so those seen in
    // operation are written if there are any.
    if (htmode.empty() || base::EqualFold(htmode, "auto")) {
      if (auto seenStd = fill.observedStandards(t, band, fill.stations()); !seenStd.empty()) {
        appendField(m, rp + "OperatingStandards", wifiStringList(seenStd));
      }
    }

    for (const auto& f : reportableWiFiInterfaces(r)) {
      const int k = ++ssids;
      const auto sp = base::Sprintf("Device.WiFi.SSID.%d.", k);
      auto dev = wifiTrimmed(f.IfName);
      if (dev.empty()) dev = existingWiFiIfName(configString(f.Config, {"ifname"}));
      const auto mode = ifaceMode(f);
      const bool disabled = parseOpenWrtBool(configString(f.Config, {"disabled"}), false);
      auto ssid = configExactString(f.Config, {"ssid"});
      if (!dev.empty()) seen.insert(dev);
      std::string bssid;
      if (!dev.empty() && readers.info) {
        if (auto i = readers.info(dev)) {
          // The name in use overrides the configured one, unless the reader gives a blank.
          if (!base::TrimSpace(i->SSID).empty()) ssid = i->SSID;
          bssid = wifiTrimmed(i->BSSID);
        }
      }
      const auto own = runtimeHardwareAddrIfAny(dev);
      const bool station = wifiInterfaceModeIsEndpoint(mode);
      const wifiTelemetryUplink* up = dev.empty() ? nullptr : fill.uplink(dev);
      // The telemetry uplink is the last resort, used only if neither configuration nor runtime
      // gave a name.
      if (ssid.empty() && up) ssid = up->SSID;
      if (dev.empty() && !ssid.empty()) namelessSSIDs.insert(base::Sprintf("%d|%s", j, ssid));
      appendField(m, sp + "Enable", Bool(!disabled));
      appendField(m, sp + "Status", String(disabled ? "Down" : f.Up ? "Up" : "Dormant"));
      auto label = dev.empty() ? wifiTrimmed(f.Section) : dev;
      appendField(m, sp + "Name", String(label));
      if (!ssid.empty()) appendField(m, sp + "SSID", String(ssid));
      appendField(m, sp + "LowerLayers", List({String(rp)}));
      if (own) appendField(m, sp + "MACAddress", MAC(*own));
      if (auto b = wifiSSIDRowBSSID(station, bssid, own, up)) appendField(m, sp + "BSSID", MAC(*b));
      if (wifiInterfaceModeIsAP(mode)) {
        // Access points have their own count, so with a client interface in between AccessPoint.2
        // may belong to SSID.3; SSIDReference records the link.
        const auto ap = base::Sprintf("Device.WiFi.AccessPoint.%d.", ++aps);
        appendField(m, ap + "Enable", Bool(!disabled));
        // An enabled access point that is not up is an Error here, where the SSID row says
        // Dormant.
        appendField(m, ap + "Status", String(disabled ? "Disabled" : f.Up ? "Enabled" : "Error"));
        appendField(m, ap + "SSIDReference", String(sp));
        appendField(m, ap + "SSIDAdvertisementEnabled",
                    Bool(!parseOpenWrtBool(configString(f.Config, {"hidden"}), false)));
        appendWiFiStations(m, dev, ap, device, fill, stationRows);
      } else if (station) {
        // End points are only noted here and get their numbers at the end, because the sampler
        // loop may add more.
        endPoints.push_back({sp, dev, !disabled});
      }
    }
  }

  // Devices only the sampler knows come after the configured rows.
  for (const auto& v : fill.vaps()) {
    // Skips devices that already have a row, and names with a dot.
    if (seen.count(v.Name) || v.Name.find('.') != std::string::npos) continue;
    const bool station = wifiInterfaceModeIsEndpoint(v.Mode);
    // Only clients and access points go on; a mesh device is left out even where the mode test
    // counts it as an access point.
    if (!station && (!wifiInterfaceModeIsAP(v.Mode) || base::EqualFold(v.Mode, "mesh"))) continue;
    const wifiTelemetryUplink* up = fill.uplink(v.Name);
    std::string ssid, bssid;
    if (readers.info) {
      if (auto i = readers.info(v.Name)) {
        bssid = wifiTrimmed(i->BSSID);
        ssid = i->SSID;
      }
    }
    if (base::TrimSpace(ssid).empty() && up) ssid = up->SSID;
    const auto own = runtimeHardwareAddrIfAny(v.Name);
    const auto b = wifiSSIDRowBSSID(station, bssid, own, up);
    // A row needs a name to show. The exception is a client whose BSSID is known, as that still
    // identifies the network.
    if (base::TrimSpace(ssid).empty() && !(station && b)) continue;
    int row = 0;
    if (auto it = telemetryRadioRows.find(v.Radio); it != telemetryRadioRows.end()) {
      row = it->second;
      // Its configured SSID row without a device name already stands for it.
      if (namelessSSIDs.count(base::Sprintf("%d|%s", row, ssid))) continue;
    } else {
      const wifiTelemetryRadio* t = fill.radioFor(v.Radio, {});
      // radioFor may return a different radio than the one asked for; only an exact name match may
      // open a new row.
      if (!t || t->Name != v.Radio) continue;
      row = ++radios;
      // Stored so that a second device on the same radio uses this row and does not create
      // another.
      telemetryRadioRows[v.Radio] = row;
      appendRuntimeWiFiRadioFields(m, base::Sprintf("Device.WiFi.Radio.%d.", row), *t,
                                   fill.observedStandards(t, wifiBandForFrequency(t->Frequency), fill.stations()));
    }
    // Numbers continue after the configured rows, so these devices do not shift them. They get
    // SSID rows but no AccessPoint rows.
    const auto sp = base::Sprintf("Device.WiFi.SSID.%d.", ++ssids);
    appendField(m, sp + "Enable", Bool(true));
    appendField(m, sp + "Status", String(runtimeInterfaceUp(v.Name) ? "Up" : "Dormant"));
    appendField(m, sp + "Name", String(v.Name));
    if (!base::TrimSpace(ssid).empty()) appendField(m, sp + "SSID", String(ssid));
    appendField(m, sp + "LowerLayers", List({String(base::Sprintf("Device.WiFi.Radio.%d.", row))}));
    if (own) appendField(m, sp + "MACAddress", MAC(*own));
    if (b) appendField(m, sp + "BSSID", MAC(*b));
    seen.insert(v.Name);
    if (station) endPoints.push_back({sp, v.Name, true});
  }

  for (size_t n = 0; n < endPoints.size(); ++n) {
    const auto& e = endPoints[n];
    appendWiFiEndPointFields(m, base::Sprintf("Device.WiFi.EndPoint.%d.", n + 1), e.ssidPath, e.enabled,
                             e.ifName.empty() ? nullptr : fill.uplink(e.ifName));
  }
  appendField(m, "Device.WiFi.RadioNumberOfEntries", Uint(radios));
  appendField(m, "Device.WiFi.SSIDNumberOfEntries", Uint(ssids));
  appendField(m, "Device.WiFi.AccessPointNumberOfEntries", Uint(aps));
  appendField(m, "Device.WiFi.EndPointNumberOfEntries", Uint(endPoints.size()));
  // Comes last because the host rows refer to station rows, which must all be written by now.
  if (hostFields) hostFields(ctx, m, stationRows);
}

// ---- settings ----

namespace {

// "prefix%d.%s": the row number (optional sign) and the parameter name up
// to the first white space.
bool scanRowPath(std::string_view path, std::string_view prefix, int64_t& row, std::string& param) {
  // "Device.WiFi.Radio.2.Channel" with the prefix "Device.WiFi.Radio." gives row 2 and "Channel".
  // Later dots stay part of the name. The outputs are set only on success, so setWiFiParam can try
  // the next prefix with the same variables.
  if (!base::HasPrefix(path, prefix)) return false;
  auto rest = path.substr(prefix.size());
  size_t i = 0;
  if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
  const size_t digits = i;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  // At least one digit and then a dot are required: "Radio.2" alone does not address a parameter.
  if (i == digits || i >= rest.size() || rest[i] != '.') return false;
  auto n = parseDecimalInt(rest.substr(0, i));
  if (!n) return false;
  auto name = rest.substr(i + 1);
  const auto end = name.find_first_of(" \t\r\n\v\f");
  name = name.substr(0, end);
  if (name.empty()) return false;
  row = *n;
  param = std::string(name);
  return true;
}

// Inverted on purpose: the parameters say enabled or advertised, the UCI options say disabled or
// hidden. Enable = true therefore writes disabled = "0".
std::string boolWord(const Value& v) { return v.AsBool() ? "0" : "1"; }

// The text payload as sent; values without one give "".
std::string ownText(const Value& v) {
  return v.Tag == TypeTag::kString || v.Tag == TypeTag::kBytes ? v.AsString() : std::string();
}

}  // namespace

base::Error openWrtWiFi::applied(const base::Context& ctx, const std::string& section, const std::string& option,
                                 const std::string& value) const {
  return writer_->setUCIOption(ctx, "wireless", section, option, value, true, "wifi");
}

// Passes false and no service name where applied passes true and "wifi". A change of several
// options stages all but the last one and applies that, so the set takes effect together.
base::Error openWrtWiFi::staged(const base::Context& ctx, const std::string& section, const std::string& option,
                                const std::string& value) const {
  return writer_->setUCIOption(ctx, "wireless", section, option, value, false, "");
}

// Rows start at 1 and follow the sorted names in UCI, so row 1 is names[0]. A row outside the
// list, or an unreadable configuration, gives "".
std::string openWrtWiFi::resolveWiFiRadioSection(int64_t row) const {
  if (row < 1) return "";
  auto uci = readWirelessRadioStatusFromUCI();
  if (!uci) return "";
  auto names = sortedRadioNames(*uci, true);
  return static_cast<size_t>(row) <= names.size() ? names[row - 1] : "";
}

// Counts through the same view, filter and order as the SSID rows of appendWiFiFields. If the
// first radio has two reportable interfaces, row 3 is the first one of the second radio. Returns
// "" if the count ends before the row.
std::string openWrtWiFi::resolveWiFiIfaceSection(int64_t row) const {
  const auto inv = openWrtWirelessRadios();
  int64_t k = 0;
  for (const auto& [name, r] : inv) {
    for (const auto& f : reportableWiFiInterfaces(r)) {
      if (++k == row) return f.Section;
    }
  }
  return "";
}

std::string openWrtWiFi::resolveWiFiAPSection(int64_t row) const {
  const auto inv = openWrtWirelessRadios();
  int64_t k = 0;
  for (const auto& [name, r] : inv) {
    for (const auto& f : reportableWiFiInterfaces(r)) {
      // The mode is tested first, so k advances for access points only, as their row numbers do.
      if (wifiInterfaceModeIsAP(ifaceMode(f)) && ++k == row) return f.Section;
    }
  }
  return "";
}

// Rejects a width only when the radio's modes are known. Without a device or a mode list nothing
// can be checked and the value passes.
base::Error openWrtWiFi::validateWiFiBandwidth(const base::Context& ctx, const std::string& section,
                                               const std::string& b) const {
  const auto d = radioToIfname(section);
  if (d.empty()) return {};
  const auto ht = readOpenWrtWiFiCapabilities(ctx, d).second;
  if (ht.empty()) return {};
  const auto allowed = wifiSupportedBandwidths(ht, "");
  if (std::find(allowed.begin(), allowed.end(), b) != allowed.end()) return {};
  return base::Error::New(base::Sprintf("nusp openwrt channel bandwidth %s is not supported; valid values are %s", b,
                                        base::Join(allowed, ",")));
}

// Prefers the newest generation that offers the width: with HE80 and VHT80 in the list, "80" gives
// HE80. If none has it, the last mode of the list is used; with an empty list it builds an HT
// name, such as "HT80".
std::string pickModeForWidth(const std::vector<std::string>& modes, const std::string& w) {
  for (const char* prefix : {"EHT", "HE", "VHT", "HT"}) {
    for (const auto& m : modes) {
      if (base::EqualFold(m, prefix + w)) return m;
    }
  }
  if (!modes.empty()) return modes.back();
  return "HT" + w;
}

// The newest generation wins, then the larger width, with widths over 80 counted as 80. From HT40,
// VHT80 and VHT160 the result is VHT80: VHT160 counts as 80 and does not beat it. If no mode
// improves on the start values, as with NOHT alone, the answer is HT20.
std::string pickBestAutoMode(const std::vector<std::string>& modes) {
  static const std::vector<std::string> gens = {"HT", "VHT", "HE", "EHT"};
  int bestGen = 0;
  int64_t bestWidth = 0;
  bool chosen = false;
  for (const auto& m : modes) {
    int gen = 0;
    int64_t width = 0;
    for (int g : {3, 2, 1, 0}) {
      if (base::HasPrefix(m, gens[g])) {
        gen = g;
        width = parseDecimalInt(std::string_view(m).substr(gens[g].size())).value_or(0);
        break;
      }
    }
    const auto capped = std::min<int64_t>(width, 80);
    if (gen > bestGen || (gen == bestGen && capped > std::min<int64_t>(bestWidth, 80))) {
      bestGen = gen;
      bestWidth = width;
      chosen = true;
    }
  }
  if (!chosen) return "HT20";
  return base::Sprintf("%s%d", gens[bestGen], std::min<int64_t>(bestWidth, 80));
}

std::string openWrtWiFi::bandwidthToHTMode(const base::Context& ctx, const std::string& bandwidth,
                                           const std::string& section) const {
  std::vector<std::string> modes;
  const auto d = radioToIfname(section);
  if (!d.empty()) {
    modes = readOpenWrtWiFiCapabilities(ctx, d).second;
    // The second source is asked only if the capability readers found no modes at all.
    if (modes.empty() && readers.osHTModes) {
      if (auto r = readers.osHTModes(ctx, d)) modes = *r;
    }
  }
  const auto b = normalizeWiFiBandwidth(bandwidth);
  if (b == "Auto") return pickBestAutoMode(modes);
  std::string w = base::ToLower(b);
  // Leaves the bare number that mode names end in: "320MHz-1" becomes "320", and "80MHz" becomes
  // "80".
  for (const char* suffix : {"mhz-1", "mhz-2", "mhz"}) {
    if (base::HasSuffix(w, suffix)) w.erase(w.size() - std::strlen(suffix));
  }
  return pickModeForWidth(modes, w);
}

// Makes all checks before the first write, so a refused request leaves no staged option behind. A
// set of standards is expressed through three options: htmode for the newest, legacy_rates for b,
// and require_mode for the oldest one clients must support.
base::Error openWrtWiFi::setWiFiOperatingStandards(const base::Context& ctx, const std::string& section,
                                                   const std::vector<std::string>& s) const {
  auto has = [&](const char* x) { return std::find(s.begin(), s.end(), x) != s.end(); };
  wifiConfigMap bandCfg = {{"band", reader_.readUCIValue(ctx, "wireless", section, "band")},
                           {"hwmode", reader_.readUCIValue(ctx, "wireless", section, "hwmode")}};
  const auto band = wifiBandFromConfig(bandCfg);
  static const std::map<std::string, std::set<std::string>> allowed = {
      {"2.4GHz", {"b", "g", "n", "ax", "be"}}, {"5GHz", {"a", "n", "ac", "ax", "be"}}, {"6GHz", {"ax", "be"}}};
  auto a = allowed.find(band);
  if (a == allowed.end()) {
    return base::Error::New("nusp openwrt radio band must be known before setting OperatingStandards");
  }
  for (const auto& x : s) {
    if (!a->second.count(x)) return base::Error::New(base::Sprintf("nusp openwrt 802.11%s is not valid in %s", x, band));
  }
  const auto [modes, htNames] = readOpenWrtWiFiCapabilities(ctx, radioToIfname(section));
  // Without known hardware modes this check is skipped, and only the rules of the band apply.
  if (modes) {
    const auto hw = wifiSupportedStandards(modes, band);
    for (const auto& x : s) {
      if (std::find(hw.begin(), hw.end(), x) == hw.end()) {
        return base::Error::New(base::Sprintf("nusp openwrt 802.11%s is not supported by this radio", x));
      }
    }
  }
  const wifiConfigMap current = {{"htmode", reader_.readUCIValue(ctx, "wireless", section, "htmode")}};
  auto mode = wifiModeForStandards(wifiStandardModePrefix(s), wifiBandwidthFromConfig(current), htNames);
  if (!mode) return mode.error();
  const std::string legacy = has("b") ? "1" : "0";
  std::string require;
  // Leaving out a, b and g means old clients must be kept off. For n and ax on 5GHz this gives
  // require_mode "n". A set of only ax or be has no such value, so it is accepted only on 6GHz,
  // where no older standard is allowed.
  if (!has("a") && !has("b") && !has("g")) {
    if (has("n")) {
      require = "n";
    } else if (has("ac")) {
      require = "ac";
    } else if (band != "6GHz") {
      return base::Error::New(
          "nusp openwrt cannot enforce an ax/be-only profile on this radio; include the compatible n/ac standards");
    }
  }
  // Reads the planned options back the way the reporting side does and compares. A set that would
  // later be reported differently is refused; the comparison includes the order of the entries.
  const wifiConfigMap result = {{"band", band}, {"htmode", *mode}, {"legacy_rates", legacy}, {"require_mode", require}};
  const auto got = wifiOperatingStandards(result);
  if (got != s) {
    return base::Error::New(base::Sprintf(
        "nusp openwrt cannot represent OperatingStandards %s exactly with UCI htmode/legacy_rates/require_mode; "
        "resulting set would be %s",
        base::Join(s, ","), base::Join(got, ",")));
  }
  if (auto err = staged(ctx, section, "htmode", *mode)) return err;
  if (auto err = staged(ctx, section, "legacy_rates", legacy)) return err;
  // Whichever branch runs last also applies the staged options. The option is deleted when not
  // needed, so an earlier restriction does not remain.
  if (require.empty()) return writer_->deleteUCIOption(ctx, "wireless", section, "require_mode", true, "wifi");
  return applied(ctx, section, "require_mode", require);
}

// Tries the radio, SSID and access point prefixes in turn, resolves the row to its UCI section,
// and then maps the parameter to an option. An unknown row gives ErrPathNotFound, and a known row
// with another parameter gives ErrPathUnsupported.
base::Error openWrtWiFi::setWiFiParam(const base::Context& ctx, const std::string& path, const Value& v) const {
  int64_t row = 0;
  std::string param;
  if (scanRowPath(path, "Device.WiFi.Radio.", row, param)) {
    const auto section = resolveWiFiRadioSection(row);
    if (section.empty()) return ErrPathNotFound;
    const auto text = ValueToString(v);
    if (param == "Enable") return applied(ctx, section, "disabled", boolWord(v));
    if (param == "Channel") return applied(ctx, section, "channel", text);
    if (param == "AutoChannelEnable") {
      if (v.AsBool()) return applied(ctx, section, "channel", "auto");
      // Automatic selection is already off, so there is nothing to write and a fixed channel stays
      // as it is.
      if (!base::EqualFold(reader_.readUCIValue(ctx, "wireless", section, "channel"), "auto")) return {};
      // Turning it off pins the channel in use now; if that cannot be determined the request fails
      // instead of guessing one.
      const auto c = currentRadioChannel(section);
      if (c < 1) {
        return base::Error::New(
            "nusp openwrt radio channel must be selected before automatic channel selection can be disabled");
      }
      return applied(ctx, section, "channel", std::to_string(c));
    }
    if (param == "TransmitPower") {
      auto p = parseDecimalInt(base::TrimSpace(text));
      if (!p || *p < -1 || *p > 100) return base::Error::New("nusp openwrt transmit power must be -1 or 0..100 percent");
      // -1 removes the limit from the configuration, and the report then shows -1 again.
      if (*p == -1) return writer_->deleteUCIOption(ctx, "wireless", section, "txpower", true, "wifi");
      // UCI stores a level and not a percentage, so the value must correspond to one of the levels
      // the device reports.
      auto [level, found] = txPowerLevelForPercent(readWiFiTxPowerLevels(ctx, radioToIfname(section)), *p);
      if (!found) {
        return base::Error::New(
            base::Sprintf("nusp openwrt transmit power %d is not supported; refresh TransmitPowerSupported", *p));
      }
      return applied(ctx, section, "txpower", std::to_string(level));
    }
    if (param == "OperatingStandards") {
      auto s = parseWiFiStandardsValue(v);
      if (!s) return s.error();
      return setWiFiOperatingStandards(ctx, section, *s);
    }
    if (param == "OperatingFrequencyBand") {
      auto word = normalizeOpenWrtWiFiBand(text);
      if (!word) return word.error();
      // The channel number of the old band may not exist in the new one, so the band is staged and
      // applied together with an automatic channel.
      if (auto err = staged(ctx, section, "band", *word)) return err;
      return applied(ctx, section, "channel", "auto");
    }
    if (param == "OperatingChannelBandwidth") {
      const auto b = normalizeWiFiBandwidth(text);
      if (b.empty()) return base::Error::New(base::Sprintf("nusp openwrt invalid WiFi channel bandwidth %q", text));
      if (auto err = validateWiFiBandwidth(ctx, section, b)) return err;
      return applied(ctx, section, "htmode", bandwidthToHTMode(ctx, b, section));
    }
    return ErrPathUnsupported;
  }
  const bool ssidRow = scanRowPath(path, "Device.WiFi.SSID.", row, param);
  // The second scan runs only if the first failed, so ssidRow alone tells the two kinds of row
  // apart afterwards.
  if (!ssidRow && !scanRowPath(path, "Device.WiFi.AccessPoint.", row, param)) return ErrPathUnsupported;
  std::string section;
  if (ssidRow) {
    if (row < 1) return ErrPathNotFound;
    section = resolveWiFiIfaceSection(row);
    // Falls back to the section's position in UCI, which counts from 0: row 1 becomes
    // "@wifi-iface[0]".
    if (section.empty()) section = base::Sprintf("@wifi-iface[%d]", row - 1);
  } else {
    section = resolveWiFiAPSection(row);
    if (section.empty()) return ErrPathNotFound;
  }
  if (param == "Enable") return applied(ctx, section, "disabled", boolWord(v));
  if (param == "SSID") return applied(ctx, section, "ssid", ownText(v));
  if (!ssidRow && param == "SSIDAdvertisementEnabled") return applied(ctx, section, "hidden", boolWord(v));
  return ErrPathUnsupported;
}

}  // namespace rodiravo::nusp::platforms
