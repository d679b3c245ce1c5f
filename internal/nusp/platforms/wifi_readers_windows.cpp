// The interface readers of a Windows build answer from the WLAN API, with
// netsh as the fallback; Windows has no station list or survey to give.
// A Windows build takes this file in place of the nl80211 readers.
#include "internal/nusp/platforms/wifi/wifi_readers.hpp"
#include "internal/nusp/platforms/windows/windows_wlan.hpp"

namespace rodiravo::nusp::platforms {

base::Result<InterfaceInfo> GetInfo(const std::string& ifName) { return windowsGetInfo(systemWlanLayer(), ifName); }

base::Result<HWModes> GetHWModeList(const std::string& ifName) {
  return windowsGetHWModeList(systemWlanLayer(), ifName);
}

base::Result<std::vector<std::string>> GetHTModeList(const std::string& ifName) {
  return windowsGetHTModeList(systemWlanLayer(), ifName);
}

base::Result<std::vector<AssocEntry>> GetAssocList(const std::string&) { return std::vector<AssocEntry>{}; }

base::Result<std::vector<SurveyEntry>> GetSurvey(const std::string&) { return std::vector<SurveyEntry>{}; }

}  // namespace rodiravo::nusp::platforms
