/*
 * Checks how the router's LAN host list is built from several sources and written out as
 * Device.Hosts fields. The first tests exercise single rules: address filtering, interface types
 * and interface numbering. The later ones fill a hostsFixture, whose sources are files in a
 * temporary tree (leases, ARP, wireless config) and callbacks for kernel neighbours, interface
 * paths and link discovery, then collect and look hosts up by MAC with find. The callbacks read
 * the fixture's members when they run, so a test has to fill those before it collects.
 */
#include "internal/nusp/platforms/openwrt/openwrt_hosts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/log.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"
#include "internal/nusp/platforms/wifi/openwrt_wifi.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::fieldTexts;
using testing::openWrtFixture;

// IPv4 comes before IPv6 and each family keeps its stored order, so an expectation shows both how
// an address was classed and whether its list was sorted.
std::vector<std::string> hostAddressTexts(const openWrtLANHost& h) {
  std::vector<std::string> out;
  for (const auto& a : h.ipv4) out.push_back(base::netip::AddrFrom4(a).String());
  for (const auto& a : h.ipv6) out.push_back(base::netip::AddrFrom16(a).String());
  return out;
}

TEST(LANHostRules, AddHostIP) {
  struct {
    std::string in;
    std::vector<std::string> kept;
  } cases[] = {
      {"192.168.1.20", {"192.168.1.20"}},
      {" 192.168.1.21\t", {"192.168.1.21"}},
      {"fe80::1%br-lan", {"fe80::1"}},
      {"::ffff:192.168.1.20", {"192.168.1.20"}},
      {"2001:db8::5", {"2001:db8::5"}},
      {"169.254.3.4", {"169.254.3.4"}},
      {"127.0.0.1", {}},
      {"::1", {}},
      {"0.0.0.0", {}},
      {"::", {}},
      {"224.0.0.1", {}},
      {"ff02::1", {}},
      // The mapped forms of refused IPv4 addresses are refused too.
      {"::ffff:127.0.0.1", {}},
      {"::ffff:0.0.0.0", {}},
      {"::ffff:224.0.0.1", {}},
      {"", {}},
      {"192.168.1", {}},
      {"not-an-ip", {}},
      {"%eth0", {}},
  };
  for (const auto& c : cases) {
    // A new host for each case keeps an address from an earlier row out of the comparison.
    openWrtLANHost h;
    addHostIP(&h, c.in);
    EXPECT_EQ(hostAddressTexts(h), c.kept) << c.in;
  }
  openWrtLANHost h;
  for (const char* a : {"10.0.0.2", "::ffff:10.0.0.2", "fe80::1%wlan0", "fe80::1", "10.0.0.1"}) addHostIP(&h, a);
  EXPECT_THAT(hostAddressTexts(h), ElementsAre("10.0.0.2", "10.0.0.1", "fe80::1"));  // sorted only by the collection
  // A null host has to be tolerated; getting past this call without a crash is the whole check.
  addHostIP(nullptr, "10.0.0.3");
}

TEST(LANHostRules, InterfaceTypesAndWiFiSets) {
  // The type comes from the name alone, after trimming and without regard to case. A bridge, a lan
  // port and an empty name fall through to "Other".
  for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"WLAN0", "Wi-Fi"}, {"  phy0-ap0 ", "Wi-Fi"}, {"eth1", "Ethernet"}, {"Eth0.2", "Ethernet"},
           {"lan1", "Other"}, {"br-lan", "Other"}, {"", "Other"}}) {
    EXPECT_EQ(hostInterfaceType(name), type) << name;
  }
  const std::set<std::string> set = {"wlan0", "phy1-ap0"};
  // A name matches when it equals an entry after trimming or continues it with a dot: wlan0.20
  // belongs to wlan0, but wlan00 and wlan0-1 go on with another character and do not. A bare
  // trailing dot is enough.
  for (auto [name, match] : std::vector<std::pair<std::string, bool>>{{" wlan0 ", true},
                                                                    {"wlan0.20", true},
                                                                    {"phy1-ap0.sta1", true},
                                                                    {"wlan00", false},
                                                                    {"wlan0-1", false},
                                                                    {"wlan0.", true},
                                                                    {"wlan", false},
                                                                    {"", false}}) {
    EXPECT_EQ(openWrtWiFiInterfaceMatch(name, set), match) << name;
  }
  EXPECT_FALSE(openWrtWiFiInterfaceMatch("wlan0", {}));
}

