// The Linux kernel's Wi-Fi readers on Windows: the access-point and nl80211
// readers answer that they are not here (never an empty success), the
// station list and survey are empty (Windows gives none), and the
// wireless-extension values are unknown.
#include <gtest/gtest.h>

#include <string>

#include "internal/nusp/platforms/wifi/wifi_readers.hpp"

namespace rodiravo::nusp::platforms {
namespace {

template <class T>
std::string failure(const base::Result<T>& r) {
  return r ? "<success>" : r.error().Text();
}

TEST(WiFiReadersWindows, LinuxReadersAreNotHere) {
  const hardwareAddr mac{};
  EXPECT_EQ(failure(GetHostapdAssocList("wlan0")), "hostapd control socket: not available on Windows");
  EXPECT_EQ(failure(VendorAssocList("ath0")), "vendor station list: not available on Windows");
  for (const std::string& got :
       {failure(NL80211Station("wlan0", mac)), failure(NL80211RadioLink("wlan0")), failure(RuntimeInterfaces()),
        failure(CachedScan("wlan0")), failure(ActiveScan(base::Background(), "wlan0")), failure(readWiphy("phy0"))}) {
    EXPECT_EQ(got, "nl80211: not available on Windows");
  }
  auto assoc = GetAssocList("Wi-Fi");
  ASSERT_TRUE(assoc);
  EXPECT_TRUE(assoc->empty());
  auto survey = GetSurvey("Wi-Fi");
  ASSERT_TRUE(survey);
  EXPECT_TRUE(survey->empty());
  EXPECT_FALSE(WirelessNoise("Wi-Fi") || WirelessSignal("Wi-Fi") || WextFrequency("Wi-Fi") || WextTxPower("Wi-Fi") ||
               WextBitrate("Wi-Fi") || WextBSSID("Wi-Fi"));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
