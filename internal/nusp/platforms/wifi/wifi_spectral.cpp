/*
 * Schedules radio spectral captures on background tasks and turns the latest results into
 * telemetry fields. Both a direct request and a telemetry snapshot can start a run: they set
 * running_ under mu_ and hand the work to tasks_, so runs don't overlap. A run discovers radios if
 * told to, captures on them one after another without holding the lock, then publishes through
 * finishLocked and calls the waiters once the lock is released. The field writer works from a
 * snapshot copy, derives one overall status from it and condenses the samples of each radio into a
 * summary and an encoded block.
 */
#include "internal/nusp/platforms/wifi/wifi_spectral.hpp"

#include <algorithm>
#include <exception>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/diaglog/diaglog.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/wifi_records.hpp"
#include "internal/nusp/platforms/wifi/wifi_telemetry_writer.hpp"

namespace rodiravo::nusp::platforms {

using namespace std::chrono_literals;

// Wrapped with %w by the netdev checks in request, so the text gains a cause while base::Is can
// still match this sentinel.
const base::Error& errSpectralUnavailable = base::Error::Sentinel("spectral capture is not available on this device");

namespace {

constexpr size_t kMaxErrorBytes = 256;
// Bin budget of one encoded block: samples kept times bins per sample stays within it, unless a
// single sample is already larger.
constexpr size_t kBlockBins = 32768;

// Go's Duration.Round to whole seconds: halves away from zero.
std::chrono::nanoseconds roundSeconds(std::chrono::nanoseconds d) {
  // Works on the magnitude of the remainder, then steps away from zero: 12.5 s gives 13 s, -12.5 s
  // gives -13 s, and 18.4 s stays at 18 s.
  const auto s = std::chrono::nanoseconds(1s).count();
  auto n = d.count();
  auto q = n / s, r = n % s;
  if (r < 0) r = -r;
  if (r + r >= s) q += n < 0 ? -1 : 1;
  return std::chrono::nanoseconds(q * s);
}

std::string truncateSpectralError(std::string s) {
  if (s.size() > kMaxErrorBytes) s.resize(kMaxErrorBytes);
  return s;
}

// A default WallTime stands for "has not happened yet" in the scheduler's time fields and in the
// snapshot.
bool spectralIsZero(base::Clock::WallTime t) { return t == base::Clock::WallTime{}; }

Instant spectralInstant(base::Clock::WallTime t) {
  return Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()));
}

// Thins the samples to fit the block budget while keeping their order. With 128 bins the budget
// allows 32768 / 128 = 256 samples, or kSpectralBlockMaxSamples if that is lower. An empty input
// takes the first branch and returns an empty list.
std::vector<SpectralSample> waterfallSamples(const std::vector<qcaspectral::Sample>& samples, size_t bins) {
  size_t k = bins == 0 ? kSpectralBlockMaxSamples : std::min(kBlockBins / bins, kSpectralBlockMaxSamples);
  const size_t n = samples.size();
  auto of = [](const qcaspectral::Sample& s) {
    return SpectralSample{s.TimestampMicros, s.RSSI, s.NoiseFloor, s.MaxIndex, s.Bins};
  };
  std::vector<SpectralSample> out;
  if (k >= n) {
    for (const auto& s : samples) out.push_back(of(s));
  } else if (k >= 2) {
    // Spreads k picks evenly and keeps both the first and the last sample: for n = 10 and k = 4
    // the indexes are 0, 3, 6 and 9. Needs k >= 2, or the divisor would be zero.
    for (size_t j = 0; j < k; ++j) out.push_back(of(samples[(n - 1) * j / (k - 1)]));
  } else {
    // Here k is 0 or 1, with more samples than that, so the newest one stands for the capture;
    // back() is valid because n > k.
    out.push_back(of(samples.back()));
  }
  return out;
}

}  // namespace

spectralCoordinator::spectralCoordinator(bool supported, bool passive, spectralDeps deps, base::Clock& clock)
    : supported_(supported), passive_(passive), deps_(std::move(deps)), clock_(clock) {
  // Parent of the deadline context in run, so one stop_ call reaches a run in progress.
  std::tie(stopCtx_, stop_) = base::WithCancel(base::Background());
}

