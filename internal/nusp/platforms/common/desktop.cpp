/*
 * Turns what a desktop system reports about its interfaces and Wi-Fi into Device.* message fields,
 * and refuses to turn off the last interface with a usable IPv4 address. The rows refer to each
 * other by number: an IP interface names its Ethernet or SSID row, an SSID its radio, an end point
 * its SSID. The interface and Wi-Fi functions must therefore number from the same lists in the
 * same order. The rest are pure helpers that check host names and parse processor names, time
 * server lists and SMBIOS tables.
 */
#include "internal/nusp/platforms/common/desktop.hpp"

#include <algorithm>
#include <map>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// Accepts an IPv4 address as 4 bytes or in the 16-byte mapped form (ten zero bytes, ff ff, then
// the address at byte 12). Loopback 127.x and link-local 169.254.x do not count, while private
// ranges do. An interface with only IPv6 addresses gives false.
bool hasRoutableIPv4(const std::vector<osIfaceAddr>& addrs) {
  for (const auto& a : addrs) {
    const uint8_t* v4 = nullptr;
    if (a.ip.size() == 4) {
      v4 = a.ip.data();
    } else if (a.ip.size() == 16 && std::all_of(a.ip.begin(), a.ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
               a.ip[10] == 0xff && a.ip[11] == 0xff) {
      v4 = a.ip.data() + 12;
    }
    if (!v4) continue;
    if (v4[0] == 127 || (v4[0] == 169 && v4[1] == 254)) continue;
    return true;
  }
  return false;
}

bool isUplink(const osInterface& i) {
  if (!i.up || i.loopback || i.hardwareAddr.empty() || virtualAdapter(i.name) || i.addrsErr) return false;
  return hasRoutableIPv4(i.addrs);
}

}  // namespace

const base::Error& errLastUplink = base::Error::Sentinel(
    "refusing to turn off the only connected network: the device would go offline and could not be reached to turn "
    "it back on");

// Keeps the input order. The position plus one becomes the Device.IP.Interface number, so code
// that needs the same numbers must apply this filter to the same list.
std::vector<osInterface> ipInterfaceOrder(const std::vector<osInterface>& ifaces) {
  std::vector<osInterface> out;
  for (const auto& i : ifaces) {
    if (isListedInterface(i)) out.push_back(i);
  }
  return out;
}

// Ignores case. The first list matches only at the start, so "vEthernet (x)" and "bridge100" are
// virtual; the second matches anywhere in the name.
bool virtualAdapter(std::string_view name) {
  std::string n = base::ToLower(name);
  for (std::string_view p : {"vethernet", "bridge", "vmnet", "vboxnet", "docker", "veth", "virbr", "awdl", "llw",
                             "anpi", "ap1"}) {
    if (base::HasPrefix(n, p)) return true;
  }
  for (std::string_view s : {"virtualbox", "vmware", "hyper-v"}) {
    if (n.find(s) != std::string::npos) return true;
  }
  return false;
}

// True only when name is itself an uplink and no other one exists. With uplinks en0 and en5, en0
// gives false; with en0 alone it gives true. An unknown name or an interface that is down gives
// false, since turning it off loses no connection.
bool isLastUplink(const std::string& name, const std::vector<osInterface>& ifaces) {
  bool found = false;
  for (const auto& i : ifaces) {
    if (!isUplink(i)) continue;
    if (i.name != name) return false;
    found = true;
  }
  return found;
}

base::Error ensureNotLastUplink(const std::string& name, const interfaceLister& list) {
  auto ifaces = list();
  // A failed listing is returned as an error, so a caller cannot mistake it for permission to go
  // on.
  if (!ifaces) return ifaces.error();
  if (isLastUplink(name, *ifaces)) return errLastUplink;
  return {};
}

void appendDesktopCounters(Message& msg, const std::string& prefix, const desktopCounters& c) {
  appendField(msg, prefix + "BytesReceived", Uint(c.BytesReceived));
  appendField(msg, prefix + "BytesSent", Uint(c.BytesSent));
  appendField(msg, prefix + "PacketsReceived", Uint(c.PacketsReceived));
  appendField(msg, prefix + "PacketsSent", Uint(c.PacketsSent));
  appendField(msg, prefix + "ErrorsReceived", Uint(c.ErrorsReceived));
  appendField(msg, prefix + "ErrorsSent", Uint(c.ErrorsSent));
  appendField(msg, prefix + "DiscardPacketsReceived", Uint(c.DiscardsReceived));
  appendField(msg, prefix + "DiscardPacketsSent", Uint(c.DiscardsSent));
}