TEST(LANHostRules, InterfacePathsNumberAsTheInterfaceRows) {
  auto iface = [](std::string name, std::vector<uint8_t> hw, bool loopback = false) {
    osInterface i;
    i.name = std::move(name);
    i.hardwareAddr = std::move(hw);
    i.loopback = loopback;
    return i;
  };
  const std::vector<uint8_t> mac = {2, 0, 0, 0, 0, 1};
  // Skipped interfaces use up no number: lo and wg0 are left out, so eth0 is 1, wwan0 is 2 and
  // br-lan is 3. A missing hardware address is not what excludes wg0, since wwan0 has none either
  // and still gets a row.
  auto paths = ipInterfacePathsFor(
      {iface("lo", {}, true), iface("eth0", mac), iface("wg0", {}), iface("wwan0", {}), iface("br-lan", mac)});
  EXPECT_EQ(paths, (std::map<std::string, std::string>{{"eth0", "Device.IP.Interface.1."},
                                                       {"wwan0", "Device.IP.Interface.2."},
                                                       {"br-lan", "Device.IP.Interface.3."}}));
  // Numbered as the network-interfaces collector numbers its rows.
  Message m;
  // wwan0 must land on row 2 here as well. If the two counts drifted apart, a host's
  // Layer3Interface would point at another interface's row.
  appendNetworkInterfaces(m, "/nonexistent",
                          {iface("lo", {}, true), iface("eth0", mac), iface("wg0", {}), iface("wwan0", {})});
  EXPECT_THAT(fieldTexts(m, "Device.IP.Interface.2.Name"), ElementsAre("Device.IP.Interface.2.Name=wwan0"));
}

// A router with the five sources in a fixture tree.
struct hostsFixture : openWrtFixture {
  // Built before the constructor body runs, which then swaps in the test's hooks. Two of them
  // capture this, so the fixture must stay in place, neither copied nor moved, for as long as the
  // backend is used.
  std::shared_ptr<OpenWrtBackend> b = backend();
  std::vector<linuxNeighborObservation> neighbours;
  // Empty means the neighbour source works; once set, that source fails with this error and the
  // neighbours vector is ignored.
  base::Error neighbourErr;
  std::vector<std::pair<std::string, std::string>> mndp;  // MAC, name
  hostsFixture() {
    // Gives an empty list rather than an error, so the Wi-Fi interface names in these tests come
    // from the config and the net directory of the tree.
    b->wifi->readers.runtimeInterfaces = [] { return base::Result<std::vector<WirelessInterface>>(); };
    b->routeNeighbors = [this]() -> base::Result<std::vector<linuxNeighborObservation>> {
      if (neighbourErr) return base::Unexpected(neighbourErr);
      return neighbours;
    };
    // guest0.20 and lan9 are missing on purpose: a host seen there gets no layer-3 path from that
    // interface.
    b->interfacePaths = [] {
      return std::map<std::string, std::string>{{"br-lan", "Device.IP.Interface.3."},
                                                {"guest0", "Device.IP.Interface.4."},
                                                {"eth1", "Device.IP.Interface.5."}};
    };
    // Stands in for link discovery: fills what is empty, as MNDP does.
    b->mergeLinkDiscoveryHosts = [this](openWrtLANHostMap& hosts) {
      // lanHostFor adds a host for a MAC that is not in the map yet, which is how a device known
      // only to link discovery enters the list. A name from an earlier source is kept, while the
      // active flag is set in any case.
      for (const auto& [mac, name] : mndp) {
        auto* h = lanHostFor(hosts, mac);
        if (h->hostname.empty()) h->hostname = name;
        h->active = true;
      }
    };
    // The radio's interface is called guest0, which the name rules would class as "Other". A
    // "Wi-Fi" type on it therefore proves that the configured interface set was consulted.
    dir.write("config/wireless",
              "config wifi-device 'radio0'\n\toption band '2g'\n\n"
              "config wifi-iface 'ap0'\n\toption device 'radio0'\n\toption ifname 'guest0'\n\toption mode 'ap'\n");
    // This entry marks guest0 as an existing wireless device; a configured interface without one
    // is left out of the Wi-Fi set.
    dir.write("net/guest0/phy80211/name", "phy0\n");
  }
  // The IP must be valid because the parse result is used unchecked. A MAC that does not parse
  // becomes an empty address, which is how the test makes a neighbour without one.
  void neighbour(const std::string& ip, const std::string& mac, const std::string& dev) {
    linuxNeighborObservation o;
    o.IP = *base::netip::ParseAddr(ip);
    o.MAC = parseHardwareAddr(mac).value_or(hardwareAddr{});
    o.InterfaceName = dev;
    neighbours.push_back(o);
  }
  // Unix seconds from the fixture's clock. Lease expiries are written relative to it, so remaining
  // times compare exactly: t + 3600 reads back as 3600.
  int64_t now() { return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count(); }
};

