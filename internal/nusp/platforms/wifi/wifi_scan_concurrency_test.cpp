// The scan scheduler with fixture readers and a fake clock; scans run on
// the scheduler's own tasks, which the test joins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/nusp/message_testing.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/wifi/linux_wifi.hpp"
#include "internal/nusp/platforms/wifi/wifi_scan.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;
using nusp::testing::PathsOf;
using nusp::testing::TextsOf;
using WallTime = base::Clock::WallTime;

// Interfaces here start with 0x02 and the neighbours from bss() with 0x0a, so an equal last byte
// does not make a neighbour one of the own addresses.
hardwareAddr scanMAC(uint8_t last, uint8_t first = 0x02) { return {first, 0x11, 0x22, 0x33, 0x44, last}; }

ScanEntry bss(uint8_t last, int signal, int freq = 5180, std::string ssid = "n") {
  ScanEntry e;
  e.SSID = std::move(ssid);
  e.BSSID = scanMAC(last, 0x0a);
  e.SignalDBM = signal;
  e.Frequency = freq;
  return e;
}

WirelessInterface iface(std::string name, int phy, std::string mode, uint8_t last, std::string width = "80MHz") {
  WirelessInterface w;
  w.Name = std::move(name);
  w.PHY = phy;
  w.Mode = std::move(mode);
  w.HardwareAddr = scanMAC(last);
  w.ChannelWidth = std::move(width);
  return w;
}

// Readers that answer from scripted results, one per call in turn (the last repeats).
struct scripted {
  // Guards the queues and calls: the readers run on the scheduler's tasks while the test thread
  // looks at calls.
  std::mutex mu;
  std::vector<base::Result<std::vector<ScanEntry>>> cached, active;
  std::vector<std::string> calls;
  base::FakeClock* clock = nullptr;
  std::chrono::seconds scanTakes{0};
  // The queue must hold at least one result, since front() of an empty vector is undefined.
  base::Result<std::vector<ScanEntry>> next(std::vector<base::Result<std::vector<ScanEntry>>>& q, const std::string& what) {
    std::lock_guard l(mu);
    calls.push_back(what);
    auto r = q.front();
    if (q.size() > 1) q.erase(q.begin());
    return r;
  }
  // The readers capture this, so a scripted must be declared before the coordinator that uses it
  // and thus be destroyed after it.
  wifiScanDeps deps() {
    wifiScanDeps d;
    d.cached = [this](const std::string& n) { return next(cached, "cached " + n); };
    d.active = [this](const base::Context& ctx, const std::string& n) {
      EXPECT_TRUE(ctx.Deadline().has_value()) << "active scans are limited";
      // Moves the clock within the scan, so its start and end differ.
      if (clock && scanTakes.count()) clock->Advance(scanTakes);
      return next(active, "active " + n);
    };
    return d;
  }
};

hardwareAddr bytesAt(const Message& m, const std::string& path) {
  auto v = m.Get(path);
  if (!v) return {};
  auto b = v->AsBytes();
  return hardwareAddr(b.begin(), b.end());
}

base::Result<std::vector<ScanEntry>> fail(const char* text) { return base::Unexpected(base::Error::New(text)); }

