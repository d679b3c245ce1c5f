/*
 * Checks the Windows desktop side of the host backend at three depths. Text and uplink helpers are
 * called directly, the interface field builder is fed hand-made adapters and snapshots, and whole
 * collect and set calls run through a hostBackend. For that last group desktopFixture swaps in a
 * fixed probe, command runner, clock, interface list and DNS hooks, so expected values can be
 * written as literals. Collected messages are flattened to path and text maps before they are
 * compared. The DNS hooks and their cached state are shared by the process, so the fixture sets
 * them up and restores them around each test.
 */
#include <gtest/gtest.h>

#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/common/desktop.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/platforms/host/host_dns.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::recordingRunner;
using testing::tempDir;

// Flattens a message for comparison; if a path occurs twice, the later field wins. Indexing the
// returned map with a missing path inserts an empty string, which is why checks for absence below
// use count instead.
std::map<std::string, std::string> asText(const Message& m) {
  std::map<std::string, std::string> out;
  for (const auto& f : m.Fields()) out[f.Path] = ValueToString(f.Val);
  return out;
}

// Builds one adapter as the operating system would list it. An empty ip leaves the address list
// empty, and up drives both the up and running flags, so a row can express "cable out" with one
// argument.
osInterface osIf(const std::string& name, std::vector<uint8_t> hw, std::vector<uint8_t> ip = {}, bool up = true) {
  osInterface i;
  i.name = name;
  i.hardwareAddr = std::move(hw);
  i.up = i.running = up;
  i.mtu = 1500;
  if (!ip.empty()) i.addrs.push_back({std::move(ip), {255, 255, 255, 0}});
  return i;
}

TEST(DesktopText, Helpers) {
  struct host {
    std::string name, reason;
  };
  // The length rows sit on both sides of the limit: 64 letters fail and 63 pass. A dot is refused,
  // so a full domain name is not accepted, and the two bytes of a non-ASCII letter fail as
  // characters. "12345" fails for being only digits, while "12-34" passes because of its hyphen.
  for (const auto& [name, reason] : std::vector<host>{
           {"", "a hostname is 1 to 63 characters"},
           {std::string(64, 'a'), "a hostname is 1 to 63 characters"},
           {"-desk", "use letters, digits and inner hyphens only"},
           {"desk-", "use letters, digits and inner hyphens only"},
           {"desk_1", "use letters, digits and inner hyphens only"},
           {"desk.lan", "use letters, digits and inner hyphens only"},
           {"desk 1", "use letters, digits and inner hyphens only"},
           {"d\xC3\xA9sk", "use letters, digits and inner hyphens only"},
           {"12345", "a hostname cannot be only digits"},
           {"a", ""},
           {"desk-7b", ""},
           {"12-34", ""},
           {std::string(63, 'a'), ""}}) {
    // An accepted name gives no ValidationError, so v is null and the reason compares as the empty
    // string in the table.
    auto err = validDesktopHostname(name);
    const auto* v = base::As<ValidationError>(err);
    EXPECT_EQ(v ? v->Reason : "", reason) << name;
    if (v) {
      EXPECT_EQ(v->Path, "Device.DeviceInfo.HostName");
    }
  }
  // The alias is cut to 64 characters, so 70 become 64.
  EXPECT_EQ(desktopProcessorAlias(std::string(70, 'x')), std::string(64, 'x'));
  // Outer blanks go, and each inner run of spaces or tabs shrinks to one space.
  EXPECT_EQ(desktopProcessorAlias("  Intel(R)  Core(TM)\ti7  "), "Intel(R) Core(TM) i7");
  EXPECT_EQ(desktopProcessorAlias(std::string(63, 'x') + "\xC3\xA9"), std::string(63, 'x'));  // no half character
  // This input is 65 characters long. A cut at 64 would leave a trailing space, which is removed
  // too, so 63 remain.
  EXPECT_EQ(desktopProcessorAlias(std::string(63, 'x') + " y"), std::string(63, 'x'));
  // Entries are separated by spaces, and what follows the comma in an entry is flags, not part of
  // the server name.
  EXPECT_EQ(parseW32TimeServers("time.windows.com,0x9 pool.ntp.org,0x1"),
            (std::vector<std::string>{"time.windows.com", "pool.ntp.org"}));
  EXPECT_TRUE(parseW32TimeServers("").empty());
  // An entry with flags but no name before the comma yields no server.
  EXPECT_TRUE(parseW32TimeServers(" ,0x9 ").empty());
  // Placeholder texts are recognised whatever their letter case and with blanks around them; an
  // empty serial counts as a placeholder as well.
  for (const char* p : {"", " 0 ", "To Be Filled By O.E.M.", "DEFAULT STRING", "System Serial Number", "None"}) {
    EXPECT_TRUE(smbiosPlaceholder(p)) << p;
  }
  EXPECT_FALSE(smbiosPlaceholder("PF3XYZ12"));
  // The name is trimmed and matched without regard to case before it is mapped.
  EXPECT_EQ(tr181Architecture(" AMD64 "), "x86_64");
  EXPECT_EQ(tr181Architecture("armv7l"), "arm");
  // An architecture without a mapping gives an empty string. The collection test below relies on
  // this to see the Architecture field left out.
  EXPECT_EQ(tr181Architecture("riscv64"), "");
}

