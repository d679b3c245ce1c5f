/*
 * Turns the Windows neighbour table into Device.NUSP_Neighbors. rows. collectNeighbors is the
 * entry: it has osReadNeighborCache join table rows to adapters by interface index and to host
 * names by address, lets neighborInterfaces choose and describe the interfaces, and hands both to
 * neighbors::Append. A failed read becomes a status in the message, not an error to the caller.
 * Operating system calls go through the functions of neighborLayer, and an unset one gives an
 * empty result or a failure. The switch is written separately, through setNeighborsParam.
 */
#include "internal/nusp/platforms/windows/osneighbors.hpp"

#include <algorithm>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/platforms.hpp"
#include "internal/nusp/backend.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// Skip anycast, multicast and DNS-server addresses; include gateways.
constexpr uint32_t kAdapterFlags = 0x0002 | 0x0004 | 0x0008 | 0x0080;
// Returned by GetAdaptersAddresses when the buffer is too small; size then holds the bytes needed.
constexpr uint32_t kErrorBufferOverflow = 111;

std::string hexUpper(const std::vector<uint8_t>& hw) {
  std::string s;
  for (size_t i = 0; i < hw.size(); ++i) {
    if (i) s += ':';
    s += base::Sprintf("%02X", hw[i]);
  }
  return s;
}

int prefixBits(const std::vector<uint8_t>& mask) {
  int n = 0;
  for (uint8_t b : mask) n += __builtin_popcount(b);
  return n;
}

}  // namespace

// Built on the first call and shared by later callers until the process ends.
neighbors::FirstSeen& neighborFirstSeen() {
  static neighbors::FirstSeen seen;
  return seen;
}

std::string neighborPlatform(const std::string& kind) {
  if (kind == kKindWindows) return "windows";
  if (kind == kKindMacOS) return "macos";
  return {};
}

std::string windowsNeighborState(const mibIPNetRow2& row) {
  static const char* words[] = {"failed", "incomplete", "probe", "delay", "stale", "reachable", "permanent"};
  // The bound matches the seven words. A state of 7 or more falls back to the unreachable flag,
  // and without it the state stays empty.
  if (row.State < 7) return words[row.State];
  return row.isUnreachable() ? "failed" : "";
}

// The "other" result is not final: neighborInterfaceType then goes on to the snapshot and the
// name.
std::string windowsInterfaceKind(uint32_t ifType) {
  switch (ifType) {
    case 6: return "ethernet";
    case 24:
    case 53: return "virtual";
    case 71: return "wifi";
    case 131: return "vpn";
    case 209: return "bridge";
    case 243:
    case 244: return "cellular";
    default: return "other";
  }
}

// Works on the error's text, since the system code is no longer there once osReadNeighborCache has
// wrapped it. The comparison ignores case.
bool isPermissionError(const base::Error& err) {
  if (!err) return false;
  std::string t = base::ToLower(err.Text());
  for (const char* p : {"permission denied", "operation not permitted", "access is denied", "not privileged"}) {
    if (t.find(p) != std::string::npos) return true;
  }
  return false;
}

std::string windowsHostsPath(const neighborLayer& layer) {
  std::string root = layer.getenv ? layer.getenv("SystemRoot") : std::string();
  if (base::TrimSpace(root).empty()) root = "C:\\Windows";
  return root + "\\System32\\drivers\\etc\\hosts";
}

std::vector<windowsNeighborAdapter> windowsNeighborAdapters(const neighborLayer& layer) {
  if (!layer.adaptersAddresses) return {};
  std::vector<uint8_t> buf(32768);
  uint32_t size = uint32_t(buf.size());
  // The adapter list can grow between calls, so the size is retried, three calls in total. Other
  // failures give an empty list, which costs the interface names but not the neighbour rows.
  for (int call = 0; call < 3; ++call) {
    uint64_t base = 0;
    uint32_t rc = layer.adaptersAddresses(kAdapterFlags, buf, size, base);
    if (rc == kErrorBufferOverflow) {
      buf.assign(size, 0);
      continue;
    }
    if (rc != 0) return {};
    std::vector<windowsNeighborAdapter> out;
    // Parsing stops at the smaller of the buffer and the reported size, so a size larger than the
    // buffer is not read past its end.
    for (auto& a : parseAdapterAddresses(std::span<const uint8_t>(buf).first(std::min<size_t>(buf.size(), size)), base)) {
      out.push_back({a.index, a.name, a.description, windowsInterfaceKind(a.ifType), a.gateway});
    }
    return out;
  }
  return {};
}