void appendDesktopInterfaceFields(Message& msg, const std::vector<osInterface>& ifaces, const desktopSnapshot& snap) {
  std::map<std::string, size_t> wifiIndex;
  // Must match the row numbers that appendDesktopWiFiFields gives, which also count from 1 in the
  // order of snap.WiFi.
  for (size_t w = 0; w < snap.WiFi.size(); ++w) wifiIndex[snap.WiFi[w].Interface] = w + 1;
  auto order = ipInterfaceOrder(ifaces);
  // Counts Ethernet rows on their own: for a Wi-Fi interface followed by two wired ones, the IP
  // rows are 1 to 3 and the Ethernet rows 1 and 2.
  int eth = 0;
  for (size_t n = 0; n < order.size(); ++n) {
    const auto& i = order[n];
    std::string p = base::Sprintf("Device.IP.Interface.%d.", n + 1);
    desktopInterface d;
    if (auto it = snap.Interfaces.find(i.name); it != snap.Interfaces.end()) d = it->second;
    std::string status = interfaceStatus(i.up, i.running);
    std::string type = interfaceType(i.name);
    // Overrides the type derived from the name, which also keeps a tunnel out of the Ethernet rows
    // below.
    if (d.Tunnel) type = "Tunnel";
    appendField(msg, p + "Name", String(i.name));
    appendField(msg, p + "Enable", Bool(i.up));
    appendField(msg, p + "Status", String(status));
    appendField(msg, p + "Type", String(type));
    // A negative MTU becomes 0; cast directly, it would wrap to a huge unsigned value.
    appendField(msg, p + "MaxMTUSize", Uint(static_cast<uint64_t>(i.mtu < 0 ? 0 : i.mtu)));
    if (d.StatsKnown) appendDesktopCounters(msg, p + "Stats.", d.Stats);
    // Wi-Fi is tested first, so an interface listed there never gets an Ethernet row. One marked
    // wireless but not listed gets no LowerLayers at all.
    if (auto w = wifiIndex.find(i.name); w != wifiIndex.end()) {
      appendField(msg, p + "LowerLayers", List({String(base::Sprintf("Device.WiFi.SSID.%d.", w->second))}));
    } else if (type == "Normal" && !d.Wireless) {
      std::string e = base::Sprintf("Device.Ethernet.Interface.%d.", ++eth);
      appendField(msg, p + "LowerLayers", List({String(e)}));
      appendField(msg, e + "Enable", Bool(i.up));
      appendField(msg, e + "Status", String(status));
      appendField(msg, e + "Name", String(i.name));
      if (i.hardwareAddr.size() == 6) appendField(msg, e + "MACAddress", MAC(i.hardwareAddr));
      if (d.SpeedMbps != 0) appendField(msg, e + "CurrentBitRate", Uint(d.SpeedMbps));
      if (d.StatsKnown) appendDesktopCounters(msg, e + "Stats.", d.Stats);
    }
    // When the addresses could not be read the rows are left out, rather than reported as an empty
    // set.
    if (!i.addrsErr) appendInterfaceAddressRows(msg, p, i.addrs);
  }
  appendField(msg, "Device.IP.InterfaceNumberOfEntries", Uint(order.size()));
  appendField(msg, "Device.Ethernet.InterfaceNumberOfEntries", Uint(uint64_t(eth)));
  appendDesktopWiFiFields(msg, snap.WiFi);
}

