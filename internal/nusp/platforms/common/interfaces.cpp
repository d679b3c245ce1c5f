#include "internal/nusp/platforms/common/interfaces.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/collector.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"

namespace rodiravo::nusp::platforms {

namespace {

std::vector<uint8_t> sockaddrBytes(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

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
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Unexpected(base::SyscallError("getifaddrs", errno));
  std::vector<osInterface> out;
  std::map<std::string, size_t> byName;
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // A link without a hardware address (a raw-IP modem, a tun) comes
    // without any address at all; it is listed all the same.
    const bool bareLink = !a->ifa_addr && !byName.count(a->ifa_name);
    if (!bareLink && (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET)) continue;
    osInterface i;
    i.name = a->ifa_name;
    i.up = a->ifa_flags & IFF_UP;
    i.loopback = a->ifa_flags & IFF_LOOPBACK;
    i.running = a->ifa_flags & IFF_RUNNING;
    if (bareLink) {
      i.index = static_cast<int>(::if_nametoindex(a->ifa_name));
    } else {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      i.index = ll->sll_ifindex;
      size_t hl = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      bool allZero = true;
      for (size_t k = 0; k < hl; ++k) allZero = allZero && ll->sll_addr[k] == 0;
      // An all-zero address (lo) counts as none.
      if (hl > 0 && !allZero) {
        i.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + hl);
      }
    }
    if (sock >= 0) {
      ifreq req{};
      std::strncpy(req.ifr_name, a->ifa_name, IFNAMSIZ - 1);
      if (::ioctl(sock, SIOCGIFMTU, &req) == 0) i.mtu = req.ifr_mtu;
    }
    byName.emplace(i.name, out.size());
    out.push_back(std::move(i));
  }
  if (sock >= 0) ::close(sock);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_name) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    std::string name = a->ifa_name;
    auto it = byName.find(name);
    if (it == byName.end()) it = byName.find(name.substr(0, name.find(':')));  // an IPv4 label
    if (it == byName.end()) continue;
    osIfaceAddr e{sockaddrBytes(a->ifa_addr), sockaddrBytes(a->ifa_netmask)};
    out[it->second].addrs.push_back(std::move(e));
  }
  ::freeifaddrs(list);
  std::stable_sort(out.begin(), out.end(), [](const osInterface& a, const osInterface& b) { return a.index < b.index; });
  return out;
}

bool isCellularNetdev(std::string_view name) {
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
  if (!up) return "Down";
  return running ? "Up" : "Dormant";
}

std::string interfaceType(std::string_view name) {
  if (base::HasPrefix(name, "utun") || base::HasPrefix(name, "tun")) return "Tunnel";
  if (base::HasPrefix(name, "lo")) return "Loopback";
  return "Normal";
}

void collectNetworkInterfacesStatic(Message& msg, const std::string& netClassDir) {
  auto ifaces = listOSInterfaces();
  if (!ifaces) {
    logCollectorError("network.interfaces", ifaces.error());
    return;
  }
  appendNetworkInterfaces(msg, netClassDir, *ifaces);
}

void appendInterfaceAddressRows(Message& msg, const std::string& prefix, const std::vector<osIfaceAddr>& addrs) {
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
      for (size_t k = 0; k < 16; ++k) net[k] = a.ip[k] & (k < a.mask.size() ? a.mask[k] : 0);
      int len = a.mask.size() == 16 ? maskLength(a.mask) : 0;
      appendField(msg, r + "Prefix", String(base::Sprintf("%s/%d", base::netip::AddrFrom16(net).String(), len)));
    }
  }
}

void appendNetworkInterfaces(Message& msg, const std::string& netClassDir, const std::vector<osInterface>& ifaces) {
  int ipIndex = 0, ethIndex = 0;
  for (const auto& i : ifaces) {
    if (!isListedInterface(i)) continue;
    std::string p = base::Sprintf("Device.IP.Interface.%d.", ++ipIndex);
    std::string status = interfaceStatus(i.up, i.running);
    appendField(msg, p + "Name", String(i.name));
    appendField(msg, p + "Enable", Bool(i.up));
    appendField(msg, p + "Status", String(status));
    appendField(msg, p + "Type", String(interfaceType(i.name)));
    appendField(msg, p + "MaxMTUSize", Uint(static_cast<uint64_t>(i.mtu < 0 ? 0 : i.mtu)));
    appendNetworkInterfaceStats(&msg, p, netClassDir, i.name);
    if (i.hardwareAddr.size() == 6 && isWiredPort(netClassDir, i.name)) {
      std::string e = base::Sprintf("Device.Ethernet.Interface.%d.", ++ethIndex);
      appendField(msg, p + "LowerLayers", List({String(e)}));
      appendField(msg, e + "Enable", Bool(i.up));
      appendField(msg, e + "Status", String(status));
      appendField(msg, e + "Name", String(i.name));
      appendField(msg, e + "MACAddress", MAC(i.hardwareAddr));
    }
    if (i.addrsErr) {
      logCollectorError("network.interface." + i.name + ".addresses", i.addrsErr);
      continue;
    }
    appendInterfaceAddressRows(msg, p, i.addrs);
  }
  if (ethIndex > 0) appendField(msg, "Device.Ethernet.InterfaceNumberOfEntries", Uint(ethIndex));
}

bool isWiredPort(const std::string& netClassDir, const std::string& name) {
  if (base::TrimSpace(netClassDir).empty() || name.empty()) return false;
  if (name.find('/') != std::string::npos || name.find('.') != std::string::npos) return false;
  std::string d = netClassDir + "/" + name;
  auto has = [&](const char* entry) { return base::FileExists(d + "/" + entry); };
  if (has("wireless") || has("phy80211")) return false;
  if (has("bridge")) return false;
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
    if (ec != std::errc() || end != t.data() + t.size()) continue;
    appendField(*msg, prefix + "Stats." + param, Uint(v));
  }
}

void collectCPUInfoStatic(const base::Context& ctx, const base::CommandRunner& runner, Message& msg) {
  if (!runner) return;
  auto out = runner(ctx, "uname", {"-m"}, base::CommandOptions{});
  if (!out) return;
  std::string arch = tr181Architecture(out->stdout_text);
  if (arch.empty()) return;
  appendField(msg, "Device.DeviceInfo.ProcessorNumberOfEntries", Uint(1));
  appendField(msg, "Device.DeviceInfo.Processor.1.Architecture", String(arch));
}

std::string tr181Architecture(std::string_view machine) {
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
