// Decoders of the kernel's nl80211 replies into the Wi-Fi records: one
// function per reply kind, each taking the attribute area of one message.
// The readers of wifi_readers.hpp send the requests and call these.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/nusp/platforms/wifi/genl.hpp"
#include "internal/nusp/platforms/common/openwrt_wifi_rules.hpp"
#include "internal/nusp/platforms/common/wifi_records.hpp"

namespace rodiravo::nusp::platforms {

// A station of a GET_STATION reply; an error without a 6-byte MAC or
// station information.
base::Result<AssocEntry> decodeNL80211Station(genl::bytes msg, std::string_view source);

// An interface of a GET_INTERFACE reply with the radio facts it carries.
struct nl80211Interface {
  WirelessInterface iface{};
  RadioLink link{};
  uint32_t iftype = 0;  // NL80211_IFTYPE_*
};
base::Result<nl80211Interface> decodeNL80211Interface(genl::bytes msg);
// "ap", "ap-vlan", "station", ... for an NL80211_IFTYPE_* value.
std::string nl80211ModeName(uint32_t iftype);

// A channel of a GET_SURVEY reply; none without survey information.
std::optional<SurveyEntry> decodeNL80211Survey(genl::bytes msg);

// A BSS of a GET_SCAN reply; none without a BSS or a 6-byte BSSID.
struct nl80211BSS {
  ScanEntry entry{};
  bool associated = false;  // the interface is joined to it
};
std::optional<nl80211BSS> decodeNL80211BSS(genl::bytes msg);

// The wiphy dump arrives split over several messages; parts are added in
// order and the record is read at the end.
class nl80211WiphyParts {
 public:
  // False when the message is not about the wanted wiphy (or malformed).
  bool add(genl::bytes msg, std::optional<uint32_t> wanted);
  bool empty() const { return bands_.empty() && !index_; }
  std::optional<uint32_t> index() const { return index_; }
  uint8_t coverageClass() const { return coverage_; }
  bool coverageKnown() const { return coverageKnown_; }
  Wiphy record() const;

 private:
  struct channel {
    int64_t number = 0, frequency = 0, maxPowerDBM = 0;
    bool disabled = false;
  };
  struct band {
    bool ht = false, vht = false, he = false, eht = false;
    bool w40 = false, w80 = false, w160 = false, w320 = false;
    std::vector<channel> channels;
  };
  std::optional<uint32_t> index_;
  uint8_t coverage_ = 0;
  bool coverageKnown_ = false;
  std::map<uint16_t, band> bands_;  // by NL80211_BAND_*
};

// The modes of the bands of a record, and their HT mode names in band order.
HWModes hwModesOfWiphy(const Wiphy& w);
std::vector<std::string> htModesOfWiphy(const Wiphy& w);

}  // namespace rodiravo::nusp::platforms
