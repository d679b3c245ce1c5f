// The sampler's metric rules: rates, shares and their unknown cases,
// distance, radio latency and the history series.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/nusp/platforms/wifi/wifi_telemetry_metrics.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

// The fixed base is 438000 hours past the clock's epoch, so no expectation depends on when the
// tests run.
const base::Clock::WallTime kT0 = base::Clock::WallTime{} + std::chrono::hours(24 * 365 * 50);

// Builds a reading taken `at` after kT0. Only the byte counters are marked known; a test that
// needs retries, packets or airtime sets those fields and their Known flags itself.
wifiCounterState state(std::chrono::nanoseconds at, uint64_t tx, uint64_t rx) {
  wifiCounterState s;
  s.Tx = tx, s.Rx = rx, s.BytesKnown = true, s.At = kT0 + std::chrono::duration_cast<base::Clock::WallTime::duration>(at);
  return s;
}

// Bytes become kbit/s: 7500000 bytes × 8 over 60 s is 1000 kbit/s, and 7496251 bytes give
// 999.5001, which rounds to 1000. A counter that falls in one direction makes both rates unknown.
// In the last row 2^62 × 8 does not even fit 64 bits, so the rate must stop at the uint32_t
// maximum instead of wrapping; one second exactly is already long enough, and 10 bytes round to a
// known 0.
TEST(WiFiMetrics, Throughput) {
  struct {
    uint64_t ptx, prx;
    std::chrono::nanoseconds at;
    uint64_t tx, rx;
    wifiRates want;
  } cases[] = {
      {0, 0, 60s, 7500000, 750000, {1000, 100, true}},
      {0, 0, 60s, 7500000 - 3749, 0, {1000, 0, true}},  // 999.5 rounds up
      {0, 0, 999ms, 7500000, 0, {}},                    // under a second
      {10, 0, 60s, 9, 0, {}},                           // transmit counter reset
      {0, 10, 60s, 20, 9, {}},                          // receive counter reset
      {0, 0, 1s, uint64_t(1) << 62, 10, {4294967295u, 0, true}},  // saturates
  };
  for (const auto& c : cases) {
    auto r = throughputKbps(state(0s, c.ptx, c.prx), state(c.at, c.tx, c.rx));
    EXPECT_EQ(std::tuple(r.Tx, r.Rx, r.Known), std::tuple(c.want.Tx, c.want.Rx, c.want.Known)) << c.tx << " " << c.rx;
  }
}

TEST(WiFiMetrics, RetriesPercentAirtime) {
  auto p = state(0s, 0, 0), c = state(60s, 0, 0);
  p.RetriesKnown = c.RetriesKnown = p.TxPacketsKnown = c.TxPacketsKnown = true;
  // 50 new retries over 20 new packets would be 250 percent, hence the cap at 100 below.
  p.Retries = 10, c.Retries = 60, p.TxPackets = 100, c.TxPackets = 120;
  EXPECT_EQ(std::tuple(retriesDelta(p, c).Value, retriesDelta(p, c).Known), std::tuple(50u, true));
  EXPECT_EQ(std::tuple(retransPercent(p, c).Value, retransPercent(p, c).Known), std::tuple(100u, true));  // capped
  // Now 200 packets are new, and 50 / 200 is 25 percent.
  c.TxPackets = 300;
  EXPECT_EQ(retransPercent(p, c).Value, 25u);
  c.TxPackets = 100;  // no new packets
  EXPECT_FALSE(retransPercent(p, c).Known);
  c.Retries = 5;  // went back
  EXPECT_FALSE(retriesDelta(p, c).Known);
  // A difference of 2^40 does not fit the 32-bit Value, so it saturates while staying known.
  c.Retries = p.Retries + (uint64_t(1) << 40);
  EXPECT_EQ(retriesDelta(p, c).Value, 4294967295u);
  // One reading without the counter is enough to lose the difference.
  p.RetriesKnown = false;
  EXPECT_FALSE(retriesDelta(p, c).Known);

  // c.RxAirKnown stays false on purpose: the receive share must be unknown while the transmit
  // share is still computed.
  p.TxAirKnown = c.TxAirKnown = p.RxAirKnown = true;
  // Airtime counts microseconds: 30000000 of the 60000000 that passed is 500 permille.
  p.TxAir = 1000, c.TxAir = 1000 + 30000000;
  auto a = airtimePermille(p, c);
  EXPECT_EQ(std::tuple(a.Tx, a.TxKnown, a.RxKnown), std::tuple(500u, true, false));
  c.TxAir = p.TxAir + 600000000;  // more than the time: capped
  EXPECT_EQ(airtimePermille(p, c).Tx, 1000u);
  // The counter is now behind p's 1000, which reads as a reset.
  c.TxAir = 0;
  EXPECT_FALSE(airtimePermille(p, c).TxKnown);
  // The counter has grown again, so only the gap of 999 ms can make this one unknown.
  c.TxAir = 2000, c.At = p.At + 999ms;
  EXPECT_FALSE(airtimePermille(p, c).TxKnown);
}

