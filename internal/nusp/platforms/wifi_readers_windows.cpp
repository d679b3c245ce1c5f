// The interface readers of a Windows build answer from the WLAN API, with
// netsh as the fallback; Windows has no station list or survey to give.
// A Windows build takes this file in place of the nl80211 readers (and of
// the generic-netlink and hostapd files under them): the access-point
// readers and the wireless-extension calls are Linux's, and answer that
// they are not here.
#include "internal/base/format.hpp"
#include "internal/nusp/platforms/wifi/wifi_readers.hpp"
#include "internal/nusp/platforms/windows/windows_wlan.hpp"

namespace rodiravo::nusp::platforms {

const base::Error& ErrStationNotFound = base::Error::Sentinel("nl80211 station not found");

base::Result<InterfaceInfo> GetInfo(const std::string& ifName) { return windowsGetInfo(systemWlanLayer(), ifName); }

base::Result<HWModes> GetHWModeList(const std::string& ifName) {
  return windowsGetHWModeList(systemWlanLayer(), ifName);
}

base::Result<std::vector<std::string>> GetHTModeList(const std::string& ifName) {
  return windowsGetHTModeList(systemWlanLayer(), ifName);
}

base::Result<std::vector<AssocEntry>> GetAssocList(const std::string&) { return std::vector<AssocEntry>{}; }

base::Result<std::vector<SurveyEntry>> GetSurvey(const std::string&) { return std::vector<SurveyEntry>{}; }

namespace {

base::Error notHere(const char* what) { return base::Errorf("%s: not available on Windows", what); }

}  // namespace

base::Result<std::vector<AssocEntry>> GetHostapdAssocList(const std::string&) {
  return base::Unexpected(notHere("hostapd control socket"));
}

base::Result<std::vector<AssocEntry>> VendorAssocList(const std::string&) {
  return base::Unexpected(notHere("vendor station list"));
}

base::Result<AssocEntry> NL80211Station(const std::string&, const hardwareAddr&) {
  return base::Unexpected(notHere("nl80211"));
}

base::Result<RadioLink> NL80211RadioLink(const std::string&) { return base::Unexpected(notHere("nl80211")); }

base::Result<std::vector<WirelessInterface>> RuntimeInterfaces() { return base::Unexpected(notHere("nl80211")); }

base::Result<std::vector<ScanEntry>> CachedScan(const std::string&) { return base::Unexpected(notHere("nl80211")); }

base::Result<std::vector<ScanEntry>> ActiveScan(const base::Context&, const std::string&) {
  return base::Unexpected(notHere("nl80211"));
}

base::Result<Wiphy> readWiphy(const std::string&) { return base::Unexpected(notHere("nl80211")); }

std::optional<int> WirelessNoise(const std::string&) { return std::nullopt; }
std::optional<int> WirelessSignal(const std::string&) { return std::nullopt; }
std::optional<int> WextFrequency(const std::string&) { return std::nullopt; }
std::optional<int> WextTxPower(const std::string&) { return std::nullopt; }
std::optional<uint32_t> WextBitrate(const std::string&) { return std::nullopt; }
std::optional<hardwareAddr> WextBSSID(const std::string&) { return std::nullopt; }

}  // namespace rodiravo::nusp::platforms