// The result points into the caller's vector and is null when no host has the MAC. Pass the MAC in
// lowercase with colons, as hardwareAddrString writes it.
const openWrtLANHost* find(const std::vector<openWrtLANHost>& hosts, const std::string& mac) {
  for (const auto& h : hosts) {
    if (hardwareAddrString(h.mac) == mac) return &h;
  }
  return nullptr;
}

TEST(LANHosts, SourcesMergeByMAC) {
  hostsFixture f;
  const auto t = f.now();
  // A station, also in the ARP table on the bridge.
  const wifiStationRowMap stations = {{"02:00:00:00:00:0a", "Device.WiFi.AccessPoint.1.AssociatedDevice.1."},
                                      {"00:00:00:00:00:00", "Device.WiFi.AccessPoint.1.AssociatedDevice.2."}};
  // Two addresses for one MAC must end up on one host. guest0.20 counts as Wi-Fi because it is a
  // sub-interface of guest0.
  f.neighbour("192.168.1.30", "02:00:00:00:00:0b", "guest0.20");
  f.neighbour("fe80::b", "02:00:00:00:00:0b", "guest0.20");
  f.neighbour("192.168.1.40", "02:00:00:00:00:0c", "eth1");
  f.neighbour("192.168.1.41", "", "eth1");                     // no MAC
  f.neighbour("192.168.1.42", "01:00:5e:00:00:01", "br-lan");  // group address
  f.neighbour("192.168.1.43", "02:00:00:00:00:0d", "lan9");    // no Device.IP. row
  // Each lease line holds the expiry, MAC, address, name and client id; expiry 0 means the lease
  // does not end and "*" means no name. The duid line and the IPv6 lease after it must add no
  // host: the second field of the latter is an id, not a MAC.
  f.dir.write("tmp/dhcp.leases",
              base::Sprintf("%d 02:00:00:00:00:0a 192.168.1.30 phone 01:02:00:00:00:00:0a\n"
                            "0 02:00:00:00:00:0c 192.168.1.40 * *\n"
                            "%d 02:00:00:00:00:0e 192.168.1.4 printer\n"
                            "soon 02:00:00:00:00:0f 192.168.1.50 nas\n"
                            "%d 02:00:00:00:00:10 192.168.1.51 *\n"
                            "%d 02:00:00:00:00:0b 192.168.1.4\n"  // three fields
                            "duid 00:01:00:01:2c:00:00:00:00:00:00:01\n"
                            "%d 12345678 2001:db8::7 v6host 00:01:00:01\n",
                            t + 3600, t + 600, t - 5, t, t + 60));
  f.dir.write("proc/arp",
              "IP address       HW type     Flags       HW address            Mask     Device\n"
              "192.168.1.30     0x1         0x2         02:00:00:00:00:0a     *        br-lan\n"
              "192.168.1.60     0x1         0x2         02:00:00:00:00:11     *        br-lan\n"
              "192.168.1.30     0x1         0x2         02:00:00:00:00:0b     *        br-lan\n"
              "192.168.1.61     0x1         0x0         00:00:00:00:00:00     *        br-lan\n"
              "192.168.1.62     0x1\n");
  // The first two MACs already have hosts without a name, so discovery fills it in; the third is
  // unknown to the other sources and becomes a new host.
  f.mndp = {{"02:00:00:00:00:0c", "router-b"}, {"02:00:00:00:00:10", "switch"}, {"02:00:00:00:00:12", "ap"}};

  const auto hosts = f.b->collectLANHosts(stations);
  std::vector<std::string> macs;
  for (const auto& h : hosts) macs.push_back(hardwareAddrString(h.mac));
  // The list is sorted by MAC. The zero-MAC station, the group address, the neighbour without a
  // MAC and the unusable ARP lines leave no trace in it.
  EXPECT_THAT(macs, ElementsAre("02:00:00:00:00:0a", "02:00:00:00:00:0b", "02:00:00:00:00:0c", "02:00:00:00:00:0d",
                                "02:00:00:00:00:0e", "02:00:00:00:00:0f", "02:00:00:00:00:10", "02:00:00:00:00:11",
                                "02:00:00:00:00:12"));

  // The station keeps its Wi-Fi type and row, and takes the bridge from ARP.
  const auto* a = find(hosts, "02:00:00:00:00:0a");
  EXPECT_EQ(a->associatedDevice, "Device.WiFi.AccessPoint.1.AssociatedDevice.1.");
  EXPECT_EQ(a->interfaceType, "Wi-Fi");
  EXPECT_EQ(a->interfaceName, "br-lan");
  EXPECT_EQ(a->layer3Interface, "Device.IP.Interface.3.");
  EXPECT_TRUE(a->active);
  EXPECT_EQ(a->hostname, "phone");
  EXPECT_EQ(a->addressSource, "DHCP");
  EXPECT_EQ(a->leaseTimeRemaining, 3600);
  EXPECT_THAT(hostAddressTexts(*a), ElementsAre("192.168.1.30"));

  // Seen by the kernel on a Wi-Fi sub-interface, then in ARP on the bridge:
  // Wi-Fi stays, the route neighbour's layer-3 path stays (none for guest0.20,
  // so the bridge's fills it), addresses from both.
  const auto* b = find(hosts, "02:00:00:00:00:0b");
  EXPECT_EQ(b->interfaceType, "Wi-Fi");
  EXPECT_EQ(b->interfaceName, "br-lan");
  EXPECT_EQ(b->layer3Interface, "Device.IP.Interface.3.");
  // Neither a neighbour built as above nor an ARP line makes a host active. Host a is active as a
  // station, host c through link discovery.
  EXPECT_FALSE(b->active);
  EXPECT_EQ(b->addressSource, "");  // its lease line has three fields
  EXPECT_THAT(hostAddressTexts(*b), ElementsAre("192.168.1.30", "fe80::b"));

  // A lease without expiry; the MNDP identity fills the "*" name.
  const auto* c = find(hosts, "02:00:00:00:00:0c");
  // -1 stands for a lease that does not expire, so it must stay distinct from the 0 of an expired
  // one.
  EXPECT_EQ(c->leaseTimeRemaining, -1);
  EXPECT_EQ(c->hostname, "router-b");
  EXPECT_EQ(c->interfaceType, "Ethernet");
  EXPECT_EQ(c->layer3Interface, "Device.IP.Interface.5.");
  EXPECT_TRUE(c->active);

  const auto* d = find(hosts, "02:00:00:00:00:0d");
  // lan9 matches neither the Wi-Fi set nor a known name pattern, and it has no entry in
  // interfacePaths, hence the empty path.
  EXPECT_EQ(d->interfaceType, "Other");
  EXPECT_EQ(d->layer3Interface, "");

  // Lease-only hosts: no interface, not active; past and unreadable expiry give 0.
  const auto* e = find(hosts, "02:00:00:00:00:0e");
  EXPECT_EQ(e->interfaceName, "");
  EXPECT_FALSE(e->active);
  EXPECT_EQ(e->leaseTimeRemaining, 600);
  EXPECT_EQ(find(hosts, "02:00:00:00:00:0f")->leaseTimeRemaining, 0);
  // Expired five seconds ago: t - 5 would give -5, which is raised to 0.
  EXPECT_EQ(find(hosts, "02:00:00:00:00:10")->leaseTimeRemaining, 0);
  EXPECT_EQ(find(hosts, "02:00:00:00:00:10")->hostname, "switch");

  // Only in ARP on the bridge: "Other", inactive.
  const auto* g = find(hosts, "02:00:00:00:00:11");
  EXPECT_EQ(g->interfaceType, "Other");
  EXPECT_EQ(g->interfaceName, "br-lan");
  EXPECT_FALSE(g->active);

  // Only from link discovery.
  EXPECT_TRUE(find(hosts, "02:00:00:00:00:12")->active);
}

