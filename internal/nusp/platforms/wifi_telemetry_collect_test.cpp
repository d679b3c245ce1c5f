// Device.NUSP_WiFiTelemetry. through the host and router collections: the
// collector starts the backend's sampler on its network root, and two
// passes of fixture readers give the same full rows on both backends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/eventually_testing.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"
#include "internal/nusp/platforms/wifi/openwrt_wifi.hpp"
#include "internal/nusp/platforms/wifi/openwrt_wifi_stations.hpp"
#include "internal/nusp/platforms/wifi/wifi_telemetry_sampler.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;
using testing::recordingRunner;
using testing::tempDir;

// Prefix that telemetryRows filters on and the expected rows are built from. It has to stay above
// kCollecting, whose initializer reads it.
const std::string R = "Device.NUSP_WiFiTelemetry.";

// One access point with a station and one station-mode link on radio0.
// The task reads the fixture while the test changes it between passes.
struct telemetryFixture {
  // The backend and the sampler share this clock, so advancing it moves the sampling time and the
  // expected timestamps together.
  base::FakeClock clock{base::Clock::WallTime{} + std::chrono::seconds(1767225600)};  // 2026-01-01
  // Guards roots and the readings below, which the sampler's task reads through deps() while
  // secondPass changes them.
  std::mutex mu;
  std::vector<std::string> roots;
  AssocEntry sta, ap;
  // The packet counts do not move in the second pass, so radio0 still reports PacketsSent=20 and
  // PacketsReceived=10 at the end.
  wifiIfaceCounters wlan0{.RxBytes = 1000, .TxBytes = 2000, .RxPackets = 10, .TxPackets = 20, .OK = true};
  wifiIfaceCounters wlan1{.RxBytes = 0, .TxBytes = 0, .OK = true};
  SurveyEntry survey{.InUse = true, .ActiveTime = 1000, .BusyTime = 100, .Frequency = 2412, .Noise = -95};

  telemetryFixture() {
    sta.MAC = {0xAA, 0xBB, 0xCC, 0x00, 0x11, 0x22};
    sta.Signal = -60, sta.SignalKnown = true, sta.Source = "hostapd";
    sta.TxRate = 65000, sta.TxRateKnown = true, sta.RxRate = 54000, sta.RxRateKnown = true;
    sta.TxBytes = 1000, sta.RxBytes = 1000, sta.TxBytesKnown = sta.RxBytesKnown = true;
    sta.TxRetries = 5, sta.TxRetriesKnown = true, sta.TxPackets = 100, sta.TxPacketsKnown = true;
    sta.ConnectedTime = 300, sta.ConnectedTimeKnown = true, sta.Inactive = 40, sta.InactiveKnown = true;
    sta.TxRateInfo = {.PHY = "vht", .MCS = 7, .MCSKnown = true, .NSS = 2, .BandwidthMHz = 80};
    sta.TxDuration = 1000, sta.RxDuration = 1000, sta.TxDurationKnown = sta.RxDurationKnown = true;
    // The access point is given no byte counters, so Station.1 has no byte or throughput rows in
    // fullRows().
    ap.MAC = {0x02, 0, 0, 0, 0, 0x09};
    ap.Signal = -50, ap.SignalKnown = true, ap.Source = "nl80211";
    ap.TxRate = 144400, ap.TxRateKnown = true;
    ap.TxDuration = 0, ap.TxDurationKnown = true;
  }