TEST(WiFiScan, NormaliseEntries) {
  std::vector<ScanEntry> in{bss(1, -70), bss(1, -60), bss(2, -50), bss(2, -50), bss(3, -80)};
  // The two entries of BSS 2 have equal signals; the changed SSID shows which one was kept.
  in[3].SSID = "later";
  ScanEntry group = bss(4, -10);
  // An odd first octet marks a group address, which cannot be a BSSID.
  group.BSSID[0] = 0x01;
  ScanEntry zeros = bss(5, -10);
  zeros.BSSID = hardwareAddr(6, 0);
  ScanEntry own = bss(6, -10);
  own.BSSID = scanMAC(9);
  // As strong as BSS 3 and later in the input, yet expected before it by address text.
  ScanEntry tie = bss(0, -80);
  in.insert(in.end(), {group, zeros, own, tie});
  auto out = normalizeScanEntries(in, ownBSSIDs({iface("wlan0", 0, "ap", 9)}));
  // Nine entries go in. The group, zero and own addresses drop out and the pairs of BSS 1 and BSS
  // 2 fold into one each, which leaves 2, 1, 0 and 3 in that order.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].BSSID, scanMAC(2, 0x0a));
  EXPECT_EQ(out[0].SSID, "n") << "equal signals keep the first";
  EXPECT_EQ(out[1].SignalDBM, -60);
  EXPECT_EQ(out[2].BSSID, scanMAC(0, 0x0a)) << "equal signals by BSSID text";
  EXPECT_EQ(out[3].BSSID, scanMAC(3, 0x0a));

  std::vector<ScanEntry> many;
  // Signals run from -100 to -21 dBm, weakest first. The 64 strongest are -21 down to -84.
  for (int i = 0; i < 80; ++i) many.push_back(bss(uint8_t(i + 1), -100 + i));
  auto top = normalizeScanEntries(many, {});
  ASSERT_EQ(top.size(), 64u);
  EXPECT_EQ(top.front().SignalDBM, -21);
  EXPECT_EQ(top.back().SignalDBM, -84);

  // Both ends of the range, a value beyond each, and one in between: 2 * -60 + 220 = 100.
  for (auto [dbm, rcpi] : std::vector<std::pair<int, uint64_t>>{{-110, 0}, {-120, 0}, {0, 220}, {5, 220}, {-60, 100}}) {
    EXPECT_EQ(signalDBMToRCPI(dbm), rcpi) << dbm;
  }
  EXPECT_EQ(noiseDBMToANPI(-95), 15u);
  EXPECT_EQ(noiseDBMToANPI(-120), 0u);

  // Band edges with gaps between them. A class of 0 makes appendScanResultFields leave the entry
  // out.
  for (auto [f, cls] : std::vector<std::pair<int64_t, int64_t>>{
           {2412, 81}, {2472, 81}, {2484, 82}, {2400, 0}, {4950, 0}, {5005, 0}, {5179, 0}, {5180, 115}, {5320, 115},
           {5500, 121}, {5720, 121}, {5745, 124}, {5825, 124}, {5955, 131}, {7115, 131}}) {
    EXPECT_EQ(operatingClassForFrequency(f), cls) << f;
  }
}

