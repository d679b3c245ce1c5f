/*
 * Writes the host's network interfaces and processor type into a message as numbered Device rows.
 * The interface list is fetched and sorted first, then filtered, and each interface kept gets its
 * state, traffic counters, an Ethernet row if it is a wired port, and its addresses. The net class
 * directory supplies the counters and the wired-port test, so a blank one leaves both out. The
 * processor type comes separately from running uname -m.
 */
#include "internal/nusp/platforms/common/interfaces.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/interfaces.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/collector.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// The result is 4 or 16 bytes long, and later code tells the address families apart by that
// length.
std::vector<uint8_t> addrBytes(const base::netip::Addr& a) {
  if (a.Is4()) {
    const auto b = a.As4();
    return {b.begin(), b.end()};
  }
  const auto& b = a.As16();
  return {b.begin(), b.end()};
}

// The mask of a prefix length, as many bytes as the address has.
std::vector<uint8_t> maskBytes(int bits, size_t len) {
  std::vector<uint8_t> m(len, 0);
  // For 20 bits over 4 bytes this gives ff, ff, f0, 00: in the third step 4 bits are left, and
  // 0xff << 4 is cut to one byte. Bytes after the prefix stay 0.
  for (size_t i = 0; i < len && bits > 0; ++i, bits -= 8) m[i] = static_cast<uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
  return m;
}

// The mapped form is ten zero bytes, two 0xff bytes and then the four IPv4 bytes.
bool isV4Mapped(const std::vector<uint8_t>& a) {
  if (a.size() != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

// The prefix length of a contiguous mask; 0 when its ones have gaps.
int maskLength(const std::vector<uint8_t>& mask) {
  int n = 0;
  bool zeros = false;
  for (uint8_t b : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      bool one = (b >> bit) & 1;
      if (one && zeros) return 0;
      if (one) {
        ++n;
      } else {
        zeros = true;
      }
    }
  }
  return n;
}

}  // namespace

base::Result<std::vector<osInterface>> listOSInterfaces() {
  auto list = base::ListInterfaces();
  if (!list) return base::Unexpected(list.error());
  std::vector<osInterface> out;
  for (base::HostInterface& h : *list) {
    osInterface i;
    i.name = std::move(h.name);
    i.index = h.index;
    i.mtu = h.mtu;
    i.up = h.up;
    i.loopback = h.loopback;
    i.running = h.running;
    i.hardwareAddr = std::move(h.hardwareAddr);
    for (const base::InterfaceAddr& a : h.addrs) {
      std::vector<uint8_t> ip = addrBytes(a.prefix.Addr());
      // An address without a mask keeps an empty one, which later becomes a null SubnetMask for
      // IPv4 or a zero-length prefix for IPv6.
      std::vector<uint8_t> mask = a.masked ? maskBytes(a.prefix.Bits(), ip.size()) : std::vector<uint8_t>{};
      i.addrs.push_back(osIfaceAddr{std::move(ip), std::move(mask)});
    }
    out.push_back(std::move(i));
  }
  // Row numbers follow this order, so sorting by index makes them independent of the order of the
  // list. The sort is stable: equal indexes keep their places.
  std::stable_sort(out.begin(), out.end(), [](const osInterface& a, const osInterface& b) { return a.index < b.index; });
  return out;
}

bool isCellularNetdev(std::string_view name) {
  // These match as prefixes and are case-sensitive, while the names in the final return must match
  // whole: wan0 passes, wan1 does not.
  for (std::string_view p : {"wwan", "rmnet", "qmimux", "mhi", "usb", "eth"}) {
    if (base::HasPrefix(name, p)) return true;
  }
  return name == "bridge0" || name == "wan" || name == "wan0";
}

bool isListedInterface(const osInterface& iface) {
  if (iface.loopback) return false;
  return !iface.hardwareAddr.empty() || isCellularNetdev(iface.name);
}

std::string interfaceStatus(bool up, bool running) {
  // The up flag is checked first, so an interface that is not up is Down even when marked running.
  if (!up) return "Down";
  return running ? "Up" : "Dormant";
}