  // The readers capture this, so the fixture must outlive the coordinator that holds them; both
  // tests declare it before the backend and the sampler. Readers of changing data return copies
  // made under the lock. radioLink, neighbors and probe touch no fixture state and take no lock.
  wifiTelemetryDeps deps() {
    wifiTelemetryDeps d;
    d.listVAPs = [this](const std::string& root) {
      std::lock_guard l(mu);
      roots.push_back(root);
      return std::vector<wifiTelemetryVAP>{{"wlan0", "radio0", "mac80211", "ap", false, 2412},
                                           {"wlan1", "radio0", "mac80211", "sta", false, 2412}};
    };
    d.stations = [this](const std::string&, const wifiTelemetryVAP& v) {
      std::lock_guard l(mu);
      return std::vector<AssocEntry>{v.Name == "wlan0" ? sta : ap};
    };
    d.counters = [this](const std::string&, const std::string& n) {
      std::lock_guard l(mu);
      return n == "wlan0" ? wlan0 : wlan1;
    };
    d.survey = [this](const std::string&) -> base::Result<std::vector<SurveyEntry>> {
      std::lock_guard l(mu);
      return std::vector<SurveyEntry>{survey};
    };
    // wlan1 gets an error here, so the channel width and transmit power expected for radio0 have
    // to come from wlan0.
    d.radioLink = [](const std::string& n) -> base::Result<RadioLink> {
      if (n != "wlan0") return base::Unexpected(base::Error::New("no link"));
      return RadioLink{.TxPowerDBM = 20, .TxPowerKnown = true, .Frequency = 2412, .CenterFrequency = 2412,
                       .ChannelWidth = 20};
    };
    // Keyed by the lower-case MAC. Only the hostapd station has an address, so the link's access
    // point is expected without IPAddress and latency rows.
    d.neighbors = [] {
      return std::map<std::string, base::netip::Addr>{{"aa:bb:cc:00:11:22", *base::netip::ParseAddr("192.0.2.7")}};
    };
    d.probe = [](const base::Context&, std::span<const base::netip::Addr> t, wifiprobe::Options)
        -> base::Result<std::map<base::netip::Addr, wifiprobe::Result>> {
      std::map<base::netip::Addr, wifiprobe::Result> out;
      // Four probes with three answers become LatencySuccessCount=3 and LatencyLostCount=1. Times
      // are written in microseconds, so the 2ms average is 2000.
      for (const auto& a : t) out[a] = {4, 3, 1ms, 3ms, 2ms, 500us};
      return out;
    };
    return d;
  }

  // The second pass: a minute later, counters moved.
  void secondPass(const std::shared_ptr<wifiTelemetryCoordinator>& c) {
    // The first sample must be complete before the counters move, because the rates come from the
    // difference between two samples. The function returns void since ASSERT_TRUE leaves it with a
    // bare return.
    ASSERT_TRUE(base::testing::Eventually([&] { return c->peek().Sampled; }));
    // The sampler must already be asleep on the fake clock. A sleep begun after Advance would
    // count from the new time, and the second sample would not come.
    ASSERT_TRUE(clock.BlockUntilSleepers(base::Background(), 1));
    {
      // This scope ends before Advance, as the sampler it wakes needs the same lock for its
      // readers.
      std::lock_guard l(mu);
      // Over 60 s, 7500000 bytes are 1000 kbit/s down and 750000 bytes are 100 kbit/s up.
      // Retransmissions end at 5 + 10 = 15.
      sta.TxBytes += 7500000, sta.RxBytes += 750000, sta.TxRetries += 10, sta.TxPackets += 100;
      // 30000000 of 60000000 µs is 500 permille of sending airtime, and 6000000 is 100 permille of
      // receiving.
      sta.TxDuration += 30000000, sta.RxDuration += 6000000;  // µs of the 60 s
      ap.TxDuration += 12000000;
      wlan0.TxBytes += 7500000, wlan0.RxBytes += 750000;
      // For the uplink row the directions swap: 1500000 received bytes are 200 kbit/s down and
      // 75000 sent bytes are 10 kbit/s up. The radio adds sent to sent, so 7500000 + 75000 bytes
      // make its 1010 kbit/s down, and 750000 + 1500000 make 300 up.
      wlan1.TxBytes += 75000, wlan1.RxBytes += 1500000;
      // Utilization is taken from the differences, 400 of 1000 or 40 percent. The totals, 500 of
      // 2000, would give 25.
      survey.ActiveTime += 1000, survey.BusyTime += 400;
    }
    clock.Advance(60s);
    // Sampled is already true from the first pass, so the wait is for a sample that carries the
    // advanced time.
    ASSERT_TRUE(base::testing::Eventually([&] { return c->peek().LastSample == clock.Now(); }));
  }
};

