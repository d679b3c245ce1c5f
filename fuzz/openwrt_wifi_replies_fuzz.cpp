// The router's Wi-Fi bus replies: the wireless status, the settings
// readers over whatever kinds it holds, the rules over its texts and
// the hardware address parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/nusp/platforms/openwrt_wifi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::nusp::platforms;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = decodeWirelessRadioStatus(text)) {
    for (const auto& [name, r] : *m) {
      (void)wifiBandFromConfig(r.Config);
      (void)wifiOperatingStandards(r.Config);
      (void)wifiBandwidthFromConfig(r.Config);
      (void)configInt(r.Config, {"channel", "txpower"});
      for (const auto& f : r.Interfaces) {
        (void)configExactString(f.Config, {"ssid"});
        (void)mergeOpenWrtRadioStatus(r, r);
      }
    }
  }
  (void)parseHardwareAddr(text);
  (void)parseWiFiHWModes({std::string(text)});
  (void)mergeWiFiHTModes({std::string(text)}, {});
  (void)normalizeWiFiBandwidth(text);
  (void)parseWiFiStandardsValue(rodiravo::nusp::String(text));
  return 0;
}
