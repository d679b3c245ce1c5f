// The Wi-Fi sampler over simulated time with fixture readers: passes,
// counter deltas, caps, uplinks, latency, histories, pruning and failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/base/eventually_testing.hpp"
#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/diaglog/diaglog.hpp"
#include "internal/nusp/platforms/wifi/openwrt_wifi_stations.hpp"
#include "internal/nusp/platforms/wifi/wifi_telemetry_sampler.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The index fills the last two bytes, so mac(1000) ends in 03 e8. Up to 65535 each index gives its
// own address, and MAC order is index order, which the sorting and pruning checks rely on.
hardwareAddr mac(int i) { return {0x02, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)}; }

// Without a signal, SignalKnown stays at its default, which is how the tests build a station of
// unknown strength. Entry.Signal is an int8_t, so a signal passed here must lie between -128 and
// 127.
AssocEntry station(int i, std::optional<int> signal = std::nullopt) {
  AssocEntry e;
  e.MAC = mac(i);
  if (signal) e.Signal = int8_t(*signal), e.SignalKnown = true;
  return e;
}

// The readers capture this, so a test steers the next pass by editing the fixture's members
// between passes. The coordinator must stay the last member: it is then built after the clock and
// tables it uses, and destroyed before them, joining a started task while they still exist.
// Copying a fixture would leave the copied readers pointing at the first one.
struct samplerFixture {
  // Starts fifty 365-day years past the clock's zero, because a LastSample equal to WallTime{} is
  // what the writer takes as no sample yet.
  base::FakeClock clock{base::Clock::WallTime{} + std::chrono::hours(24 * 365 * 50)};
  std::vector<wifiTelemetryVAP> vaps{{"wlan0", "radio0", "mac80211", "ap", false, 2412}};
  std::map<std::string, std::vector<AssocEntry>> assoc;
  std::map<std::string, wifiIfaceCounters> counters;
  std::map<std::string, std::vector<SurveyEntry>> survey;
  std::map<std::string, base::netip::Addr> neighbours;
  std::function<base::Result<std::map<base::netip::Addr, wifiprobe::Result>>(std::span<const base::netip::Addr>)> probe;
  std::function<void()> throwInPass;
  std::vector<std::string> roots;

  wifiTelemetryDeps deps() {
    wifiTelemetryDeps d;
    d.listVAPs = [this](const std::string& root) {
      roots.push_back(root);
      // The root is recorded before this hook runs, so a pass that throws still shows up in roots.
      if (throwInPass) throwInPass();
      return vaps;
    };
    // Indexing the map gives an empty list for an interface the test never filled, so such a VAP
    // simply has no stations.
    d.stations = [this](const std::string&, const wifiTelemetryVAP& v) { return assoc[v.Name]; };
    d.counters = [this](const std::string&, const std::string& n) { return counters[n]; };
    d.survey = [this](const std::string& n) -> base::Result<std::vector<SurveyEntry>> { return survey[n]; };
    d.radioLink = [](const std::string&) -> base::Result<RadioLink> {
      return base::Unexpected(base::Error::New("no link"));
    };
    d.neighbors = [this] { return neighbours; };
    d.probe = [this](const base::Context&, std::span<const base::netip::Addr> t, wifiprobe::Options o)
        -> base::Result<std::map<base::netip::Addr, wifiprobe::Result>> {
      // Checked on every probe a test triggers: four echoes, 200 ms apart, with a one second
      // timeout.
      EXPECT_EQ(std::tuple(o.Count, o.Interval, o.Timeout), std::tuple(4, std::chrono::nanoseconds(200ms),
                                                                       std::chrono::nanoseconds(1s)));
      if (probe) return probe(t);
      return std::map<base::netip::Addr, wifiprobe::Result>{};
    };
    return d;
  }
  wifiTelemetryCoordinator c{deps(), clock};
  // One pass on the test's thread; the task is never started here.
  wifiTelemetrySnapshot pass() {
    c.sampleOnce();
    return c.peek();
  }
};