// The Wi-Fi collector's rows the telemetry writer reads.
base::Error wifiRows(Message& m) {
  // These rows supply Radio.1.RadioReference for radio0 and the SSID "upstream" for wlan1. The
  // link sits at SSID index 2 while its telemetry row is Uplink.1, so the two numberings differ.
  appendField(m, "Device.WiFi.Radio.1.Name", String("radio0"));
  appendField(m, "Device.WiFi.SSID.2.Name", String("wlan1"));
  appendField(m, "Device.WiFi.SSID.2.SSID", String("upstream"));
  return {};
}

// The telemetry rows of a collection, a History shown only by its presence.
std::vector<std::string> telemetryRows(const Message& all) {
  std::vector<std::string> out;
  // The telemetry rows are copied into a message of their own, so that validation judges them
  // without the Wi-Fi rows of the same collection.
  Message mine;
  for (const auto& f : all.Fields()) {
    if (!f.Path.starts_with(R)) continue;
    appendField(mine, f.Path, f.Val);
    const bool history = f.Path.ends_with(".History");
    out.push_back(f.Path + "=" + (history ? std::string("<block>") : ValueToString(f.Val)));
  }
  // Every row the writer wrote is one the served model has, with its type and limits.
  EXPECT_FALSE(ValidateMessageFast(mine));
  return out;
}

// What the first collection gives: it starts the sampler but has no sample yet, so LastSampleTime,
// the entry counts and the tables are absent.
const std::vector<std::string> kCollecting = {R + "SampleIntervalSeconds=60", R + "HistoryDepth=30",
                                              R + "LastError=", R + "LatencyMethod=none", R + "Status=Collecting"};

