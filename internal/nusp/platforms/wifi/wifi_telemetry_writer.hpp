// Device.NUSP_WiFiTelemetry.: the sampler's state and its radio, station
// and uplink rows, written from one snapshot into the collected message.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/errors.hpp"
#include "internal/nusp/values.hpp"
#include "internal/nusp/platforms/wifi/wifi_telemetry_snapshot.hpp"

namespace rodiravo::nusp::platforms {

class wifiTelemetryCoordinator;

// Takes the sampler's reading (starting it on root) and writes it; a null
// sampler is the process's.
base::Error appendWiFiTelemetryFields(Message& m, const std::string& root,
                                      wifiTelemetryCoordinator* sampler = nullptr);
base::Error appendWiFiTelemetrySnapshotFields(Message& m, const wifiTelemetrySnapshot& s);

void appendLatencyFields(Message& m, const std::string& prefix, const wifiLatency& l);
void appendAirtimeFields(Message& m, const std::string& prefix, const wifiAirtime& a);

// From the Device.WiFi.Radio/SSID rows already in the message.
std::map<std::string, int> wifiRadioIndexByName(const Message& m);
std::map<std::string, std::string> wifiRadioReferencesByInterface(const Message& m);
std::map<std::string, std::string> wifiSSIDByInterface(const Message& m);

void appendWiFiUplinkFields(Message& m, const std::string& prefix, int radioIndex,
                            const std::map<std::string, std::string>& ssidByInterface, const wifiTelemetryUplink& u);

}  // namespace rodiravo::nusp::platforms
