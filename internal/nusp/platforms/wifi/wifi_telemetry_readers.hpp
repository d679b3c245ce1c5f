// The Wi-Fi sampler's own readers: the Wi-Fi interfaces to sample, their
// operational state, the stations of one of them and the IPv4 neighbours.
// None fails: what cannot be read gives fewer entries.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <vector>

#include "internal/base/netip.hpp"
#include "internal/nusp/platforms/wifi/wifi_telemetry_snapshot.hpp"

namespace rodiravo::nusp::platforms {

// Up unless operstate says down, notpresent or lowerlayerdown; without
// operstate, the system's up flag.
bool runtimeInterfaceIsUp(const std::string& dir, const std::string& name);
// Up VAPs of the runtime inventory and the vendor driver, by name.
std::vector<wifiTelemetryVAP> discoverWiFiTelemetryVAPs(const std::string& dir);
std::vector<AssocEntry> collectWiFiTelemetryStations(const std::string& dir, const wifiTelemetryVAP& vap);

// Complete or permanent IPv4 entries by station key; the first line is
// the headings. A line over 64 KiB ends the reading.
std::map<std::string, base::netip::Addr> parseProcNetARP(std::istream& in);
std::map<std::string, base::netip::Addr> readIPv4Neighbors(const std::string& path = "/proc/net/arp");

}  // namespace rodiravo::nusp::platforms
