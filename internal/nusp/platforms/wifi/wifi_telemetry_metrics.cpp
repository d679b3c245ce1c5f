/*
 * Derives Wi-Fi metrics from telemetry readings and packs them into history samples. The counter
 * functions compare an earlier state p with a later state c and mark a result known only if the
 * inputs are usable, so a counter that went back yields "unknown" instead of a false spike. The
 * two history builders write just the values that are present, under numeric keys that mean the
 * same for radios and stations. The functions share no state and can be called in any order.
 */
#include "internal/nusp/platforms/wifi/wifi_telemetry_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace rodiravo::nusp::platforms {
namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

uint32_t saturate32(uint64_t v) { return static_cast<uint32_t>(std::min(v, kU32Max)); }

// Adds 0.5 to round to nearest: 1,000,000 bytes over 10 s give 800. The limit is tested before the
// cast because converting an out-of-range double is undefined. seconds must be above zero;
// throughputKbps passes at least 1.
uint32_t kbps(uint64_t bytes, double seconds) {
  const double r = static_cast<double>(bytes) * 8 / 1000 / seconds + 0.5;
  return r >= static_cast<double>(kU32Max) ? static_cast<uint32_t>(kU32Max) : static_cast<uint32_t>(r);
}

// Microseconds, truncated toward zero.
int64_t micros(std::chrono::nanoseconds d) { return d.count() / 1000; }

void latencySeries(std::map<uint8_t, int64_t>& v, const wifiLatency& l) {
  if (!l.Known) return;
  const int sum = l.Success + l.Lost;
  // Loss in thousandths, so 1 lost of 8 gives 125; no probes at all count as 0.
  v[9] = sum == 0 ? 0 : int64_t(l.Lost) * 1000 / sum;
  // Without a reply there is no time to report, so the timing keys stay absent while the loss is
  // still written.
  if (l.Success > 0) {
    v[8] = micros(l.Avg);
    v[10] = micros(l.Jitter);
    v[15] = micros(l.Max);
  }
}

}  // namespace

wifiRates throughputKbps(const wifiCounterState& p, const wifiCounterState& c) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(c.At - p.At).count();
  // Whole seconds and the remainder are converted separately, which keeps the nanoseconds precise
  // over long intervals.
  const double e = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  // Both directions are dropped together if less than a second passed or either counter went back.
  if (e < 1 || c.Tx < p.Tx || c.Rx < p.Rx) return {};
  return {kbps(c.Tx - p.Tx, e), kbps(c.Rx - p.Rx, e), true};
}

// Equal counters give a known zero, which differs from the unknown result of a counter that went
// back.
wifiDelta retriesDelta(const wifiCounterState& p, const wifiCounterState& c) {
  if (!p.RetriesKnown || !c.RetriesKnown || c.Retries < p.Retries) return {};
  return {saturate32(c.Retries - p.Retries), true};
}

wifiDelta retransPercent(const wifiCounterState& p, const wifiCounterState& c) {
  if (!p.RetriesKnown || !c.RetriesKnown || !p.TxPacketsKnown || !c.TxPacketsKnown) return {};
  // Packets must have grown, which also keeps the divisor below above zero. For example, 5 retries
  // over 40 packets give 12.
  if (c.Retries < p.Retries || c.TxPackets <= p.TxPackets) return {};
  const uint64_t retries = c.Retries - p.Retries, packets = c.TxPackets - p.TxPackets;
  // retries ≥ packets is 100 anyway; keeps the product from overflowing.
  return {retries >= packets ? 100u : static_cast<uint32_t>(retries * 100 / packets), true};
}

wifiAirtime airtimePermille(const wifiCounterState& p, const wifiCounterState& c) {
  const int64_t u = std::chrono::duration_cast<std::chrono::nanoseconds>(c.At - p.At).count() / 1000;
  wifiAirtime a;
  if (u < 1000000) return a;
  // Judges each direction separately, so a counter that went back in one leaves the other known.
  // An increase of 250000 over one second (u = 1000000) gives 250.
  auto side = [u](bool pk, bool ck, uint64_t pv, uint64_t cv, uint32_t& out, bool& known) {
    if (!pk || !ck || cv < pv) return;
    const uint64_t d = cv - pv;
    // d ≥ u is 1000 anyway; keeps d × 1000 from overflowing.
    out = d >= static_cast<uint64_t>(u) ? 1000u : static_cast<uint32_t>(d * 1000 / static_cast<uint64_t>(u));
    known = true;
  };
  side(p.TxAirKnown, c.TxAirKnown, p.TxAir, c.TxAir, a.Tx, a.TxKnown);
  side(p.RxAirKnown, c.RxAirKnown, p.RxAir, c.RxAir, a.Rx, a.RxKnown);
  return a;
}