TEST(DesktopUplink, OnlyRealConnectedAdaptersCount) {
  std::vector<uint8_t> v4 = {192, 168, 1, 5}, link = {169, 254, 3, 4};
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0x20;
  struct row {
    const char* what;
    std::vector<osInterface> list;
    std::string name;
    bool last;
  };
  std::vector<row> rows = {
      {"wired and Wi-Fi both up", {osIf("Ethernet", {1}, v4), osIf("Wi-Fi", {2}, v4)}, "Wi-Fi", false},
      {"cable out", {osIf("Ethernet", {1}, v4, false), osIf("Wi-Fi", {2}, v4)}, "Wi-Fi", true},
      {"virtual adapters never count",
       {osIf("vEthernet (WSL)", {3}, v4), osIf("VirtualBox Host-Only", {4}, v4), osIf("Wi-Fi", {2}, v4)}, "Wi-Fi", true},
      {"link-local only", {osIf("Ethernet", {1}, link), osIf("Wi-Fi", {2}, v4)}, "Wi-Fi", true},
      {"switching off the link-local one", {osIf("Ethernet", {1}, link), osIf("Wi-Fi", {2}, v4)}, "Ethernet", false},
      {"IPv6 only", {osIf("Wi-Fi", {2}, v6)}, "Wi-Fi", false},
      {"already down and alone", {osIf("Wi-Fi", {2}, v4, false)}, "Wi-Fi", false},
      {"missing", {osIf("Wi-Fi", {2}, v4)}, "Ethernet", false},
  };
  for (const auto& r : rows) EXPECT_EQ(isLastUplink(r.name, r.list), r.last) << r.what;
  // The interface list comes from a callable, so the guard can be driven without real adapters.
  // Here Wi-Fi is the sole entry and the call must be refused.
  auto err = ensureNotLastUplink("Wi-Fi", [] {
    return base::Result<std::vector<osInterface>>(std::vector<osInterface>{osIf("Wi-Fi", {2}, {10, 0, 0, 1})});
  });
  EXPECT_TRUE(base::Is(err, errLastUplink));
  EXPECT_EQ(err.Text(),
            "refusing to turn off the only connected network: the device would go offline and could not be reached "
            "to turn it back on");
  // If the adapters cannot be listed, the listing error is passed on and the switch-off is not
  // allowed, since nothing then shows that another uplink exists.
  err = ensureNotLastUplink("Wi-Fi", [] { return base::Result<std::vector<osInterface>>(base::Unexpected(base::Error::New("no list"))); });
  EXPECT_EQ(err.Text(), "no list");
}