// Each adapter gets the same number n in the Radio, SSID and EndPoint tables, which is what makes
// the references between them hold. Unknown values are left out instead of being sent as zero, and
// link details appear only while connected.
void appendDesktopWiFiFields(Message& msg, const std::vector<desktopWiFi>& wifi) {
  // Limits a rate to 1000 to 600000: 866700 is sent as 600000 and 500 as 1000. Callers skip zero
  // first, so that an unknown rate does not turn into 1000.
  auto rate = [](uint64_t r) { return Uint(std::clamp<uint64_t>(r, 1000, 600000)); };
  for (size_t n = 0; n < wifi.size(); ++n) {
    const auto& w = wifi[n];
    std::string r = base::Sprintf("Device.WiFi.Radio.%d.", n + 1);
    std::string s = base::Sprintf("Device.WiFi.SSID.%d.", n + 1);
    std::string e = base::Sprintf("Device.WiFi.EndPoint.%d.", n + 1);
    appendField(msg, r + "Enable", Bool(w.PowerOn));
    appendField(msg, r + "Status", String(w.PowerOn ? "Up" : "Down"));
    appendField(msg, r + "Name", String(w.Interface));
    if (!w.Band.empty()) appendField(msg, r + "OperatingFrequencyBand", String(w.Band));
    if (w.Channel > 0) appendField(msg, r + "Channel", Uint(uint64_t(w.Channel)));
    if (w.WidthMHz > 0) appendField(msg, r + "CurrentOperatingChannelBandwidth", String(base::Sprintf("%dMHz", w.WidthMHz)));
    if (!w.Standard.empty()) appendField(msg, r + "OperatingStandards", List({String(w.Standard)}));
    if (w.NoiseKnown) appendField(msg, r + "Stats.Noise", Int(w.Noise));

    appendField(msg, s + "Enable", Bool(w.PowerOn));
    // Dormant means that the radio is on but not joined to a network.
    appendField(msg, s + "Status", String(!w.PowerOn ? "Down" : w.Connected ? "Up" : "Dormant"));
    appendField(msg, s + "Name", String(w.Interface));
    appendField(msg, s + "LowerLayers", List({String(r)}));
    if (w.MAC.size() == 6) appendField(msg, s + "MACAddress", MAC(w.MAC));
    if (w.Connected && !w.SSID.empty()) appendField(msg, s + "SSID", String(w.SSID));
    if (w.Connected && w.BSSID.size() == 6) appendField(msg, s + "BSSID", MAC(w.BSSID));

    appendField(msg, e + "Enable", Bool(w.PowerOn));
    appendField(msg, e + "Status", String(w.PowerOn ? "Enabled" : "Disabled"));
    appendField(msg, e + "SSIDReference", String(s));
    if (w.Connected && w.RSSIKnown) appendField(msg, e + "Stats.SignalStrength", Int(w.RSSI));
    if (w.Connected && w.RxRateKbps != 0) appendField(msg, e + "Stats.LastDataDownlinkRate", rate(w.RxRateKbps));
    if (w.Connected && w.TxRateKbps != 0) appendField(msg, e + "Stats.LastDataUplinkRate", rate(w.TxRateKbps));
    appendField(msg, e + "ProfileNumberOfEntries", Uint(w.Connected ? 1 : 0));
    if (w.Connected) {
      appendField(msg, e + "ProfileReference", String(e + "Profile.1."));
      appendField(msg, e + "Profile.1.Enable", Bool(true));
      appendField(msg, e + "Profile.1.Status", String("Active"));
      if (!w.SSID.empty()) appendField(msg, e + "Profile.1.SSID", String(w.SSID));
      if (!w.Security.empty()) appendField(msg, e + "Profile.1.Security.ModeEnabled", String(w.Security));
    }
  }
  uint64_t n = wifi.size();
  appendField(msg, "Device.WiFi.RadioNumberOfEntries", Uint(n));
  appendField(msg, "Device.WiFi.SSIDNumberOfEntries", Uint(n));
  appendField(msg, "Device.WiFi.EndPointNumberOfEntries", Uint(n));
  appendField(msg, "Device.WiFi.AccessPointNumberOfEntries", Uint(0));
}

// Accepts one label, not a dotted name: "my-pc" passes, while "-pc", "pc-", "my.pc" and "my_pc"
// fail. The ranges are compared directly, so the locale has no influence and non-ASCII bytes are
// refused.
base::Error validDesktopHostname(std::string_view name) {
  const std::string path = "Device.DeviceInfo.HostName";
  if (name.empty() || name.size() > 63) return NewValidationError(path, "a hostname is 1 to 63 characters");
  bool digitsOnly = true;
  for (size_t k = 0; k < name.size(); ++k) {
    char c = name[k];
    bool digit = c >= '0' && c <= '9';
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (digit || letter || (c == '-' && k != 0 && k + 1 != name.size())) {
      // An inner hyphen clears the flag too, so "1-2" passes while "12" is refused.
      digitsOnly = digitsOnly && digit;
      continue;
    }
    return NewValidationError(path, "use letters, digits and inner hyphens only");
  }
  if (digitsOnly) return NewValidationError(path, "a hostname cannot be only digits");
  return {};
}

