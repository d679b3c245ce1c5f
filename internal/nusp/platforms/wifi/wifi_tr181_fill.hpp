// What the Wi-Fi sampler measured, indexed once per Device.WiFi.
// collection to complete the configured rows: the live channel width,
// noise, the PHY generations seen on the air, the rates of station-mode
// links and per-station retransmissions. Plain values, no shared state.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/nusp/platforms/wifi/wifi_telemetry_snapshot.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

class wifiRuntimeFill {
 public:
  explicit wifiRuntimeFill(const wifiTelemetrySnapshot& reading);
  wifiRuntimeFill(const wifiRuntimeFill&) = delete;
  wifiRuntimeFill& operator=(const wifiRuntimeFill&) = delete;

  // By radio name, else by the first listed device a radio serves, else
  // "radioN" as "phyN"; null when none.
  const wifiTelemetryRadio* radioFor(const std::string& radio, const std::vector<std::string>& devices) const;
  std::pair<uint32_t, bool> stationRetransPercent(const std::string& ifName, const hardwareAddr& mac) const;
  std::vector<std::string> observedStandards(const wifiTelemetryRadio* radio, const std::string& band,
                                             const std::vector<wifiTelemetryStation>& stations) const;
  const wifiTelemetryUplink* uplink(const std::string& ifName) const;
  const std::vector<wifiTelemetryVAP>& vaps() const { return vaps_; }
  const std::vector<wifiTelemetryStation>& stations() const { return reading_.Stations; }

 private:
  wifiTelemetrySnapshot reading_;
  std::vector<wifiTelemetryVAP> vaps_;
  std::map<std::string, const wifiTelemetryRadio*> radioByName_, radioByInterface_;
  std::map<std::string, wifiTelemetryUplink> uplinkByInterface_;
  std::map<std::string, wifiTelemetryStation> stationByKey_;
};

// "n" -> "ht", "ac" -> "vht", "ax" -> "he", "be" -> "eht"; else empty.
std::string wifiPHYFromStandard(std::string_view standard);
int wifiPHYRank(std::string_view phy);
// "20MHz" ... "160MHz", "320MHz-1"/"320MHz-2" by the 6 GHz centre channel; else empty.
std::string tr181CurrentBandwidth(int widthMHz, int centerMHz);
// -129 ... -1 dBm.
bool validNoiseDBM(int64_t dbm);

void appendWiFiEndPointFields(Message& m, const std::string& prefix, const std::string& ssidRef, bool enabled,
                              const wifiTelemetryUplink* uplink);
void appendRuntimeWiFiRadioFields(Message& m, const std::string& prefix, const wifiTelemetryRadio& radio,
                                  const std::vector<std::string>& standards);

}  // namespace rodiravo::nusp::platforms
