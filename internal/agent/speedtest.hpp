// The daily internet speed test: the scheduler and its state file
// ("network-speed.json"), the monitor task, and the backend layer that
// serves Device.NUSP_NetworkTelemetry.SpeedTest. from the last result.
// networkSpeedManager is thread-safe (one reader-writer lock); load runs
// before it is shared.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/base/shared_mutex.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/nusp/backend.hpp"

namespace rodiravo::agent {

class oneShotSignal;

// The label of the measurement service; the schema's enumeration for Source.
inline constexpr const char* publicSpeedTestSource = "speedtest.net";
inline constexpr std::chrono::hours kSpeedTestInterval{24};
inline constexpr std::chrono::hours kSpeedTestRetry{6};
inline constexpr std::chrono::seconds kSpeedTestMinCheck{60};
inline constexpr std::chrono::seconds kSpeedTestDeadline{180};

struct networkSpeedResult {
  uint64_t DownloadBPS = 0;
  uint64_t UploadBPS = 0;
  uint64_t LatencyMS = 0;
  uint64_t JitterMS = 0;
  std::string ServerID;
  std::string ServerName;
  std::string ServerSponsor;
  std::string Source;
  base::TimePoint ObservedAt = base::kZeroTime;

  bool Valid() const { return DownloadBPS != 0 && UploadBPS != 0 && ObservedAt != base::kZeroTime; }
};

struct networkSpeedTelemetry {
  networkSpeedResult Result;
  bool Valid = false;
  std::string Status;
  base::TimePoint LastTryAt = base::kZeroTime;
  base::TimePoint NextTryAt = base::kZeroTime;
};

// The state file's JSON, both directions. decodeNetworkSpeedResult reads
// the earlier file form (a bare result).
std::string encodeNetworkSpeedCache(int version, const networkSpeedResult& r, base::TimePoint lastTry,
                                    base::TimePoint nextTry, bool lastFailed);
base::Result<networkSpeedResult> decodeNetworkSpeedResult(std::string_view text);

class networkSpeedManager {
 public:
  std::string path;
  std::function<base::TimePoint()> now;  // UTC wall clock
  std::function<base::Result<networkSpeedResult>(const base::Context&)> run;

  void load();
  base::Error persist() const;
  std::pair<networkSpeedResult, bool> snapshot() const;
  networkSpeedTelemetry telemetry() const;
  bool due() const;
  std::chrono::nanoseconds nextCheckDelay() const;
  void scheduleInitialAttempt(base::TimePoint t);
  base::Error measure(const base::Context& ctx);

 private:
  base::TimePoint clockNow() const;
  mutable base::SharedMutex mu_;
  networkSpeedResult result_;
  base::TimePoint lastTryAt_ = base::kZeroTime;
  base::TimePoint nextTryAt_ = base::kZeroTime;
  bool lastFailed_ = false;
  bool running_ = false;
};

// What an absent manager answers.
networkSpeedTelemetry telemetryOf(const networkSpeedManager* m);
std::chrono::nanoseconds nextCheckDelayOf(const networkSpeedManager* m);

std::chrono::nanoseconds networkSpeedInitialDelay(std::string_view deviceID);
void appendNetworkSpeedTelemetry(nusp::Message* msg, const networkSpeedTelemetry& t);

// The monitor: the first-attempt delay, then a measurement whenever due,
// each patched into the cache through patch. Returns when ctx ends or
// stop closes.
void runNetworkSpeedMonitor(const base::Context& ctx, oneShotSignal* stop, networkSpeedManager* m,
                            const std::string& deviceID, base::Clock& clock,
                            const std::function<base::Error(const nusp::Message*)>& patch);

// One measurement against the public service (speedtest_client.cpp).
base::Result<networkSpeedResult> runPublicSpeedTest(const base::Context& ctx);

std::shared_ptr<nusp::DataBackend> newNetworkTelemetryBackend(std::shared_ptr<nusp::DataBackend> inner,
                                                              std::shared_ptr<networkSpeedManager> speed);

}  // namespace rodiravo::agent