base::Result<osNeighborCache> osReadNeighborCache(const neighborLayer& layer, const base::Context&) {
  // Only the system folder's copy is loaded: a library found by name
  // through the search order could be a planted file.
  std::string dir = layer.systemDirectory ? layer.systemDirectory() : std::string();
  if (dir.empty() || !layer.loadIPHelper) return base::Unexpected(base::Error::New("system folder unknown: iphlpapi.dll not loaded"));
  if (auto err = layer.loadIPHelper(dir + "\\iphlpapi.dll")) return base::Unexpected(err);
  if (!layer.ipNetTable2) return base::Unexpected(base::Error::New("GetIpNetTable2 returned no table"));
  auto [code, table] = layer.ipNetTable2();
  // The code is tested before the table, so that a refused call reports the system's text.
  // "GetIpNetTable2: Access is denied." later becomes permission_denied.
  if (code != 0) {
    std::string text = layer.errorText ? layer.errorText(code) : base::Sprintf("error %d", code);
    return base::Unexpected(base::Error::New("GetIpNetTable2: " + text));
  }
  if (!table) return base::Unexpected(base::Error::New("GetIpNetTable2 returned no table"));
  auto hosts = neighbors::ParseHostsFile(layer.readFile ? layer.readFile(windowsHostsPath(layer)) : std::string());
  osNeighborCache out;
  // Table rows carry just an interface index, while the maps in the result are keyed by adapter
  // name.
  std::map<uint32_t, std::string> byIndex;
  for (const auto& a : windowsNeighborAdapters(layer)) {
    byIndex[a.index] = a.name;
    if (!a.gateway.empty()) out.Gateways[a.name] = a.gateway;
    out.Descriptions[a.name] = a.description;
    out.Kinds[a.name] = a.kind;
  }
  for (const auto& row : parseIPNetTable2(*table, kMaxNeighborCacheRows)) {
    auto addr = parseSockaddrInet(row.Address);
    // Drops rows whose address does not parse as an IP address.
    if (!addr) continue;
    neighbors::Entry e;
    e.IP.assign(addr->begin(), addr->end());
    // The address field holds 32 bytes. A row claiming 0 or 40 is kept, but with an empty MAC.
    if (row.PhysicalAddressLength >= 1 && row.PhysicalAddressLength <= 32) {
      e.MAC.assign(row.PhysicalAddress.begin(), row.PhysicalAddress.begin() + row.PhysicalAddressLength);
    }
    e.State = windowsNeighborState(row);
    // State 6 is "permanent" in windowsNeighborState.
    e.Static = row.State == 6;
    e.IsRouter = row.isRouter();
    if (auto it = byIndex.find(row.InterfaceIndex); it != byIndex.end()) e.Interface = it->second;
    e.HostName = neighbors::NameFor(hosts, e.IP);
    if (!e.HostName.empty()) e.HostNameSource = "hosts";
    out.Entries.push_back(std::move(e));
  }
  return out;
}

// Goes from the surest source to the weakest: the adapter's kind, the snapshot's flags, the name,
// and last whether there is a hardware address. So "Ethernet 2" flagged as a tunnel is "vpn"
// despite its name.
std::string neighborInterfaceType(const std::string& name, const std::vector<uint8_t>& hw, const desktopSnapshot* snap,
                                  const std::string& kind) {
  std::string k = neighbors::NormalizeInterfaceType(kind);
  if (!k.empty() && k != "other") return k;
  if (snap) {
    if (auto it = snap->Interfaces.find(name); it != snap->Interfaces.end()) {
      if (it->second.Wireless) return "wifi";
      if (it->second.Tunnel) return "vpn";
    }
  }
  std::string n = base::ToLower(name);
  auto has = [&n](const char* s) { return n.find(s) != std::string::npos; };
  auto starts = [&n](const char* s) { return base::HasPrefix(n, s); };
  if (starts("br")) return "bridge";
  if (starts("utun") || starts("ipsec") || starts("wg") || has("wintun") || has("norvale")) return "vpn";
  if (starts("pdp_ip") || has("cellular") || has("wwan")) return "cellular";
  if (starts("wi-fi") || starts("wlan") || starts("wifi")) return "wifi";
  return hw.empty() ? "virtual" : "ethernet";
}

