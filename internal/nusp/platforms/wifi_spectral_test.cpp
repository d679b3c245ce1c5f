/*
 * Checks how spectral snapshots become telemetry fields, and how capture requests fail where
 * capture is unavailable. The helpers build samples and radios by hand, the writer appends them to
 * a Message, and the tests read the fields back by path. Separate tests pin the root status
 * precedence and the summary arithmetic: median noise floor, mean RSSI, per-bin maximum and
 * average, and thinning of long captures.
 */
#include "internal/nusp/platforms/wifi/wifi_spectral.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/nusp/message_testing.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;
using nusp::testing::PathsOf;
using nusp::testing::TextsOf;
using B = std::vector<uint8_t>;
const std::string T = "Device.NUSP_SpectralTelemetry.";

// A missing path gives an empty vector, so a non-empty check on the result also proves that the
// field is there.
B bytesAt(const Message& m, const std::string& path) {
  auto v = m.Get(path);
  if (!v) return {};
  auto b = v->AsBytes();
  return B(b.begin(), b.end());
}

// Bins sit behind a shared pointer to const data, which lets the thinning test compare pointers to
// prove that they are shared.
qcaspectral::Sample spectralSample(int16_t nf, int16_t rssi, B bins, uint32_t t = 0, uint32_t freq = 5180) {
  qcaspectral::Sample s;
  s.NoiseFloor = nf;
  s.RSSI = rssi;
  s.Bins = std::make_shared<const B>(std::move(bins));
  s.TimestampMicros = t;
  s.Frequency = freq;
  return s;
}

// Each timestamp equals the sample's index, so a thinned result shows which samples were kept. The
// bin value is the index modulo 256.
std::vector<qcaspectral::Sample> samples(size_t n, size_t bins) {
  std::vector<qcaspectral::Sample> v;
  for (size_t i = 0; i < n; ++i) v.push_back(spectralSample(-90, -40, B(bins, uint8_t(i)), uint32_t(i)));
  return v;
}

// The default MAC is a unicast address that the writer reports; a test that wants it left out must
// overwrite it.
spectralRadioSnapshot radio(std::string name, std::string status, std::vector<qcaspectral::Sample> s = {}) {
  spectralRadioSnapshot r;
  r.Radio.Interface = std::move(name);
  r.Radio.MAC = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  r.Status = std::move(status);
  r.Result.Samples = std::move(s);
  r.CollectedAt = base::Clock::WallTime(1700000000s);
  return r;
}

TEST(SpectralWriter, UnsupportedWritesExactlyThreeFields) {
  Message m;
  // The writer returns an error that tests false on success, hence ASSERT_FALSE for a good write.
  ASSERT_FALSE(appendSpectralSnapshotFields(m, spectralSnapshot{}));
  EXPECT_EQ(PathsOf(m), (std::vector<std::string>{T + "Status", T + "Implementation", T + "RadioNumberOfEntries"}));
  auto t = TextsOf(m);
  EXPECT_EQ(t[T + "Status"], "Unsupported");
  EXPECT_EQ(t[T + "Implementation"], "none");
  EXPECT_EQ(t[T + "RadioNumberOfEntries"], "0");

  // The process scheduler is created unsupported: same fields, and requests fail.
  Message d;
  ASSERT_FALSE(appendSpectralFields(d, ""));
  EXPECT_EQ(TextsOf(d), TextsOf(m));
  // A null callback will do here, since the request is refused.
  auto r = spectralSampler().request("", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "spectral capture is not available on this device");
}

TEST(SpectralWriter, BackendsRefuseCaptureRequests) {
  // The host kinds without Linux Wi-Fi fail before the scheduler; the others
  // and the router reach the process scheduler, which is unsupported.
  int calls = 0;
  auto done = [&] { ++calls; };
  for (const char* kind : {"windows", "macos", "linux", "onu"}) {
    auto r = newHostBackend(kind, Options{})->RequestSpectralCapture(done);
    ASSERT_FALSE(r) << kind;
    // Matching the sentinel as well as the text proves that callers can recognise the refusal
    // without comparing strings.
    EXPECT_TRUE(base::Is(r.error(), errSpectralUnavailable)) << kind;
    EXPECT_EQ(r.error().Text(), "spectral capture is not available on this device");
  }
  OpenWrtBackend router(OpenWrtBackendOptions{});
  auto r = router.RequestSpectralCapture(done);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "spectral capture is not available on this device");
  EXPECT_EQ(calls, 0) << "nothing started, nothing to call back";
}