std::vector<std::string> fullRows() {
  // The fixture clock's start plus the 60 s that secondPass advances.
  const std::string at = "2026-01-01T00:01:00Z";
  // The whole vector is compared, so row order counts. Station.1 is the lower MAC, although its
  // interface is listed second. SNR is signal minus noise: -50 + 95 = 45 and -60 + 95 = 35.
  // Distance is free-space loss at 2412 MHz from 20 dBm: 80 dB is about 99 m and 70 dB about 31 m.
  // Byte rows are counter totals, not differences: the radio has sent 2000 + 7500000 + 75000 =
  // 7577000.
  return {
      R + "SampleIntervalSeconds=60", R + "HistoryDepth=30", R + "LastError=", R + "LatencyMethod=icmp",
      R + "LastSampleTime=" + at, R + "Status=Ready", R + "RadioNumberOfEntries=1", R + "StationNumberOfEntries=2",
      R + "UplinkNumberOfEntries=1",
      R + "Radio.1.Alias=cpe-wifi-radio0", R + "Radio.1.Interface=radio0",
      R + "Radio.1.RadioReference=Device.WiFi.Radio.1.", R + "Radio.1.Driver=mac80211",
      R + "Radio.1.OperatingFrequency=2412", R + "Radio.1.Channel=1", R + "Radio.1.ChannelWidth=20",
      R + "Radio.1.CenterFrequency=2412", R + "Radio.1.Noise=-95", R + "Radio.1.TransmitPower=20",
      R + "Radio.1.ChannelUtilization=40", R + "Radio.1.DistanceSource=none", R + "Radio.1.StationCount=2",
      R + "Radio.1.BytesSent=7577000", R + "Radio.1.BytesReceived=2251000", R + "Radio.1.PacketsSent=20",
      R + "Radio.1.PacketsReceived=10", R + "Radio.1.ErrorsSent=0", R + "Radio.1.ErrorsReceived=0",
      R + "Radio.1.DiscardPacketsSent=0", R + "Radio.1.DiscardPacketsReceived=0",
      R + "Radio.1.DownlinkThroughput=1010", R + "Radio.1.UplinkThroughput=300",
      R + "Radio.1.LatencyAverage=2000", R + "Radio.1.LatencyMinimum=1000", R + "Radio.1.LatencyMaximum=3000",
      R + "Radio.1.LatencyJitter=500", R + "Radio.1.LatencySuccessCount=3", R + "Radio.1.LatencyLostCount=1",
      R + "Radio.1.CollectedAt=" + at, R + "Radio.1.History=<block>",
      // The link's access point is seen as a station of the radio too.
      R + "Station.1.Alias=sta-020000000009", R + "Station.1.MACAddress=02:00:00:00:00:09",
      R + "Station.1.Interface=wlan1", R + "Station.1.Radio=" + R + "Radio.1.", R + "Station.1.Source=nl80211",
      R + "Station.1.SignalStrength=-50", R + "Station.1.Noise=-95", R + "Station.1.SNR=45",
      R + "Station.1.TxRate=144400", R + "Station.1.EstimatedDistance=31", R + "Station.1.DistanceMethod=fspl",
      R + "Station.1.TxAirtimeUs=12000000", R + "Station.1.CollectedAt=" + at, R + "Station.1.History=<block>",
      R + "Station.2.Alias=sta-aabbcc001122", R + "Station.2.MACAddress=aa:bb:cc:00:11:22",
      R + "Station.2.IPAddress=192.0.2.7", R + "Station.2.Interface=wlan0", R + "Station.2.Radio=" + R + "Radio.1.",
      R + "Station.2.Source=hostapd", R + "Station.2.SignalStrength=-60", R + "Station.2.Noise=-95",
      R + "Station.2.SNR=35", R + "Station.2.TxRate=65000", R + "Station.2.RxRate=54000",
      R + "Station.2.DownlinkThroughput=1000", R + "Station.2.UplinkThroughput=100",
      R + "Station.2.TxAirtimePermille=500", R + "Station.2.RxAirtimePermille=100",
      R + "Station.2.BytesSent=7501000", R + "Station.2.BytesReceived=751000", R + "Station.2.Retransmissions=15",
      R + "Station.2.ConnectedTime=300", R + "Station.2.InactiveTime=40", R + "Station.2.EstimatedDistance=99",
      R + "Station.2.DistanceMethod=fspl", R + "Station.2.LatencyAverage=2000", R + "Station.2.LatencyMinimum=1000",
      R + "Station.2.LatencyMaximum=3000", R + "Station.2.LatencyJitter=500", R + "Station.2.LatencySuccessCount=3",
      R + "Station.2.LatencyLostCount=1", R + "Station.2.TxPHY=vht", R + "Station.2.TxMCS=7", R + "Station.2.TxNSS=2",
      R + "Station.2.TxBandwidthMHz=80", R + "Station.2.TxAirtimeUs=30001000", R + "Station.2.RxAirtimeUs=6001000",
      R + "Station.2.CollectedAt=" + at, R + "Station.2.History=<block>",
      R + "Uplink.1.Alias=uplink-wlan1", R + "Uplink.1.Interface=wlan1", R + "Uplink.1.Radio=" + R + "Radio.1.",
      R + "Uplink.1.BSSID=02:00:00:00:00:09", R + "Uplink.1.SSID=upstream", R + "Uplink.1.FrequencyMHz=2412",
      R + "Uplink.1.BandwidthMHz=20", R + "Uplink.1.SignalStrength=-50", R + "Uplink.1.Noise=-95",
      R + "Uplink.1.TxRateKbps=144400", R + "Uplink.1.DownlinkThroughput=200", R + "Uplink.1.UplinkThroughput=10",
      R + "Uplink.1.TxAirtimePermille=200", R + "Uplink.1.BytesSent=75000", R + "Uplink.1.BytesReceived=1500000",
      R + "Uplink.1.Source=nl80211", R + "Uplink.1.TxAirtimeUs=12000000", R + "Uplink.1.CollectedAt=" + at,
  };
}

