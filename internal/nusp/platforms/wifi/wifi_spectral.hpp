// RF spectral telemetry: the scheduler of QCA spectral captures (radio
// discovery, on-request runs at least 30 s apart, optional periodic runs,
// completion callbacks) and the writer of Device.NUSP_SpectralTelemetry.
// The scheduler is thread-safe; it owns its run tasks and its destructor
// cancels and joins them.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/base/tasks.hpp"
#include "internal/nusp/spectral_block.hpp"
#include "internal/nusp/values.hpp"
#include "internal/qcaspectral/qcaspectral.hpp"

namespace rodiravo::nusp::platforms {

extern const base::Error& errSpectralUnavailable;

struct spectralRadioSnapshot {
  qcaspectral::Radio Radio{};
  std::string Status{};  // "Ready", "NoSamples", "Error", "Unsupported"
  qcaspectral::Result Result{};
  std::string LastError{};
  base::Clock::WallTime CollectedAt{};
};

// The writer's view: copies, so a run in progress is never seen half done.
struct spectralSnapshot {
  bool Supported = false, Running = false, NoRadio = false, CanCapture = false;
  std::string DiscoveryError{};
  base::Clock::WallTime LastCapture{};
  std::vector<spectralRadioSnapshot> Radios{};
};

struct spectralSummary {
  uint32_t OperatingFrequency = 0, CenterFrequency1 = 0, CenterFrequency2 = 0, ChannelWidth = 0;
  int16_t NoiseFloor = 0, RSSI = 0;
  std::vector<uint8_t> BinMax{}, BinAverage{};
  std::vector<SpectralSample> Samples{};
};

struct spectralDeps {
  std::function<base::Result<std::vector<qcaspectral::Radio>>(const std::string& root)> discover;
  std::function<base::Result<qcaspectral::Result>(const base::Context&, const qcaspectral::Radio&,
                                                  const qcaspectral::CaptureOptions&)>
      capture;
  std::function<base::Result<std::vector<std::string>>(const std::string& root)> radioNetdevs;  // optional
};

class spectralCoordinator {
 public:
  static constexpr std::chrono::seconds kRequestSpacing{30}, kInterval{300}, kRunDeadline{30},
      kWindow{3};
  static constexpr std::chrono::minutes kRediscover{30};
  static constexpr int kMaxSamples = 512;

  spectralCoordinator(bool supported, bool passive, spectralDeps deps, base::Clock& clock = base::SystemClock());
  ~spectralCoordinator();
  spectralCoordinator(const spectralCoordinator&) = delete;
  spectralCoordinator& operator=(const spectralCoordinator&) = delete;

  // The view; starts a periodic run when one is due. Never waits for a capture.
  spectralSnapshot snapshotAndTrigger(const std::string& root);
  // Starts an on-request run (true) or queues done on the run in progress
  // (false); done is called once when that run ends.
  base::Result<bool> request(const std::string& root, std::function<void()> done);
  // Joins the runs started so far (tests).
  void wait();

 private:
  void run(const std::string& root, bool rediscover, std::vector<qcaspectral::Radio> radios);
  std::vector<std::function<void()>> finishLocked(std::vector<spectralRadioSnapshot>* radios);

  const bool supported_, passive_;
  spectralDeps deps_;
  base::Clock& clock_;
  std::mutex mu_;
  bool running_ = false;
  base::Clock::WallTime nextRun_{}, discoveredAt_{}, lastCapture_{}, lastRequest_{};
  base::Error discoveryErr_{};
  std::vector<spectralRadioSnapshot> radios_{};
  std::vector<std::function<void()>> waiters_{};
  base::Context stopCtx_;
  base::CancelFunc stop_;
  base::TaskGroup tasks_{"spectral"};
};

// The process's scheduler: created unsupported and passive.
spectralCoordinator& spectralSampler();

// Collector: the process scheduler's view for root, written.
base::Error appendSpectralFields(Message& m, const std::string& root);
base::Error appendSpectralSnapshotFields(Message& m, const spectralSnapshot& view);
std::string spectralRootStatus(const spectralSnapshot& view);
// samples must not be empty. The bin count is the first sample's.
spectralSummary summarizeSpectralSamples(const std::vector<qcaspectral::Sample>& samples);

}  // namespace rodiravo::nusp::platforms
