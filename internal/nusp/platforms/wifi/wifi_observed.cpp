/*
 * Keeps the latest station list and radio facts for an interface name: a record call replaces the
 * entry and stamps it with the time, and a look-up copies it out while the stamp is fresh.
 */
#include "internal/nusp/platforms/wifi/wifi_observed.hpp"

#include "internal/base/strings.hpp"

namespace rodiravo::nusp::platforms {

void observedWiFiCache::recordObservedStations(std::string_view ifName, const std::vector<AssocEntry>& stations) {
  const std::string name(base::TrimSpace(ifName));
  if (name.empty()) return;
  // Copying the list and reading the clock come before the lock, so a long list does not hold up
  // readers.
  stationSet s{stations, clock_->Now()};
  std::lock_guard lock(mu_);
  stations_[name] = std::move(s);
}

void observedWiFiCache::recordObservedRadio(std::string_view ifName, const std::optional<InterfaceInfo>& info) {
  const std::string name(base::TrimSpace(ifName));
  // Missing info leaves the earlier radio entry to age out, whereas an empty station list is
  // stored and replaces the old one.
  if (name.empty() || !info) return;
  observedRadioInfo r{info->Noise, info->TxPower, info->Frequency, clock_->Now()};
  std::lock_guard lock(mu_);
  radios_[name] = r;
}

std::vector<AssocEntry> observedWiFiCache::observedStations(const std::string& ifName) {
  std::lock_guard lock(mu_);
  auto it = stations_.find(ifName);
  if (it == stations_.end() || !fresh(it->second.At)) return {};
  return it->second.Stations;
}

std::optional<observedRadioInfo> observedWiFiCache::observedRadio(const std::string& ifName) {
  std::lock_guard lock(mu_);
  auto it = radios_.find(ifName);
  if (it == radios_.end() || !fresh(it->second.At)) return std::nullopt;
  return it->second;
}

observedWiFiCache& observedWiFi() {
  // Never deleted, so threads still running at process exit can go on using it.
  static observedWiFiCache* cache = new observedWiFiCache();
  return *cache;
}

}  // namespace rodiravo::nusp::platforms