TEST(WiFiTelemetryCollect, HostCollectorStartsTheSamplerAndWritesTheRows) {
  tempDir d;
  recordingRunner r;
  telemetryFixture f;
  Options o;
  o.StatePath = d.file("state/usp.json");
  o.NetClassDir = d.file("sys/class/net");
  o.CommandRunner = r.runner();
  o.Now = &f.clock;
  auto b = newHostBackend("linux", o);
  // The test keeps its own pointer to the coordinator, because secondPass has to watch its samples
  // while the backend uses it.
  auto sampler = std::make_shared<wifiTelemetryCoordinator>(f.deps(), f.clock);
  b->wifiTelemetry = sampler;
  auto& cs = b->collectors();
  // cs refers to the backend's own list, so erasing here decides what collectAll runs.
  std::erase_if(cs, [](const auto& c) { return c.source != "linux.wifi" && c.source != "linux.wifi.telemetry"; });
  // Guards the index below. The Wi-Fi collector has to come first, since the telemetry writer
  // reads the rows it leaves in the message.
  ASSERT_EQ(cs.size(), 2u);
  cs[0].run = [](const base::Context&, Message& m, base::Clock::WallTime) { return wifiRows(m); };

  // Nothing else in the test starts the sampler, so the wait in secondPass can succeed only if
  // this collection did.
  EXPECT_EQ(telemetryRows(b->collectAll(base::Background())), kCollecting);
  f.secondPass(sampler);
  EXPECT_EQ(telemetryRows(b->collectAll(base::Background())), fullRows());
  // The sampler's task may still append to roots. The guard is the last local, so it unlocks
  // before the sampler and the backend are destroyed.
  std::lock_guard l(f.mu);
  EXPECT_THAT(f.roots, ::testing::Each(o.NetClassDir));
}

TEST(WiFiTelemetryCollect, RouterCollectorWritesTheSameRows) {
  tempDir d;
  recordingRunner r;
  telemetryFixture f;
  OpenWrtBackendOptions o;
  o.UCIConfigDir = d.file("config");
  o.StatePath = d.file("state.json");
  o.HostnamePath = d.file("proc_hostname");
  o.NetClassDir = d.file("net");
  o.CommandRunner = r.runner();
  o.Now = &f.clock;
  // A bus call fails here, so the expected rows cannot depend on a running router.
  o.UbusCaller = [](const std::string&, const std::string&, std::chrono::nanoseconds)
      -> base::Result<std::vector<uint8_t>> { return base::Unexpected(base::Error::New("no bus in tests")); };
  OpenWrtBackend b(o);
  auto sampler = std::make_shared<wifiTelemetryCoordinator>(f.deps(), f.clock);
  b.wifiTelemetry = sampler;
  // As in the host test, the Wi-Fi step must stay ahead of the telemetry step that reads its rows.
  std::erase_if(b.plan, [](const auto& s) { return s.source != "openwrt.wifi" && s.source != "openwrt.wifi.telemetry"; });
  ASSERT_EQ(b.plan.size(), 2u);
  b.plan[0].run = [](const base::Context&, Message& m) { return wifiRows(m); };
  // Replaced with an empty function so that collecting starts no link discovery in the test.
  b.startLinkDiscovery = [] {};

  EXPECT_EQ(telemetryRows(b.collectAll(base::Background())), kCollecting);
  f.secondPass(sampler);
  // The same fullRows() as for the host, so a row that differs between the two backends fails one
  // of the tests.
  EXPECT_EQ(telemetryRows(b.collectAll(base::Background())), fullRows());
  // The router's Wi-Fi rows read the same sampler.
  EXPECT_TRUE(b.wifi->readers.telemetry().Sampled);
  std::lock_guard l(f.mu);
  EXPECT_THAT(f.roots, ::testing::Each(o.NetClassDir));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