// Runs the real background task against the fake clock, where the other tests call sampleOnce
// themselves. The first request must return at once with an empty reading marked as collecting;
// Eventually then polls until the task has published its first pass.
TEST(WiFiTelemetrySampler, FirstRequestStartsTheTask) {
  samplerFixture f;
  f.assoc["wlan0"] = {station(1, -50)};
  const auto first = f.c.snapshotAndStart("/fixture/net");
  EXPECT_TRUE(first.Collecting);
  EXPECT_FALSE(first.Sampled);
  EXPECT_TRUE(first.Stations.empty());
  ASSERT_TRUE(base::testing::Eventually([&] { return f.c.snapshotFor("/fixture/net").Sampled; }));
  const auto s = f.c.snapshotFor("/fixture/net");
  EXPECT_FALSE(s.Collecting);
  EXPECT_TRUE(s.Supported);
  EXPECT_EQ(s.Stations.size(), 1u);
  // Another root never gets this reading, and never changes the root.
  const auto other = f.c.snapshotFor("/other");
  EXPECT_FALSE(other.Supported || other.Sampled || other.Collecting);
  EXPECT_TRUE(other.Stations.empty() && other.RadioHistory.empty());
  // The next pass waits a full interval on the clock.
  ASSERT_TRUE(f.clock.BlockUntilSleepers(base::Background(), 1));
  // Advancing is correct only after the wait above has seen the task asleep. If time moved first,
  // the task would begin its 60 seconds from the later time and the second pass would never come.
  f.clock.Advance(60s);
  // One station is associated, so begin() is its history, and two samples in it mean that two
  // passes have run.
  ASSERT_TRUE(base::testing::Eventually([&] { return f.c.snapshotFor("/fixture/net").StationHist.begin()->second.size() == 2; }));
  // The request for /other came between the two passes, so a root changed by it would show up
  // here.
  EXPECT_THAT(f.roots, ::testing::Each(std::string("/fixture/net")));
}

TEST(WiFiTelemetrySampler, StationsRadiosAndCaps) {
  samplerFixture f;
  f.vaps = {};
  // 17 radios, one VAP each; 200 stations spread over the first two VAPs.
  for (int r = 0; r < 17; ++r) {
    // Radio names run against interface names: wlan0 is on radio16 and wlan16 on radio00. A cap
    // applied in VAP order would therefore keep the wrong sixteen radios. The two-digit padding
    // makes name order equal number order.
    f.vaps.push_back({base::Sprintf("wlan%d", r), base::Sprintf("radio%02d", 16 - r), "mac80211", "ap", false, 5180});
  }
  for (int i = 0; i < 200; ++i) {
    // Odd stations go to wlan0 and even ones to wlan16. The first 100 have no signal; the rest run
    // from -20 down to -119 dBm, each once, so the strength order has no ties.
    f.assoc[i % 2 ? "wlan0" : "wlan16"].push_back(i < 100 ? station(i) : station(i, -20 - (i - 100) % 100));
  }
  f.assoc["wlan1"] = {station(101, -90)};  // already on wlan0: the first VAP keeps it
  const auto s = f.pass();
  ASSERT_EQ(s.Radios.size(), 16u);
  EXPECT_EQ(s.Radios.front().Name, "radio00");
  EXPECT_EQ(s.Radios.back().Name, "radio15");  // radio16 (wlan0) is left out
  ASSERT_EQ(s.Stations.size(), 128u);
  // Known signals come first: all 100 of them are kept.
  int known = 0;
  for (const auto& st : s.Stations) known += st.Entry.SignalKnown;
  // The cap of 128 leaves 28 places for the 100 stations whose signal is unknown.
  EXPECT_EQ(known, 100);
  // Listed by radio, then MAC; the seventeenth radio's stations stay.
  EXPECT_TRUE(std::is_sorted(s.Stations.begin(), s.Stations.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Radio, a.Entry.MAC) < std::tie(b.Radio, b.Entry.MAC);
  }));
  auto it = std::find_if(s.Stations.begin(), s.Stations.end(), [](const auto& x) { return x.Entry.MAC == mac(101); });
  ASSERT_NE(it, s.Stations.end());
  // Station 101 has -21 dBm on wlan0 and -90 on wlan1. Its radio was cut from the radio list, yet
  // the station still carries that radio's name.
  EXPECT_EQ(std::tuple(it->Interface, it->Radio), std::tuple("wlan0", "radio16"));
  EXPECT_EQ(s.VAPs.size(), 17u);
  // Histories follow the capped lists: the radio and the 72 stations left out get none, although
  // all 17 VAPs are still reported.
  EXPECT_EQ(s.RadioHistory.size(), 16u);
  EXPECT_EQ(s.StationHist.size(), 128u);
}

