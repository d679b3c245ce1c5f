// What the router's Wi-Fi collection saw, kept for the Wi-Fi sampler:
// station lists and radio facts by interface name, trusted for ten
// minutes. One per process (observedWiFi()); thread-safe, the lock is
// held only for a look-up or a store.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/nusp/platforms/common/wifi_records.hpp"

namespace rodiravo::nusp::platforms {

struct observedRadioInfo {
  int64_t Noise = 0, TxPower = 0, Frequency = 0;
  base::Clock::WallTime At{};
};

class observedWiFiCache {
 public:
  static constexpr std::chrono::seconds kMaxAge{600};
  explicit observedWiFiCache(base::Clock& clock = base::SystemClock()) : clock_(&clock) {}

  // The name is trimmed; a blank one stores nothing.
  void recordObservedStations(std::string_view ifName, const std::vector<AssocEntry>& stations);
  void recordObservedRadio(std::string_view ifName, const std::optional<InterfaceInfo>& info);
  // Looked up as given; empty or none when absent or older than kMaxAge.
  std::vector<AssocEntry> observedStations(const std::string& ifName);
  std::optional<observedRadioInfo> observedRadio(const std::string& ifName);

 private:
  struct stationSet {
    std::vector<AssocEntry> Stations;
    base::Clock::WallTime At{};
  };
  bool fresh(base::Clock::WallTime at) { return clock_->Now() - at <= kMaxAge; }
  base::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, stationSet> stations_;
  std::map<std::string, observedRadioInfo> radios_;
};

// The process's cache, shared by every backend.
observedWiFiCache& observedWiFi();

}  // namespace rodiravo::nusp::platforms