std::vector<neighbors::Interface> neighborInterfaces(const neighborLayer& layer, const desktopSnapshot* snap,
                                                     const std::vector<neighbors::Entry>& entries,
                                                     const osNeighborCache& cache) {
  if (!layer.listInterfaces) return {};
  auto list = layer.listInterfaces();
  if (!list) return {};
  std::set<std::string> withEntries;
  for (const auto& e : entries) withEntries.insert(e.Interface);
  auto lookup = [](const std::map<std::string, std::string>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  std::vector<neighbors::Interface> out;
  for (const auto& i : *list) {
    if (i.loopback) continue;
    bool up = i.up && i.running;
    // A down interface stays if neighbours were learned on it, so their rows still have an
    // interface to refer to.
    if (!up && !withEntries.count(i.name)) continue;
    neighbors::Interface f;
    f.Name = i.name;
    f.Alias = lookup(cache.Descriptions, i.name);
    f.Type = neighborInterfaceType(i.name, i.hardwareAddr, snap, lookup(cache.Kinds, i.name));
    f.MACAddress = hexUpper(i.hardwareAddr);
    f.GatewayAddress = lookup(cache.Gateways, i.name);
    f.Up = up;
    for (const auto& a : i.addrs) {
      auto addr = base::netip::AddrFromSlice(a.ip.data(), a.ip.size());
      if (!addr.IsValid()) continue;
      int bits = prefixBits(a.mask);
      if (addr.Is4() || addr.Is4In6()) {
        // The first IPv4 address wins. An IPv4-mapped address with a 16-byte mask counts 96 bits
        // too many, so 120 becomes /24.
        if (f.IPv4Address.empty()) f.IPv4Address = addr.Unmap().String() + "/" + std::to_string(a.mask.size() == 16 && addr.Is4In6() ? bits - 96 : bits);
      } else {
        f.IPv6Addresses.push_back(addr.String() + "/" + std::to_string(bits));
      }
    }
    out.push_back(std::move(f));
  }
  // Interfaces with neighbours come first, then by name, so "zeth" with an entry precedes "a-up"
  // without one.
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    bool ea = withEntries.count(a.Name), eb = withEntries.count(b.Name);
    if (ea != eb) return ea;
    return a.Name < b.Name;
  });
  return out;
}

void collectNeighbors(const neighborCollector& c, const base::Context& ctx, Message& msg, const desktopSnapshot* snap) {
  std::string platform = neighborPlatform(c.kind);
  bool installed = c.kind == kKindWindows;
  // A switch without a getter counts as on.
  bool enabled = c.sw.enabled ? c.sw.enabled() : true;
  std::string status, detail;
  std::vector<neighbors::Interface> ifaces;
  std::vector<neighbors::Entry> entries;
  if (installed && enabled) {
    auto cache = osReadNeighborCache(c.layer, ctx);
    if (!cache) {
      status = isPermissionError(cache.error()) ? "permission_denied" : "read_error";
      detail = cache.error().Text();
    } else {
      status = cache->Status;
      detail = cache->StatusDetail;
      entries = cache->Entries;
      ifaces = neighborInterfaces(c.layer, snap, entries, *cache);
    }
  }
  auto now = c.now ? c.now() : base::SystemClock().Now();
  // Reached on every path, so a disabled switch, another host kind or a failed read still writes
  // its state.
  neighbors::Append(&msg, installed, enabled, std::chrono::time_point_cast<std::chrono::nanoseconds>(now), c.firstSeen,
                    platform, status, detail, ifaces, entries);
}

base::Error setNeighborsParam(const neighborSwitch& sw, std::string_view path, const Value& value) {
  if (base::TrimSpace(path) != "Device.NUSP_Neighbors.Enable") return ErrPathUnsupported;
  if (!sw.set) return base::Error::New("neighbors switch cannot be stored");
  // Anything but a boolean true stores off, including the string "true".
  return sw.set(value.Tag == TypeTag::kTrue);
}

}  // namespace rodiravo::nusp::platforms