// Four passes, 60 seconds apart, follow one station, its interface and its channel survey. Rates
// need two readings of the same counter, so the first pass can only set baselines, while
// utilization can already be worked out from the survey's absolute times.
TEST(WiFiTelemetrySampler, RatesFromTheSecondPass) {
  samplerFixture f;
  auto e = station(1, -60);
  e.TxBytes = 1000, e.RxBytes = 1000, e.TxBytesKnown = e.RxBytesKnown = true;
  e.TxRetries = 10, e.TxRetriesKnown = true, e.TxPackets = 100, e.TxPacketsKnown = true;
  f.assoc["wlan0"] = {e};
  f.counters["wlan0"] = {.RxBytes = 0, .TxBytes = 0, .OK = true};
  // Two survey entries, of which only the one in use may count: 250 of 1000 gives 25 percent. The
  // other has an active time of 9 and must not be mixed in.
  f.survey["wlan0"] = {{.InUse = false, .ActiveTime = 9}, {.InUse = true, .ActiveTime = 1000, .BusyTime = 250,
                                                           .Frequency = 2412, .Noise = -95}};
  auto s1 = f.pass();
  ASSERT_EQ(s1.Stations.size(), 1u);
  EXPECT_FALSE(s1.Stations[0].ThroughputKnown || s1.Stations[0].RetriesKnown || s1.Stations[0].RetransPercentKnown);
  EXPECT_FALSE(s1.Radios[0].ThroughputKnown);
  EXPECT_EQ(std::tuple(s1.Radios[0].Utilization, s1.Radios[0].UtilKnown, s1.Radios[0].Noise), std::tuple(25, true, -95));
  // The radio noise fills the entry, and the distance comes from the signal.
  EXPECT_EQ(std::tuple(s1.Stations[0].Entry.Noise, s1.Stations[0].Entry.NoiseKnown), std::tuple(int8_t(-95), true));
  // Free-space loss at 2412 MHz reaches 80 dB at about 99 metres, which is the loss between a 20
  // dBm sender and a -60 dBm reading.
  EXPECT_EQ(s1.Stations[0].Distance, 99);

  f.clock.Advance(60s);
  // 7500000 bytes are 60000000 bits; over 60 seconds that is 1000 kbit/s. Sent bytes count as
  // downlink. The 50 new retries against 200 new packets make 25 percent.
  f.assoc["wlan0"][0].TxBytes += 7500000, f.assoc["wlan0"][0].TxRetries += 50, f.assoc["wlan0"][0].TxPackets += 200;
  f.counters["wlan0"] = {.RxBytes = 750000, .TxBytes = 7500000, .OK = true};
  f.survey["wlan0"][1].ActiveTime = 2000, f.survey["wlan0"][1].BusyTime = 1250;  // 1000 of 1000 busy
  auto s2 = f.pass();
  const auto& st = s2.Stations[0];
  EXPECT_EQ(std::tuple(st.Downlink, st.Uplink, st.ThroughputKnown), std::tuple(1000u, 0u, true));
  EXPECT_EQ(std::tuple(st.RetriesDelta, st.RetransPercent), std::tuple(50u, 25u));
  EXPECT_EQ(std::tuple(s2.Radios[0].Downlink, s2.Radios[0].Uplink), std::tuple(1000u, 100u));
  // Taken from the differences, 1000 busy of 1000 active. The absolute counters would give 1250 of
  // 2000 instead.
  EXPECT_EQ(s2.Radios[0].Utilization, 100);

  // A reset counter: no rates, a new baseline, rates again next time.
  f.clock.Advance(60s);
  // Below the last value of 7501000, so a plain unsigned subtraction would wrap to a huge rate.
  f.assoc["wlan0"][0].TxBytes = 10;
  f.survey["wlan0"][1].Frequency = 5180;  // new channel: absolute counters
  auto s3 = f.pass();
  EXPECT_FALSE(s3.Stations[0].ThroughputKnown);
  EXPECT_EQ(s3.Radios[0].Utilization, 63);  // 1250 of 2000, half up
  f.clock.Advance(60s);
  f.assoc["wlan0"][0].TxBytes += 7500000;
  // The expected 1000 kbit/s needs the value 10 from the failed comparison to have been stored as
  // the new baseline.
  EXPECT_EQ(f.pass().Stations[0].Downlink, 1000u);
  // Each pass adds a sample, including the two that had no throughput to report.
  EXPECT_EQ(f.c.peek().StationHist.at(wifiStationKey(mac(1))).size(), 4u);
}