TEST(LANHosts, RouterWiFiInterfaceSet) {
  hostsFixture f;
  // radio0 itself is not in the set, since the tree has no net/radio0 entry for it.
  EXPECT_EQ(f.b->openWrtWiFiInterfaceSet(), std::set<std::string>{"guest0"});
  // A vendor radio that is a network device of its own joins by its name.
  f.dir.write("config/wireless",
              "config wifi-device 'ra0'\n\n"
              "config wifi-iface\n\toption device 'ra0'\n\toption ifname 'guest0'\n\n"
              "config wifi-device 'radio1'\n\n"
              "config wifi-iface\n\toption device 'radio1'\n\toption ifname 'ghost1'\n");
  // ra0 now exists as a wireless device and joins the set. ghost1 is configured but has no entry
  // under net, so it stays out.
  f.dir.write("net/ra0/phy80211/name", "phy1\n");
  EXPECT_EQ(f.b->openWrtWiFiInterfaceSet(), (std::set<std::string>{"guest0", "ra0"}));
}

TEST(LANHosts, FailingAndMissingSources) {
  hostsFixture f;
  // One failing source must not cost the others: the host from ARP is still collected and the
  // error shows up as a single warning.
  f.neighbourErr = base::Error::New("rtnetlink socket: permission denied");
  // No header: the first line is an entry.
  f.dir.write("proc/arp", "192.168.1.7 0x1 0x2 02:00:00:00:00:07 * guest0\n");
  base::LogCapture logs;
  auto hosts = f.b->collectLANHosts({});
  EXPECT_THAT(logs.Messages(),
              ElementsAre("[USP] Collector warning: source=openwrt.hosts.rtnetlink continue_on_error=true "
                          "err=rtnetlink socket: permission denied"));
  // Stops the test on a wrong count, because the next lines index the first host.
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].interfaceType, "Wi-Fi");  // the radio's interface, whatever its name
  EXPECT_EQ(hosts[0].layer3Interface, "Device.IP.Interface.4.");

  // No leases file, no ARP table, no neighbours: no host and no log line.
  hostsFixture g;
  base::LogCapture quiet;
  Message m;
  // Absent files are a normal state, unlike the failing neighbour read above, so nothing is
  // logged. The count is still written, as 0.
  g.b->appendHostFields(m, {});
  EXPECT_THAT(fieldTexts(m), ElementsAre("Device.Hosts.HostNumberOfEntries=0"));
  EXPECT_THAT(quiet.Messages(), IsEmpty());
}