// Distances are in metres, from the loss in dB between transmit power and signal. At 2412 MHz a
// loss of 80 dB is about 99 m, so a power of 0 is worked as 20 dBm. A signal above zero, an
// unknown signal or a frequency of 0 gives 0, while results that can be computed stay between 1
// and 100000.
TEST(WiFiMetrics, Distance) {
  auto sig = [](int s, bool known = true) {
    AssocEntry e;
    e.Signal = int8_t(s), e.SignalKnown = known;
    return e;
  };
  EXPECT_EQ(estimateStationDistance(0, 2412, sig(-60)), 99);
  EXPECT_EQ(estimateStationDistance(20, 5180, sig(-90)), 1458);
  EXPECT_EQ(estimateStationDistance(20, 2412, sig(5)), 0);
  EXPECT_EQ(estimateStationDistance(20, 2412, sig(-60, false)), 0);
  EXPECT_EQ(estimateStationDistance(20, 0, sig(-60)), 0);
  EXPECT_EQ(estimateStationDistance(10, 2412, sig(-5)), 1);
  EXPECT_EQ(estimateStationDistance(40, 2412, sig(-128)), 100000);
  // The last signal of -90 alone would give a far longer distance; getting 99 again shows that the
  // average of -60 was used.
  auto e = sig(-90);
  e.SignalAvg = -60, e.SignalAvgKnown = true;  // the average leads
  EXPECT_EQ(estimateStationDistance(0, 2412, e), 99);
}

// Average and jitter are plain means over the stations that answered, not weighted by replies: (2
// + 4) / 2 is 3 ms and (1 + 3) / 2 is 2 ms. The silent third station adds only its 4 lost probes,
// so both counts come to 6.
TEST(WiFiMetrics, RadioLatencyAndHistorySamples) {
  std::vector<wifiTelemetryStation> st(4);
  st[0].Radio = st[1].Radio = st[2].Radio = "radio0";
  st[3].Radio = "radio1";
  st[0].Latency = {true, 2ms, 0ms, 4ms, 1ms, 4, 0};  // min 0 is "not yet set"
  st[1].Latency = {true, 4ms, 3ms, 9ms, 3ms, 2, 2};
  st[2].Latency = {true, {}, {}, {}, {}, 0, 4};
  st[3].Latency = {false, 1ms, 1ms, 1ms, 1ms, 1, 0};
  auto l = aggregateRadioLatency(st, "radio0");
  EXPECT_TRUE(l.Known);
  EXPECT_EQ(std::tuple(l.Success, l.Lost, l.Avg, l.Min, l.Max, l.Jitter), std::tuple(6, 6, 3ms, 3ms, 9ms, 2ms));
  EXPECT_FALSE(aggregateRadioLatency(st, "radio1").Known);
  // A radio whose stations all stayed silent is still known: the loss is a result, the times
  // remain zero.
  auto lost = aggregateRadioLatency({st[2]}, "radio0");
  EXPECT_EQ(std::tuple(lost.Known, lost.Lost, lost.Avg), std::tuple(true, 4, 0ns));

  wifiTelemetryRadio r;
  r.Noise = -95, r.StationCount = 3, r.ThroughputKnown = true, r.Downlink = 10, r.Uplink = 20;
  r.UtilKnown = true, r.Utilization = 40, r.Latency = l;
  // Latency series are in microseconds and loss is in permille: 6 lost of 12 probes is 500.
  EXPECT_THAT(radioHistorySample(kT0, r).Values,
              ElementsAre(Pair(2, -95), Pair(5, 10), Pair(6, 20), Pair(8, 3000), Pair(9, 500), Pair(10, 2000),
                          Pair(11, 3), Pair(12, 40), Pair(15, 9000)));
  // An empty radio still records its station count, since zero stations is a real value and not a
  // gap.
  EXPECT_THAT(radioHistorySample(kT0, {}).Values, ElementsAre(Pair(11, 0)));

  // No probe of this station was answered, so its loss of 1000 permille is recorded without any
  // times. The known receive rate of 0 is kept as well, unlike the signal of 0.
  wifiTelemetryStation s = st[2];
  s.Entry.SignalKnown = true;  // a known 0 is no signal
  s.Entry.Noise = -90, s.Entry.NoiseKnown = true, s.Entry.TxRate = 6500, s.Entry.TxRateKnown = true;
  s.Entry.RxRateKnown = true, s.Entry.ExpectedThroughput = 300, s.Entry.ExpectedThroughputKnown = true;
  s.Distance = 12, s.RetriesKnown = true, s.RetriesDelta = 7;
  const auto h = stationHistorySample(kT0, s);
  EXPECT_EQ(h.Time, std::chrono::time_point_cast<std::chrono::nanoseconds>(kT0));
  EXPECT_THAT(h.Values, ElementsAre(Pair(2, -90), Pair(3, 6500), Pair(4, 0), Pair(7, 300), Pair(9, 1000), Pair(13, 12),
                                    Pair(14, 7)));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