// Covers a station that answers, one that is silent, one without an address, and then probes that
// fail as a whole. The silent station must stay distinct from the unmeasured one: its latency is
// known, with four losses and a zero average.
TEST(WiFiTelemetrySampler, LatencyOutcomes) {
  samplerFixture f;
  f.assoc["wlan0"] = {station(1, -40), station(2, -41), station(3, -42)};
  const auto a1 = *base::netip::ParseAddr("192.0.2.1"), a2 = *base::netip::ParseAddr("192.0.2.2");
  f.neighbours = {{wifiStationKey(mac(1)), a1}, {wifiStationKey(mac(2)), a2}};
  f.probe = [&](std::span<const base::netip::Addr> t) -> base::Result<std::map<base::netip::Addr, wifiprobe::Result>> {
    // Station 3 has no neighbour entry, so only two addresses may reach the probe.
    EXPECT_EQ(t.size(), 2u);
    wifiprobe::Result ok{4, 4, 1ms, 3ms, 2ms, 1ms};
    return std::map<base::netip::Addr, wifiprobe::Result>{{a1, ok}, {a2, {4, 0}}};
  };
  auto s = f.pass();
  EXPECT_EQ(std::tuple(s.LatencyMethod, s.LastError), std::tuple("icmp", ""));
  EXPECT_EQ(std::tuple(s.Stations[0].Latency.Known, s.Stations[0].Latency.Avg), std::tuple(true, 2ms));
  EXPECT_EQ(std::tuple(s.Stations[1].Latency.Known, s.Stations[1].Latency.Success, s.Stations[1].Latency.Lost,
                       s.Stations[1].Latency.Avg),
            std::tuple(true, 0, 4, 0ns));
  EXPECT_FALSE(s.Stations[2].Latency.Known);  // no address: not probed
  // The radio adds up its stations: 4 + 0 answers and 0 + 4 losses.
  EXPECT_EQ(std::tuple(s.Radios[0].Latency.Success, s.Radios[0].Latency.Lost), std::tuple(4, 4));

  struct {
    base::Error err;
    std::string text;
  } failures[] = {
      {base::Wrap(wifiprobe::ErrNoICMPSocket, "open"), "ICMP sockets unavailable; latency not measured"},
      {base::Error::New("socket busy"), "latency probe: socket busy"},
  };
  for (const auto& c : failures) {
    f.clock.Advance(60s);
    f.probe = [&](std::span<const base::netip::Addr>) -> base::Result<std::map<base::netip::Addr, wifiprobe::Result>> {
      return base::Unexpected(c.err);
    };
    s = f.pass();
    EXPECT_EQ(std::tuple(s.LatencyMethod, s.LastError), std::tuple("none", c.text));
    // The first pass measured this station, so a known value here would be an old one carried
    // over.
    EXPECT_FALSE(s.Stations[0].Latency.Known);
  }
  // No addresses at all: "icmp" with no error, clearing the last one.
  f.clock.Advance(60s);
  // The probe still returns the last failure, so the empty error below also shows that it is not
  // called without targets.
  f.neighbours.clear();
  s = f.pass();
  EXPECT_EQ(std::tuple(s.LatencyMethod, s.LastError), std::tuple("icmp", ""));
}