TEST(LANHosts, Fields) {
  openWrtLANHost a;
  a.mac = {0x02, 0xAA, 0, 0, 0, 1};
  a.hostname = "phone";
  a.interfaceName = "br-lan";
  a.interfaceType = "Wi-Fi";
  a.associatedDevice = "Device.WiFi.AccessPoint.1.AssociatedDevice.1.";
  a.layer3Interface = "Device.IP.Interface.3.";
  a.addressSource = "DHCP";
  a.leaseTimeRemaining = -1;
  a.active = true;
  // With nothing but a MAC, this host shows which fields are optional: its row has PhysAddress,
  // Active and the two address counts, and no address, lease, interface or name field.
  openWrtLANHost b;
  b.mac = {0x02, 0, 0, 0, 0, 2};
  openWrtLANHost c;
  c.mac = {0x02, 0, 0, 0, 0, 3};
  for (const char* ip : {"192.168.1.30", "fe80::1", "192.168.1.4"}) addHostIP(&a, ip);
  for (const char* ip : {"fe80::9", "2001:db8::1"}) addHostIP(&c, ip);
  // The collection sorts each list; do the same here.
  std::sort(a.ipv4.begin(), a.ipv4.end());
  std::sort(c.ipv6.begin(), c.ipv6.end());
  Message m;
  appendLANHostFields(m, {a, b, c});
  EXPECT_THAT(fieldTexts(m),
              ElementsAre("Device.Hosts.HostNumberOfEntries=3", "Device.Hosts.Host.1.PhysAddress=02:aa:00:00:00:01",
                          "Device.Hosts.Host.1.IPAddress=192.168.1.4", "Device.Hosts.Host.1.AddressSource=DHCP",
                          "Device.Hosts.Host.1.LeaseTimeRemaining=-1",
                          "Device.Hosts.Host.1.AssociatedDevice=Device.WiFi.AccessPoint.1.AssociatedDevice.1.",
                          "Device.Hosts.Host.1.Layer3Interface=Device.IP.Interface.3.",
                          "Device.Hosts.Host.1.InterfaceType=Wi-Fi", "Device.Hosts.Host.1.HostName=phone",
                          "Device.Hosts.Host.1.Active=true", "Device.Hosts.Host.1.IPv4AddressNumberOfEntries=2",
                          "Device.Hosts.Host.1.IPv6AddressNumberOfEntries=1",
                          "Device.Hosts.Host.1.IPv4Address.1.IPAddress=192.168.1.4",
                          "Device.Hosts.Host.1.IPv4Address.2.IPAddress=192.168.1.30",
                          "Device.Hosts.Host.1.IPv6Address.1.IPAddress=fe80::1",
                          "Device.Hosts.Host.2.PhysAddress=02:00:00:00:00:02", "Device.Hosts.Host.2.Active=false",
                          "Device.Hosts.Host.2.IPv4AddressNumberOfEntries=0",
                          "Device.Hosts.Host.2.IPv6AddressNumberOfEntries=0",
                          "Device.Hosts.Host.3.PhysAddress=02:00:00:00:00:03",
                          "Device.Hosts.Host.3.IPAddress=2001:db8::1", "Device.Hosts.Host.3.Active=false",
                          "Device.Hosts.Host.3.IPv4AddressNumberOfEntries=0",
                          "Device.Hosts.Host.3.IPv6AddressNumberOfEntries=2",
                          "Device.Hosts.Host.3.IPv6Address.1.IPAddress=2001:db8::1",
                          "Device.Hosts.Host.3.IPv6Address.2.IPAddress=fe80::9"));
}

