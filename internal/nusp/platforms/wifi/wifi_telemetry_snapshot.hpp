// The records of one reading of the Wi-Fi sampler: radios, stations,
// station-mode links (uplinks) and Wi-Fi interfaces, with the interface
// counters, latency and airtime summaries and the per-key counter state
// between passes. Plain values; a copy owns its lists and tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/netip.hpp"
#include "internal/nusp/platforms/common/telemetry_fields.hpp"
#include "internal/nusp/platforms/common/wifi_records.hpp"
#include "internal/nusp/wifi_history.hpp"

namespace rodiravo::nusp::platforms {

struct wifiLatency {
  bool Known = false;
  std::chrono::nanoseconds Avg{}, Min{}, Max{}, Jitter{};
  int Success = 0, Lost = 0;
};

// Per mille of wall-clock time.
struct wifiAirtime {
  uint32_t Tx = 0, Rx = 0;
  bool TxKnown = false, RxKnown = false;
};

struct wifiTelemetryVAP {
  std::string Name{}, Radio{}, Driver{}, Mode{};
  bool Vendor = false;
  int Frequency = 0;  // MHz
};

struct wifiTelemetryRadio {
  std::string Name{}, Driver{};
  int Frequency = 0, CenterFrequency = 0, ChannelWidth = 0;  // MHz
  int Noise = 0, TxPower = 0;                                // dBm
  int Utilization = 0;
  bool UtilKnown = false;
  int Distance = 0;  // metres
  std::string DistanceSource{};
  int StationCount = 0;
  wifiIfaceCounters Counters{};
  uint32_t Downlink = 0, Uplink = 0;  // kbit/s
  bool ThroughputKnown = false;
  wifiLatency Latency{};
  std::vector<std::string> Interfaces{};
  base::Clock::WallTime CollectedAt{};
};

struct wifiTelemetryStation {
  AssocEntry Entry{};
  std::string Interface{}, Radio{};
  std::optional<base::netip::Addr> IP{};
  uint32_t Downlink = 0, Uplink = 0;
  bool ThroughputKnown = false;
  uint32_t RetriesDelta = 0;
  bool RetriesKnown = false;
  uint32_t RetransPercent = 0;
  bool RetransPercentKnown = false;
  wifiAirtime Airtime{};
  int Distance = 0;
  wifiLatency Latency{};
  base::Clock::WallTime CollectedAt{};
};

// A station-mode link of this device; Entry.MAC is the BSSID.
struct wifiTelemetryUplink {
  std::string Interface{}, Radio{};
  AssocEntry Entry{};
  std::string SSID{};
  int Frequency = 0, Bandwidth = 0;
  wifiIfaceCounters Counters{};
  uint32_t Downlink = 0, Uplink = 0;
  bool ThroughputKnown = false;
  uint32_t RetransPercent = 0;
  bool RetransPercentKnown = false;
  wifiAirtime Airtime{};
  base::Clock::WallTime CollectedAt{};
};

struct wifiTelemetrySnapshot {
  bool Supported = false, Sampled = false, Collecting = false;
  base::Clock::WallTime LastSample{};
  std::string LastError{}, LatencyMethod{};
  std::vector<wifiTelemetryRadio> Radios{};      // at most 16, by Name
  std::vector<wifiTelemetryStation> Stations{};  // at most 128, by Radio then MAC
  std::vector<wifiTelemetryUplink> Uplinks{};
  std::vector<wifiTelemetryVAP> VAPs{};
  std::map<std::string, std::vector<WiFiHistorySample>> RadioHistory{};
  std::map<std::string, std::vector<WiFiHistorySample>> StationHist{};  // by station key
};

// The counters of one key kept between passes.
struct wifiCounterState {
  uint64_t Rx = 0, Tx = 0, Retries = 0, TxPackets = 0;
  bool RetriesKnown = false, TxPacketsKnown = false, BytesKnown = false;
  uint64_t TxAir = 0, RxAir = 0;
  bool TxAirKnown = false, RxAirKnown = false;
  base::Clock::WallTime At{};
  static wifiCounterState From(const AssocEntry& e, base::Clock::WallTime at) {
    wifiCounterState s;
    s.Rx = e.RxBytes, s.Tx = e.TxBytes, s.BytesKnown = e.RxBytesKnown && e.TxBytesKnown;
    s.Retries = e.TxRetries, s.RetriesKnown = e.TxRetriesKnown;
    s.TxPackets = e.TxPackets, s.TxPacketsKnown = e.TxPacketsKnown;
    s.TxAir = e.TxDuration, s.TxAirKnown = e.TxDurationKnown;
    s.RxAir = e.RxDuration, s.RxAirKnown = e.RxDurationKnown;
    s.At = at;
    return s;
  }
};

}  // namespace rodiravo::nusp::platforms
