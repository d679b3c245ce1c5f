// The router's Wi-Fi bus replies: the wireless status, the three station
// lists, the settings readers over whatever kinds they hold, the rules
// over its texts and the hardware address parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/nusp/platforms/wifi/openwrt_wifi.hpp"

// Gives the same text to each reader in turn, and passes what a decoder accepts to the mapping,
// merge and field-writing helpers that use its result. A refused text skips only its own branch,
// so the later readers still run. No result is checked: a run fails only by a crash, an escaped
// exception or a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::nusp::platforms;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = decodeWirelessRadioStatus(text)) {
    for (const auto& [name, r] : *m) {
      (void)wifiBandFromConfig(r.Config);
      (void)wifiOperatingStandards(r.Config);
      (void)wifiBandwidthFromConfig(r.Config);
      (void)configInt(r.Config, {"channel", "txpower"});
      // The merge sits in this loop, so a radio without interfaces never reaches it.
      for (const auto& f : r.Interfaces) {
        (void)configExactString(f.Config, {"ssid"});
        (void)mergeOpenWrtRadioStatus(r, r);
      }
    }
  }
  if (auto l = decodeOpenWrtWiFiStations(text)) {
    auto m = mapOpenWrtWiFiStations(*l);
    // Merging a list with itself makes each station meet its own duplicate.
    for (const auto& [_, list] : m) (void)mergeWiFiAssociations(list, list);
  }
  if (auto p = decodeOpenWrtHostapdClients(text)) (void)associationsFromHostapdPayload(*p);
  if (auto l = decodeIWInfoAssociationsKnown(text)) {
    rodiravo::nusp::Message msg;
    for (const auto& e : mergeWiFiAssociations({}, *l)) {
      appendWiFiAssociatedDeviceFields(msg, "P.", rodiravo::base::Clock::WallTime(), e);
    }
  }
  (void)validClientMAC(text);
  (void)parseHardwareAddr(text);
  (void)parseWiFiHWModes({std::string(text)});
  (void)mergeWiFiHTModes({std::string(text)}, {});
  (void)normalizeWiFiBandwidth(text);
  (void)parseWiFiStandardsValue(rodiravo::nusp::String(text));
  return 0;
}