TEST(DesktopFields, InterfacesAndWiFi) {
  desktopSnapshot s;
  // The values are positional: wireless, tunnel, link rate, eight traffic counters, and whether
  // the counters are known. The counters run from 1 to 8, so a swapped pair would show up in the
  // Stats checks below.
  s.Interfaces["Ethernet"] = {false, false, 1000, {1, 2, 3, 4, 5, 6, 7, 8}, true};
  s.Interfaces["Wi-Fi"] = {true, false, 0, {}, false};
  s.Interfaces["Wi-Fi 2"] = {true, false, 0, {}, false};
  s.Interfaces["Norvale"] = {false, true, 0, {}, false};
  // Neither wireless nor tunnel, so it is listed as Ethernet. Its zero rate and unknown counters
  // must leave those fields out instead of reporting zeros.
  s.Interfaces["Slow"] = {false, false, 0, {}, false};
  desktopWiFi off;
  off.Interface = "Old";
  // Three bytes are not a usable hardware address, so no MACAddress may appear for this record.
  off.MAC = {1, 2, 3};
  desktopWiFi on;
  on.Interface = "Wi-Fi";
  on.MAC = {2, 0, 0, 0, 0, 9};
  on.PowerOn = on.Connected = true;
  on.BSSID = {2, 0, 0, 0, 0, 7};
  on.RSSI = -60;
  on.RSSIKnown = true;
  on.Noise = -95;
  on.NoiseKnown = true;
  on.Channel = 36;
  on.Band = "5GHz";
  on.WidthMHz = 160;
  on.Standard = "ax";
  on.RxRateKbps = 300;
  on.TxRateKbps = 1200000;
  on.Security = "WPA2-Personal";
  desktopWiFi again = off;
  again.Interface = "Wi-Fi";  // the later record of the same name wins
  // Radio, SSID and EndPoint numbers follow this order, so the interface "Wi-Fi" owns entries 1
  // and 3.
  s.WiFi = {on, off, again};
  // The position in this list gives the IP interface number: Ethernet is 1, Wi-Fi 2, Wi-Fi 2 is 3,
  // Norvale 4 and Slow 5.
  std::vector<osInterface> os = {osIf("Ethernet", {2, 0, 0, 0, 0, 1}, {10, 0, 0, 2}), osIf("Wi-Fi", {2, 0, 0, 0, 0, 9}),
                                 osIf("Wi-Fi 2", {2, 0, 0, 0, 0, 8}), osIf("Norvale", {2, 0, 0, 0, 0, 5}),
                                 osIf("Slow", {1, 2, 3, 4}), osIf("Loopback", {}, {127, 0, 0, 1})};
  // The loopback adapter gets no entry, which is why six adapters give a count of 5.
  os.back().loopback = true;
  // Slow gets both a read error and an address. The error takes precedence, so the address must
  // not be reported.
  os[4].addrsErr = base::Error::New("no addresses");
  os[4].addrs = {{{10, 9, 9, 9}, {255, 0, 0, 0}}};
  Message m;
  appendDesktopInterfaceFields(m, os, s);
  auto t = asText(m);
  EXPECT_EQ(t["Device.IP.InterfaceNumberOfEntries"], "5");
  // Ethernet and Slow. The two wireless adapters and the tunnel are numbered as IP interfaces but
  // not here.
  EXPECT_EQ(t["Device.Ethernet.InterfaceNumberOfEntries"], "2");
  EXPECT_EQ(t["Device.IP.Interface.1.LowerLayers"], "Device.Ethernet.Interface.1.");
  EXPECT_EQ(t["Device.IP.Interface.1.Stats.DiscardPacketsSent"], "8");
  EXPECT_EQ(t["Device.Ethernet.Interface.1.Stats.BytesReceived"], "1");
  EXPECT_EQ(t["Device.Ethernet.Interface.1.CurrentBitRate"], "1000");
  EXPECT_EQ(t["Device.Ethernet.Interface.1.MACAddress"], "02:00:00:00:00:01");
  EXPECT_EQ(t["Device.IP.Interface.1.IPv4Address.1.IPAddress"], "10.0.0.2");
  // The link follows the later "Wi-Fi" record, number 3, and not the connected one at number 1.
  EXPECT_EQ(t["Device.IP.Interface.2.LowerLayers"], "Device.WiFi.SSID.3.");
  EXPECT_EQ(t.count("Device.IP.Interface.3.LowerLayers"), 0u);  // wireless, not in the Wi-Fi list
  EXPECT_EQ(t["Device.IP.Interface.4.Type"], "Tunnel");
  EXPECT_EQ(t.count("Device.IP.Interface.4.LowerLayers"), 0u);
  // Ethernet entries have their own numbering: the fifth IP interface is the second wired one.
  EXPECT_EQ(t["Device.IP.Interface.5.LowerLayers"], "Device.Ethernet.Interface.2.");
  EXPECT_EQ(t.count("Device.Ethernet.Interface.2.MACAddress"), 0u);
  EXPECT_EQ(t.count("Device.Ethernet.Interface.2.CurrentBitRate"), 0u);
  EXPECT_EQ(t.count("Device.IP.Interface.5.Stats.BytesSent"), 0u);
  EXPECT_EQ(t.count("Device.IP.Interface.5.IPv4Address.1.IPAddress"), 0u);

  // Each Wi-Fi record gets its own radio, even when two of them name the same interface.
  EXPECT_EQ(t["Device.WiFi.RadioNumberOfEntries"], "3");
  EXPECT_EQ(t["Device.WiFi.AccessPointNumberOfEntries"], "0");
  EXPECT_EQ(t["Device.WiFi.Radio.1.CurrentOperatingChannelBandwidth"], "160MHz");
  EXPECT_EQ(t["Device.WiFi.Radio.1.Stats.Noise"], "-95");
  EXPECT_EQ(t["Device.WiFi.SSID.1.Status"], "Up");
  EXPECT_EQ(t["Device.WiFi.SSID.1.LowerLayers"], "Device.WiFi.Radio.1.");
  EXPECT_EQ(t["Device.WiFi.SSID.1.BSSID"], "02:00:00:00:00:07");
  EXPECT_EQ(t.count("Device.WiFi.SSID.1.SSID"), 0u);  // empty name
  // Reported link rates are held between 1000 and 600000. The 300 received is raised to 1000, and
  // in the next check the 1200000 sent is lowered to 600000.
  EXPECT_EQ(t["Device.WiFi.EndPoint.1.Stats.LastDataDownlinkRate"], "1000");
  EXPECT_EQ(t["Device.WiFi.EndPoint.1.Stats.LastDataUplinkRate"], "600000");
  // The profile count follows the connection: one for the connected record, and zero for the
  // disconnected one checked further down.
  EXPECT_EQ(t["Device.WiFi.EndPoint.1.ProfileNumberOfEntries"], "1");
  EXPECT_EQ(t["Device.WiFi.EndPoint.1.Profile.1.Status"], "Active");
  EXPECT_EQ(t.count("Device.WiFi.EndPoint.1.Profile.1.SSID"), 0u);
  EXPECT_EQ(t["Device.WiFi.EndPoint.1.Profile.1.Security.ModeEnabled"], "WPA2-Personal");
  EXPECT_EQ(t["Device.WiFi.EndPoint.2.SSIDReference"], "Device.WiFi.SSID.2.");
  EXPECT_EQ(t["Device.WiFi.Radio.2.Status"], "Down");
  EXPECT_EQ(t["Device.WiFi.SSID.2.Status"], "Down");
  EXPECT_EQ(t["Device.WiFi.EndPoint.2.Status"], "Disabled");
  EXPECT_EQ(t["Device.WiFi.EndPoint.2.ProfileNumberOfEntries"], "0");
  EXPECT_EQ(t.count("Device.WiFi.SSID.2.MACAddress"), 0u);  // not 6 bytes

  // With no adapters and an empty snapshot the counts are still written as zeros, and nothing else
  // is.
  Message none;
  appendDesktopInterfaceFields(none, {}, desktopSnapshot{});
  EXPECT_EQ(asText(none), (std::map<std::string, std::string>{{"Device.IP.InterfaceNumberOfEntries", "0"},
                                                              {"Device.Ethernet.InterfaceNumberOfEntries", "0"},
                                                              {"Device.WiFi.RadioNumberOfEntries", "0"},
                                                              {"Device.WiFi.SSIDNumberOfEntries", "0"},
                                                              {"Device.WiFi.EndPointNumberOfEntries", "0"},
                                                              {"Device.WiFi.AccessPointNumberOfEntries", "0"}}));
}