std::string interfaceType(std::string_view name) {
  // utun needs its own test because it does not start with tun.
  if (base::HasPrefix(name, "utun") || base::HasPrefix(name, "tun")) return "Tunnel";
  if (base::HasPrefix(name, "lo")) return "Loopback";
  return "Normal";
}

// When the interfaces can't be listed, the error is logged and the message stays as it was.
void collectNetworkInterfacesStatic(Message& msg, const std::string& netClassDir) {
  auto ifaces = listOSInterfaces();
  if (!ifaces) {
    logCollectorError("network.interfaces", ifaces.error());
    return;
  }
  appendNetworkInterfaces(msg, netClassDir, *ifaces);
}

void appendInterfaceAddressRows(Message& msg, const std::string& prefix, const std::vector<osIfaceAddr>& addrs) {
  // The two families are numbered separately: IPv4, IPv6, IPv4 become IPv4Address.1, IPv6Address.1
  // and IPv4Address.2. An address of another length gets neither a row nor a number.
  int v4 = 0, v6 = 0;
  for (const auto& a : addrs) {
    if (a.ip.size() == 4 || isV4Mapped(a.ip)) {
      std::string r = base::Sprintf("%sIPv4Address.%d.", prefix, ++v4);
      appendField(msg, r + "IPAddress", IP4(a.ip));
      Value mask;  // null unless a 4-byte or IPv4-mapped mask
      if (a.mask.size() == 4 || isV4Mapped(a.mask)) mask = IP4(a.mask);
      appendField(msg, r + "SubnetMask", mask);
      appendField(msg, r + "AddressingType", String("DHCP"));
    } else if (a.ip.size() == 16) {
      std::string r = base::Sprintf("%sIPv6Address.%d.", prefix, ++v6);
      appendField(msg, r + "IPAddress", IP6(a.ip));
      std::array<uint8_t, 16> net{};
      // Mask bytes that are missing count as 0. With a /64 mask, 2001:db8::5 becomes 2001:db8::,
      // the network part shown in Prefix.
      for (size_t k = 0; k < 16; ++k) net[k] = a.ip[k] & (k < a.mask.size() ? a.mask[k] : 0);
      int len = a.mask.size() == 16 ? maskLength(a.mask) : 0;
      appendField(msg, r + "Prefix", String(base::Sprintf("%s/%d", base::netip::AddrFrom16(net).String(), len)));
    }
  }
}

void appendNetworkInterfaces(Message& msg, const std::string& netClassDir, const std::vector<osInterface>& ifaces) {
  int ipIndex = 0, ethIndex = 0;
  for (const auto& i : ifaces) {
    // Skipping comes before the counter is raised, so the row numbers have no gaps.
    if (!isListedInterface(i)) continue;
    std::string p = base::Sprintf("Device.IP.Interface.%d.", ++ipIndex);
    std::string status = interfaceStatus(i.up, i.running);
    appendField(msg, p + "Name", String(i.name));
    appendField(msg, p + "Enable", Bool(i.up));
    appendField(msg, p + "Status", String(status));
    appendField(msg, p + "Type", String(interfaceType(i.name)));
    // A negative MTU would turn into a huge number when cast to unsigned, so it is reported as 0.
    appendField(msg, p + "MaxMTUSize", Uint(static_cast<uint64_t>(i.mtu < 0 ? 0 : i.mtu)));
    appendNetworkInterfaceStats(&msg, p, netClassDir, i.name);
    // The length test comes first and saves the file lookups for hardware addresses that are not
    // six bytes long. Ethernet rows have their own counter, so their numbers can differ from the
    // IP row's.
    if (i.hardwareAddr.size() == 6 && isWiredPort(netClassDir, i.name)) {
      std::string e = base::Sprintf("Device.Ethernet.Interface.%d.", ++ethIndex);
      appendField(msg, p + "LowerLayers", List({String(e)}));
      appendField(msg, e + "Enable", Bool(i.up));
      appendField(msg, e + "Status", String(status));
      appendField(msg, e + "Name", String(i.name));
      appendField(msg, e + "MACAddress", MAC(i.hardwareAddr));
    }
    // The rows above are already in the message, so an interface with unreadable addresses is
    // still reported, just without address rows.
    if (i.addrsErr) {
      logCollectorError("network.interface." + i.name + ".addresses", i.addrsErr);
      continue;
    }
    appendInterfaceAddressRows(msg, p, i.addrs);
  }
  // The total is known only after the loop, and the field is left out when no wired port was
  // found.
  if (ethIndex > 0) appendField(msg, "Device.Ethernet.InterfaceNumberOfEntries", Uint(ethIndex));
}

