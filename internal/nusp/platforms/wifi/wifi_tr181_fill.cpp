/*
 * Completes Device.WiFi. rows with values measured in one sampler snapshot. The constructor keeps
 * its own copy of the snapshot and indexes it by radio name, interface and station, and the const
 * lookups then read those indexes without changing them. Callers pass the radio or uplink they
 * find to the append functions, which leave out measurements that are unknown or out of range.
 * Standards are worked out by ranking the PHY generations seen on a radio and handing the highest
 * to the shared OpenWrt rules as a configuration.
 */
#include "internal/nusp/platforms/wifi/wifi_tr181_fill.hpp"

#include <algorithm>

#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/openwrt_wifi_rules.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// Both the constructor and the lookup must build the key here. The interface is part of it, so one
// MAC seen on two interfaces keeps two separate entries.
std::string stationKey(const std::string& ifName, const hardwareAddr& mac) {
  return ifName + "|" + hardwareAddrString(mac);
}

}  // namespace

// The radio maps hold pointers into reading_, so they must be filled from that copy and not from
// the argument, which may be a temporary. The stable sort keeps VAPs of equal name in snapshot
// order.
wifiRuntimeFill::wifiRuntimeFill(const wifiTelemetrySnapshot& reading) : reading_(reading), vaps_(reading.VAPs) {
  std::stable_sort(vaps_.begin(), vaps_.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  for (const auto& r : reading_.Radios) {
    radioByName_[r.Name] = &r;
    // A later radio overwrites an earlier one that lists the same interface.
    for (const auto& i : r.Interfaces) radioByInterface_[i] = &r;
  }
  for (const auto& u : reading_.Uplinks) uplinkByInterface_[u.Interface] = u;
  for (const auto& s : reading_.Stations) stationByKey_[stationKey(s.Interface, s.Entry.MAC)] = s;
}

// The returned pointer refers to this object's snapshot copy and is valid only as long as the
// object lives.
const wifiTelemetryRadio* wifiRuntimeFill::radioFor(const std::string& radio,
                                                    const std::vector<std::string>& devices) const {
  if (auto it = radioByName_.find(radio); it != radioByName_.end()) return it->second;
  for (const auto& d : devices) {
    if (auto it = radioByInterface_.find(std::string(base::TrimSpace(d))); it != radioByInterface_.end()) {
      return it->second;
    }
  }
  // Maps a configuration name to a phy name by its suffix, so "radio0" looks for "phy0". A bare
  // "radio" has an empty suffix and looks for "phy".
  if (radio.size() >= 5 && base::HasPrefix(radio, "radio")) {
    if (auto it = radioByName_.find("phy" + radio.substr(5)); it != radioByName_.end()) return it->second;
  }
  return nullptr;
}

// The flag tells a measured 0 percent from no measurement; both an unlisted station and one
// without a known value return {0, false}.
std::pair<uint32_t, bool> wifiRuntimeFill::stationRetransPercent(const std::string& ifName,
                                                                const hardwareAddr& mac) const {
  auto it = stationByKey_.find(stationKey(ifName, mac));
  if (it == stationByKey_.end() || !it->second.RetransPercentKnown) return {0, false};
  return {it->second.RetransPercent, true};
}

const wifiTelemetryUplink* wifiRuntimeFill::uplink(const std::string& ifName) const {
  auto it = uplinkByInterface_.find(ifName);
  return it == uplinkByInterface_.end() ? nullptr : &it->second;
}

std::vector<std::string> wifiRuntimeFill::observedStandards(const wifiTelemetryRadio* radio, const std::string& band,
                                                            const std::vector<wifiTelemetryStation>& stations) const {
  if (!radio) return {};
  const std::string code = band == "2.4GHz" ? "2g" : band == "5GHz" ? "5g" : band == "6GHz" ? "6g" : "";
  if (code.empty()) return {};
  // Highest generation seen so far, from 0 for none to 4 for eht. One capable peer is enough to
  // raise it, whether its transmit rate, receive rate or stated standard shows it.
  int g = 0;
  auto see = [&](const AssocEntry& e) {
    g = std::max({g, wifiPHYRank(e.TxRateInfo.PHY), wifiPHYRank(e.RxRateInfo.PHY),
                  wifiPHYRank(wifiPHYFromStandard(e.OperatingStandard))});
  };
  for (const auto& [_, u] : uplinkByInterface_) {
    if (u.Radio == radio->Name) see(u.Entry);
  }
  for (const auto& s : stations) {
    if (s.Radio == radio->Name) see(s.Entry);
  }
  // Indexed by wifiPHYRank, so the two must change together. A vht peer gives g = 2 and "VHT20",
  // which on 5GHz yields a, n and ac.
  static const char* kModes[] = {"", "HT20", "VHT20", "HE20", "EHT20"};
  if (g == 0) return {};
  return wifiOperatingStandards(wifiConfigMap{{"band", code}, {"htmode", kModes[g]}});
}

std::string wifiPHYFromStandard(std::string_view s) {
  const auto t = base::ToLower(base::TrimSpace(s));
  if (t == "n") return "ht";
  if (t == "ac") return "vht";
  if (t == "ax") return "he";
  if (t == "be") return "eht";
  return "";
}

// Matches exact lower-case names only; anything else ranks 0 and adds nothing to the observed
// standards.
int wifiPHYRank(std::string_view phy) {
  if (phy == "ht") return 1;
  if (phy == "vht") return 2;
  if (phy == "he") return 3;
  if (phy == "eht") return 4;
  return 0;
}

std::string tr181CurrentBandwidth(int width, int center) {
  if (width == 20 || width == 40 || width == 80 || width == 160) return std::to_string(width) + "MHz";
  if (width == 320 && center >= 5955) {
    // The centre frequency becomes a 6 GHz channel number: 6105 gives (6105 - 5950) / 5 = 31,
    // hence "320MHz-1", and 6265 gives 63, hence "320MHz-2". A centre of 6185 gives 47, which is
    // in neither set, so the result is empty.
    const int ch = (center - 5950) / 5;
    if (ch == 31 || ch == 95 || ch == 159) return "320MHz-1";
    if (ch == 63 || ch == 127 || ch == 191) return "320MHz-2";
  }
  return "";
}

bool validNoiseDBM(int64_t dbm) { return dbm >= -129 && dbm <= -1; }

void appendWiFiEndPointFields(Message& m, const std::string& p, const std::string& ssidRef, bool enabled,
                              const wifiTelemetryUplink* u) {
  appendField(m, p + "Enable", Bool(enabled));
  appendField(m, p + "Status", String(enabled ? "Enabled" : "Disabled"));
  appendField(m, p + "SSIDReference", String(ssidRef));
  // Without an uplink the row keeps its three configured fields and gets no statistics.
  if (!u) return;
  const auto& e = u->Entry;
  if ((e.SignalKnown || e.Signal != 0) && e.Signal < 0) appendField(m, p + "Stats.SignalStrength", Int(e.Signal));
  auto rate = [&](const char* name, uint32_t v, bool known) {
    // A nonzero rate counts even when its known flag is unset, but it must lie within 1000 to
    // 600000, both ends included.
    if ((known || v != 0) && v >= 1000 && v <= 600000) appendField(m, p + name, Uint(v));
  };
  // The end point is the client side of the link, so what it receives is downlink and what it
  // transmits is uplink.
  rate("Stats.LastDataDownlinkRate", e.RxRate, e.RxRateKnown);
  rate("Stats.LastDataUplinkRate", e.TxRate, e.TxRateKnown);
  // The flag alone decides, so a measured 0 is still written.
  if (u->RetransPercentKnown) appendField(m, p + "Stats.Retransmissions", Uint(u->RetransPercent));
}

void appendRuntimeWiFiRadioFields(Message& m, const std::string& p, const wifiTelemetryRadio& r,
                                  const std::vector<std::string>& standards) {
  appendField(m, p + "Enable", Bool(true));
  appendField(m, p + "Status", String("Up"));
  appendField(m, p + "Name", String(r.Name));
  if (auto b = wifiBandForFrequency(r.Frequency); !b.empty()) appendField(m, p + "OperatingFrequencyBand", String(b));
  // Band and channel are decided separately: 5935 MHz has a band but no channel, and then only the
  // band is written.
  if (auto c = wifiChannelForFrequency(r.Frequency); c > 0) appendField(m, p + "Channel", Uint(static_cast<uint64_t>(c)));
  if (auto w = tr181CurrentBandwidth(r.ChannelWidth, r.CenterFrequency); !w.empty()) {
    appendField(m, p + "CurrentOperatingChannelBandwidth", String(w));
  }
  if (validNoiseDBM(r.Noise)) appendField(m, p + "Stats.Noise", Int(r.Noise));
  if (!standards.empty()) appendField(m, p + "OperatingStandards", wifiStringList(standards));
}

}  // namespace rodiravo::nusp::platforms