// A probe that hands out a fixed snapshot and records its setters.
class fixedProbe : public desktopProbe {
 public:
  // May be null, which the backend must take as "no snapshot" and fall back to its generic
  // collection.
  desktopSnapshotPtr snap;
  std::vector<std::string> calls;
  // Counts snapshot requests, so a test can tell a stored snapshot from a fresh one.
  int collects = 0;
  desktopSnapshotPtr collect(const base::Context&) override {
    ++collects;
    return snap;
  }
  base::Error setHostname(const base::Context&, const std::string& n) override { return rec("host " + n); }
  base::Error setNTPServers(const base::Context&, const std::vector<std::string>& s) override {
    return rec("ntp [" + base::Join(s, ",") + "]");
  }
  base::Error setTimeEnabled(const base::Context&, bool on) override { return rec(on ? "time on" : "time off"); }
  base::Error setTimeZone(const base::Context&, const std::string& z) override { return rec("zone " + z); }
  base::Error setWiFiRadio(const base::Context&, const std::string& a, bool on) override {
    return rec("radio " + a + (on ? " on" : " off"));
  }
  // Each setter ends here. The empty error means success, and the recorded text holds the setter's
  // name with its arguments, so one string comparison checks both.
  base::Error rec(std::string c) {
    calls.push_back(std::move(c));
    return {};
  }
};