// Prefers the average signal and accepts only negative readings. Returns 0 if no estimate is
// possible, otherwise 1 to 100000.
int estimateStationDistance(int txPowerDBM, int frequencyMHz, const AssocEntry& e) {
  int r = 0;
  if (e.SignalAvgKnown && e.SignalAvg < 0) r = e.SignalAvg;
  else if (e.SignalKnown && e.Signal < 0) r = e.Signal;
  if (r == 0 || frequencyMHz < 1) return 0;
  const int p = txPowerDBM < 1 ? 20 : txPowerDBM;
  const double loss = double(p) - double(r);
  if (loss <= 0) return 1;
  // Solves the free-space path loss formula for distance; the factor 1000 turns kilometres into
  // metres. With 20 dBm, -60 dBm and 2437 MHz the loss is 80 dB and the result 98.
  const double d = std::round(1000 * std::pow(10.0, (loss - 20 * std::log10(double(frequencyMHz)) - 32.44) / 20));
  if (d <= 0) return 1;
  return d > 100000 ? 100000 : static_cast<int>(d);
}

wifiLatency aggregateRadioLatency(const std::vector<wifiTelemetryStation>& stations, const std::string& radio) {
  wifiLatency out;
  std::chrono::nanoseconds avg{}, jitter{};
  int64_t replied = 0;
  for (const auto& s : stations) {
    if (s.Radio != radio || !s.Latency.Known) continue;
    const auto& l = s.Latency;
    out.Known = true;
    out.Success += l.Success;
    out.Lost += l.Lost;
    // Stations without replies add to the loss count but not to the times, which would otherwise
    // be pulled toward zero.
    if (l.Success <= 0) continue;
    ++replied;
    avg += l.Avg;
    jitter += l.Jitter;
    // A zero Min means not set yet, so the first replying station supplies it.
    if (out.Min.count() == 0 || l.Min < out.Min) out.Min = l.Min;
    out.Max = std::max(out.Max, l.Max);
  }
  if (replied > 0) {
    // Each replying station weighs the same however many replies it had: averages of 4 ms and 8 ms
    // give 6 ms.
    out.Avg = avg / replied;
    out.Jitter = jitter / replied;
  }
  return out;
}

WiFiHistorySample radioHistorySample(base::Clock::WallTime at, const wifiTelemetryRadio& r) {
  WiFiHistorySample s;
  s.Time = std::chrono::time_point_cast<std::chrono::nanoseconds>(at);
  auto& v = s.Values;
  // Zero noise counts as no reading and is left out; the station count below is written even when
  // zero.
  if (r.Noise != 0) v[2] = r.Noise;
  if (r.ThroughputKnown) v[5] = r.Downlink, v[6] = r.Uplink;
  latencySeries(v, r.Latency);
  v[11] = r.StationCount;
  if (r.UtilKnown) v[12] = r.Utilization;
  return s;
}

WiFiHistorySample stationHistorySample(base::Clock::WallTime at, const wifiTelemetryStation& st) {
  WiFiHistorySample s;
  s.Time = std::chrono::time_point_cast<std::chrono::nanoseconds>(at);
  auto& v = s.Values;
  const auto& e = st.Entry;
  if (e.SignalKnown && e.Signal != 0) v[1] = e.Signal;
  if (e.NoiseKnown && e.Noise != 0) v[2] = e.Noise;
  if (e.TxRateKnown) v[3] = e.TxRate;
  if (e.RxRateKnown) v[4] = e.RxRate;
  if (st.ThroughputKnown) v[5] = st.Downlink, v[6] = st.Uplink;
  if (e.ExpectedThroughputKnown) v[7] = e.ExpectedThroughput;
  latencySeries(v, st.Latency);
  // A distance of zero means no estimate, so the key is omitted.
  if (st.Distance > 0) v[13] = st.Distance;
  if (st.RetriesKnown) v[14] = st.RetriesDelta;
  return s;
}

}  // namespace rodiravo::nusp::platforms
