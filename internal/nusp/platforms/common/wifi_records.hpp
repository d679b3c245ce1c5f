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
#include <string_view>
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
// The station key of a MAC: lower-case hex pairs joined by ":".
std::string wifiStationKey(const hardwareAddr& mac);
// 6 bytes, unicast, neither all zeros nor all 0xFF.
std::optional<hardwareAddr> validClientMAC(std::string_view text);

// Station key (lower-case "aa:bb:cc:dd:ee:ff") -> the prefix of its row
// "Device.WiFi.AccessPoint.%d.AssociatedDevice.%d.". The Wi-Fi collector
// fills it while it writes the stations of each access point.
using wifiStationRowMap = std::map<std::string, std::string>;

// The modulation of one link direction.
struct RateInfo {
  std::string PHY{};  // "legacy", "ht", "vht", "he", "eht"; empty unknown
  uint8_t MCS = 0;
  bool MCSKnown = false;
  uint8_t NSS = 0;
  int BandwidthMHz = 0;
  int GuardIntervalNs = 0;
  bool DCM = false, DCMKnown = false;
  bool Negotiated = false;
  // DCM or Negotiated alone do not make a rate known.
  bool Known() const {
    return !PHY.empty() || MCSKnown || NSS > 0 || BandwidthMHz > 0 || GuardIntervalNs > 0 || DCMKnown;
  }
  friend bool operator==(const RateInfo&, const RateInfo&) = default;
};

// Fills the gaps of one view of a direction from the other.
RateInfo MergeRateInfo(RateInfo a, RateInfo b);
// A rate object of a station list: -1 marks an absent integer, 0 an absent rate.
RateInfo RateInfoFromFields(std::string_view phy, uint32_t rateKbps, int mcs, int nss, int widthMHz, bool shortGI,
                            int gi, int dcm);
// "-55,-53"; empty for no chains.
std::string FormatChainSignal(const std::vector<int8_t>& chains);

// The raw rate attributes of one direction as the kernel reports them.
struct nl80211RateFields {
  uint32_t bitrate = 0, bitrate32 = 0;  // 100 kbit/s
  int htMCS = -1, vhtMCS = -1, heMCS = -1, ehtMCS = -1;
  int vhtNSS = -1, heNSS = -1, ehtNSS = -1;
  int widthMHz = 0;
  bool shortGI = false;
  int heGI = -1, ehtGI = -1, heDCM = -1;
  bool resourceUnit = false;
  std::pair<uint32_t, RateInfo> rate() const;
};

// One associated station as any reader reports it. A numeric field
// counts as reported when its Known flag is set or it is not zero.
struct AssocEntry {
  hardwareAddr MAC{};
  int8_t Signal = 0, SignalAvg = 0, Noise = 0;
  bool AuthenticationKnown = false, Authenticated = false;
  std::string OperatingStandard{};
  uint32_t Inactive = 0, ConnectedTime = 0;
  uint32_t RxPackets = 0, TxPackets = 0;
  uint64_t RxBytes = 0, TxBytes = 0;
  uint32_t TxRetries = 0, TxFailed = 0;
  uint32_t RxRate = 0, TxRate = 0;  // kbit/s
  int8_t RxMCS = 0, TxMCS = 0;
  uint8_t RxNSS = 0, TxNSS = 0;
  bool SignalKnown = false, SignalAvgKnown = false, NoiseKnown = false, InactiveKnown = false,
       ConnectedTimeKnown = false, RxPacketsKnown = false, TxPacketsKnown = false, RxBytesKnown = false,
       TxBytesKnown = false, TxRetriesKnown = false, TxFailedKnown = false, RxRateKnown = false,
       TxRateKnown = false;
  uint32_t ExpectedThroughput = 0;
  bool ExpectedThroughputKnown = false;
  uint16_t AssociationID = 0;
  std::string Source{};
  RateInfo TxRateInfo{}, RxRateInfo{};
  std::vector<int8_t> ChainSignal{}, ChainSignalAvg{};
  uint64_t TxDuration = 0, RxDuration = 0;  // microseconds
  bool TxDurationKnown = false, RxDurationKnown = false;
  friend bool operator==(const AssocEntry&, const AssocEntry&) = default;
};

// One channel of a survey; times in the survey's unit (ratios and deltas only).
struct SurveyEntry {
  bool InUse = false;
  uint64_t ActiveTime = 0, BusyTime = 0, RxTime = 0, TxTime = 0;
  uint32_t Frequency = 0;  // MHz
  int8_t Noise = 0;        // dBm; used only when negative
};

// One neighbouring BSS a scan saw.
struct ScanEntry {
  std::string SSID{};
  hardwareAddr BSSID{};
  int Frequency = 0;  // MHz
  int SignalDBM = 0;
  std::string ChannelBandwidth{};  // MHz as decimal text
  std::chrono::milliseconds LastSeen{};  // age of the sighting
  bool BSSLoadKnown = false;
  uint16_t StationCount = 0;
  uint8_t ChannelUtilization = 0;  // 0-255 as the element carries it
  bool ChannelUtilizationKnown = false;
  friend bool operator==(const ScanEntry&, const ScanEntry&) = default;
};

// Radio-level facts of one interface.
struct RadioLink {
  int PHY = 0;
  int TxPowerDBM = 0;
  bool TxPowerKnown = false;
  int CoverageClass = 0;
  bool CoverageKnown = false;
  int CoverageDistance = 0;  // metres, 450 per class
  int Frequency = 0, CenterFrequency = 0, ChannelWidth = 0;  // MHz
  std::string SSID{};
};

// What the interface information reader knows of one network device.
struct InterfaceInfo {
  static constexpr int kModeClient = 3;
  std::string Name{};
  int Mode = 0;
  std::string SSID{}, BSSID{};
  int64_t Frequency = 0;  // MHz
  int64_t Channel = 0;
  int64_t Noise = 0;  // dBm; 0 unknown
  int64_t TxPower = 0;  // dBm
  int64_t Signal = 0;   // dBm
  int64_t Bitrate = 0;  // kbit/s
  int64_t Quality = 0, QualityMax = 0;
  std::string PHYName{};       // the physical device (on Windows the adapter description)
  std::string HardwareName{};  // the radio standard text
};

// One Wi-Fi network device of the runtime inventory.
struct WirelessInterface {
  int Index = 0;
  std::string Name{};
  int PHY = 0;
  std::string Mode{};  // "ap", "station", ...
  bool Up = false;
  std::optional<hardwareAddr> HardwareAddr{};
  int64_t Frequency = 0;  // MHz
  std::string ChannelWidth{};
};

struct wiphyChannel {
  int64_t Channel = 0, Frequency = 0, MaxPowerDBM = 0;
};

struct wiphyBand {
  std::string Band{};  // "2.4GHz", "5GHz", "6GHz", ...
  bool HT = false, VHT = false, HE = false, EHT = false;
  std::vector<int> Widths{};  // MHz
  std::vector<wiphyChannel> UsableChannels{};
  int64_t MaxPowerDBM = 0;
};

// The capabilities of one wiphy.
struct Wiphy {
  std::vector<wiphyBand> Bands{};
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
    std::optional<Wiphy> record{};
    base::Clock::SteadyTime at;
  };
  reader read_;
  base::Clock* clock_;
  std::mutex mu_{};
  std::map<std::string, entry> entries_{};
};

}  // namespace rodiravo::nusp::platforms