// Joins the words with single spaces and keeps at most 64 bytes, dropping whole UTF-8 characters
// from the end. With 65 bytes ending in a two-byte character, k steps back from 64 to 63 and 63
// bytes remain. The final trim removes a space that the cut may leave at the end.
std::string desktopProcessorAlias(std::string_view brand) {
  std::string s = base::Join(base::Fields(brand), " ");
  while (s.size() > 64) {
    size_t k = s.size() - 1;
    while (k > 0 && (uint8_t(s[k]) & 0xC0) == 0x80) --k;  // back to the character's first byte
    s.resize(k);
  }
  return std::string(base::TrimSpace(s));
}

// Each entry is a name with optional flags after a comma: "alpha,0x9 beta" gives alpha and beta.
// Without a comma, find returns npos and substr keeps the whole word. An entry with nothing before
// its comma is skipped.
std::vector<std::string> parseW32TimeServers(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& w : base::Fields(text)) {
    std::string_view name = std::string_view(w).substr(0, w.find(','));
    name = base::TrimSpace(name);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

// Compares the whole trimmed text without regard to case, so "None" is a placeholder but "None42"
// is not.
bool smbiosPlaceholder(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  for (std::string_view p : {"", "0", "none", "123456789", "not specified", "default string", "not applicable",
                             "system manufacturer", "system product name", "system serial number",
                             "chassis serial number", "to be filled by o.e.m."}) {
    if (t == p) return true;
  }
  return false;
}

// Walks the SMBIOS structures, each a formatted part followed by its strings. A usable system
// serial (type 1) is returned at once; the first usable board serial (type 2) is kept as the
// fallback for the end of the walk. The result is empty when neither is found.
std::string parseSMBIOSSerial(std::span<const uint8_t> table) {
  std::string board;
  bool haveBoard = false;
  size_t off = 0;
  // off never exceeds the table size, thanks to the check at the end of the loop, so this unsigned
  // subtraction cannot wrap.
  while (table.size() - off > 3) {
    size_t rest = table.size() - off;
    uint8_t type = table[off];
    size_t len = table[off + 1];
    // A length below 4 cannot cover the header, and one beyond rest would put the subspan past the
    // table's end.
    if (len < 4 || len > rest) break;
    // The string area runs to the first double zero.
    std::span<const uint8_t> area = table.subspan(off + len);
    size_t p = 0;
    bool terminated = false;
    for (; p + 1 < area.size(); ++p) {
      if (area[p] == 0 && area[p + 1] == 0) {
        terminated = true;
        break;
      }
    }
    // Without a terminator, next comes out past the table's end, so this structure is still
    // examined but is the last one.
    if (!terminated) p = area.empty() ? 0 : area.size() - 1;
    std::vector<std::string> strings;
    {
      std::string cur;
      for (size_t k = 0; k < p; ++k) {
        if (area[k] == 0) {
          strings.push_back(cur);
          cur.clear();
        } else {
          cur += char(area[k]);
        }
      }
      // The last string has no zero before p, so the loop leaves it in cur. For "AB", 0, "CD", 0,
      // 0, p is 5 and the strings are AB and CD.
      if (p > 0) strings.push_back(cur);
    }
    // Reads the byte at offset at as a string number counted from 1, where 0 means no string. An
    // offset outside the formatted part or a number past the last string gives an empty text.
    auto field = [&](size_t at) -> std::string {
      if (len <= at) return {};
      size_t k = table[off + at];
      if (k == 0 || k > strings.size()) return {};
      return std::string(base::TrimSpace(strings[k - 1]));
    };
    if (type == 1) {
      std::string s = field(7);
      if (!smbiosPlaceholder(s)) return s;
    } else if (type == 2) {
      std::string s = field(7);
      if (!smbiosPlaceholder(s) && !haveBoard) {
        board = s;
        haveBoard = true;
      }
    } else if (type == 127) {
      // Type 127 marks the end of the table; this leaves the while loop, so bytes after it are not
      // read.
      break;
    }
    // Steps over the formatted part, the strings and both closing zeros: off 0, len 27 and p 5
    // give 34.
    size_t next = off + len + p + 2;
    if (next > table.size()) break;
    off = next;
  }
  return board;
}

}  // namespace rodiravo::nusp::platforms
