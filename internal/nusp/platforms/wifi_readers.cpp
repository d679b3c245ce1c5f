/*
 * Hostapd's station list is the one reader here that does real work: it checks the interface name,
 * then hands over to the control socket code. The other list, record and scan readers fail at once
 * with an error that names the absent source, and the wireless-extension getters return no value.
 */
#include "internal/nusp/platforms/wifi_readers.hpp"

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/openwrt_wifi_rules.hpp"
#include "internal/nusp/platforms/wifi_hostapd.hpp"

namespace rodiravo::nusp::platforms {

// NL80211Station below does not return this sentinel: it fails with its own error, so an absent
// client is not reported as an unknown station.
const base::Error ErrStationNotFound = base::Error::Sentinel("nl80211 station not found");
const base::Error ErrVendorLinuxOnly = base::Error::Sentinel("vendor WiFi ioctls are Linux only");

base::Result<InterfaceInfo> GetInfo(const std::string&) {
  return base::Unexpected(base::Error::New("wifi interface information is not available"));
}

base::Result<std::vector<AssocEntry>> GetAssocList(const std::string&) {
  return base::Unexpected(base::Error::New("nl80211 station list is not available"));
}

base::Result<std::vector<AssocEntry>> GetHostapdAssocList(const std::string& ifName) {
  // The explicit length 6 in the check below keeps the embedded NUL in the search set; a plain
  // literal would end at it and test for "/" alone. " wlan0 " passes as "wlan0", while "a/b" and
  // ".." fail.
  const std::string n(base::TrimSpace(ifName));
  // The name becomes a socket path element.
  if (n.empty() || n == "." || n == ".." || n.find_first_of(std::string_view("/\0\r\n\t ", 6)) != std::string::npos) {
    return base::Unexpected(base::Error::New(base::Sprintf("invalid hostapd interface %q", n)));
  }
  return readHostapdStations(n);
}

base::Result<std::vector<AssocEntry>> VendorAssocList(const std::string&) {
  return base::Unexpected(base::Error::New("vendor WiFi ioctls are not available"));
}

base::Result<AssocEntry> NL80211Station(const std::string&, const hardwareAddr&) {
  return base::Unexpected(base::Error::New("nl80211 station look-up is not available"));
}

base::Result<std::vector<WirelessInterface>> RuntimeInterfaces() {
  return base::Unexpected(base::Error::New("nl80211 runtime inventory is not available"));
}

base::Result<HWModes> GetHWModeList(const std::string&) {
  return base::Unexpected(base::Error::New("nl80211 mode list is not available"));
}

base::Result<std::vector<std::string>> GetHTModeList(const std::string&) {
  return base::Unexpected(base::Error::New("nl80211 HT mode list is not available"));
}

// An error, not an empty list, so that no source stays distinct from a survey without entries.
base::Result<std::vector<SurveyEntry>> GetSurvey(const std::string&) {
  return base::Unexpected(base::Error::New("nl80211 survey is not available"));
}

base::Result<RadioLink> NL80211RadioLink(const std::string&) {
  return base::Unexpected(base::Error::New("nl80211 radio link is not available"));
}

base::Result<std::vector<ScanEntry>> CachedScan(const std::string&) {
  return base::Unexpected(base::Error::New("nl80211 scan cache is not available"));
}

base::Result<std::vector<ScanEntry>> ActiveScan(const base::Context&, const std::string&) {
  return base::Unexpected(base::Error::New("nl80211 active scan is not available"));
}

base::Result<Wiphy> readWiphy(const std::string&) { return base::Unexpected(ErrVendorLinuxOnly); }

// No value, rather than 0, keeps an unknown level from passing as a reading of 0 dBm.
std::optional<int> WirelessNoise(const std::string&) { return std::nullopt; }
std::optional<int> WirelessSignal(const std::string&) { return std::nullopt; }
std::optional<int> WextFrequency(const std::string&) { return std::nullopt; }
std::optional<int> WextTxPower(const std::string&) { return std::nullopt; }
std::optional<uint32_t> WextBitrate(const std::string&) { return std::nullopt; }
std::optional<hardwareAddr> WextBSSID(const std::string&) { return std::nullopt; }

}  // namespace rodiravo::nusp::platforms
