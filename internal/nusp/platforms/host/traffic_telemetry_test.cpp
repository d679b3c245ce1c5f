/*
 * Drives the traffic sampler, the sysfs and bridge readers and the data-model writer from made-up
 * input. The sampler tests give a coordinator a fake clock and a fakeHost, change the host's
 * table, advance the clock and call sample(), then judge the snapshot. A pass is measured against
 * the one before it, so the steps of such a test build on each other and cannot be reordered. The
 * reader tests lay out files in a temporary directory in place of the kernel's, and the writer
 * tests pass in snapshots built by hand.
 */
#include "internal/nusp/platforms/host/traffic_telemetry.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/base/eventually_testing.hpp"
#include "internal/base/format.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;

// Fixture readers over a table the test changes between passes.
struct fakeHost {
  std::map<std::string, wifiIfaceCounters> ifaces;
  std::vector<firewallRuleCounter> rules;
  std::string source = "iptables";
  std::vector<std::string> roots;

  // The callbacks capture this and read the table at call time, which is how a change between
  // passes reaches the coordinator. The fakeHost must therefore stay in place and outlive any
  // coordinator built from its deps().
  trafficTelemetryDeps deps() {
    trafficTelemetryDeps d;
    d.listIfaces = [this](const std::string& root) {
      roots.push_back(root);
      std::vector<std::string> out;
      for (auto& [n, c] : ifaces) out.push_back(n);
      return out;
    };
    // at() throws for a name that is not in the table, so asking for the counters of an interface
    // that was not listed fails the test instead of yielding zeros.
    d.counters = [this](const std::string&, const std::string& n) { return ifaces.at(n); };
    d.operstate = [](const std::string&, const std::string&) { return std::string("Up"); };
    d.firewall = [this](const base::Context&) { return std::pair{rules, source}; };
    return d;
  }
};

wifiIfaceCounters counters(uint64_t rxBytes, uint64_t rxPackets = 0, uint64_t errs = 0) {
  wifiIfaceCounters c;
  c.RxBytes = rxBytes;
  c.RxPackets = rxPackets;
  c.RxErrors = errs;
  c.OK = true;
  return c;
}

// The result points into the snapshot passed in. A caller that keeps the reference must keep the
// snapshot too, as s2 is kept below; a temporary snapshot lasts just to the end of its expression.
const trafficInterfaceSample& ifaceOf(const trafficTelemetrySnapshot& s, const std::string& name) {
  for (const auto& i : s.Interfaces) {
    if (i.Name == name) return i;
  }
  throw std::runtime_error("no interface " + name);
}

TEST(TrafficSampler, RateRule) {
  // Bytes become kilobits per second with the factor 0.008: 7500000 * 0.008 / 60 = 1000.
  EXPECT_EQ(perSecond(7500000, 60, 0.008), 1000u);
  EXPECT_EQ(perSecond(59970, 60, 1), 1000u);  // 999.5 rounds up
  // A rate past 32 bits is held at the largest 32-bit value and does not wrap.
  EXPECT_EQ(perSecond(~uint64_t(0), 1, 1), 4294967295u);
  EXPECT_EQ(perSecond(0, 60, 1), 0u);
}