TEST(SpectralWriter, RadiosAndSummaries) {
  spectralSnapshot v;
  v.Supported = v.CanCapture = true;
  // Longer than the 256 characters that the writer keeps, as is the 260-character LastError below.
  v.DiscoveryError = std::string(300, 'e');
  v.LastCapture = base::Clock::WallTime(1700000010s);
  // The three samples differ so that each summary rule shows: the median of -90, -95, -92 is -92,
  // the mean RSSI of -11/3 truncates to -3, and only the last sample has 5200 MHz.
  auto ready = radio("wifi0", "Ready", {spectralSample(-90, -3, {1, 7}), spectralSample(-95, -4, {2, 3}), spectralSample(-92, -4, {2, 3}, 0, 5200)});
  ready.Radio.Caps.DataTransport = "relay";
  ready.Radio.Caps.Advanced = true;
  ready.Result.Layout = "qca-cmn";
  ready.Result.Started = base::Clock::WallTime(1700000000s);
  ready.Result.Completed = base::Clock::WallTime(1700000003s) + 250ms;
  auto empty = radio("wifi1", "NoSamples");
  empty.Radio.Caps.DataTransport = "Netlink";
  empty.Radio.Caps.ControlPath = "cfg80211-vendor";
  empty.Radio.MAC = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  empty.LastError = std::string(260, 'x');
  v.Radios = {ready, empty};

  Message m;
  // The writer finds RadioReference by matching this name, already in the message, to the radio's
  // interface. The reference therefore points to row 2 although wifi0 is spectral radio 1, and
  // wifi1, which has no such row, gets none.
  appendField(m, "Device.WiFi.Radio.2.Name", String("wifi0"));
  ASSERT_FALSE(appendSpectralSnapshotFields(m, v));
  auto t = TextsOf(m);
  EXPECT_EQ(t[T + "Implementation"], "qca.native");
  EXPECT_EQ(t[T + "DiscoveryError"], std::string(256, 'e'));
  EXPECT_EQ(t[T + "CaptureIntervalSeconds"], "300");
  EXPECT_TRUE(t.count(T + "LastCaptureTime"));
  EXPECT_EQ(t[T + "Status"], "Ready");
  EXPECT_EQ(t[T + "SupportedOperations"], "Capture");
  EXPECT_EQ(t[T + "RadioNumberOfEntries"], "2");

  const std::string P1 = T + "Radio.1.", P2 = T + "Radio.2.";
  EXPECT_EQ(t[P1 + "Alias"], "cpe-spectral-wifi0");
  EXPECT_EQ(t[P1 + "RadioReference"], "Device.WiFi.Radio.2.");
  EXPECT_EQ(t[P1 + "ControlPath"], "none");
  EXPECT_EQ(t[P1 + "DataTransport"], "relay");
  EXPECT_EQ(t[P1 + "AdvancedSpectral"], "true");
  EXPECT_EQ(t[P1 + "SampleLayout"], "qca-cmn");
  EXPECT_EQ(t[P1 + "SampleCount"], "3");
  // Milliseconds from Started to Completed: 3 s plus 250 ms.
  EXPECT_EQ(t[P1 + "CaptureDuration"], "3250");
  EXPECT_TRUE(t.count(P1 + "MACAddress"));
  EXPECT_EQ(t[P1 + "OperatingFrequency"], "5200") << "from the last sample";
  EXPECT_EQ(t[P1 + "BinCount"], "2");
  EXPECT_EQ(t[P1 + "NoiseFloor"], "-92");
  EXPECT_EQ(t[P1 + "RSSI"], "-3");
  EXPECT_EQ(bytesAt(m, P1 + "BinMax"), (B{2, 7}));
  EXPECT_EQ(bytesAt(m, P1 + "BinAverage"), (B{2, 4}));  // 5/3 and 13/3 rounded half up
  EXPECT_FALSE(bytesAt(m, P1 + "SampleBlock").empty());

  EXPECT_FALSE(t.count(P2 + "RadioReference"));
  EXPECT_FALSE(t.count(P2 + "MACAddress")) << "broadcast address";
  EXPECT_EQ(t[P2 + "ControlPath"], "cfg80211-vendor");
  // "Netlink" is not passed through as "relay" is; it is reported as unknown.
  EXPECT_EQ(t[P2 + "DataTransport"], "unknown");
  EXPECT_EQ(t[P2 + "LastError"], std::string(256, 'x'));
  EXPECT_FALSE(t.count(P2 + "CaptureDuration"));
  // With no samples there is nothing to summarise, so these fields are left out rather than
  // written as zero.
  for (const char* p : {"OperatingFrequency", "BinCount", "NoiseFloor", "BinMax", "SampleBlock"}) {
    EXPECT_FALSE(t.count(P2 + p)) << p;
  }
}

