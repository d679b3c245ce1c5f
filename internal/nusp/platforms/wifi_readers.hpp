// The Wi-Fi readers of the running system: interface information, the
// kernel's station lists and runtime inventory, hostapd's control socket
// and the vendor driver's station list. This build has no nl80211 or
// vendor-ioctl client yet: each answers an error, and callers take that
// as an empty source and go on.
#pragma once

#include <string>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/platforms/wifi_records.hpp"

namespace rodiravo::nusp::platforms {

// A per-station look-up for a station the kernel does not know.
extern const base::Error ErrStationNotFound;

base::Result<InterfaceInfo> GetInfo(const std::string& ifName);
base::Result<std::vector<AssocEntry>> GetAssocList(const std::string& ifName);
// The trimmed name must be a plain interface name; checked before the socket.
base::Result<std::vector<AssocEntry>> GetHostapdAssocList(const std::string& ifName);
base::Result<std::vector<AssocEntry>> VendorAssocList(const std::string& ifName);
base::Result<AssocEntry> NL80211Station(const std::string& ifName, const hardwareAddr& mac);
base::Result<std::vector<WirelessInterface>> RuntimeInterfaces();

}  // namespace rodiravo::nusp::platforms
