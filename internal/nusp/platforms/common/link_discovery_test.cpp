/*
 * Checks the LLDP writer, the Wi-Fi interface sets, the link medium and the MNDP merge against
 * inputs built in memory and one small directory tree. Neighbours from nb go through the writer
 * into a Message, which discoveryFieldMap turns into a map of path to text for the expectations to
 * compare. The Wi-Fi names, the interface paths, the inventory and the network class directory are
 * handed in by the tests, so the expected results are fixed. The merge test calls the template
 * directly with the router's host map and a small adapter for addresses.
 */
#include "internal/nusp/platforms/common/link_discovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/netip.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"

namespace rodiravo::nusp::platforms {
namespace {

namespace ld = linkdiscovery;
using namespace std::chrono_literals;

// A fixed instant instead of the clock lets EdgeCases compare LastUpdate for exact equality.
const ld::TimePoint T0 = ld::TimePoint(std::chrono::seconds(1'800'000'000));

// Sets what the writer tests need and leaves the MAC, the management addresses, the organizations
// and the description at their defaults; a test that needs one of these sets it on the returned
// value.
ld::LLDPNeighbor nb(std::string iface, uint8_t sub, std::string chassis, std::string port) {
  ld::LLDPNeighbor n;
  n.LocalInterface = std::move(iface);
  n.ChassisIDSubtype = sub;
  n.ChassisID = std::move(chassis);
  n.PortIDSubtype = 5;
  n.PortID = std::move(port);
  n.TTL = 120s;
  n.LastUpdate = T0;
  return n;
}

// Turning values into text drops their type, and a repeated path would keep its last value, so a
// check on the type has to read the Message itself.
std::map<std::string, std::string> discoveryFieldMap(const Message& m) {
  std::map<std::string, std::string> out;
  for (const auto& f : m.Fields()) out[f.Path] = ValueToString(f.Val);
  return out;
}

TEST(LLDPWriter, NotReadyAndEmpty) {
  Message m;
  // Not ready wins over a neighbour that is present: even the device count stays unwritten.
  appendLinkDiscoveryFieldsWith(m, {nb("eth0", 4, "aa", "1")}, false, {}, {});
  EXPECT_TRUE(m.Fields().empty());
  // Ready without neighbours writes a count of 0, which keeps "none found" apart from "not known".
  // Reusing m is fine because the first call left it empty.
  appendLinkDiscoveryFieldsWith(m, {}, true, {}, {});
  EXPECT_EQ(discoveryFieldMap(m), (std::map<std::string, std::string>{{"Device.LLDP.Discovery.DeviceNumberOfEntries", "0"}}));
}

// The grouping, numbering, cutting and host-matching rules as one table of
// neighbours and the parameters they must give.
TEST(LLDPWriter, EdgeCases) {
  // Subtype 0 is dropped. Of the seven neighbours six remain, and upper and lower share a device,
  // which gives the expected count of 5.
  auto skipped = nb("eth0", 0, "000", "p");
  auto kept = nb("eth0", 4, "000", "p");
  auto upper = nb("eth1", 4, "AA:BB:CC:00:11:22", "2");
  upper.SourceMAC = {0xaa, 0xbb, 0xcc, 0, 0x11, 0x22};
  // 70000 does not fit 16 bits and is expected as 65535, while the 1900 ms of lower become 1 whole
  // second.
  upper.TTL = 70000s;
  upper.ManagementAddresses = {{192, 0, 2, 50}};
  // The code differs from the one in lower only by letter case, so with equal subtype and data the
  // two give one entry. Together with 0012bb the device has 2.
  upper.Organizations = {{"00120f", 1, base::Bytes(200, 0xab), false}};
  // Differs from upper by case and a leading blank, yet belongs to the same device. Its port "10"
  // sorts before "2" as text, so lower becomes Port.1 although it comes second.
  auto lower = nb("eth1", 4, " aa:bb:cc:00:11:22", "10");
  lower.TTL = 1900ms;
  // Eight bytes are no Ethernet address, so this port must get no MACAddressList.
  lower.SourceMAC = base::Bytes(8, 1);
  lower.Organizations = {{"00120F", 1, base::Bytes(200, 0xab), false}, {"0012bb", 2, {1}, true}};
  // The description has 254 + 2 + 44 = 300 bytes. The expected 254 show that the two-byte
  // character at the limit is dropped as a whole, since half of it would be broken UTF-8.
  std::string desc(254, 'd');
  desc += "\xc3\xa9";  // bytes 255 and 256 (1-based) form one character
  desc += std::string(44, 'e');
  lower.PortDescription = desc;
  // The same chassis text as upper under another subtype stays a device of its own. The name is
  // covered by the set member wlan0, hence type 71.
  auto sub7 = nb("wlan0.20", 7, "AA:BB:CC:00:11:22", "x");
  auto sub10 = nb("br-lan", 10, "zz", "y");
  auto lan = nb("LAN1", 3, "q", "z");

  Message m;
  // Host 1 matches through the chassis MAC and host 2 through the management address of upper, so
  // the device's Host lists both.
  appendField(m, "Device.Hosts.Host.1.PhysAddress", String("AA:BB:CC:00:11:22"));
  appendField(m, "Device.Hosts.Host.2.IPv4Address.1.IPAddress", String("192.0.2.50"));
  appendField(m, "Device.Hosts.Host.2.PhysAddress", String("02:00:00:00:00:99"));
  appendField(m, "Device.Hosts.Host.3.Alias", String("192.0.2.50"));  // not an address field
  appendLinkDiscoveryFieldsWith(m, {skipped, kept, upper, lower, sub7, sub10, lan}, true, {"wlan0"},
                                {{"eth1", "Device.IP.Interface.2."}});
  auto f = discoveryFieldMap(m);
  const std::string D = "Device.LLDP.Discovery.Device.";
  // Keys sort as text: "10" < "3" < "4" < "7".
  const std::map<std::string, std::string> want = {
      {"Device.LLDP.Discovery.DeviceNumberOfEntries", "5"},
      {D + "1.ChassisIDSubtype", "10"},
      {D + "1.Port.1.PortID", "y"},
      {D + "2.ChassisIDSubtype", "3"},
      {D + "2.Port.1.LinkInformation.InterfaceType", "6"},
      {D + "3.ChassisID", "000"},
      {D + "4.ChassisID", "AA:BB:CC:00:11:22"},
      {D + "4.Interface", "Device.IP.Interface.2."},
      {D + "4.Host", "Device.Hosts.Host.1.,Device.Hosts.Host.2."},
      {D + "4.PortNumberOfEntries", "2"},
      {D + "4.Port.1.PortID", "10"},
      {D + "4.Port.1.TTL", "1"},
      {D + "4.Port.1.LinkInformation.InterfaceType", "6"},
      {D + "4.Port.2.PortID", "2"},
      {D + "4.Port.2.TTL", "65535"},
      {D + "4.Port.2.MACAddressList", "aa:bb:cc:00:11:22"},
      {D + "4.DeviceInformation.VendorSpecificNumberOfEntries", "2"},
      {D + "4.DeviceInformation.VendorSpecific.1.OrganizationCode", "00120F"},
      {D + "4.DeviceInformation.VendorSpecific.1.InformationType", "1"},
      {D + "4.DeviceInformation.VendorSpecific.2.OrganizationCode", "0012BB"},
      {D + "5.ChassisIDSubtype", "7"},
      {D + "5.Port.1.LinkInformation.InterfaceType", "71"},
  };
  // A missing path shows up as a mismatch with "", but operator[] also inserts it. The absent
  // paths below must therefore stay out of want, or their count would be 1.
  for (const auto& [k, v] : want) EXPECT_EQ(f[k], v) << k;
  std::string info;
  // 124 of the 200 data bytes are written, as 248 hex digits.
  for (int i = 0; i < 124; ++i) info += "ab";
  EXPECT_EQ(f[D + "4.DeviceInformation.VendorSpecific.1.Information"], info);
  EXPECT_EQ(f[D + "4.Port.1.PortDescription"].size(), 254u);
  for (const char* absent : {"1.Port.1.LinkInformation.InterfaceType", "4.Port.1.MACAddressList", "1.Interface",
                             "1.Host", "3.Port.1.PortDescription", "6.ChassisID"}) {
    EXPECT_EQ(f.count(D + absent), 0u) << absent;
  }
  EXPECT_EQ(m.Get(D + "4.Port.1.LastUpdate")->AsTime(), T0);
}

TEST(WiFiSets, MatchAndRuntimeSet) {
  EXPECT_TRUE(openWrtWiFiInterfaceMatch(" wlan0 ", {"wlan0"}));
  EXPECT_FALSE(openWrtWiFiInterfaceMatch("wlan0", {}));
  // A longer name counts only when a dot follows the member, so wlan00 and wlan0-1 are not covered
  // by wlan0.
  EXPECT_FALSE(openWrtWiFiInterfaceMatch("wlan00", {"wlan0"}));
  EXPECT_TRUE(openWrtWiFiInterfaceMatch("wlan0.20", {"wlan0"}));
  EXPECT_FALSE(openWrtWiFiInterfaceMatch("wlan0-1", {"wlan0"}));
  // An empty member would otherwise cover every name that starts with a dot.
  EXPECT_FALSE(openWrtWiFiInterfaceMatch(".x", {""}));

  auto set = runtimeWiFiInterfaceSetFrom([]() -> base::Result<std::vector<WirelessInterface>> {
    WirelessInterface a, b;
    a.Name = "wlan0";
    b.Name = "";
    return std::vector<WirelessInterface>{a, b};
  });
  EXPECT_EQ(set, (wifiInterfaceSet{"wlan0"}));
  EXPECT_TRUE(runtimeWiFiInterfaceSetFrom([]() -> base::Result<std::vector<WirelessInterface>> {
                return base::Unexpected(base::Error::New("no nl80211"));
              }).empty());
}

TEST(WiFiSets, LinkMediumOnFixtureSysfs) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs apart, and the removal clears what an aborted run with the
  // same id left behind.
  const fs::path root = fs::temp_directory_path() / ("h43-sysfs-" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (const char* d : {"eth0", "br-lan/bridge", "radio0/phy80211", "sta1/wireless", "vlan5/parent"}) {
    fs::create_directories(root / d);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // cases run.
  std::ofstream(root / "eth0" / "speed") << "1000\n";
  const struct {
    const char* name;
    wifiInterfaceSet set;
    const char* want;
  } cases[] = {
      {"eth0", {}, "Ethernet"},    {"br-lan", {}, ""},        {"radio0", {}, "Wi-Fi"},
      {"sta1", {}, "Wi-Fi"},       {"vlan5", {}, "Wi-Fi"},    {"wlan1", {}, "Wi-Fi"},
      {"tap9", {}, ""},            {"tap9", {"tap9"}, "Wi-Fi"}, {"eth0/../x", {"eth0/../x"}, ""},
      {"a b", {}, ""},             {"", {}, ""},              {" eth0 ", {}, "Ethernet"},
      {"Wlan1", {}, ""},
  };
  // wlan1 has no directory and is known by its name, where case matters: Wlan1 gives "". A name
  // with a slash gives "" even when the set holds it. EXPECT does not return early, so the removal
  // below is reached.
  for (const auto& c : cases) EXPECT_EQ(lldpLinkMedium(root.string(), c.name, c.set), c.want) << c.name;
  fs::remove_all(root);
}

// The router's own host records and address rule.
TEST(MNDPMerge, IntoLANHosts) {
  auto addIP = [](openWrtLANHost& h, const std::string& ip) { addHostIP(&h, ip); };
  // Lists IPv4 before IPv6, whatever the order in which the addresses came in.
  auto ips = [](const openWrtLANHost& h) {
    std::vector<std::string> out;
    for (const auto& a : h.ipv4) out.push_back(base::netip::AddrFrom4(a).String());
    for (const auto& a : h.ipv6) out.push_back(base::netip::AddrFrom16(a).String());
    return out;
  };
  openWrtLANHostMap hosts;
  auto& dhcp = hosts["02:00:00:00:00:01"];
  dhcp.mac = {2, 0, 0, 0, 0, 1};
  dhcp.hostname = "dhcp-name";
  dhcp.interfaceName = "br-lan";
  dhcp.addressSource = "DHCP";
  addHostIP(&dhcp, "192.0.2.10");
  ld::MNDPNeighbor a;
  a.MAC = {2, 0, 0, 0, 0, 1};
  a.Identity = "router";
  a.LocalInterface = "eth1";
  a.IPv4 = {{192, 0, 2, 10}, {192, 0, 2, 11}};
  a.SourceAddress = {192, 0, 2, 12};
  ld::MNDPNeighbor b;
  b.MAC = {2, 0, 0, 0, 0, 2};
  b.LocalInterface = " eth2 ";
  b.IPv6 = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}};
  b.SourceAddress = {127, 0, 0, 1};  // not kept
  // Same MAC as b, so both fold into one host. b has already set the interface to eth2, and c can
  // fill in only the empty hostname.
  ld::MNDPNeighbor c = b;
  c.LocalInterface = "eth3";
  c.Identity = "late name";
  ld::MNDPNeighbor bad;
  bad.MAC = {1, 2, 3};

  // With MNDP not ready the merge returns before it touches the map; the true LLDP flag has no
  // effect.
  mergeMNDPHosts(hosts, {}, {a, b, c, bad}, true, false, addIP);
  EXPECT_EQ(hosts.size(), 1u);
  EXPECT_FALSE(hosts.begin()->second.active);

  mergeMNDPHosts(hosts, {}, {a, b, c, bad}, false, true, addIP);
  ASSERT_EQ(hosts.size(), 2u);
  const auto& h1 = hosts["02:00:00:00:00:01"];
  EXPECT_EQ(h1.hostname, "dhcp-name");
  EXPECT_EQ(h1.interfaceName, "br-lan");
  EXPECT_EQ(h1.addressSource, "DHCP");
  EXPECT_TRUE(h1.active);
  EXPECT_EQ(ips(h1), (std::vector<std::string>{"192.0.2.10", "192.0.2.11", "192.0.2.12"}));
  const auto& h2 = hosts["02:00:00:00:00:02"];
  EXPECT_EQ(h2.mac, (hardwareAddr{2, 0, 0, 0, 0, 2}));
  EXPECT_EQ(h2.interfaceName, "eth2");
  EXPECT_EQ(h2.hostname, "late name");  // the first neighbour had none
  EXPECT_TRUE(h2.active);
  EXPECT_EQ(ips(h2), (std::vector<std::string>{"fe80::5"}));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
