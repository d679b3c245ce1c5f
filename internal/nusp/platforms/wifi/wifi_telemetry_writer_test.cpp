// The Wi-Fi telemetry writer: status rules, a full snapshot's rows, radio
// references and SSIDs from the message, and the left-out cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/wifi/wifi_telemetry_writer.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Flattens a message into "path=value" strings in the order the fields were appended, so the exact
// list comparisons below pin the writer's field order as well as its values.
std::vector<std::string> texts(const Message& m) {
  std::vector<std::string> out;
  for (const auto& f : m.Fields()) out.push_back(f.Path + "=" + ValueToString(f.Val));
  return out;
}

const base::Clock::WallTime kAt = base::Clock::WallTime{} + std::chrono::seconds(1767225600);  // 2026-01-01

// Missing samples give Collecting, a sampled but unsupported platform gives Unsupported, and an
// error counts only while there is no radio. The third and last cases carry the same error "x";
// the radio in the last one turns Error into Ready.
TEST(WiFiTelemetryWriter, Status) {
  struct {
    bool sampled, supported, radio;
    std::string err, status;
  } cases[] = {
      {false, true, true, "", "Collecting"}, {true, false, true, "", "Unsupported"},
      {true, true, false, "x", "Error"},     {true, true, false, "", "Ready"},
      {true, true, true, "x", "Ready"},
  };
  for (const auto& c : cases) {
    wifiTelemetrySnapshot s;
    s.Sampled = c.sampled, s.Supported = c.supported, s.LastError = c.err;
    if (c.radio) s.Radios.push_back({.Name = "radio0"});
    Message m;
    ASSERT_FALSE(appendWiFiTelemetrySnapshotFields(m, s));
    const auto t = texts(m);
    EXPECT_THAT(t, ::testing::Contains("Device.NUSP_WiFiTelemetry.Status=" + c.status)) << c.status;
    // Before the first sample exactly these five fields may appear, in this order. The snapshot
    // does hold radio0 here, yet neither its row nor the entry counts nor LastSampleTime is
    // written.
    if (!c.sampled) {
      EXPECT_THAT(t, ElementsAre("Device.NUSP_WiFiTelemetry.SampleIntervalSeconds=60",
                                 "Device.NUSP_WiFiTelemetry.HistoryDepth=30", "Device.NUSP_WiFiTelemetry.LastError=",
                                 "Device.NUSP_WiFiTelemetry.LatencyMethod=none",
                                 "Device.NUSP_WiFiTelemetry.Status=Collecting"));
    }
  }
  // A long error is cut, not rejected: 300 characters go in and 256 come out. The same message
  // shows that a sampled snapshot without uplinks still writes its count, as 0.
  wifiTelemetrySnapshot s;
  s.Sampled = true, s.LastError = std::string(300, 'e');
  Message m;
  ASSERT_FALSE(appendWiFiTelemetrySnapshotFields(m, s));
  EXPECT_THAT(texts(m), ::testing::Contains("Device.NUSP_WiFiTelemetry.LastError=" + std::string(256, 'e')));
  EXPECT_THAT(texts(m), ::testing::Contains("Device.NUSP_WiFiTelemetry.UplinkNumberOfEntries=0"));
}