// Wires a Windows backend to fakes for one test. The backend is declared after the clock it points
// to and is therefore destroyed before it. The hooks below capture this object, so it must stay
// where it was built.
struct desktopFixture {
  tempDir d;
  recordingRunner r;
  // This second count is 2023-11-14T22:13:20Z, the CurrentLocalTime expected below.
  base::FakeClock clock{base::Clock::WallTime(std::chrono::seconds(1700000000))};
  std::shared_ptr<hostBackend> b;
  std::shared_ptr<fixedProbe> probe = std::make_shared<fixedProbe>();
  // The DNS control layer stands in for the host's: its state and the sets.
  platform::dns::ControlState dnsLive{true, "resolv.conf", false, {}, {"192.0.2.53"}, ""};
  std::vector<std::vector<std::string>> dnsSets;
  desktopFixture() {
    // These are process-wide function hooks. A test changes dnsLive to alter what the backend
    // reads next and looks in dnsSets for what it tried to write.
    dnsReadControl = [this](const base::Context&) { return dnsLive; };
    dnsSetServers = [this](const base::Context&, const std::vector<std::string>& s) {
      dnsSets.push_back(s);
      return base::Error();
    };
    // An earlier test may have left a cached DNS state or used up the once-only reapply, so both
    // are cleared before the backend exists.
    invalidateDNSControl();
    resetDNSReapplyGuard();
    Options o;
    // State is kept in the temporary directory, so stored names and servers do not pass from one
    // test to the next.
    o.StatePath = d.file("host.json");
    o.NetClassDir = d.file("net");
    o.TCPImplementationPath = d.file("none");
    o.CommandRunner = r.runner();
    o.Now = &clock;
    // The platform is chosen by name, so the Windows paths are exercised on whatever system runs
    // the tests.
    b = newHostBackend("windows", o);
    b->desktop = probe;
    // An empty adapter list keeps the interface counts at zero on every machine.
    b->listInterfaces = [] { return base::Result<std::vector<osInterface>>(std::vector<osInterface>{}); };
  }
  // The hooks hold a pointer to this fixture, so they must go back to the real functions before it
  // dies. Clearing the cache and the guard keeps faked DNS state away from later tests.
  ~desktopFixture() {
    dnsReadControl = platform::dns::ReadControl;
    dnsSetServers = platform::dns::SetServers;
    invalidateDNSControl();
    resetDNSReapplyGuard();
  }
};