TEST(TrafficSampler, PassesOverSimulatedTime) {
  base::FakeClock clock(base::Clock::WallTime(std::chrono::seconds(1700000000)));
  fakeHost host;
  host.ifaces["eth0"] = counters(1000, 10, 3);
  host.rules = {{"fw-1", "filter", "INPUT", "r", "ACCEPT", 100, 1000}};
  trafficTelemetryCoordinator c(60s, clock, host.deps());

  // The first pass has nothing to subtract from: it marks the snapshot as sampled and stores the
  // counters, but gives neither rates nor a history entry.
  c.sample(base::Background());
  auto s1 = c.snapshot();
  ASSERT_TRUE(s1.Sampled);
  EXPECT_FALSE(ifaceOf(s1, "eth0").RatesOK);
  EXPECT_TRUE(s1.IfaceHistory.empty());

  clock.Advance(60s);
  // The growth over 60 s is chosen for round results: 7500000 bytes give 1000 kbit/s, 59970
  // packets give 999.5, rounded to 1000 per second, and the error count rises by 5 - 3 = 2.
  host.ifaces["eth0"] = counters(1000 + 7500000, 10 + 59970, 5);
  host.rules[0].Packets = 160;
  host.rules[0].Bytes = 1000 + 7500000;
  c.sample(base::Background());
  auto s2 = c.snapshot();
  const auto& e = ifaceOf(s2, "eth0");
  ASSERT_TRUE(e.RatesOK);
  EXPECT_EQ(e.RxRate, 1000u);
  EXPECT_EQ(e.RxPPS, 1000u);
  ASSERT_EQ(s2.IfaceHistory["eth0"].size(), 1u);
  // Series 16 and 18 carry the receive rate and packet rate just checked. Series 20 is the plain
  // rise of the error sum, 2, and is not divided by the interval.
  EXPECT_EQ(s2.IfaceHistory["eth0"][0].Values,
            (std::map<uint8_t, int64_t>{{16, 1000}, {17, 0}, {18, 1000}, {19, 0}, {20, 2}, {21, 0}}));
  ASSERT_TRUE(s2.Rules[0].RatesOK);
  // 160 - 100 = 60 packets in 60 s make 1 per second; the rule's bytes use the same 0.008 factor
  // as an interface's.
  EXPECT_EQ(s2.Rules[0].PPS, 1u);
  EXPECT_EQ(s2.Rules[0].Kbps, 1000u);
  EXPECT_EQ(s2.RuleHistory["fw-1"].back().Values, (std::map<uint8_t, int64_t>{{22, 1}, {23, 1000}}));

  // A counter reset: no rates this pass, normal ones the next.
  clock.Advance(60s);
  // 500 is below the last 7501000, so a difference would be negative. The pass still stores 500 as
  // the new base, which the next pass needs.
  host.ifaces["eth0"] = counters(500, 1, 0);
  c.sample(base::Background());
  EXPECT_FALSE(ifaceOf(c.snapshot(), "eth0").RatesOK);
  clock.Advance(60s);
  host.ifaces["eth0"] = counters(500 + 60000, 1, 1);  // error sum rose again: series 20 = 1
  c.sample(base::Background());
  auto s4 = c.snapshot();
  // 60000 bytes in 60 s are 60000 * 0.008 / 60 = 8. The history holds 2 entries after four passes,
  // because the first pass and the reset pass added none.
  EXPECT_EQ(ifaceOf(s4, "eth0").RxRate, 8u);
  EXPECT_EQ(s4.IfaceHistory["eth0"].size(), 2u);
  EXPECT_EQ(s4.IfaceHistory["eth0"].back().Values.at(20), 1);

  // A falling error sum leaves series 20 out while the rates stay valid.
  clock.Advance(60s);
  host.ifaces["eth0"] = counters(500 + 120000, 1, 0);
  c.sample(base::Background());
  auto s5 = c.snapshot();
  EXPECT_TRUE(ifaceOf(s5, "eth0").RatesOK);
  EXPECT_FALSE(s5.IfaceHistory["eth0"].back().Values.count(20));

  // Less than a second later (a clock step): no rates, no sample, counters replaced.
  clock.Advance(500ms);
  host.ifaces["eth0"] = counters(500 + 130000, 1, 0);
  c.sample(base::Background());
  auto s6 = c.snapshot();
  EXPECT_FALSE(ifaceOf(s6, "eth0").RatesOK);
  EXPECT_EQ(s6.IfaceHistory["eth0"].size(), 3u);
  clock.Advance(60s);
  host.ifaces["eth0"] = counters(500 + 130000 + 60000, 1, 0);
  c.sample(base::Background());
  // The rate 8 proves the short pass replaced the base: (190500 - 130500) bytes over 60 s.
  // Measured from the older base it would be 70000 bytes over 60.5 s, which rounds to 9.
  EXPECT_EQ(ifaceOf(c.snapshot(), "eth0").RxRate, 8u);
}