TEST(LANHosts, WrittenAfterTheWiFiRowsAlsoWithoutRadios) {
  hostsFixture f;
  f.dir.write("config/wireless", "");
  // With the empty config and without this entry the router has no radio left, yet the Wi-Fi
  // collection must still go on to write the hosts.
  std::filesystem::remove_all(f.dir.file("net/guest0"));
  f.dir.write("proc/arp", "IP address HW type Flags HW address Mask Device\n"
                          "192.168.1.9 0x1 0x2 02:00:00:00:00:09 * wlan0\n");
  Message m;
  f.b->wifi->appendWiFiFields(base::Background(), m);
  auto all = fieldTexts(m);
  // The host count has to follow directly on the last Wi-Fi count, so the test looks at the
  // neighbouring field rather than just at its presence.
  auto wifiEnd = std::find(all.begin(), all.end(), "Device.WiFi.EndPointNumberOfEntries=0");
  ASSERT_NE(wifiEnd, all.end());
  EXPECT_EQ(*(wifiEnd + 1), "Device.Hosts.HostNumberOfEntries=1");
  EXPECT_THAT(fieldTexts(m, "Device.Hosts.Host.1.InterfaceType"),
              ElementsAre("Device.Hosts.Host.1.InterfaceType=Wi-Fi"));  // by its name: no radio lists wlan0
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