TEST(DesktopCollect, EmptySnapshotAndFallbacks) {
  desktopFixture f;
  f.probe->snap = std::make_shared<desktopSnapshot>();
  auto t = asText(f.b->collectAll(base::Background()));
  t.erase("Device.DeviceInfo.ManufacturerOUI");  // from this machine's interfaces
  std::erase_if(t, [](const auto& kv) { return kv.first.starts_with("Device.NUSP_OSUsers."); });  // tested on its own
  // The whole map is compared, so a field that appears without being listed here fails the test
  // just as a missing one does.
  std::map<std::string, std::string> want = {
      {"Device.RootDataModelVersion", "2.20"},
      {"Device.DeviceInfo.Description", "Windows"},
      {"Device.DeviceInfo.ProductClass", "Windows"},
      {"Device.DeviceInfo.NetworkProperties.TCPImplementation", "CUBIC"},
      {"Device.Time.CurrentLocalTime", "2023-11-14T22:13:20Z"},
      {"Device.Time.LocalTimeZone", "UTC"},
      {"Device.IP.IPv4Capable", "true"}, {"Device.IP.IPv4Enable", "true"}, {"Device.IP.IPv4Status", "Enabled"},
      {"Device.IP.IPv6Capable", "true"}, {"Device.IP.IPv6Enable", "true"}, {"Device.IP.IPv6Status", "Enabled"},
      {"Device.IP.InterfaceNumberOfEntries", "0"}, {"Device.Ethernet.InterfaceNumberOfEntries", "0"},
      {"Device.WiFi.RadioNumberOfEntries", "0"}, {"Device.WiFi.SSIDNumberOfEntries", "0"},
      {"Device.WiFi.EndPointNumberOfEntries", "0"}, {"Device.WiFi.AccessPointNumberOfEntries", "0"},
      // The neighbour collector: this build has no IP Helper to read.
      {"Device.NUSP_Neighbors.Installed", "true"}, {"Device.NUSP_Neighbors.Enable", "true"},
      {"Device.NUSP_Neighbors.Platform", "windows"}, {"Device.NUSP_Neighbors.Status", "read_error"},
      {"Device.NUSP_Neighbors.StatusDetail", "system folder unknown: iphlpapi.dll not loaded"},
      {"Device.NUSP_Neighbors.InterfaceNumberOfEntries", "0"}, {"Device.NUSP_Neighbors.NeighborNumberOfEntries", "0"},
      {"Device.NUSP_Neighbors.TotalNeighbors", "0"}, {"Device.NUSP_Neighbors.ReachableNeighbors", "0"},
      {"Device.NUSP_Neighbors.NamedNeighbors", "0"},
      // The DNS control as the host's layer reads it.
      {"Device.NUSP_DNS.Supported", "true"}, {"Device.NUSP_DNS.Method", "resolv.conf"},
      {"Device.NUSP_DNS.Mode", "Automatic"}, {"Device.NUSP_DNS.Servers", ""},
      {"Device.NUSP_DNS.EffectiveServers", "192.0.2.53"}, {"Device.NUSP_DNS.LastError", ""}};
#if defined(_WIN32)
  // There the system's IP Helper answers (wine has no neighbour table).
  want.erase("Device.NUSP_Neighbors.StatusDetail");
  t.erase("Device.NUSP_Neighbors.StatusDetail");
#endif
  EXPECT_EQ(t, want);

  auto s = std::make_shared<desktopSnapshot>();
  s->HardwareVersion = "BIOS 1.2";
  s->SoftwareVersion = "10.0.22631.1";
  s->ComputerName = "DESK";
  s->Hostname = "desk";
  s->Architecture = "riscv64";
  s->NTPServers = {"a", "b"};
  f.probe->snap = s;
  // A stored friendly name made only of blanks counts as unset. ComputerName "DESK" is then used,
  // ahead of Hostname "desk".
  ASSERT_FALSE(f.b->state().updateState([](hostState& st) { st.FriendlyName = "  "; }));
  t = asText(f.b->collectAll(base::Background()));
  // The snapshot gives no model, so the hardware version stands in for it.
  EXPECT_EQ(t["Device.DeviceInfo.ModelNumber"], "BIOS 1.2");
  EXPECT_EQ(t["Device.DeviceInfo.Description"], "Windows / 10.0.22631.1");
  EXPECT_EQ(t["Device.DeviceInfo.FriendlyName"], "DESK");
  // A processor entry exists although its architecture has no mapping; just the Architecture field
  // is left out.
  EXPECT_EQ(t["Device.DeviceInfo.ProcessorNumberOfEntries"], "1");
  EXPECT_EQ(t.count("Device.DeviceInfo.Processor.1.Architecture"), 0u);
  // The snapshot says nothing about whether time synchronisation is on, so the field is absent and
  // not reported as false.
  EXPECT_EQ(t.count("Device.Time.Enable"), 0u);
  EXPECT_EQ(t["Device.Time.NTPServer2"], "b");
  EXPECT_EQ(t["Device.Time.NTPServer3"], "");
  EXPECT_EQ(t["Device.Time.Client.1.Servers"], "a,b");
  // A stored name that is not blank takes precedence over the computer name.
  ASSERT_FALSE(f.b->state().updateState([](hostState& st) { st.FriendlyName = "Lab"; }));
  EXPECT_EQ(asText(f.b->collectAll(base::Background()))["Device.DeviceInfo.FriendlyName"], "Lab");

  // A probe that gives none: the generic collection.
  f.probe->snap = nullptr;
  EXPECT_EQ(asText(f.b->collectAll(base::Background())).count("Device.WiFi.RadioNumberOfEntries"), 0u);
}