TEST(TrafficSampler, HistoryDepthAndPruning) {
  base::FakeClock clock(base::Clock::WallTime(std::chrono::seconds(1700000000)));
  fakeHost host;
  host.ifaces["eth0"] = counters(0);
  host.ifaces["gone"] = counters(0);
  trafficTelemetryCoordinator c(60s, clock, host.deps());
  // 32 passes give 31 history entries, since the first has no rates, and the oldest is dropped to
  // keep 30. An interface whose counters stand still, like "gone", gets entries too.
  for (int i = 0; i < 32; ++i) {
    host.ifaces["eth0"] = counters(uint64_t(i) * 1000);
    c.sample(base::Background());
    clock.Advance(60s);
  }
  auto s = c.snapshot();
  ASSERT_EQ(s.IfaceHistory["eth0"].size(), 30u);
  EXPECT_TRUE(s.IfaceHistory.count("gone"));
  // "gone" vanishes: kept for 30 minutes, forgotten after 31.
  host.ifaces.erase("gone");
  // "gone" was last seen at minute 31. These passes run from minute 32 to 61, so at the check
  // below it has been away 30 minutes; the two passes after that see it away for 31 and 32.
  for (int i = 0; i < 30; ++i) {
    c.sample(base::Background());
    clock.Advance(60s);
  }
  EXPECT_TRUE(c.snapshot().IfaceHistory.count("gone"));
  c.sample(base::Background());
  clock.Advance(60s);
  c.sample(base::Background());
  EXPECT_FALSE(c.snapshot().IfaceHistory.count("gone"));
  // On return it starts afresh: no rates in its first pass.
  host.ifaces["gone"] = counters(100);
  c.sample(base::Background());
  EXPECT_FALSE(ifaceOf(c.snapshot(), "gone").RatesOK);
}

TEST(TrafficSampler, InterfaceListFromSysfs) {
  testing::tempDir tmp;  // our own: another copy of this program may run beside us
  const std::filesystem::path dir = tmp.path();
  auto write = [](const std::filesystem::path& p, const std::string& s) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << s;
  };
  // 70 names against a limit of 64 show the cut, and that it is made in sorted order: eth00 to
  // eth63 stay. ".hidden" would sort ahead of eth00 if it were not skipped.
  for (int i = 0; i < 70; ++i) std::filesystem::create_directories(dir / base::Sprintf("eth%02d", i));
  std::filesystem::create_directories(dir / "lo");
  std::filesystem::create_directories(dir / ".hidden");
  auto names = listTrafficInterfaces(dir.string());
  ASSERT_EQ(names.size(), 64u);
  EXPECT_EQ(names.front(), "eth00");
  EXPECT_EQ(names.back(), "eth63");

  // A speed that is negative, not a number or above 999999 reads as 0, with 999999 itself still
  // taken. Duplex is matched in lower case after the line end is trimmed, so "FULL" is Unknown.
  // One bad file does not spoil the value of the other.
  struct Case {
    const char* speed;
    const char* duplex;
    int64_t wantSpeed;
    const char* wantDuplex;
  } cases[] = {{"-1\n", "full\n", 0, "Full"}, {"4294967295", "half", 0, "Half"}, {"1000\n", "unknown", 1000, "Unknown"},
               {"x", "FULL", 0, "Unknown"}, {"999999", "", 999999, "Unknown"}, {"1000000", "full", 0, "Full"}};
  for (const auto& c : cases) {
    write(dir / "eth00/speed", c.speed);
    write(dir / "eth00/duplex", c.duplex);
    EXPECT_EQ(readLinkSpeed(dir.string(), "eth00"), (std::pair<int64_t, std::string>{c.wantSpeed, c.wantDuplex}))
        << c.speed;
  }
  EXPECT_EQ(readLinkSpeed(dir.string(), "eth01"), (std::pair<int64_t, std::string>{0, "Unknown"}));
  write(dir / "eth00/operstate", "lowerlayerdown\n");
  EXPECT_EQ(readOperstate(dir.string(), "eth00"), "LowerLayerDown");
  EXPECT_EQ(readOperstate(dir.string(), "eth01"), "Unknown");

  // Counters: rx_bytes decides OK, other unreadable files read 0.
  EXPECT_FALSE(readWiFiIfaceCounters(dir.string(), "eth00").OK);
  write(dir / "eth00/statistics/rx_bytes", " 12\n");
  write(dir / "eth00/statistics/tx_errors", "x");
  write(dir / "eth00/statistics/tx_dropped", "4");
  auto c = readWiFiIfaceCounters(dir.string(), "eth00");
  EXPECT_TRUE(c.OK);
  EXPECT_EQ(c.RxBytes, 12u);
  EXPECT_EQ(c.TxErrors, 0u);
  EXPECT_EQ(c.TxDropped, 4u);
}