spectralCoordinator::~spectralCoordinator() {
  // Must come before the join: a capture that honours its context then ends early instead of
  // holding the destructor. Waiters are still called during the join, so whatever they refer to
  // must outlive the coordinator.
  stop_();
  (void)tasks_.Wait();
}

void spectralCoordinator::wait() { (void)tasks_.Wait(); }

// On an error result done is dropped without being called. The netdev check runs on the caller's
// thread before mu_ is taken, so a slow listing doesn't block other callers.
base::Result<bool> spectralCoordinator::request(const std::string& root, std::function<void()> done) {
  if (!supported_) return base::Unexpected(errSpectralUnavailable);
  if (deps_.radioNetdevs) {
    auto names = deps_.radioNetdevs(root);
    if (!names) return base::Unexpected(base::Errorf("%w: %v", errSpectralUnavailable, names.error()));
    if (names->empty()) {
      return base::Unexpected(base::Errorf("%w: %v", errSpectralUnavailable, qcaspectral::ErrNoQCARadioNetdev));
    }
  }
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  // Tested before the spacing rule, so a request made during a run joins it and isn't refused as
  // too early.
  if (running_) {
    if (done) waiters_.push_back(std::move(done));
    return false;
  }
  // Spacing counts from the start of the last accepted request, not from its end; periodic runs
  // don't touch lastRequest_. After 12 s the text says "12s ago; retry in 18s", and at exactly 30
  // s the request is accepted.
  if (!spectralIsZero(lastRequest_) && now - lastRequest_ < kRequestSpacing) {
    const auto ago = roundSeconds(now - lastRequest_);
    return base::Unexpected(base::Errorf("a spectral capture ran %s ago; retry in %s", ago,
                                         roundSeconds(std::chrono::nanoseconds(kRequestSpacing) - (now - lastRequest_))));
  }
  running_ = true;
  lastRequest_ = now;
  if (done) waiters_.push_back(std::move(done));
  // Requests rediscover the radios, hence the empty list. The task can't finish before this
  // function returns, since finishLocked needs mu_, so the waiter queued above isn't missed.
  tasks_.Go([this, root] { run(root, true, {}); });
  return true;
}

spectralSnapshot spectralCoordinator::snapshotAndTrigger(const std::string& root) {
  if (!supported_) return {};
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  // A zero nextRun_ means due at once. If a run is in progress nextRun_ stays as it is, so an
  // overdue periodic run starts at the first snapshot after that run ends.
  if (!passive_ && !running_ && (spectralIsZero(nextRun_) || !(nextRun_ > now))) {
    running_ = true;
    nextRun_ = now + kInterval;
    // Between discoveries, periodic runs reuse the radios of the last published result; once 30
    // minutes have passed since the last discovery, the list is built again.
    const bool rediscover = spectralIsZero(discoveredAt_) || now - discoveredAt_ >= kRediscover;
    std::vector<qcaspectral::Radio> radios;
    for (const auto& r : radios_) radios.push_back(r.Radio);
    // The task owns its copies of root and the radio list, because the caller's string and radios_
    // may change while it runs.
    tasks_.Go([this, root, rediscover, radios = std::move(radios)]() mutable { run(root, rediscover, std::move(radios)); });
  }
  spectralSnapshot v;
  v.Supported = true;
  // Read after the trigger above, so the call that starts a run already reports it as running,
  // while Radios still holds the previous results.
  v.Running = running_;
  v.LastCapture = lastCapture_;
  v.DiscoveryError = discoveryErr_ ? discoveryErr_.Text() : "";
  v.Radios = radios_;
  if (!spectralIsZero(discoveredAt_)) {
    // Only the missing-netdev error means there is no radio. Other discovery errors leave
    // CanCapture true, so a new attempt can still be offered.
    v.NoRadio = discoveryErr_ && base::Is(discoveryErr_, qcaspectral::ErrNoQCARadioNetdev);
    v.CanCapture = !v.NoRadio;
  } else if (deps_.radioNetdevs) {
    // Before the first discovery the netdev listing decides; if it fails, both flags stay false.
    // It is called with mu_ held, so the callback must not call back into this coordinator.
    if (auto names = deps_.radioNetdevs(root)) {
      v.NoRadio = names->empty();
      v.CanCapture = !names->empty();
    }
  }
  return v;
}