TEST(WiFiTelemetrySampler, PruningAndTheEmptyReading) {
  samplerFixture f;
  std::vector<AssocEntry> many;
  for (int i = 0; i < 128; ++i) many.push_back(station(i, -50));
  f.assoc["wlan0"] = many;
  f.pass();
  // 128 others for three passes: 256 histories would be exceeded.
  for (int round = 1; round <= 3; ++round) {
    // Passes at minutes 0 to 3 bring four separate groups of 128 stations. The limit of 256 is
    // reached after round 1; rounds 2 and 3 must each push out the group seen longest ago, leaving
    // the groups of rounds 2 and 3.
    f.clock.Advance(60s);
    std::vector<AssocEntry> next;
    for (int i = 0; i < 128; ++i) next.push_back(station(1000 * round + i, -50));
    f.assoc["wlan0"] = next;
    f.pass();
  }
  auto s = f.c.peek();
  EXPECT_EQ(s.StationHist.size(), 256u);
  EXPECT_FALSE(s.StationHist.contains(wifiStationKey(mac(0))));        // oldest dropped
  EXPECT_TRUE(s.StationHist.contains(wifiStationKey(mac(2000))));

  // No VAPs: empty lists, Supported kept, histories untouched.
  f.vaps.clear();
  // This empty pass falls at minute 4 and refreshes no station's last-seen time, so the newest
  // group still dates from minute 3.
  f.clock.Advance(60s);
  s = f.pass();
  EXPECT_TRUE(s.Supported && s.Sampled);
  EXPECT_EQ(s.LatencyMethod, "none");
  EXPECT_TRUE(s.Radios.empty() && s.Stations.empty() && s.VAPs.empty());
  EXPECT_EQ(s.StationHist.size(), 256u);

  // Unseen for more than 30 minutes: gone at the next pass with VAPs.
  f.vaps = {{"wlan0", "radio0", "mac80211", "ap", false, 2412}};
  f.assoc["wlan0"] = {station(7, -50)};
  // Brings the clock to minute 34, which is 31 minutes after the newest group was seen and just
  // over the limit.
  f.clock.Advance(30min);
  s = f.pass();
  // The newest of the others were seen 31 minutes before.
  EXPECT_THAT(s.StationHist, ElementsAre(::testing::Key(wifiStationKey(mac(7)))));
}

TEST(WiFiTelemetrySampler, AFailedPassKeepsTheLists) {
  samplerFixture f;
  f.assoc["wlan0"] = {station(1, -50)};
  f.pass();
  // Thrown from inside listVAPs. sampleOnce has to catch it, since the same call is the body of
  // the background task, where an escaping exception would end the process.
  f.throwInPass = [] { throw std::runtime_error("reader exploded"); };
  f.clock.Advance(60s);
  auto s = f.pass();
  EXPECT_EQ(s.LastError, "sampler panic: reader exploded");
  EXPECT_FALSE(s.Collecting);
  EXPECT_EQ(s.Stations.size(), 1u);
  // An empty function makes the reader skip the hook, so the next pass succeeds and must clear the
  // error.
  f.throwInPass = nullptr;
  f.clock.Advance(60s);
  EXPECT_EQ(f.pass().LastError, "");
}

