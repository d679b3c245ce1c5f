// The rules between the router's wireless options and the TR-181 Wi-Fi
// vocabulary (bands, standards, bandwidths, transmit power), and the
// typed readers of a radio's or interface's settings. Pure functions,
// safe from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/result.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

// Settings keyed by UCI option name: texts from UCI, any JSON kind from the bus.
using wifiConfigMap = nlohmann::json;

// The 802.11 modes a radio's hardware offers.
struct HWModes {
  bool A = false, B = false, G = false, N = false, AC = false, AX = false, BE = false;
  bool any() const { return A || B || G || N || AC || AX || BE; }
  friend bool operator==(const HWModes&, const HWModes&) = default;
};

// Each key in order; the first that gives a value wins.
std::string configString(const wifiConfigMap& c, std::initializer_list<std::string_view> keys);
std::string configExactString(const wifiConfigMap& c, std::initializer_list<std::string_view> keys);
int64_t configInt(const wifiConfigMap& c, std::initializer_list<std::string_view> keys);

bool wifiInterfaceModeIsAP(std::string_view mode);
bool wifiInterfaceModeIsEndpoint(std::string_view mode);

std::string wifiBandFromConfig(const wifiConfigMap& c);
base::Result<std::string> normalizeOpenWrtWiFiBand(std::string_view text);
std::string wifiBandwidthFromConfig(const wifiConfigMap& c);
std::string normalizeWiFiBandwidth(std::string_view text);
int wifiBandwidthMHz(std::string_view text);
std::vector<std::string> wifiSupportedBandwidths(const std::vector<std::string>& htModes, std::string_view configured);

// Standards are returned in the order a, b, g, n, ac, ax, be.
base::Result<std::vector<std::string>> parseWiFiStandardsValue(const Value& v);
std::string wifiStandardModePrefix(const std::vector<std::string>& standards);
base::Result<std::string> wifiModeForStandards(std::string_view prefix, std::string_view bandwidth,
                                               const std::vector<std::string>& htModes);
std::vector<std::string> wifiSupportedStandards(const std::optional<HWModes>& modes, std::string_view band);
std::vector<std::string> wifiOperatingStandards(const wifiConfigMap& c);

Value wifiStringList(const std::vector<std::string>& texts);
int txPowerPercentForDBM(int64_t dbm, int64_t ref);
std::vector<int64_t> txPowerSupportedPercentages(const std::vector<int64_t>& levels);
std::pair<int64_t, bool> txPowerLevelForPercent(const std::vector<int64_t>& levels, int64_t percent);

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> parseDecimalInt(std::string_view s);

// The channel number of a frequency in MHz, 0 when it is none.
int64_t wifiChannelForFrequency(int64_t mhz);
// "2.4GHz", "5GHz", "6GHz", "60GHz", or empty outside the band ranges.
std::string wifiBandForFrequency(int64_t mhz);

}  // namespace rodiravo::nusp::platforms