// Builds one 16-byte record of the kernel's forwarding table. The port number is split: 0x102 puts
// 0x02 in byte 6 and 0x01 in byte 12. The ageing value is copied in the host's byte order, in
// hundredths of a second.
std::string fdbRecord(std::array<uint8_t, 6> mac, int port, bool local, uint32_t ageing) {
  std::string r(16, '\0');
  std::memcpy(r.data(), mac.data(), 6);
  r[6] = char(port & 0xff);
  r[7] = char(local);
  std::memcpy(r.data() + 8, &ageing, 4);
  r[12] = char(port >> 8);
  return r;
}

TEST(TrafficSampler, BridgeHosts) {
  testing::tempDir tmp;  // our own: another copy of this program may run beside us
  const std::filesystem::path dir = tmp.path();
  auto write = [](const std::filesystem::path& p, const std::string& s) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  };
  // The multicast address is marked by the lowest bit of its first byte, 0x01; a and b are
  // unicast.
  std::array<uint8_t, 6> a{0x02, 0, 0, 0, 0, 1}, b{0x02, 0, 0, 0, 0, 2}, mc{0x01, 0, 0x5e, 0, 0, 1};
  for (auto br : {"br0", "br1"}) std::filesystem::create_directories(dir / br / "bridge");
  write(dir / "br0/brif/eth1/port_no", "0x102\n");
  write(dir / "eth1/speed", "1000");
  write(dir / "eth1/duplex", "full");
  write(dir / "br0/brforward", fdbRecord(a, 0x102, false, 12345) + fdbRecord(b, 0x102, true, 0) +
                                   fdbRecord(mc, 0x102, false, 0) + fdbRecord(b, 7, false, 0) + "partial");
  write(dir / "br1/brif/eth2/port_no", "0x1");
  write(dir / "br1/brforward", fdbRecord(a, 1, false, 0) + fdbRecord(b, 1, false, 250));
  std::filesystem::create_directories(dir / "eth9");  // not a bridge
  auto hosts = readBridgeHosts(dir.string());
  ASSERT_EQ(hosts.size(), 2u);
  // Of br0's records just the first survives: the others are local, multicast, on port 7 that no
  // interface has, or cut short. Address a also appears in br1 with a lower age, yet the br0 entry
  // stands. 12345 hundredths become 123 whole seconds, and 250 become 2.
  EXPECT_EQ(hosts[0], (wiredHostSample{a, "br0", "eth1", 1000, "Full", 123}));
  EXPECT_EQ(hosts[1], (wiredHostSample{b, "br1", "eth2", 0, "Unknown", 2}));
}