// The desktop collection runs the DNS-control collector: the stored DNS
// servers are set again once. The Linux firewall's listing is not asked
// for on Windows, even where a program of that name would answer.
TEST(DesktopCollect, DNSControlAndNoLinuxFirewall) {
  desktopFixture f;
  f.probe->snap = std::make_shared<desktopSnapshot>();
  ASSERT_FALSE(f.b->state().updateState([](hostState& st) { st.DNSServers = {"192.0.2.1", "192.0.2.2"}; }));
  // The runner would answer this command with a valid listing, so the missing firewall fields show
  // that the backend never asked.
  f.r.outputs["iptables-save"] = "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -p tcp --dport 22 -j ACCEPT\nCOMMIT\n";
  auto t = asText(f.b->collectAll(base::Background()));
  // One call that carries both stored servers in their order, not one call per server.
  EXPECT_EQ(f.dnsSets, (std::vector<std::vector<std::string>>{{"192.0.2.1", "192.0.2.2"}}));
  EXPECT_EQ(t["Device.NUSP_DNS.Method"], "resolv.conf");
  EXPECT_EQ(t.count("Device.Firewall.ChainNumberOfEntries"), 0u);
  for (const std::string& c : f.r.calls()) EXPECT_FALSE(c.starts_with("iptables-save") || c.starts_with("nft")) << c;

  // Once per process: a later collection reads the state and sets nothing.
  f.dnsLive.Manual = true;
  f.dnsLive.Servers = {"192.0.2.1", "192.0.2.2"};
  // Drops the cached read so the next collection sees the changed state. The reapply guard is not
  // reset here, so the set count must stay at 1.
  invalidateDNSControl();
  t = asText(f.b->collectAll(base::Background()));
  EXPECT_EQ(f.dnsSets.size(), 1u);
  EXPECT_EQ(t["Device.NUSP_DNS.Mode"], "Manual");
  EXPECT_EQ(t["Device.NUSP_DNS.Servers"], "192.0.2.1,192.0.2.2");
}

