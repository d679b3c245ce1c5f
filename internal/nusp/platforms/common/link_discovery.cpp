/*
 * Turns LLDP neighbours into Device.LLDP.Discovery. fields and feeds link-discovery neighbours
 * into the LAN host map. Neighbours are grouped by chassis into devices, each with its ports and a
 * merged list of organization TLVs. Devices are linked to Device.Hosts. rows by looking up their
 * MAC and IP texts among the fields already in the message, so the host fields must be appended
 * first. Interface names are classified with the help of a set of known Wi-Fi interfaces.
 */
#include "internal/nusp/platforms/common/link_discovery.hpp"

#include <algorithm>
#include <filesystem>

#include "internal/base/format.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/telemetry_fields.hpp"

namespace rodiravo::nusp::platforms {

namespace ld = linkdiscovery;

// A missing or failing inventory gives an empty set, not an error; callers then depend on name and
// directory checks alone.
wifiInterfaceSet runtimeWiFiInterfaceSetFrom(
    const std::function<base::Result<std::vector<WirelessInterface>>()>& inventory) {
  wifiInterfaceSet out;
  if (!inventory) return out;
  auto list = inventory();
  if (!list) return out;
  for (const auto& w : *list) {
    if (!w.Name.empty()) out.insert(w.Name);
  }
  return out;
}

// Evidence is tried in order: the known Wi-Fi set, entries in the interface's directory, name
// prefixes, and last the plain directory test. An empty result means undecided.
std::string lldpLinkMedium(const std::string& netClassDir, std::string_view nameIn, const wifiInterfaceSet& set) {
  const std::string name(base::TrimSpace(nameIn));
  // The name becomes a path component below, so one with a slash, space or tab is turned away
  // first.
  if (name.empty() || name.find_first_of("/ \t") != std::string::npos) return "";
  if (openWrtWiFiInterfaceMatch(name, set)) return "Wi-Fi";
  const std::string dir = netClassRoot(netClassDir) + "/" + name;
  // Entries named as they stand (a link counts, wherever it leads).
  auto present = [](const std::string& p) {
    // symlink_status does not follow links, so a dangling link still counts as present; an error
    // counts as absent.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
  };
  for (const char* e : {"phy80211", "wireless", "parent"}) {
    if (present(dir + "/" + e)) return "Wi-Fi";
  }
  for (const char* p : {"ath", "wlan", "wifi", "mld"}) {
    if (base::HasPrefix(name, p)) return "Wi-Fi";
  }
  std::error_code ec;
  // Reached only without any Wi-Fi sign. A bridge, or a name with no directory, stays undecided
  // instead of being called Ethernet.
  if (std::filesystem::is_directory(dir, ec) && !present(dir + "/bridge")) return "Ethernet";
  return "";
}

// The OUI is compared without regard to case, the data byte for byte including its length.
bool containsOrganization(const lldpOrganizations& list, std::string_view oui, uint8_t subtype, base::ByteView data) {
  return std::any_of(list.begin(), list.end(), [&](const ld::OrganizationTLV& o) {
    return base::EqualFold(o.OUI, oui) && o.Subtype == subtype &&
           std::equal(o.Data.begin(), o.Data.end(), data.begin(), data.end());
  });
}

// The Wi-Fi set is asked first, so an interface named "lan1" that is in the set gives 71, not 6. A
// result of 0 makes the caller leave the field out.
uint64_t lldpInterfaceType(std::string_view localInterface, const wifiInterfaceSet& set) {
  if (openWrtWiFiInterfaceMatch(localInterface, set)) return 71;
  const std::string n = base::ToLower(base::TrimSpace(localInterface));
  for (const char* p : {"eth", "en", "lan"}) {
    if (base::HasPrefix(n, p)) return 6;
  }
  return 0;
}

// Maps each host's MAC or IP text, lower-cased, to its row path. If two rows share a value, the
// later field wins.
std::map<std::string, std::string> lldpHostReferences(const Message& msg) {
  std::map<std::string, std::string> out;
  for (const auto& f : msg.Fields()) {
    const std::string_view path = base::TrimSpace(f.Path);
    if (!base::HasPrefix(path, "Device.Hosts.Host.")) continue;
    auto parts = base::Split(path, ".");
    // "Device.Hosts.Host.3.PhysAddress" has exactly five parts. The longer
    // "Device.Hosts.Host.3.IPv4Address.1.IPAddress" passes as well, and both lead to
    // "Device.Hosts.Host.3.".
    if (parts.size() < 5) continue;
    const std::string last = base::ToLower(parts.back());
    if (last != "physaddress" && last != "ipaddress") continue;
    const std::string key = base::ToLower(base::TrimSpace(ValueToString(f.Val)));
    if (key.empty()) continue;
    out[key] = parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3] + ".";
  }
  return out;
}