TEST(WiFiScan, FirstCollectionStartsAScanAndWritesNothing) {
  base::FakeClock clock(WallTime(1700000000s));
  scripted r;
  r.cached = {std::vector<ScanEntry>{bss(1, -60)}};
  wifiScanCoordinator c(r.deps(), true, clock);
  // PHY 1 is listed first but comes out second. The monitor interface is skipped, and PHY 2 has
  // just a blank name, so two snapshots remain.
  const std::vector<WirelessInterface> inv{iface("wlan1", 1, "ap", 0x21), iface("wlan0", 0, "ap", 0x10),
                                           iface("wlan0sta", 0, "station", 0x11), iface("mon0", 0, "monitor", 0x12),
                                           iface("  ", 2, "ap", 0x13)};
  auto first = c.snapshotsAndTrigger(inv);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].PHY, 0);
  EXPECT_EQ(first[0].Interface, "wlan0sta") << "a station interface represents its PHY";
  EXPECT_EQ(first[1].Interface, "wlan1");
  // Holds however fast the task runs, because the scheduler keeps its lock until the snapshots are
  // copied.
  EXPECT_EQ(first[0].Timestamp, WallTime{});
  Message m;
  // An Error tests true when it holds a failure, so this expects success with nothing written.
  EXPECT_FALSE(appendWiFiScanSnapshotFields(m, inv, first));
  EXPECT_TRUE(m.Fields().empty());

  // Without the join the second collection could run before the results are stored.
  c.wait();
  auto second = c.snapshotsAndTrigger(inv);
  ASSERT_EQ(second.size(), 2u);
  // The fake clock has not moved, so the scan ended at the present time; no new scan is due
  // either.
  EXPECT_EQ(second[0].Timestamp, clock.Now());
  EXPECT_EQ(second[0].Entries.size(), 1u);
  EXPECT_FALSE(appendWiFiScanSnapshotFields(m, inv, second));
  auto t = TextsOf(m);
  EXPECT_EQ(t["Device.WiFi.DataElements.Network.DeviceNumberOfEntries"], "1");
  EXPECT_EQ(t["Device.WiFi.DataElements.Network.Device.1.RadioNumberOfEntries"], "2");
  const std::string S = "Device.WiFi.DataElements.Network.Device.1.Radio.1.ScanResult.1.";
  EXPECT_EQ(t["Device.WiFi.DataElements.Network.Device.1.Radio.1.ScanResultNumberOfEntries"], "1");
  EXPECT_EQ(t[S + "ScanType"], "true");
  EXPECT_EQ(t[S + "OpClassScanNumberOfEntries"], "1");
  // 5180 MHz is channel 36, and the signal of -60 dBm below becomes 100.
  EXPECT_EQ(t[S + "OpClassScan.1.ChannelScan.1.Channel"], "36");
  EXPECT_EQ(t[S + "OpClassScan.1.ChannelScan.1.ScanStatus"], "0");
  EXPECT_EQ(t[S + "OpClassScan.1.ChannelScan.1.NeighborBSS.1.SignalStrength"], "100");
  // The entry has no bandwidth, so the interface's "80MHz" is used without its unit.
  EXPECT_EQ(t[S + "OpClassScan.1.ChannelScan.1.NeighborBSS.1.ChannelBandwidth"], "80");
  // The snapshot has no survey, and both fields come from it.
  EXPECT_FALSE(t.count(S + "OpClassScan.1.ChannelScan.1.Noise"));
  EXPECT_FALSE(t.count(S + "OpClassScan.1.ChannelScan.1.Utilization"));
  std::lock_guard l(r.mu);
  EXPECT_THAT(r.calls, ::testing::Contains("cached wlan0sta"));
  EXPECT_THAT(r.calls, ::testing::Not(::testing::Contains(::testing::StartsWith("active"))))
      << "the passive scheduler never starts a scan";
}

TEST(WiFiScan, BackOffAfterFailures) {
  base::FakeClock clock(WallTime(1700000000s));
  scripted r;
  r.cached = {fail("no cache")};
  // Four failures, one success with no neighbours, then a failure that repeats. The cache fails
  // too, so no pre-fill sets a timestamp.
  r.active = {fail("busy"), fail("busy"), fail("busy"), fail("busy"), std::vector<ScanEntry>{}, fail("busy")};
  wifiScanCoordinator c(r.deps(), false, clock);
  const std::vector<WirelessInterface> inv{iface("wlan0", 0, "ap", 1)};
  auto scansSoFar = [&] {
    std::lock_guard l(r.mu);
    return std::count_if(r.calls.begin(), r.calls.end(), [](const std::string& s) { return s.rfind("active", 0) == 0; });
  };
  c.snapshotsAndTrigger(inv);
  c.wait();
  // The waits after the first to fourth failure; the last would be 40 minutes without the cap. The
  // clock stands still during scans, so each wait counts from the scan before it.
  for (auto wait : {5min, 10min, 20min, 30min}) {
    const auto before = scansSoFar();
    // One second before the due time nothing may start; at the due time itself the scan must.
    clock.Advance(wait - 1s);
    c.snapshotsAndTrigger(inv);
    c.wait();
    EXPECT_EQ(scansSoFar(), before) << "still waiting " << wait.count();
    clock.Advance(1s);
    auto s = c.snapshotsAndTrigger(inv);
    c.wait();
    EXPECT_EQ(scansSoFar(), before + 1) << "due after " << wait.count() << " min";
  }
  // Nothing is due, so this call just reads the stored state.
  auto s = c.snapshotsAndTrigger(inv);
  EXPECT_EQ(s[0].Timestamp, clock.Now()) << "the fifth scan succeeded";
  EXPECT_EQ(s[0].LastError, "");
  clock.Advance(5min);
  c.snapshotsAndTrigger(inv);
  c.wait();
  s = c.snapshotsAndTrigger(inv);
  EXPECT_EQ(s[0].LastError, "busy");
  EXPECT_EQ(s[0].Timestamp, clock.Now() - 5min) << "the last good result stays";
  // This wait follows the sixth scan, which failed. Had the success not set the failure count back
  // to 0, the wait would be 30 minutes.
  const auto before = scansSoFar();
  clock.Advance(5min);
  c.snapshotsAndTrigger(inv);
  c.wait();
  EXPECT_EQ(scansSoFar(), before + 1) << "one success reset the wait to 5 minutes";
}

