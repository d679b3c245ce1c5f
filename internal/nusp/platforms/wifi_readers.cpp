#include "internal/nusp/platforms/wifi_readers.hpp"

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/wifi_hostapd.hpp"

namespace rodiravo::nusp::platforms {

const base::Error ErrStationNotFound = base::Error::Sentinel("nl80211 station not found");

base::Result<InterfaceInfo> GetInfo(const std::string&) {
  return base::Unexpected(base::Error::New("wifi interface information is not available"));
}

base::Result<std::vector<AssocEntry>> GetAssocList(const std::string&) {
  return base::Unexpected(base::Error::New("nl80211 station list is not available"));
}

base::Result<std::vector<AssocEntry>> GetHostapdAssocList(const std::string& ifName) {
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

}  // namespace rodiravo::nusp::platforms