// With verbose traces on: one summary line per pass that read VAPs, none
// for an empty reading, the failure's text for a pass that threw.
TEST(WiFiTelemetrySampler, TraceLines) {
  base::Setenv(diaglog::kVerboseEnv, "1");
  struct unset {
    // The destructor clears the variable however the test ends, so later tests in this process
    // don't run with verbose traces.
    ~unset() { base::Unsetenv(diaglog::kVerboseEnv); }
  } restore;
  base::LogCapture log;
  samplerFixture f;
  f.assoc["wlan0"] = {station(1, -50), station(2, -51)};
  f.neighbours = {{wifiStationKey(mac(1)), *base::netip::ParseAddr("192.0.2.1")}};
  f.probe = [](std::span<const base::netip::Addr>) -> base::Result<std::map<base::netip::Addr, wifiprobe::Result>> {
    return base::Unexpected(base::Error::New("socket busy"));
  };
  f.pass();
  f.vaps.clear();
  f.pass();
  f.vaps = {{"wlan0", "radio0", "mac80211", "ap", false, 2412}};
  // Three passes but two expected lines: ElementsAre matches the whole list, so the pass without
  // VAPs is shown to be silent. In the first line probed=1 counts addresses, not the two stations.
  f.throwInPass = [] { throw std::runtime_error("reader exploded"); };
  f.pass();
  EXPECT_THAT(log.Messages(),
              ElementsAre("[USP] wifi_telemetry radios=1 stations=2 uplinks=0 probed=1 latency=none "
                          "error=\"latency probe: socket busy\"",
                          "[USP] wifi_telemetry panic=\"reader exploded\""));
}

TEST(WiFiTelemetrySampler, Uplinks) {
  samplerFixture f;
  // The VAP gives no frequency, so the 5180 expected below has to come from the survey.
  f.vaps = {{"wlan1", "radio1", "mac80211", "sta", false, 0}};
  f.survey["wlan1"] = {{.InUse = true, .ActiveTime = 0, .Frequency = 5180, .Noise = -100}};
  f.counters["wlan1"] = {.RxBytes = 100, .TxBytes = 100, .OK = true};
  // The station without a signal comes first, so picking by position would choose it. The other
  // two tie at -60, which tests that a later equal signal does not replace the earlier one.
  auto weak = station(5), strong = station(6, -60), later = station(7, -60);
  weak.Source = "hostapd";
  f.assoc["wlan1"] = {weak, strong, later};
  auto s = f.pass();
  ASSERT_EQ(s.Uplinks.size(), 1u);
  EXPECT_EQ(s.Uplinks[0].Entry.MAC, mac(6));  // of equal signals the first stays
  EXPECT_EQ(std::tuple(s.Uplinks[0].Frequency, s.Uplinks[0].Entry.Noise), std::tuple(5180, int8_t(-100)));
  EXPECT_EQ(s.Uplinks[0].Counters.RxBytes, 100u);

  // No association: the BSSID reader's, completed by the signal reader.
  wifiTelemetryDeps d = f.deps();
  d.bssid = [](const std::string&) -> std::optional<hardwareAddr> { return mac(9); };
  // -140 does not fit the entry's int8_t signal and must be clamped to -128; a plain conversion
  // would wrap it to 116.
  d.signal = [](const std::string&) { return wifiFound{-140, true}; };
  d.observedRadio = [](const std::string&) -> std::optional<observedRadioInfo> {
    // The three observed values fare differently: the noise and frequency are taken, while a
    // transmit power of 50 is refused and the radio keeps 0.
    return observedRadioInfo{.Noise = -129, .TxPower = 50, .Frequency = 2412};
  };
  f.survey.clear();
  // A second coordinator starts without baselines from the first. Its readers still point into f,
  // so it must not outlive the fixture.
  wifiTelemetryCoordinator c(d, f.clock);
  f.assoc["wlan1"] = {};
  c.sampleOnce();
  auto u = c.peek();
  ASSERT_EQ(u.Uplinks.size(), 1u);
  EXPECT_EQ(std::tuple(u.Uplinks[0].Entry.Source, u.Uplinks[0].Entry.Signal), std::tuple("wext", int8_t(-128)));
  // The observed noise of -129 is taken by the radio and clamped into the entry.
  EXPECT_EQ(std::tuple(u.Radios[0].Noise, u.Radios[0].TxPower, u.Radios[0].Frequency), std::tuple(-129, 0, 2412));
  EXPECT_EQ(u.Uplinks[0].Entry.Noise, -128);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