// One radio, station and uplink are filled in richly, while a second radio and station are left
// sparse, so a single ordered comparison covers both the fields that must appear and those that
// must not.
TEST(WiFiTelemetryWriter, FullSnapshot) {
  Message m;
  // These configured rows have to be in the message before the writer runs, because it reads them
  // back to find radio references and SSIDs. The name wifi1 ties the snapshot's second radio to
  // Radio.2 directly.
  appendField(m, "Device.WiFi.Radio.2.Name", String("wifi1"));
  appendField(m, "Device.WiFi.SSID.3.Name", String("ath1"));
  // The reference list mixes a leading space, brackets, quotes and a second entry.
  // Radio.1.RadioReference is expected to be Device.WiFi.Radio.2., so the first entry is used,
  // stripped of that decoration.
  appendField(m, "Device.WiFi.SSID.3.LowerLayers", String(" [\"Device.WiFi.Radio.2.\"],Device.WiFi.Radio.1."));
  // This row has no lower layer; it is here so that the uplink on wlan1 can take its SSID,
  // "upstream", by interface name.
  appendField(m, "Device.WiFi.SSID.2.Name", String("wlan1"));
  appendField(m, "Device.WiFi.SSID.2.SSID", String("upstream"));

  wifiTelemetrySnapshot s;
  s.Supported = s.Sampled = true, s.LastSample = kAt, s.LatencyMethod = "icmp";
  wifiTelemetryRadio r;
  // No configured radio is called phy9, so its reference can come only through the interface ath1.
  // The driver stays unset and is expected as "unknown", while unset width, utilization and
  // counters produce no fields.
  r.Name = "phy9", r.Interfaces = {"ath1"}, r.Frequency = 5925, r.Noise = -130, r.TxPower = 0, r.StationCount = 1;
  r.DistanceSource = "none", r.CollectedAt = kAt;
  wifiTelemetryRadio r2;
  r2.Name = "wifi1", r2.Driver = "mac80211", r2.Frequency = 2437, r2.ChannelWidth = 20, r2.CenterFrequency = 2437;
  r2.Noise = -95, r2.TxPower = 20, r2.UtilKnown = true, r2.Utilization = 40, r2.Distance = 450;
  // Eight different numbers make a swapped pair visible. Each received counter comes before its
  // sent one, so {1, 2, ...} must give BytesReceived=1 and BytesSent=2.
  r2.DistanceSource = "coverage-class", r2.Counters = {1, 2, 3, 4, 5, 6, 7, 8, true};
  r2.ThroughputKnown = true, r2.Downlink = 10, r2.Uplink = 20, r2.CollectedAt = kAt;
  // Durations are written in whole microseconds, rounded down: 1999 ns becomes 1 and the 500 ns
  // jitter becomes 0. The zero jitter and the zero lost count are still written.
  r2.Latency = {true, 1999ns, 1000ns, 3000ns, 500ns, 4, 0};
  s.Radios = {r, r2};
  wifiTelemetryStation st;
  st.Entry.MAC = {0xAA, 0xBB, 0xCC, 0x00, 0x11, 0x22};
  // Both levels are known, so the expected SNR is -60 - (-95) = 35.
  st.Entry.Signal = -60, st.Entry.SignalKnown = true, st.Entry.Noise = -95, st.Entry.NoiseKnown = true;
  st.Entry.Source = "  hostapd ";
  st.Entry.TxRate = 6500, st.Entry.TxRateKnown = true;
  st.Interface = "ath1", st.Radio = "phy9", st.IP = *base::netip::ParseAddr("192.0.2.7"), st.CollectedAt = kAt;
  wifiTelemetryStation lone;
  // The signal lies 1 dB below the noise, and no SNR is expected. The radio name matches no row,
  // so the Radio reference is left out, while the empty interface is still written.
  lone.Entry.MAC = {2, 0, 0, 0, 0, 1}, lone.Entry.Signal = -96, lone.Entry.Noise = -95, lone.Radio = "gone";
  lone.Distance = 0, lone.CollectedAt = kAt;
  s.Stations = {st, lone};
  wifiTelemetryUplink u;
  // The radio name is resolved to its row in this snapshot, where wifi1 is second, giving a
  // reference to Radio.2. under the telemetry root. This is separate from the configured
  // Device.WiFi. radio numbering.
  u.Interface = "wlan1", u.Radio = "wifi1", u.Entry.MAC = {2, 0, 0, 0, 0, 9}, u.Frequency = 2437;
  u.Entry.Signal = -50, u.Entry.SignalKnown = true, u.Counters = {.RxBytes = 5, .TxBytes = 6, .OK = true};
  u.CollectedAt = kAt;
  s.Uplinks = {u};
  // History is found by the station's MAC as lower-case, colon-separated text. Only the first
  // station has an entry, so the second must get no History field.
  s.StationHist["aa:bb:cc:00:11:22"] = {{std::chrono::time_point_cast<std::chrono::nanoseconds>(kAt), {{1, -60}}}};

  ASSERT_FALSE(appendWiFiTelemetrySnapshotFields(m, s));
  auto t = texts(m);
  // Drops the five fields seeded above, leaving only what the writer appended. The count has to
  // follow the number of appendField calls at the top of this test.
  t.erase(t.begin(), t.begin() + 5);
  const std::string R = "Device.NUSP_WiFiTelemetry.";
  const std::string at = "2026-01-01T00:00:00Z";
  std::vector<std::string> want = {
      R + "SampleIntervalSeconds=60", R + "HistoryDepth=30", R + "LastError=", R + "LatencyMethod=icmp",
      R + "LastSampleTime=" + at, R + "Status=Ready", R + "RadioNumberOfEntries=2", R + "StationNumberOfEntries=2",
      R + "UplinkNumberOfEntries=1",
      // phy9 takes ath1's reference; 5925 MHz has no channel; -130 dBm and 0 dBm are left out.
      R + "Radio.1.Alias=cpe-wifi-phy9", R + "Radio.1.Interface=phy9", R + "Radio.1.RadioReference=Device.WiFi.Radio.2.",
      R + "Radio.1.Driver=unknown", R + "Radio.1.OperatingFrequency=5925", R + "Radio.1.DistanceSource=none",
      R + "Radio.1.StationCount=1", R + "Radio.1.CollectedAt=" + at,
      R + "Radio.2.Alias=cpe-wifi-wifi1", R + "Radio.2.Interface=wifi1", R + "Radio.2.RadioReference=Device.WiFi.Radio.2.",
      R + "Radio.2.Driver=mac80211", R + "Radio.2.OperatingFrequency=2437", R + "Radio.2.Channel=6",
      R + "Radio.2.ChannelWidth=20", R + "Radio.2.CenterFrequency=2437", R + "Radio.2.Noise=-95",
      R + "Radio.2.TransmitPower=20", R + "Radio.2.ChannelUtilization=40", R + "Radio.2.ConfiguredDistance=450",
      R + "Radio.2.DistanceSource=coverage-class", R + "Radio.2.StationCount=0", R + "Radio.2.BytesSent=2",
      R + "Radio.2.BytesReceived=1", R + "Radio.2.PacketsSent=4", R + "Radio.2.PacketsReceived=3",
      R + "Radio.2.ErrorsSent=6", R + "Radio.2.ErrorsReceived=5", R + "Radio.2.DiscardPacketsSent=8",
      R + "Radio.2.DiscardPacketsReceived=7", R + "Radio.2.DownlinkThroughput=10", R + "Radio.2.UplinkThroughput=20",
      R + "Radio.2.LatencyAverage=1", R + "Radio.2.LatencyMinimum=1", R + "Radio.2.LatencyMaximum=3",
      R + "Radio.2.LatencyJitter=0", R + "Radio.2.LatencySuccessCount=4", R + "Radio.2.LatencyLostCount=0",
      R + "Radio.2.CollectedAt=" + at,
      R + "Station.1.Alias=sta-aabbcc001122", R + "Station.1.MACAddress=aa:bb:cc:00:11:22",
      R + "Station.1.IPAddress=192.0.2.7", R + "Station.1.Interface=ath1", R + "Station.1.Radio=" + R + "Radio.1.",
      R + "Station.1.Source=hostapd", R + "Station.1.SignalStrength=-60", R + "Station.1.Noise=-95",
      R + "Station.1.SNR=35", R + "Station.1.TxRate=6500", R + "Station.1.DistanceMethod=none",
      R + "Station.1.CollectedAt=" + at,
      // The history block's bytes are the encoder's; only its presence is checked below.
      R + "Station.2.Alias=sta-020000000001", R + "Station.2.MACAddress=02:00:00:00:00:01", R + "Station.2.Interface=",
      R + "Station.2.SignalStrength=-96", R + "Station.2.Noise=-95", R + "Station.2.DistanceMethod=none",
      R + "Station.2.CollectedAt=" + at,
      R + "Uplink.1.Alias=uplink-wlan1", R + "Uplink.1.Interface=wlan1", R + "Uplink.1.Radio=" + R + "Radio.2.",
      R + "Uplink.1.BSSID=02:00:00:00:00:09", R + "Uplink.1.SSID=upstream", R + "Uplink.1.FrequencyMHz=2437",
      R + "Uplink.1.SignalStrength=-50", R + "Uplink.1.BytesSent=6", R + "Uplink.1.BytesReceived=5",
      R + "Uplink.1.CollectedAt=" + at,
  };
  std::vector<std::string> got;
  bool history = false;
  for (const auto& x : t) {
    // Only Station.1's history is taken out before the comparison. A history field on any other
    // row would stay in the list and fail the equality check.
    if (x.starts_with(R + "Station.1.History=")) {
      history = true;
      continue;
    }
    got.push_back(x);
  }
  EXPECT_TRUE(history);
  EXPECT_EQ(got, want);
}

// A history that can't be encoded ends the write with an error naming the radio. Radio rows come
// before station rows, so no station field may have been appended by then.
TEST(WiFiTelemetryWriter, HistoryErrorStopsTheWriter) {
  wifiTelemetrySnapshot s;
  s.Supported = s.Sampled = true;
  s.Radios.push_back({.Name = "radio0"});
  WiFiHistorySample h{std::chrono::time_point_cast<std::chrono::nanoseconds>(kAt), {}};
  for (int id = 1; id <= 17; ++id) h.Values[uint8_t(id)] = id;  // more series than a block holds
  s.RadioHistory["radio0"] = {h};
  // The station gives the last check its meaning: without it there would be no Station.1. fields
  // even if the writer carried on after the error.
  s.Stations.push_back({});
  Message m;
  auto err = appendWiFiTelemetrySnapshotFields(m, s);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("radio radio0 history: "));
  EXPECT_THAT(texts(m), ::testing::Not(::testing::Contains(::testing::HasSubstr("Station.1."))));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
