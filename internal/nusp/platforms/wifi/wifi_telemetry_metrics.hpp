// The rules by which the Wi-Fi sampler turns two readings of a key into
// rates and shares, a station's signal into a distance, and its records
// into history samples. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/nusp/platforms/wifi/wifi_telemetry_snapshot.hpp"

namespace rodiravo::nusp::platforms {

struct wifiRates {
  uint32_t Tx = 0, Rx = 0;  // kbit/s
  bool Known = false;
};
// Unknown under one second apart or when a byte counter went back (a reset).
wifiRates throughputKbps(const wifiCounterState& p, const wifiCounterState& c);

struct wifiDelta {
  uint32_t Value = 0;
  bool Known = false;
};
wifiDelta retriesDelta(const wifiCounterState& p, const wifiCounterState& c);
// Retries over transmitted packets since p, at most 100.
wifiDelta retransPercent(const wifiCounterState& p, const wifiCounterState& c);
wifiAirtime airtimePermille(const wifiCounterState& p, const wifiCounterState& c);

// Free-space path loss from the radio's power and frequency; 0 unknown.
int estimateStationDistance(int txPowerDBM, int frequencyMHz, const AssocEntry& e);
wifiLatency aggregateRadioLatency(const std::vector<wifiTelemetryStation>& stations, const std::string& radio);

WiFiHistorySample radioHistorySample(base::Clock::WallTime at, const wifiTelemetryRadio& r);
WiFiHistorySample stationHistorySample(base::Clock::WallTime at, const wifiTelemetryStation& s);

}  // namespace rodiravo::nusp::platforms
