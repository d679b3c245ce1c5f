// The generic Linux Wi-Fi inventory writer and host table on fixture
// inventories, station collections, ARP tables and lease files.
#include <gtest/gtest.h>

#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/wifi/linux_wifi.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::fieldMap;
using testing::tempDir;

// A fixed clock keeps the lease arithmetic exact: an expiry of 1700000600 has 600 seconds left.
const base::Clock::WallTime kNow = base::Clock::WallTime(std::chrono::seconds(1'700'000'000));

// The interface is up, and a frequency of 0 or an empty width stands for a value the kernel did
// not report.
WirelessInterface wifiIface(std::string name, int phy, std::string mode, int64_t freq = 0, std::string width = "") {
  WirelessInterface w;
  w.Name = std::move(name);
  w.PHY = phy;
  w.Mode = std::move(mode);
  w.Up = true;
  w.Frequency = freq;
  w.ChannelWidth = std::move(width);
  return w;
}

// The MAC text must be valid, because the parse result is dereferenced unchecked. Source is
// preset, so a test of the labelling has to clear it first.
AssocEntry station(const char* mac) {
  AssocEntry e;
  e.MAC = *parseHardwareAddr(mac);
  e.Source = "nl80211";
  return e;
}

// Both paths point to files that are not created, and the function members stay empty, so a test
// sees only the sources it adds itself.
linuxWiFiSources noSources(const tempDir& d) {
  linuxWiFiSources s;
  s.arpPath = d.file("missing-arp");
  s.leasePaths = {d.file("missing-leases")};
  return s;
}

// Checks row numbering, the values a radio takes from its interfaces, and which fields stay out
// when their source is silent.
TEST(LinuxWiFiInventory, RadiosSSIDsAndAccessPoints) {
  tempDir d;
  auto src = noSources(d);
  // Only wlan0 has info, with blanks around its name: the writer must trim it to "home" and write
  // no SSID for the two others.
  src.info = [](const std::string& n) -> base::Result<InterfaceInfo> {
    if (n != "wlan0") return base::Unexpected(base::Error::New("no info"));
    InterfaceInfo i;
    i.SSID = "  home ";
    return i;
  };
  // Frequency 0 on the first interface forces Radio 1 to take 5180 from wlan0-1, which gives 5GHz
  // and channel 36.
  auto w0 = wifiIface("wlan0", 0, "ap", 0);
  w0.HardwareAddr = parseHardwareAddr("02:00:00:00:00:01");
  // Listed in reverse on purpose: sorting must put wlan0 and wlan0-1 on Radio 1 as SSID 1 and 2,
  // and wlan1 on Radio 2 as SSID 3.
  const std::vector<WirelessInterface> inv = {wifiIface("wlan1", 1, "ap", 2300, "40"), wifiIface("wlan0-1", 0, "ap", 5180),
                                              w0};
  linuxStationCollections st;
  // The braces fill Stations, Attempted, Succeeded and Errors in that order.
  st["wlan0"] = {{station("02:aa:00:00:00:01")}, {"nl80211"}, true, {}};
  // Both sources were tried and failed, so AccessPoint.3 must have no station count at all.
  st["wlan1"] = {{}, {"hostapd", "nl80211"}, false, {"a", "b"}};
  Message m;
  const auto refs = appendLinuxWiFiInventory(m, inv, st, kNow, src);
  auto f = fieldMap(m);
  EXPECT_EQ(f["Device.WiFi.Radio.1.Name"], "phy0");
  EXPECT_EQ(f["Device.WiFi.Radio.1.OperatingFrequencyBand"], "5GHz");
  EXPECT_EQ(f["Device.WiFi.Radio.1.Channel"], "36");
  EXPECT_EQ(f["Device.WiFi.SSID.1.Name"], "wlan0");
  EXPECT_EQ(f["Device.WiFi.SSID.1.SSID"], "home");
  EXPECT_EQ(f["Device.WiFi.SSID.1.BSSID"], "02:00:00:00:00:01");
  EXPECT_EQ(f["Device.WiFi.SSID.1.LowerLayers"], "Device.WiFi.Radio.1.");
  EXPECT_EQ(f["Device.WiFi.SSID.2.Name"], "wlan0-1");
  EXPECT_FALSE(f.count("Device.WiFi.SSID.2.SSID"));
  EXPECT_EQ(f["Device.WiFi.Radio.2.Name"], "phy1");
  // 2300 is the lowest frequency still given the 2.4GHz band, yet it is no channel, so the band
  // appears and the channel does not.
  EXPECT_EQ(f["Device.WiFi.Radio.2.OperatingFrequencyBand"], "2.4GHz");
  EXPECT_FALSE(f.count("Device.WiFi.Radio.2.Channel"));
  EXPECT_EQ(f["Device.WiFi.Radio.2.OperatingChannelBandwidth"], "40MHz");
  EXPECT_EQ(f["Device.WiFi.SSID.3.Name"], "wlan1");
  EXPECT_EQ(f["Device.WiFi.AccessPoint.1.SSIDReference"], "Device.WiFi.SSID.1.");
  EXPECT_EQ(f["Device.WiFi.AccessPoint.1.Status"], "Enabled");
  EXPECT_EQ(f["Device.WiFi.AccessPoint.1.AssociatedDeviceNumberOfEntries"], "1");
  EXPECT_FALSE(f.count("Device.WiFi.AccessPoint.3.AssociatedDeviceNumberOfEntries")) << "no source answered";
  EXPECT_EQ(f["Device.WiFi.RadioNumberOfEntries"], "2");
  EXPECT_EQ(f["Device.WiFi.SSIDNumberOfEntries"], "3");
  EXPECT_EQ(f["Device.WiFi.AccessPointNumberOfEntries"], "3");
  EXPECT_EQ(refs.at("02:aa:00:00:00:01"), "Device.WiFi.AccessPoint.1.AssociatedDevice.1.");
}

// Runs the same two VLAN collections with and without a parent ap, then covers a client interface
// and an empty inventory.
TEST(LinuxWiFiInventory, VLANsFoldIntoTheirAccessPoint) {
  tempDir d;
  const auto src = noSources(d);
  linuxStationCollections st;
  st["wlan0.v1"] = {{station("02:aa:00:00:00:01")}, {"nl80211"}, true, {}};
  st["wlan0.v2"] = {{station("02:aa:00:00:00:02")}, {"nl80211"}, true, {}};
  {
    Message m;
    // wlan0 has no collection of its own; its count of 2 comes wholly from the folded VLANs, which
    // also makes the count appear at all.
    appendLinuxWiFiInventory(
        m, {wifiIface("wlan0", 0, "ap"), wifiIface("wlan0.v1", 0, "ap-vlan"), wifiIface("wlan0.v2", 0, "ap-vlan")}, st, kNow, src);
    auto f = fieldMap(m);
    EXPECT_EQ(f["Device.WiFi.SSIDNumberOfEntries"], "1");
    EXPECT_EQ(f["Device.WiFi.AccessPointNumberOfEntries"], "1");
    EXPECT_EQ(f["Device.WiFi.AccessPoint.1.AssociatedDeviceNumberOfEntries"], "2");
  }
  {
    Message m;
    // Without an ap the first VLAN by name takes the rows and absorbs the second one's station.
    appendLinuxWiFiInventory(m, {wifiIface("wlan0.v1", 0, "ap-vlan"), wifiIface("wlan0.v2", 0, "ap-vlan")}, st, kNow, src);
    auto f = fieldMap(m);
    EXPECT_EQ(f["Device.WiFi.SSID.1.Name"], "wlan0.v1");
    EXPECT_EQ(f["Device.WiFi.AccessPointNumberOfEntries"], "1");
    EXPECT_EQ(f["Device.WiFi.AccessPoint.1.AssociatedDeviceNumberOfEntries"], "2");
  }
  {
    Message m;
    // A client interface gets an SSID row and is counted as an end point, but makes no access
    // point.
    appendLinuxWiFiInventory(m, {wifiIface("wlan2", 0, "station")}, {}, kNow, src);
    auto f = fieldMap(m);
    EXPECT_EQ(f["Device.WiFi.SSIDNumberOfEntries"], "1");
    EXPECT_EQ(f["Device.WiFi.AccessPointNumberOfEntries"], "0");
    EXPECT_EQ(f["Device.WiFi.EndPointNumberOfEntries"], "1");
  }
  {
    Message m;
    appendLinuxWiFiInventory(m, {}, {}, kNow, src);
    // The four entry counts are written even when there is nothing to count.
    EXPECT_EQ(m.Fields().size(), 4u);
    EXPECT_EQ(fieldMap(m)["Device.WiFi.RadioNumberOfEntries"], "0");
  }
}

// Both sources know the same MAC with different signals, which shows who wins, and only the kernel
// has TxBytes, which shows that gaps are filled.
TEST(LinuxWiFiStations, HostapdThenKernelMerged) {
  linuxWiFiSources src;
  auto fromHostapd = station("02:aa:00:00:00:01");
  fromHostapd.Source = "";
  fromHostapd.Signal = -40;
  fromHostapd.SignalKnown = true;
  auto fromKernel = station("02:aa:00:00:00:01");
  fromKernel.Signal = -70;
  fromKernel.SignalKnown = true;
  fromKernel.TxBytes = 99;
  fromKernel.TxBytesKnown = true;
  // The readers capture the two entries by reference, so these must outlive each call to
  // collectLinuxStations.
  src.stationSources = {
      {"hostapd", [&](const std::string&) { return base::Result<std::vector<AssocEntry>>({fromHostapd}); }},
      {"nl80211", [&](const std::string&) { return base::Result<std::vector<AssocEntry>>({fromKernel}); }}};
  auto c = collectLinuxStations(src, "wlan0");
  EXPECT_TRUE(c.Succeeded);
  EXPECT_EQ(c.Attempted, (std::vector<std::string>{"hostapd", "nl80211"}));
  ASSERT_EQ(c.Stations.size(), 1u);
  EXPECT_EQ(c.Stations[0].Signal, -40) << "hostapd's reading leads";
  EXPECT_EQ(c.Stations[0].TxBytes, 99u) << "the kernel fills the gaps";

  // With a single failing source the collection stays unsuccessful and keeps the error text.
  src.stationSources = {
      {"hostapd", [](const std::string&) -> base::Result<std::vector<AssocEntry>> {
         return base::Unexpected(base::Error::New("no socket"));
       }}};
  c = collectLinuxStations(src, "wlan0");
  EXPECT_FALSE(c.Succeeded);
  EXPECT_EQ(c.Errors, (std::vector<std::string>{"no socket"}));
}

// Builds one host table from a station, an ARP table and lease files, with a broken or odd entry
// for each rule of the parser.
TEST(LinuxHosts, ARPAndLeases) {
  tempDir d;
  auto src = noSources(d);
  // Rows in order: a completed entry, one without the 0x2 flag, a zero MAC, flags that are not
  // hex, and a line with too few columns.
  src.arpPath = d.write("arp",
                        "IP address HW type Flags HW address Mask Device 02:bb:00:00:00:09 x y z\n"
                        "192.168.1.20 0x1 0x2 02:bb:00:00:00:01 * eth0\n"
                        "192.168.1.21 0x1 0x0 02:bb:00:00:00:02 * wlan0\n"
                        "192.168.1.22 0x1 0x2 00:00:00:00:00:00 * eth0\n"
                        "192.168.1.23 0x1 0xzz 02:bb:00:00:00:03 * eth0\n"
                        "short line\n");
  // The absent first path must be passed over, and the third must stay unread because the second
  // can be read. The leases cover an endless, an expired, an unparsable and a running expiry.
  src.leasePaths = {d.file("absent"), d.write("first", "0 02:bb:00:00:00:04 192.168.1.30 laptop *\n"
                                                       "1000 02:bb:00:00:00:05 192.168.1.31 * *\n"
                                                       "bad 02:bb:00:00:00:06 192.168.1.32 phone *\n"
                                                       "1700000600 02:bb:00:00:00:01 192.168.1.20 desk *\n"),
                    d.write("second", "0 02:bb:00:00:00:07 192.168.1.40 never *\n")};
  src.interfacePaths = [] { return std::map<std::string, std::string>{{"eth0", "Device.IP.Interface.2."}}; };
  Message m;
  // The station reaches the table only through this map; neither ARP nor the leases mention it.
  appendGenericLinuxHosts(m, {{"02:aa:00:00:00:01", "Device.WiFi.AccessPoint.1.AssociatedDevice.1."}}, kNow, src);
  auto f = fieldMap(m);
  // Hosts sorted by MAC text: the station, then 01..06; the header's MAC and the zero MAC make none.
  EXPECT_EQ(f["Device.Hosts.HostNumberOfEntries"], "7");
  EXPECT_EQ(f["Device.Hosts.Host.1.PhysAddress"], "02:aa:00:00:00:01");
  EXPECT_EQ(f["Device.Hosts.Host.1.InterfaceType"], "Wi-Fi");
  EXPECT_EQ(f["Device.Hosts.Host.1.Active"], "true");
  // This MAC is in both the ARP table and the leases; one row must carry the interface from the
  // former and the name from the latter.
  EXPECT_EQ(f["Device.Hosts.Host.2.PhysAddress"], "02:bb:00:00:00:01");
  EXPECT_EQ(f["Device.Hosts.Host.2.Layer3Interface"], "Device.IP.Interface.2.");
  EXPECT_EQ(f["Device.Hosts.Host.2.InterfaceType"], "Ethernet");
  EXPECT_EQ(f["Device.Hosts.Host.2.HostName"], "desk");
  EXPECT_EQ(f["Device.Hosts.Host.2.LeaseTimeRemaining"], "600");
  EXPECT_EQ(f["Device.Hosts.Host.3.Active"], "false") << "flags without 0x2";
  // The type comes from the device name wlan0 in the ARP row, as this MAC is not among the
  // stations.
  EXPECT_EQ(f["Device.Hosts.Host.3.InterfaceType"], "Wi-Fi");
  EXPECT_EQ(f["Device.Hosts.Host.4.Active"], "false") << "unparsable flags count as 0";
  EXPECT_EQ(f["Device.Hosts.Host.5.LeaseTimeRemaining"], "-1");
  EXPECT_EQ(f["Device.Hosts.Host.5.HostName"], "laptop");
  EXPECT_EQ(f["Device.Hosts.Host.6.LeaseTimeRemaining"], "0") << "an expired lease keeps 0";
  EXPECT_FALSE(f.count("Device.Hosts.Host.6.HostName")) << "a name of * is not written";
  EXPECT_EQ(f["Device.Hosts.Host.7.LeaseTimeRemaining"], "0") << "a bad expiry";
  EXPECT_EQ(f["Device.Hosts.Host.7.HostName"], "phone");
  for (const auto& [k, v] : f) EXPECT_NE(v, "02:bb:00:00:00:07") << "only the first readable lease file";
}

// A failing inventory must still leave a usable host table, with the reader's error passed through
// unchanged.
TEST(LinuxWiFiFields, WithoutInventoryHostsOnly) {
  tempDir d;
  auto src = noSources(d);
  src.leasePaths = {d.write("leases", "0 02:bb:00:00:00:04 192.168.1.30 laptop *\n")};
  src.inventory = []() -> base::Result<std::vector<WirelessInterface>> {
    return base::Unexpected(base::Error::New("nl80211 is not there"));
  };
  Message m;
  auto err = appendLinuxWiFiFields(base::Background(), m, kNow, src);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "nl80211 is not there");
  // rfind with position 0 matches only at the start, so this is a prefix test: no Device.WiFi.
  // path may appear.
  for (const auto& fl : m.Fields()) EXPECT_EQ(fl.Path.rfind("Device.Hosts.", 0), 0u) << fl.Path;
  EXPECT_EQ(fieldMap(m)["Device.Hosts.HostNumberOfEntries"], "1");
}

// The pairs sit on and next to the limits: 5179 gives 0 and 5180 gives 115, 5720 gives 121 and
// 5745 gives 124. 5005 to 5070 must not pass for 2.4 GHz channels.
TEST(LinuxWiFiFields, OperatingClass) {
  const std::pair<int, int> cases[] = {{2412, 81}, {2472, 81}, {2484, 82}, {2400, 0},  {4950, 0},
                                       {5005, 0},  {5035, 0},  {5070, 0},  {5179, 0},  {5180, 115},
                                       {5320, 115}, {5500, 121}, {5720, 121}, {5745, 124}, {5825, 124},
                                       {5955, 131}, {7115, 131}};
  for (const auto& [f, c] : cases) EXPECT_EQ(operatingClassForFrequency(f), c) << f;
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