std::vector<std::string> lldpMatchingHostRefs(const lldpDeviceObservation& dev,
                                              const std::map<std::string, std::string>& refs) {
  // The set drops repeats when several addresses lead to one host. Its order is that of text, so
  // "Host.10." comes before "Host.2.".
  std::set<std::string> found;
  auto look = [&](std::string_view text) {
    const std::string key = base::ToLower(base::TrimSpace(text));
    if (auto it = refs.find(key); it != refs.end() && !it->second.empty()) found.insert(it->second);
  };
  // Keys in refs are lower-case, so each text is folded the same way before the lookup. A chassis
  // ID that is no address simply finds nothing.
  look(dev.chassisID);
  for (const auto& p : dev.ports) {
    if (!p.SourceMAC.empty()) look(ld::macText(p.SourceMAC));
    for (const auto& a : p.ManagementAddresses) look(ld::ipText(a));
  }
  return {found.begin(), found.end()};
}

namespace {

// Spellings of a chassis ID that differ in case or outer spaces share a key. The NUL keeps subtype
// and ID apart: without it, subtype 1 with ID "23" and subtype 12 with ID "3" would collide.
std::string deviceKey(const ld::LLDPNeighbor& n) {
  std::string k = std::to_string(n.ChassisIDSubtype);
  k.push_back('\0');
  k += base::ToLower(base::TrimSpace(n.ChassisID));
  return k;
}

bool blankKey(std::string_view k) {
  // The explicit length 3 is needed because the set contains a NUL, which would otherwise end the
  // literal after "0". Subtype 0 with the ID "00" counts as blank.
  return k.find_first_not_of(std::string_view("0\0 ", 3)) == std::string_view::npos;
}

// The limit counts input bytes, not digits: the 124 used below gives at most 248 characters.
std::string hexPrefix(base::ByteView b, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size() && i < limit; ++i) {
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  return s;
}

// Fractions of a second are cut off, then the value is held to 0..65535: a negative TTL gives 0
// and 70000 seconds gives 65535.
uint64_t ttlSeconds(ld::Duration ttl) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  return static_cast<uint64_t>(std::clamp<int64_t>(s, 0, 65535));
}

}  // namespace