TEST(TrafficWriter, Parameters) {
  Message m;
  // A snapshot that was never sampled writes its status and the two settings, and no tables.
  ASSERT_FALSE(appendTrafficTelemetrySnapshotFields(m, {}));
  ASSERT_EQ(m.Fields().size(), 3u);
  EXPECT_EQ(m.Get("Device.NUSP_TrafficTelemetry.Status")->AsString(), "Collecting");
  EXPECT_EQ(m.Get("Device.NUSP_TrafficTelemetry.SampleIntervalSeconds")->AsUint(), 60u);
  EXPECT_EQ(m.Get("Device.NUSP_TrafficTelemetry.HistoryDepth")->AsUint(), 30u);

  trafficTelemetrySnapshot s;
  s.Sampled = true;
  s.LastSample = Instant(std::chrono::seconds(1700000000));
  // This row holds what the writer must replace or leave out: a negative speed becomes 0, an empty
  // duplex "Unknown", and without RatesOK the rate fields are absent, not zero.
  trafficInterfaceSample first{"eth0", "Up", -5, "", {}, 0, 0, 0, 0, false};
  first.Counters = counters(10);
  first.Counters.RxErrors = 3;
  first.Counters.TxErrors = 4;
  trafficInterfaceSample second{"eth1", "Down", 100, "Full", counters(0), 1, 2, 3, 4, true};
  s.Interfaces = {first, second};
  s.IfaceHistory["eth1"] = {{s.LastSample, {{16, 1}}}};
  // Cuts: a 70-byte chain to 64; 65 two-byte characters to 128 bytes.
  std::string twoByte;
  for (int i = 0; i < 65; ++i) twoByte += "\xc3\xa9";
  s.Rules = {{"fw-00000001", "filter", std::string(70, 'c'), twoByte, "ACCEPT", 1, 2, 0, 0, false}};
  s.WiredHosts = {{{1, 2, 3, 4, 5, 6}, "br0", "eth1", -1, "Half", 9}};
  Message w;
  ASSERT_FALSE(appendTrafficTelemetrySnapshotFields(w, s));
  auto get = [&](const std::string& p) {
    auto v = w.Get("Device.NUSP_TrafficTelemetry." + p);
    return v ? ValueToString(*v) : std::string("<absent>");
  };
  EXPECT_EQ(get("Status"), "Ready");
  EXPECT_EQ(get("FirewallSource"), "none");
  EXPECT_EQ(get("InterfaceNumberOfEntries"), "2");
  EXPECT_EQ(get("Interface.1.Alias"), "if-eth0");
  EXPECT_EQ(get("Interface.1.Duplex"), "Unknown");
  EXPECT_EQ(get("Interface.1.LinkSpeed"), "0");
  EXPECT_EQ(get("Interface.1.Errors"), "7");
  EXPECT_EQ(get("Interface.1.RxRate"), "<absent>");
  EXPECT_EQ(get("Interface.1.History"), "<absent>");
  EXPECT_EQ(get("Interface.2.TxPacketRate"), "4");
  EXPECT_NE(get("Interface.2.History"), "<absent>");
  EXPECT_EQ(get("FirewallRule.1.Alias"), "fw-00000001");
  EXPECT_EQ(get("FirewallRule.1.Chain").size(), 64u);
  // 65 characters of two bytes are 130 bytes; the limit of 128 falls between characters, so 64
  // whole ones remain.
  EXPECT_EQ(get("FirewallRule.1.Name"), twoByte.substr(0, 128));
  EXPECT_EQ(get("FirewallRule.1.PacketRate"), "<absent>");
  EXPECT_EQ(get("WiredHost.1.MACAddress"), "01:02:03:04:05:06");
  EXPECT_EQ(get("WiredHost.1.LinkSpeed"), "0");
  EXPECT_EQ(get("WiredHost.1.IdleSeconds"), "9");

  // A history that cannot be encoded stops the writer at that row.
  WiFiHistorySample tooMany{s.LastSample, {}};
  for (int id = 1; id <= 17; ++id) tooMany.Values[uint8_t(id)] = id;
  s.IfaceHistory["eth0"] = {tooMany};
  Message f;
  auto err = appendTrafficTelemetrySnapshotFields(f, s);
  EXPECT_EQ(err.Text(), "interface eth0 history: nusp: WiFi history holds at most 16 series, got 17");
  // The error leaves the message partly filled: what came before the bad row may be in it, but the
  // second interface was not reached.
  EXPECT_FALSE(f.Get("Device.NUSP_TrafficTelemetry.Interface.2.Name"));
}

TEST(TrafficTextCut, UTF8) {
  struct Case {
    std::string in;
    int limit;
    std::string want;
  } cases[] = {{"abc", 0, ""}, {"abc", 3, "abc"}, {"\xff\xfe", 5, "\xff\xfe"}, {"a\xc3\xa9", 2, "a"},
               {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"}, {"\xff" "abc", 2, ""}, {"ab\xff" "cd", 4, "ab"}};
  // Text within the limit is returned as it is, even when it is not valid UTF-8. Longer text is
  // cut at the limit and then shortened until what is left is valid: "ab\xff" "cd" at 4 loses two
  // more bytes and gives "ab", and a leading bad byte leaves nothing.
  for (const auto& c : cases) EXPECT_EQ(truncateUTF8Bytes(c.in, c.limit), c.want) << c.in << " " << c.limit;
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