TEST(SpectralWriter, RootStatus) {
  struct Case {
    std::vector<std::string> radios;
    bool running, noRadio;
    std::string discoveryError, want;
  };
  // The rows pin the precedence. Running beats Ready, one Ready radio beats an Error, and Error
  // beats Unsupported. A radio without samples gives Idle despite a discovery error; that error
  // counts only with no radios listed, and even then NoRadio comes first.
  for (const auto& c : std::vector<Case>{
           {{"Ready"}, true, false, "", "Capturing"},
           {{"Error", "Ready"}, false, false, "", "Ready"},
           {{"Error", "Unsupported"}, false, false, "", "Error"},
           {{"NoSamples"}, false, false, "boom", "Idle"},
           {{}, false, true, "x", "Unsupported"},
           {{}, false, false, "x", "Error"},
           {{}, false, false, "", "Idle"},
       }) {
    spectralSnapshot v;
    v.Supported = true;
    v.Running = c.running;
    v.NoRadio = c.noRadio;
    v.DiscoveryError = c.discoveryError;
    for (const auto& s : c.radios) v.Radios.push_back(radio("wifi0", s));
    EXPECT_EQ(spectralRootStatus(v), c.want) << ::testing::PrintToString(c.radios);
  }
}

TEST(SpectralSummary, MedianMeanAndThinning) {
  auto s = summarizeSpectralSamples({spectralSample(-90, -3, {1}), spectralSample(-95, -4, {2})});
  // Sorted, the values are -95 and -90, and index 2/2 = 1 picks -90.
  EXPECT_EQ(s.NoiseFloor, -90) << "upper middle of an even count";
  // The mean is -3.5; rounding down would give -4.
  EXPECT_EQ(s.RSSI, -3) << "truncated toward zero";
  EXPECT_EQ(s.BinAverage, B{2});
  EXPECT_EQ(s.BinMax, B{2});

  auto big = samples(512, 256);
  s = summarizeSpectralSamples(big);
  ASSERT_EQ(s.Samples.size(), 64u);
  // The kept indexes are spread evenly with both ends included: j = 0 gives 0, j = 5 gives 40 and
  // j = 63 gives 511.
  for (size_t j = 0; j < 64; ++j) EXPECT_EQ(s.Samples[j].TimestampMicros, 511 * j / 63) << j;
  EXPECT_EQ(s.Samples[5].Bins.get(), big[511 * 5 / 63].Bins.get()) << "bins shared, not copied";
  // Wider samples are thinned harder: 16 samples of 2048 bins, against 64 of 256 bins above.
  EXPECT_EQ(summarizeSpectralSamples(samples(100, 2048)).Samples.size(), 16u);
  EXPECT_EQ(summarizeSpectralSamples(samples(10, 64)).Samples.size(), 10u);
}

TEST(SpectralSummary, UnevenBinCounts) {
  // A later sample with fewer bins adds only the bins it has; one with
  // more is cut to the first's count and then refused by the block.
  auto s = summarizeSpectralSamples({spectralSample(-90, 0, {10, 20, 30}), spectralSample(-90, 0, {30}), spectralSample(-90, 0, {20, 40, 50, 60})});
  EXPECT_EQ(s.BinMax, (B{30, 40, 50}));
  // Each bin is divided by the number of samples that have it: 60/3 = 20, then 60/2 = 30 and 80/2
  // = 40. The fourth bin, 60, is dropped.
  EXPECT_EQ(s.BinAverage, (B{20, 30, 40}));

  spectralSnapshot v;
  v.Supported = true;
  // The second sample has one bin too many. The summary accepts that but the block encoder does
  // not, and the sample index in its error counts from 0.
  v.Radios = {radio("wifi0", "Ready", {spectralSample(-90, 0, B(64, 1)), spectralSample(-90, 0, B(65, 1))}), radio("wifi1", "NoSamples")};
  Message m;
  auto err = appendSpectralSnapshotFields(m, v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "encode spectral samples for wifi0: nusp: spectral sample 1 has 65 bins, want 64");
  auto paths = PathsOf(m);
  EXPECT_THAT(paths, ::testing::Contains(T + "Radio.1.BinAverage")) << "what came before stays";
  EXPECT_THAT(paths, ::testing::Not(::testing::Contains(T + "Radio.1.SampleBlock")));
  // The error ends the whole write, so the radio after the failing one gets no fields.
  EXPECT_THAT(paths, ::testing::Not(::testing::Contains(T + "Radio.2.Alias")));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