void appendLinkDiscoveryFieldsWith(Message& msg, const std::vector<ld::LLDPNeighbor>& lldp, bool lldpReady,
                                   const wifiInterfaceSet& wifi, const std::map<std::string, std::string>& ifacePaths) {
  // Not ready writes nothing at all, whereas ready with no neighbours still writes a device count
  // of 0.
  if (!lldpReady) return;
  std::map<std::string, lldpDeviceObservation> devices;
  for (const auto& n : lldp) {
    const std::string key = deviceKey(n);
    if (blankKey(key)) continue;
    auto [it, fresh] = devices.try_emplace(key);
    auto& d = it->second;
    // The first neighbour of a group sets the spelling of the chassis ID that is reported; later
    // ones only add ports and TLVs.
    if (fresh) {
      d.chassisSubtype = n.ChassisIDSubtype;
      d.chassisID = n.ChassisID;
    }
    d.ports.push_back(n);
    for (const auto& o : n.Organizations) {
      // A device seen on several ports usually repeats its TLVs on each, so only new ones are
      // kept.
      if (!containsOrganization(d.organizations, o.OUI, o.Subtype, o.Data)) d.organizations.push_back(o);
    }
  }
  const auto refs = lldpHostReferences(msg);
  appendField(msg, "Device.LLDP.Discovery.DeviceNumberOfEntries", Uint(devices.size()));
  int d = 0;
  // std::map walks the keys in ascending byte order.
  for (auto& [key, dev] : devices) {
    const std::string pre = base::Sprintf("Device.LLDP.Discovery.Device.%d.", ++d);
    appendField(msg, pre + "ChassisIDSubtype", Uint(dev.chassisSubtype));
    appendField(msg, pre + "ChassisID", String(truncateUTF8Bytes(dev.chassisID, 255)));
    // front() is still the first neighbour as received, because the ports are sorted further down;
    // moving the sort up could change which interface is reported. Each device has at least one
    // port, so front() is valid.
    if (auto it = ifacePaths.find(dev.ports.front().LocalInterface); it != ifacePaths.end() && !it->second.empty()) {
      appendField(msg, pre + "Interface", String(it->second));
    }
    if (auto hosts = lldpMatchingHostRefs(dev, refs); !hosts.empty()) {
      std::vector<Value> items;
      for (const auto& h : hosts) items.push_back(String(h));
      appendField(msg, pre + "Host", List(std::move(items)));
    }
    appendField(msg, pre + "PortNumberOfEntries", Uint(dev.ports.size()));
    // The NUL sorts below any other character, so all ports on "eth1" come before those on
    // "eth10". Port numbers follow this order.
    auto portKey = [](const ld::LLDPNeighbor& p) { return p.LocalInterface + std::string(1, '\0') + p.PortID; };
    std::sort(dev.ports.begin(), dev.ports.end(),
              [&](const ld::LLDPNeighbor& a, const ld::LLDPNeighbor& b) { return portKey(a) < portKey(b); });
    int p = 0;
    for (const auto& port : dev.ports) {
      const std::string pp = base::Sprintf("%sPort.%d.", pre, ++p);
      appendField(msg, pp + "PortIDSubtype", Uint(port.PortIDSubtype));
      appendField(msg, pp + "PortID", String(truncateUTF8Bytes(port.PortID, 255)));
      appendField(msg, pp + "TTL", Uint(ttlSeconds(port.TTL)));
      if (!port.PortDescription.empty()) {
        appendField(msg, pp + "PortDescription", String(truncateUTF8Bytes(port.PortDescription, 255)));
      }
      if (port.SourceMAC.size() == 6) appendField(msg, pp + "MACAddressList", List({String(ld::macText(port.SourceMAC))}));
      appendField(msg, pp + "LastUpdate", Time(port.LastUpdate));
      if (auto t = lldpInterfaceType(port.LocalInterface, wifi); t != 0) {
        appendField(msg, pp + "LinkInformation.InterfaceType", Uint(t));
      }
    }
    appendField(msg, pre + "DeviceInformation.VendorSpecificNumberOfEntries", Uint(dev.organizations.size()));
    int k = 0;
    for (const auto& o : dev.organizations) {
      const std::string vp = base::Sprintf("%sDeviceInformation.VendorSpecific.%d.", pre, ++k);
      appendField(msg, vp + "OrganizationCode", String(base::ToUpper(o.OUI)));
      appendField(msg, vp + "InformationType", Uint(o.Subtype));
      appendField(msg, vp + "Information", String(hexPrefix(o.Data, 124)));
    }
  }
}

void appendLinkDiscoveryFields(Message& msg, const std::vector<ld::LLDPNeighbor>& lldp,
                               const std::vector<ld::MNDPNeighbor>& /*mndp*/, bool lldpReady, bool /*mndpReady*/,
                               const wifiInterfaceSet& wifi) {
  // Returning here avoids reading the OS interface list when there is nothing to write.
  if (!lldpReady) return;
  appendLinkDiscoveryFieldsWith(msg, lldp, lldpReady, wifi, ipInterfacePathByName());
}

// Takes one snapshot for both neighbour lists and their ready flags. Passing addHostIP as the
// callback applies the usual address filter and duplicate check to whatever addresses the merge
// adds.
void mergeMNDPLANHosts(openWrtLANHostMap& hosts) {
  auto s = ld::DefaultSnapshot();
  mergeMNDPHosts(hosts, s.lldp, s.mndp, s.lldpReady, s.mndpReady,
                 [](openWrtLANHost& h, const std::string& ip) { addHostIP(&h, ip); });
}

}  // namespace rodiravo::nusp::platforms
