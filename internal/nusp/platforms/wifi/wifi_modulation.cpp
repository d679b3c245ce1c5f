/*
 * Turns iwinfo rate objects into RateInfo records, fills gaps in one station record from another,
 * and writes the result as message fields. Decoding goes through small readers that turn missing
 * or negative numbers into -1, so the shared RateInfo builder can tell unknown from zero. The
 * merge and append functions then rely on Known flags, empty strings and empty lists to skip what
 * was not measured. No state is kept between calls.
 */
#include "internal/nusp/platforms/wifi/wifi_modulation.hpp"

#include <algorithm>
#include <limits>

#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/wifi/openwrt_wifi_stations.hpp"

namespace rodiravo::nusp::platforms {

namespace {

using json = nlohmann::json;

// The returned pointer points into m, so it is valid only while m lives and is unchanged. A
// non-object gives null instead of letting find run on it.
const json* modulationMember(const json& m, std::string_view key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -1, std::numeric_limits<int>::max())); }

// An integer of a rate object; missing, unreadable or negative gives -1.
int rateInt(const json& m, std::string_view key) {
  auto [v, ok] = configIntKnown(m, key);
  return ok && v >= 0 ? clampInt(v) : -1;
}

}  // namespace

// The generations are tried newest first and the first true flag wins, so an object with both "he"
// and "vht" set is read as "he".
RateInfo iwinfoUbusRateInfo(const json& r) {
  std::string phy;
  for (const char* k : {"eht", "he", "vht", "ht"}) {
    if (configAnyBool(modulationMember(r, k))) {
      phy = k;
      break;
    }
  }
  auto [rate, rateOK] = configIntKnown(r, "rate");
  const uint32_t kbps =
      rateOK && rate > 0 ? static_cast<uint32_t>(std::min<int64_t>(rate, std::numeric_limits<uint32_t>::max())) : 0;
  int width = rateInt(r, "mhz");
  // The older 40 MHz flag only counts when "mhz" is missing or 0; an explicit width is kept.
  if (width < 1 && configAnyBool(modulationMember(r, "40mhz"))) width = 40;
  int gi = rateInt(r, "he_gi");
  // An EHT rate takes its guard interval from "eht_gi" alone: if that is missing, the result is -1
  // even when "he_gi" was present.
  if (phy == "eht") gi = rateInt(r, "eht_gi");
  return RateInfoFromFields(phy, kbps, rateInt(r, "mcs"), rateInt(r, "nss"), width,
                            configAnyBool(modulationMember(r, "short_gi")), gi, rateInt(r, "he_dcm"));
}

void mergeWiFiModulation(AssocEntry& a, const AssocEntry& b) {
  a.TxRateInfo = MergeRateInfo(a.TxRateInfo, b.TxRateInfo);
  a.RxRateInfo = MergeRateInfo(a.RxRateInfo, b.RxRateInfo);
  // Chain lists are taken whole or not at all, so readings from two sources never mix within one
  // list.
  if (a.ChainSignal.empty()) a.ChainSignal = b.ChainSignal;
  if (a.ChainSignalAvg.empty()) a.ChainSignalAvg = b.ChainSignalAvg;
  if (!a.TxDurationKnown && b.TxDurationKnown) a.TxDuration = b.TxDuration, a.TxDurationKnown = true;
  if (!a.RxDurationKnown && b.RxDurationKnown) a.RxDuration = b.RxDuration, a.RxDurationKnown = true;
}

void appendRateInfoFields(Message& m, const std::string& q, const RateInfo& r) {
  if (!r.Known()) return;
  if (!r.PHY.empty()) appendField(m, q + "PHY", String(r.PHY));
  if (r.MCSKnown) appendField(m, q + "MCS", Int(r.MCS));
  if (r.NSS > 0) appendField(m, q + "NSS", Uint(r.NSS));
  if (r.BandwidthMHz > 0) appendField(m, q + "BandwidthMHz", Uint(static_cast<uint64_t>(r.BandwidthMHz)));
  if (r.GuardIntervalNs > 0) appendField(m, q + "GuardIntervalNs", Uint(static_cast<uint64_t>(r.GuardIntervalNs)));
  if (r.DCMKnown) appendField(m, q + "DCM", Bool(r.DCM));
}

void appendWiFiModulationFields(Message& m, const std::string& p, const AssocEntry& e) {
  appendRateInfoFields(m, p + "Tx", e.TxRateInfo);
  appendRateInfoFields(m, p + "Rx", e.RxRateInfo);
  if (e.TxDurationKnown) appendField(m, p + "TxAirtimeUs", Uint(e.TxDuration));
  if (e.RxDurationKnown) appendField(m, p + "RxAirtimeUs", Uint(e.RxDuration));
  if (auto t = FormatChainSignal(e.ChainSignal); !t.empty()) appendField(m, p + "SignalChains", String(t));
  if (auto t = FormatChainSignal(e.ChainSignalAvg); !t.empty()) appendField(m, p + "SignalChainAvg", String(t));
}

}  // namespace rodiravo::nusp::platforms
