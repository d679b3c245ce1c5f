// The Wi-Fi readers of the running system: interface information, the
// kernel's station lists, scans, surveys and runtime inventory over
// nl80211, the wireless-extension ioctls, hostapd's control socket and
// the vendor driver's station list. A reader that has no source answers
// an error (or "not found"), and callers take that as an empty source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/platforms/common/wifi_records.hpp"

namespace rodiravo::nusp::platforms {

struct HWModes;  // openwrt_wifi_rules.hpp

// A per-station look-up for a station the kernel does not know.
extern const base::Error& ErrStationNotFound;
// The vendor driver's ioctls, which this build does not speak.
extern const base::Error& ErrVendorLinuxOnly;

base::Result<InterfaceInfo> GetInfo(const std::string& ifName);
base::Result<HWModes> GetHWModeList(const std::string& ifName);
base::Result<std::vector<std::string>> GetHTModeList(const std::string& ifName);
base::Result<std::vector<AssocEntry>> GetAssocList(const std::string& ifName);
base::Result<std::vector<SurveyEntry>> GetSurvey(const std::string& ifName);
// The trimmed name must be a plain interface name; checked before the socket.
base::Result<std::vector<AssocEntry>> GetHostapdAssocList(const std::string& ifName);
base::Result<std::vector<AssocEntry>> VendorAssocList(const std::string& ifName);
base::Result<AssocEntry> NL80211Station(const std::string& ifName, const hardwareAddr& mac);
base::Result<RadioLink> NL80211RadioLink(const std::string& ifName);
base::Result<std::vector<WirelessInterface>> RuntimeInterfaces();
// The kernel's scan results as they stand; starts nothing.
base::Result<std::vector<ScanEntry>> CachedScan(const std::string& ifName);
// Triggers a scan and waits for its results, or until ctx is done.
base::Result<std::vector<ScanEntry>> ActiveScan(const base::Context& ctx, const std::string& ifName);
// The capability record of a wiphy ("phy0") or of the wiphy behind a netdev.
base::Result<Wiphy> readWiphy(const std::string& name);

// Wireless-extension readers: none when the interface does not answer.
std::optional<int> WirelessNoise(const std::string& ifName);   // dBm
std::optional<int> WirelessSignal(const std::string& ifName);  // dBm
std::optional<int> WextFrequency(const std::string& ifName);   // MHz
std::optional<int> WextTxPower(const std::string& ifName);     // dBm
std::optional<uint32_t> WextBitrate(const std::string& ifName);  // kbit/s
std::optional<hardwareAddr> WextBSSID(const std::string& ifName);

}  // namespace rodiravo::nusp::platforms