TEST(WiFiScan, PrefillIsDatedAtTheOldestSighting) {
  base::FakeClock clock(WallTime(1700000000s));
  scripted r;
  auto a = bss(1, -60), b = bss(2, -70);
  a.LastSeen = 4000ms;
  b.LastSeen = 9000ms;
  r.cached = {std::vector<ScanEntry>{a, b}};
  // The active scan must fail, or its result would replace the pre-fill.
  r.active = {fail("device busy")};
  r.clock = &clock;
  // The scan ends 3 s after its start, so the timestamp expected below also shows that the age is
  // taken off the start and not the end.
  r.scanTakes = 3s;
  wifiScanCoordinator c(r.deps(), false, clock);
  const std::vector<WirelessInterface> inv{iface("wlan0", 0, "station", 1)};
  const auto start = clock.Now();
  c.snapshotsAndTrigger(inv);
  c.wait();
  auto s = c.snapshotsAndTrigger(inv);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Entries.size(), 2u);
  EXPECT_EQ(s[0].Timestamp, start - 9s);
  EXPECT_EQ(s[0].LastError, "device busy");
}

TEST(WiFiScan, DeviceInstanceAndRows) {
  // An empty width, so a neighbour without a bandwidth has nothing to fall back on.
  const std::vector<WirelessInterface> inv{iface("wlan0", 0, "ap", 1, "")};
  wifiPHYScanSnapshot snap;
  snap.PHY = 0;
  snap.Interface = "wlan0";
  snap.RadioMAC = hardwareAddr(6, 0);
  snap.Timestamp = WallTime(1700000000s);
  snap.Duration = 1500ms;
  auto ch14 = bss(1, -50, 2484);
  ch14.BSSLoadKnown = true;
  ch14.StationCount = 7;
  ch14.ChannelUtilization = 30;
  ch14.ChannelUtilizationKnown = true;
  ch14.ChannelBandwidth = " 20 ";
  // The two entries at 2412 MHz share channel 1 of class 81, and the one at 2484 MHz is channel 14
  // of class 82.
  snap.Entries = {ch14, bss(2, -60, 2412), bss(3, -65, 4000), bss(4, -70, 2412)};
  // Gives the 2412 MHz channel a noise of -95 + 110 = 15 and a utilization of 50 * 255 / 100 =
  // 127.
  snap.Survey[2412] = SurveyEntry{false, 100, 50, 0, 0, 2412, -95};

  const std::string N = "Device.WiFi.DataElements.Network.";
  // A message that already lists two devices. Device 1 is foreign, and the argument decides
  // whether device 2 is the local one.
  auto existing = [&](const hardwareAddr& second) {
    Message m;
    appendField(m, N + "DeviceNumberOfEntries", Uint(2));
    appendField(m, N + "Device.1.ID", MAC(scanMAC(0x77)));
    appendField(m, N + "Device.2.ID", MAC(second));
    return m;
  };
  // The address of wlan0, so instance 2 is used again and the count stays at 2.
  Message local = existing(scanMAC(1));
  ASSERT_FALSE(appendWiFiScanSnapshotFields(local, inv, {snap}));
  auto t = TextsOf(local);
  EXPECT_EQ(t[N + "DeviceNumberOfEntries"], "2");
  EXPECT_FALSE(t.count(N + "Device.3.ID"));
  const std::string R = N + "Device.2.Radio.1.";
  EXPECT_EQ(bytesAt(local, R + "ID"), scanMAC(1)) << "an invalid radio address gives the device's";
  const std::string S = R + "ScanResult.1.";
  EXPECT_EQ(t[S + "AggregateScanDuration"], "1500");
  EXPECT_EQ(t[S + "OpClassScanNumberOfEntries"], "2") << "4000 MHz has no channel";
  EXPECT_EQ(t[S + "OpClassScan.1.OperatingClass"], "81");
  EXPECT_EQ(t[S + "OpClassScan.1.ChannelScan.1.Channel"], "1");
  EXPECT_EQ(t[S + "OpClassScan.1.ChannelScan.1.NeighborBSSNumberOfEntries"], "2");
  EXPECT_EQ(t[S + "OpClassScan.1.ChannelScan.1.Noise"], "15");
  EXPECT_EQ(t[S + "OpClassScan.1.ChannelScan.1.Utilization"], "127");
  EXPECT_FALSE(t.count(S + "OpClassScan.1.ChannelScan.1.NeighborBSS.1.ChannelBandwidth")) << "no width anywhere";
  EXPECT_EQ(t[S + "OpClassScan.2.OperatingClass"], "82");
  const std::string B = S + "OpClassScan.2.ChannelScan.1.NeighborBSS.1.";
  EXPECT_EQ(t[S + "OpClassScan.2.ChannelScan.1.Channel"], "14");
  EXPECT_EQ(t[B + "ChannelBandwidth"], "20");
  EXPECT_EQ(t[B + "BSSLoadElementPresent"], "true");
  EXPECT_EQ(t[B + "StationCount"], "7");
  EXPECT_EQ(t[B + "ChannelUtilization"], "30");

  // Neither ID is local, so a third instance is added and the count raised from 2 to 3.
  Message foreign = existing(scanMAC(0x78));
  ASSERT_FALSE(appendWiFiScanSnapshotFields(foreign, inv, {snap}));
  t = TextsOf(foreign);
  EXPECT_EQ(t[N + "DeviceNumberOfEntries"], "3");
  EXPECT_TRUE(t.count(N + "Device.3.ID"));
  EXPECT_EQ(t[N + "Device.3.Radio.1.ScanResult.1.OpClassScanNumberOfEntries"], "2");

  // A scan that heard nothing still has a timestamp, so its ScanResult is written with zero
  // classes.
  snap.Entries.clear();
  Message none;
  ASSERT_FALSE(appendWiFiScanSnapshotFields(none, inv, {snap}));
  EXPECT_EQ(TextsOf(none)[N + "Device.1.Radio.1.ScanResult.1.OpClassScanNumberOfEntries"], "0");

  Message bad;
  auto noMAC = inv;
  // The broadcast address is not valid for a device, and the inventory has no other. The device
  // look-up fails before the first field is written.
  noMAC[0].HardwareAddr = hardwareAddr{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  auto err = appendWiFiScanSnapshotFields(bad, noMAC, {snap});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "no valid local WiFi MAC for DataElements scan device");
  EXPECT_TRUE(bad.Fields().empty());
}

TEST(WiFiScan, StopJoinsARunningScan) {
  std::atomic<bool> ended{false};
  {
    wifiScanDeps d;
    // Blocks until its context ends. Leaving the inner block destroys the coordinator, which
    // cancels that context and joins the task, so ended is set before it is checked.
    d.active = [&](const base::Context& ctx, const std::string&) -> base::Result<std::vector<ScanEntry>> {
      ctx.Done().Wait();
      ended = true;
      return base::Unexpected(ctx.Err());
    };
    wifiScanCoordinator c(d, false);
    c.snapshotsAndTrigger({iface("wlan0", 0, "ap", 1)});
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