TEST(DesktopSet, PathsTheProbeOwns) {
  desktopFixture f;
  auto s = std::make_shared<desktopSnapshot>();
  // One server and one Wi-Fi record: enough to show how a numbered server edits the list and where
  // entry numbers end.
  s->NTPServers = {"A"};
  desktopWiFi w;
  w.Interface = "Wi-Fi";
  s->WiFi = {w};
  f.probe->snap = s;
  // call is the text the probe must record, empty when no setter may run; err is the expected
  // error text, empty on success.
  struct row {
    std::string path;
    Value v;
    std::string call, err;
  };
  const std::string nf = ErrPathNotFound.Text();
  // Each server row edits the stored list [A], since the fake setters do not change the snapshot.
  // Position 2 gives [A,B]; position 3 gives [A,C], with no gap kept for the empty second place;
  // an empty value at position 1 removes A. Entry 2 of the Wi-Fi list does not exist, so it is not
  // found, whereas a path that cannot be written is unsupported.
  std::vector<row> rows = {
      {"Device.Time.Enable", String("true"), "time off", ""},  // only the boolean true is on
      {"Device.Time.Client.1.Enable", Bool(true), "time on", ""},
      {"Device.Time.LocalTimeZone", String("Europe/Paris"), "zone Europe/Paris", ""},
      {" Device.DeviceInfo.HostName ", String("desk"), "host desk", ""},
      {"Device.Time.Client.1.Servers", String("x, y"), "ntp [x,y]", ""},
      {"Device.Time.NTPServer2", String("B"), "ntp [A,B]", ""},
      {"Device.Time.NTPServer1", String(""), "ntp []", ""},
      {"Device.Time.NTPServer3", String("C"), "ntp [A,C]", ""},
      {"Device.WiFi.EndPoint.1.Enable", Bool(false), "radio Wi-Fi off", ""},
      {"Device.WiFi.SSID.2.Enable", Bool(true), "", nf},
      {"Device.WiFi.Radio.1.Name", String("x"), "", ErrPathUnsupported.Text()},
      {"Device.Time.NTPServer6", String("x"), "", ErrPathUnsupported.Text()},
  };
  // Before any collection the setter asks the probe for a fresh snapshot each time.
  ASSERT_FALSE(f.b->Set(base::Background(), "Device.Time.NTPServer2", String("B")));
  EXPECT_EQ(f.probe->collects, 1);
  // Stores a snapshot in the backend and brings the probe's count to 2.
  f.b->collectAll(base::Background());
  for (const auto& r : rows) {
    // Cleared for each row, so the comparison below also catches an extra setter call.
    f.probe->calls.clear();
    auto err = f.b->Set(base::Background(), r.path, r.v);
    EXPECT_EQ(err ? err.Text() : "", r.err) << r.path;
    EXPECT_EQ(f.probe->calls, r.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.call}) << r.path;
  }
  EXPECT_EQ(f.probe->collects, 2);  // the stored snapshot served the rest
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
