// The Wi-Fi sampler: one background task per process that reads the Wi-Fi
// interfaces, radios, stations and uplinks once a minute, derives rates
// from counter deltas, probes station latency and keeps short histories.
// Backends ask it for a copy of its last reading. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/platforms/wifi/wifi_observed.hpp"
#include "internal/nusp/platforms/wifi/wifi_telemetry_snapshot.hpp"
#include "internal/wifiprobe/wifiprobe.hpp"

namespace rodiravo::nusp::platforms {

struct wifiFound {
  int Value = 0;
  bool Found = false;
};
struct wifiDistanceReading {
  int Metres = 0;
  std::string Source{};
  bool Found = false;
};

// The sampler's readers; those marked optional may be left empty.
struct wifiTelemetryDeps {
  std::function<std::vector<wifiTelemetryVAP>(const std::string& root)> listVAPs;
  std::function<std::vector<AssocEntry>(const std::string& root, const wifiTelemetryVAP&)> stations;
  std::function<wifiIfaceCounters(const std::string& root, const std::string& ifName)> counters;
  std::function<base::Result<std::vector<SurveyEntry>>(const std::string&)> survey;
  std::function<base::Result<RadioLink>(const std::string&)> radioLink;
  std::function<wifiDistanceReading(const std::string& radio)> vendorDistance;  // optional
  std::function<wifiFound(const std::string&)> noise, frequency, txPower;       // optional
  std::function<std::map<std::string, base::netip::Addr>()> neighbors;         // optional, by station key
  std::function<std::optional<hardwareAddr>(const std::string&)> bssid;        // optional
  std::function<base::Result<AssocEntry>(const std::string&, const hardwareAddr&)> stationLookup;  // optional
  std::function<wifiFound(const std::string&)> signal;                         // optional
  std::function<std::optional<uint32_t>(const std::string&)> bitrate;          // optional, kbit/s
  std::function<base::Result<std::map<base::netip::Addr, wifiprobe::Result>>(
      const base::Context&, std::span<const base::netip::Addr>, wifiprobe::Options)>
      probe;  // optional
  // Radio facts the router's collection saw; optional.
  std::function<std::optional<observedRadioInfo>(const std::string&)> observedRadio;
};

// The coordinator behind the process's sampler; tests make their own with
// fixture readers and a fake clock. The task starts on the first request
// and is stopped and joined by the destructor.
class wifiTelemetryCoordinator {
 public:
  static constexpr std::chrono::seconds kInterval{60};
  static constexpr size_t kMaxStations = 128, kMaxRadios = 16, kMaxHistory = 30, kMaxStationHistories = 256;

  explicit wifiTelemetryCoordinator(wifiTelemetryDeps deps, base::Clock& clock = base::SystemClock());
  ~wifiTelemetryCoordinator();
  wifiTelemetryCoordinator(const wifiTelemetryCoordinator&) = delete;
  wifiTelemetryCoordinator& operator=(const wifiTelemetryCoordinator&) = delete;

  // The first call fixes root and starts the task; later roots are ignored.
  wifiTelemetrySnapshot snapshotAndStart(const std::string& root);
  // An empty reading for a root other than the first request's.
  wifiTelemetrySnapshot snapshotFor(const std::string& root);

  // The last reading without starting the task (tests run passes themselves).
  wifiTelemetrySnapshot peek();
  // One pass, contained; the task's body (tests call it directly too).
  void sampleOnce();

 private:
  struct surveyState {
    uint64_t Active = 0, Busy = 0;
    uint32_t Frequency = 0;
  };
  void loop();
  void sample(const base::Context& ctx);
  void applySurvey(wifiTelemetryRadio& r, const std::vector<SurveyEntry>& entries);
  bool buildUplink(const std::vector<AssocEntry>& assocs, const wifiTelemetryRadio* radio, base::Clock::WallTime now,
                   const wifiTelemetryVAP& vap, wifiTelemetryUplink& out);
  void pruneLocked(base::Clock::WallTime now);

  wifiTelemetryDeps deps_;
  base::Clock& clock_;
  std::mutex mu_;
  bool started_ = false;
  std::string netClassDir_;
  wifiTelemetrySnapshot current_;
  std::map<std::string, std::vector<WiFiHistorySample>> radioHist_, staHist_;
  std::map<std::string, base::Clock::WallTime> radioSeen_, staSeen_;
  std::map<std::string, wifiCounterState> prevSta_, prevRadio_, prevUplink_;
  std::map<std::string, surveyState> prevSurvey_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread task_;
};

// The readers of the running system.
wifiTelemetryDeps defaultWiFiTelemetryDeps();
// The process's sampler.
wifiTelemetryCoordinator& wifiTelemetrySampler();

}  // namespace rodiravo::nusp::platforms
