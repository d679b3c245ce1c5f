// Wi-Fi records shared by the router backend and the Wi-Fi telemetry:
// what the interface information reader, the runtime inventory and the
// wiphy capability reader give, and the cache of wiphy records. Plain
// records; the cache is thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::nusp::platforms {

using hardwareAddr = std::vector<uint8_t>;

// Colon, hyphen or dot form of a 6, 8 or 20 byte address; none otherwise.
std::optional<hardwareAddr> parseHardwareAddr(std::string_view text);
// Lower-case colon form.
std::string hardwareAddrString(const hardwareAddr& a);
// 6 bytes, unicast, neither all zeros nor all 0xFF.
bool validRuntimeMAC(const hardwareAddr& a);

// What the interface information reader knows of one network device.
struct InterfaceInfo {
  static constexpr int kModeClient = 3;
  std::string Name;
  int Mode = 0;
  std::string SSID, BSSID;
  int64_t Frequency = 0;  // MHz
  int64_t Channel = 0;
  int64_t Noise = 0;  // dBm; 0 unknown
};

// One Wi-Fi network device of the runtime inventory.
struct WirelessInterface {
  int Index = 0;
  std::string Name;
  int PHY = 0;
  std::string Mode;  // "ap", "station", ...
  bool Up = false;
  std::optional<hardwareAddr> HardwareAddr;
  int64_t Frequency = 0;  // MHz
  std::string ChannelWidth;
};

struct wiphyChannel {
  int64_t Channel = 0, Frequency = 0, MaxPowerDBM = 0;
};

struct wiphyBand {
  std::string Band;  // "2.4GHz", "5GHz", "6GHz", ...
  bool HT = false, VHT = false, HE = false, EHT = false;
  std::vector<int> Widths;  // MHz
  std::vector<wiphyChannel> UsableChannels;
  int64_t MaxPowerDBM = 0;
};

// The capabilities of one wiphy.
struct Wiphy {
  std::vector<wiphyBand> Bands;
  const wiphyBand* band(std::string_view name) const;
};

// Grouped by width: HT, VHT, HE, EHT names of each width in turn.
std::vector<std::string> bandHTModes(const wiphyBand& b);
std::vector<std::string> wiphyBandHTModes(const std::optional<Wiphy>& w, std::string_view band);
std::vector<std::string> wiphyChannelList(const std::optional<Wiphy>& w, std::string_view band);
// The reference power less 12, 9, 6, 3, 2, 1 and 0 dB, positive ones only.
std::vector<int64_t> wiphyTxPowerLevels(const std::optional<Wiphy>& w, int64_t frequency);
std::string wifiBandFromWiphy(const std::optional<Wiphy>& w, const std::string& configured);

// Wiphy records by device name for five minutes; a failed read is kept
// as none for as long. The reader runs under the lock, one at a time.
class wiphyCache {
 public:
  using reader = std::function<base::Result<Wiphy>(const std::string& name)>;
  explicit wiphyCache(reader read, base::Clock& clock = base::SystemClock()) : read_(std::move(read)), clock_(&clock) {}
  std::optional<Wiphy> get(std::string_view name);

 private:
  struct entry {
    std::optional<Wiphy> record;
    base::Clock::SteadyTime at;
  };
  reader read_;
  base::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, entry> entries_;
};

}  // namespace rodiravo::nusp::platforms