bool isWiredPort(const std::string& netClassDir, const std::string& name) {
  if (base::TrimSpace(netClassDir).empty() || name.empty()) return false;
  // The name becomes part of a path, so a slash or dot is refused. This also means a VLAN such as
  // eth0.100 gets no Ethernet row.
  if (name.find('/') != std::string::npos || name.find('.') != std::string::npos) return false;
  std::string d = netClassDir + "/" + name;
  auto has = [&](const char* entry) { return base::FileExists(d + "/" + entry); };
  // The wireless and bridge markers are checked before the name, so a wireless eth1 is not taken
  // for a wired port.
  if (has("wireless") || has("phy80211")) return false;
  if (has("bridge")) return false;
  // A plain eth name is enough on its own; one with an @, like other names, needs a device entry.
  if (base::HasPrefix(name, "eth") && name.find('@') == std::string::npos) return true;
  return has("device");
}

void appendNetworkInterfaceStats(Message* msg, const std::string& prefix, const std::string& netClassDir,
                                 const std::string& name) {
  if (!msg || base::TrimSpace(netClassDir).empty() || base::TrimSpace(name).empty()) return;
  static constexpr std::pair<const char*, const char*> kCounters[] = {
      {"BytesReceived", "rx_bytes"},     {"BytesSent", "tx_bytes"},
      {"PacketsReceived", "rx_packets"}, {"PacketsSent", "tx_packets"},
      {"ErrorsReceived", "rx_errors"},   {"ErrorsSent", "tx_errors"},
      {"DiscardPacketsReceived", "rx_dropped"}, {"DiscardPacketsSent", "tx_dropped"},
  };
  std::string dir = netClassDir + "/" + name + "/statistics/";
  for (const auto& [param, file] : kCounters) {
    std::string text = readTextFile(dir + file);
    std::string_view t = base::TrimSpace(text);
    uint64_t v = 0;
    if (t.empty()) continue;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The text must be a number to its last character and fit in 64 bits. Otherwise the counter is
    // left out, since a 0 would look like a real reading.
    if (ec != std::errc() || end != t.data() + t.size()) continue;
    appendField(*msg, prefix + "Stats." + param, Uint(v));
  }
}

void collectCPUInfoStatic(const base::Context& ctx, const base::CommandRunner& runner, Message& msg) {
  if (!runner) return;
  auto out = runner(ctx, "uname", {"-m"}, base::CommandOptions{});
  if (!out) return;
  std::string arch = tr181Architecture(out->stdout_text);
  // An unknown machine leaves out the entry count as well, so the count never appears without its
  // row.
  if (arch.empty()) return;
  appendField(msg, "Device.DeviceInfo.ProcessorNumberOfEntries", Uint(1));
  appendField(msg, "Device.DeviceInfo.Processor.1.Architecture", String(arch));
}

std::string tr181Architecture(std::string_view machine) {
  // Trimming removes the newline that uname prints, and lower case lets AMD64 match. Names outside
  // the lists, such as riscv64, give an empty string.
  std::string m = base::ToLower(base::TrimSpace(machine));
  if (m == "x86_64" || m == "amd64") return "x86_64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m == "x86") return "i386";
  if (m == "arm64" || m == "aarch64" || m == "arm" || base::HasPrefix(m, "armv")) return "arm";
  if (m == "mips" || m == "mips64" || m == "mipseb") return "mipseb";
  if (m == "mipsel" || m == "mipsle") return "mipsel";
  if (m == "ppc" || m == "ppc64" || m == "ppc64le" || m == "powerpc") return "powerpc";
  return {};
}

}  // namespace rodiravo::nusp::platforms