// The caller must hold mu_, and must call the returned waiters only after releasing it, since a
// waiter may use the coordinator again. A null radios keeps the previous results.
std::vector<std::function<void()>> spectralCoordinator::finishLocked(std::vector<spectralRadioSnapshot>* radios) {
  running_ = false;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  if (radios) {
    radios_ = std::move(*radios);
    // Stamped when at least one radio was handled, even if its capture failed; a run without
    // radios leaves the old time.
    if (!radios_.empty()) lastCapture_ = clock_.Now();
  }
  return waiters;
}

void spectralCoordinator::run(const std::string& root, bool rediscover, std::vector<qcaspectral::Radio> radios) {
  // One deadline covers the whole run: time spent in discovery and on earlier radios is taken from
  // the later captures.
  auto [ctx, cancel] = base::WithTimeout(stopCtx_, kRunDeadline);
  std::vector<std::function<void()>> waiters;
  std::string fault;
  try {
    if (rediscover) {
      auto found = deps_.discover(root);
      base::Error err = found ? base::Error() : found.error();
      // A failed discovery doesn't end the run; it goes on with no radios and publishes an empty
      // list.
      radios = found ? std::move(*found) : std::vector<qcaspectral::Radio>{};
      {
        // Published before the captures begin, so snapshots taken during the run see the new
        // discovery outcome. A success stores an empty error and thereby clears the old one.
        std::lock_guard lock(mu_);
        discoveredAt_ = clock_.Now();
        discoveryErr_ = err;
      }
      if (err) diaglog::Printf("[USP] spectral_discovery error=%q", err);
      for (const auto& r : radios) {
        diaglog::Printf(
            "[USP] spectral_probe interface=%q spectral=%t control_path=%s vendor_target=%q ioctl_base=%d "
            "transport=%q error=%q",
            r.Interface, r.Caps.Spectral, r.Caps.ControlPath, r.Caps.VendorTarget, r.Caps.IoctlBase,
            r.Caps.DataTransport, r.ProbeError);
      }
    }
    qcaspectral::CaptureOptions opts;
    opts.Window = kWindow;
    opts.MaxSamples = kMaxSamples;
    // Lists the MACs of all the radios, including those that can't capture, so each capture gets
    // the same full set.
    for (const auto& r : radios) opts.KnownMACs.push_back(r.MAC);
    opts.Now = [this] { return clock_.Now(); };
    std::vector<spectralRadioSnapshot> snaps;
    for (const auto& r : radios) {
      spectralRadioSnapshot s;
      s.Radio = r;
      if (r.Caps.Spectral) {
        auto res = deps_.capture(ctx, r, opts);
        s.CollectedAt = clock_.Now();
        if (!res) {
          s.Status = "Error";
          s.LastError = res.error().Text();
        } else {
          s.Result = std::move(*res);
          s.Status = s.Result.Samples.empty() ? "NoSamples" : "Ready";
          // A successful capture can still carry an error text, which is kept beside the Ready or
          // NoSamples status.
          s.LastError = s.Result.LastError;
        }
        diaglog::Printf(
            "[USP] spectral_capture interface=%q status=%s samples=%d dropped=%d passive=%t layout=%s error=%q",
            r.Interface, s.Status, s.Result.Samples.size(), s.Result.Dropped, s.Result.Passive, s.Result.Layout,
            s.LastError);
      } else {
        s.Status = "Unsupported";
        s.Result.Layout = "unknown";
        s.LastError = r.ProbeError;
        s.CollectedAt = clock_.Now();
      }
      snaps.push_back(std::move(s));
    }
    // This lock ends with the try block, so it is free again by the time the waiters run.
    std::lock_guard lock(mu_);
    waiters = finishLocked(&snaps);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  if (!fault.empty()) {
    // The failure guard: the run ends as a failed discovery and the waiters still hear of it.
    base::Logf("[USP] spectral_capture panic=%q", fault);
    std::lock_guard lock(mu_);
    // Null keeps the last good radios visible; only the discovery error changes.
    waiters = finishLocked(nullptr);
    discoveryErr_ = base::Errorf("spectral capture panic: %v", fault);
  }
  cancel();
  // Runs on the task itself, so wait() and the destructor return only after the callbacks have
  // finished.
  for (auto& w : waiters) {
    if (w) w();
  }
}

// Built on first use with supported false: request returns errSpectralUnavailable, and a snapshot
// has Supported false, which the writer turns into its short three-field form.
spectralCoordinator& spectralSampler() {
  static spectralCoordinator s(false, true,
                               spectralDeps{qcaspectral::DiscoverRadios, qcaspectral::Capture,
                                            qcaspectral::RadioNetdevs});
  return s;
}

// Order decides: a run in progress hides earlier results, one Ready radio outweighs failed ones,
// and an Error or Unsupported radio outweighs NoSamples. Radios that all have NoSamples give Idle.
std::string spectralRootStatus(const spectralSnapshot& v) {
  if (v.Running) return "Capturing";
  if (!v.Radios.empty()) {
    auto any = [&](std::initializer_list<std::string_view> st) {
      return std::any_of(v.Radios.begin(), v.Radios.end(), [&](const spectralRadioSnapshot& r) {
        return std::find(st.begin(), st.end(), r.Status) != st.end();
      });
    };
    if (any({"Ready"})) return "Ready";
    if (any({"Error", "Unsupported"})) return "Error";
    return "Idle";
  }
  if (v.NoRadio) return "Unsupported";
  if (!v.DiscoveryError.empty()) return "Error";
  return "Idle";
}

spectralSummary summarizeSpectralSamples(const std::vector<qcaspectral::Sample>& samples) {
  spectralSummary out;
  if (samples.empty()) return out;
  const size_t n = samples.size();
  const auto& last = samples.back();
  // Frequencies and width describe the newest sample, while the bin count below comes from the
  // first.
  out.OperatingFrequency = last.Frequency;
  out.CenterFrequency1 = last.CenterFrequency1;
  out.CenterFrequency2 = last.CenterFrequency2;
  out.ChannelWidth = last.ChannelWidth;
  const size_t bins = samples[0].Bins ? samples[0].Bins->size() : 0;
  // A sample with fewer bins than the first adds only the bins it has, so
  // a bin's mean is over the samples that carry it.
  std::vector<uint32_t> sum(bins, 0), count(bins, 0);
  out.BinMax.assign(bins, 0);
  for (const auto& s : samples) {
    if (!s.Bins) continue;
    const size_t m = std::min(bins, s.Bins->size());
    for (size_t k = 0; k < m; ++k) {
      const uint8_t b = (*s.Bins)[k];
      out.BinMax[k] = std::max(out.BinMax[k], b);
      sum[k] += b;
      ++count[k];
    }
  }
  out.BinAverage.assign(bins, 0);
  for (size_t k = 0; k < bins; ++k) {
    // Adding half the count rounds to nearest: values 1 and 2 give (1 + 3) / 2 = 2. The result
    // can't pass 255, and a bin without samples stays 0 instead of dividing by zero.
    if (count[k]) out.BinAverage[k] = uint8_t((count[k] / 2 + sum[k]) / count[k]);
  }
  std::vector<int16_t> floors;
  int64_t rssi = 0;
  for (const auto& s : samples) {
    floors.push_back(s.NoiseFloor);
    rssi += s.RSSI;
  }
  std::sort(floors.begin(), floors.end());
  // The upper median: for -96, -95, -93 and -90 it picks index 2, which is -93, so a lone outlier
  // hardly moves it.
  out.NoiseFloor = floors[n / 2];
  // The cast of n keeps the division signed; dividing by a size_t would turn a negative sum into a
  // huge number. The mean truncates toward zero, so -121 / 2 gives -60.
  out.RSSI = int16_t(rssi / int64_t(n));
  out.Samples = waterfallSamples(samples, bins);
  return out;
}

// Fields are appended as it goes, so an encoding error leaves those already written in m.
base::Error appendSpectralSnapshotFields(Message& m, const spectralSnapshot& v) {
  const std::string T = "Device.NUSP_SpectralTelemetry.";
  if (!v.Supported) {
    appendField(m, T + "Status", String("Unsupported"));
    appendField(m, T + "Implementation", String("none"));
    appendField(m, T + "RadioNumberOfEntries", Uint(0));
    return {};
  }
  appendField(m, T + "Implementation", String("qca.native"));
  appendField(m, T + "DiscoveryError", String(truncateSpectralError(v.DiscoveryError)));
  appendField(m, T + "CaptureIntervalSeconds", Uint(spectralCoordinator::kInterval.count()));
  if (!spectralIsZero(v.LastCapture)) appendField(m, T + "LastCaptureTime", Time(spectralInstant(v.LastCapture)));
  appendField(m, T + "Status", String(spectralRootStatus(v)));
  appendField(m, T + "SupportedOperations", String(v.CanCapture ? "Capture" : ""));
  appendField(m, T + "RadioNumberOfEntries", Uint(v.Radios.size()));
  const auto radioIndex = wifiRadioIndexByName(m);
  for (size_t i = 0; i < v.Radios.size(); ++i) {
    const auto& r = v.Radios[i];
    const auto& caps = r.Radio.Caps;
    const std::string P = base::Sprintf("%sRadio.%d.", T, i + 1);
    appendField(m, P + "Alias", String("cpe-spectral-" + r.Radio.Interface));
    if (auto it = radioIndex.find(r.Radio.Interface); it != radioIndex.end()) {
      appendField(m, P + "RadioReference", String(base::Sprintf("Device.WiFi.Radio.%d.", it->second)));
    }
    appendField(m, P + "Interface", String(r.Radio.Interface));
    if (validRuntimeMAC(r.Radio.MAC)) appendField(m, P + "MACAddress", MAC(r.Radio.MAC));
    appendField(m, P + "Status", String(r.Status));
    appendField(m, P + "ControlPath", String(caps.ControlPath.empty() ? "none" : caps.ControlPath));
    const bool known = caps.DataTransport == "netlink" || caps.DataTransport == "relay";
    appendField(m, P + "DataTransport", String(known ? caps.DataTransport : "unknown"));
    appendField(m, P + "AdvancedSpectral", Bool(caps.Advanced));
    appendField(m, P + "SampleLayout", String(r.Result.Layout));
    appendField(m, P + "Passive", Bool(r.Result.Passive));
    appendField(m, P + "SampleCount", Uint(r.Result.Samples.size()));
    // Clamped before the cast, as a negative count would become a huge unsigned value; the
    // duration below is guarded in the same way against a clock that stepped back.
    appendField(m, P + "DroppedSamples", Uint(uint64_t(std::max(r.Result.Dropped, 0))));
    if (!spectralIsZero(r.Result.Started) && !spectralIsZero(r.Result.Completed)) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.Result.Completed - r.Result.Started).count();
      appendField(m, P + "CaptureDuration", Uint(uint64_t(std::max<int64_t>(ms, 0))));
    }
    appendField(m, P + "CollectedAt", Time(spectralInstant(r.CollectedAt)));
    appendField(m, P + "LastError", String(truncateSpectralError(r.LastError)));
    // The summary fields exist only for radios with samples; the others end with LastError.
    if (r.Result.Samples.empty()) continue;
    const auto s = summarizeSpectralSamples(r.Result.Samples);
    appendField(m, P + "OperatingFrequency", Uint(s.OperatingFrequency));
    appendField(m, P + "CenterFrequency1", Uint(s.CenterFrequency1));
    appendField(m, P + "CenterFrequency2", Uint(s.CenterFrequency2));
    appendField(m, P + "ChannelWidth", Uint(s.ChannelWidth));
    appendField(m, P + "BinCount", Uint(s.BinMax.size()));
    appendField(m, P + "NoiseFloor", Int(s.NoiseFloor));
    appendField(m, P + "RSSI", Int(s.RSSI));
    appendField(m, P + "BinMax", Bytes(s.BinMax));
    appendField(m, P + "BinAverage", Bytes(s.BinAverage));
    auto block = EncodeSpectralSampleBlock(s.Samples);
    if (!block) return base::Errorf("encode spectral samples for %s: %w", r.Radio.Interface, block.error());
    appendField(m, P + "SampleBlock", Bytes(*block));
  }
  return {};
}

base::Error appendSpectralFields(Message& m, const std::string& root) {
  return appendSpectralSnapshotFields(m, spectralSampler().snapshotAndTrigger(root));
}

}  // namespace rodiravo::nusp::platforms
