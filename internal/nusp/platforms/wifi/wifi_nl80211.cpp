/*
 * Decodes the attribute area of nl80211 replies into station, interface, survey, scan and radio
 * records. Each decoder parses the top-level attributes, refuses the message when what identifies
 * the record is missing, and then copies the optional attributes that are present with the right
 * size. Small helpers translate kernel constants into widths, band names and standards. Radio
 * descriptions differ because they span messages: parts are fed to add one by one, gathered per
 * band, and turned into a record afterwards, from which the hardware and HT modes are derived.
 */
#include "internal/nusp/platforms/wifi/wifi_nl80211.hpp"

#include <linux/nl80211.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "internal/base/format.hpp"

namespace rodiravo::nusp::platforms {

namespace {

using genl::attrs;

// The rate attributes of one direction into the raw fields.
nl80211RateFields rateFields(const attrs& r) {
  // An attribute that is absent or has the wrong length leaves the field at its default, so the
  // rate computation can tell which generation was reported.
  nl80211RateFields f;
  if (auto v = r.u16(NL80211_RATE_INFO_BITRATE)) f.bitrate = *v;
  if (auto v = r.u32(NL80211_RATE_INFO_BITRATE32)) f.bitrate32 = *v;
  if (auto v = r.u8(NL80211_RATE_INFO_MCS)) f.htMCS = *v;
  if (auto v = r.u8(NL80211_RATE_INFO_VHT_MCS)) f.vhtMCS = *v;
  if (auto v = r.u8(NL80211_RATE_INFO_VHT_NSS)) f.vhtNSS = *v;
  if (auto v = r.u8(NL80211_RATE_INFO_HE_MCS)) f.heMCS = *v;
  if (auto v = r.u8(NL80211_RATE_INFO_HE_NSS)) f.heNSS = *v;
  if (auto v = r.u8(NL80211_RATE_INFO_HE_GI)) f.heGI = *v;
  if (auto v = r.u8(NL80211_RATE_INFO_HE_DCM)) f.heDCM = *v;
  if (auto v = r.u8(NL80211_RATE_INFO_EHT_MCS)) f.ehtMCS = *v;
  if (auto v = r.u8(NL80211_RATE_INFO_EHT_NSS)) f.ehtNSS = *v;
  if (auto v = r.u8(NL80211_RATE_INFO_EHT_GI)) f.ehtGI = *v;
  f.shortGI = r.has(NL80211_RATE_INFO_SHORT_GI);
  // The widths are tested from narrow to wide and each match overwrites the last, so the widest
  // flag wins. Keep this order when adding one. An 80+80 MHz rate is recorded as 80.
  if (r.has(NL80211_RATE_INFO_5_MHZ_WIDTH)) f.widthMHz = 5;
  if (r.has(NL80211_RATE_INFO_10_MHZ_WIDTH)) f.widthMHz = 10;
  if (r.has(NL80211_RATE_INFO_40_MHZ_WIDTH)) f.widthMHz = 40;
  if (r.has(NL80211_RATE_INFO_80_MHZ_WIDTH) || r.has(NL80211_RATE_INFO_80P80_MHZ_WIDTH)) f.widthMHz = 80;
  if (r.has(NL80211_RATE_INFO_160_MHZ_WIDTH)) f.widthMHz = 160;
  if (r.has(NL80211_RATE_INFO_320_MHZ_WIDTH)) f.widthMHz = 320;
  f.resourceUnit = r.has(NL80211_RATE_INFO_HE_RU_ALLOC) || r.has(NL80211_RATE_INFO_EHT_RU_ALLOC);
  return f;
}

// Reads one signed byte per antenna chain, in message order. The attribute type is not kept, and
// an entry that is not exactly one byte long is dropped. A missing list gives an empty vector.
std::vector<int8_t> chains(const attrs& info, uint16_t type) {
  std::vector<int8_t> out;
  auto n = info.nested(type);
  if (!n) return out;
  for (const auto& a : n->all()) {
    if (a.data.size() == 1) out.push_back(int8_t(a.data[0]));
  }
  return out;
}

// Maps a PHY generation to its 802.11 suffix. The empty result for anything else matters: the
// station decoder reads it as "this direction names no standard".
std::string standardOf(const std::string& phy) {
  if (phy == "eht") return "be";
  if (phy == "he") return "ax";
  if (phy == "vht") return "ac";
  if (phy == "ht") return "n";
  return "";
}

// Width in MHz of an NL80211_CHAN_WIDTH_* value, 0 for one it does not know. 80+80 counts as 80,
// as it does in the rate fields.
int widthMHz(uint32_t w) {
  switch (w) {
    case NL80211_CHAN_WIDTH_20_NOHT:
    case NL80211_CHAN_WIDTH_20: return 20;
    case NL80211_CHAN_WIDTH_40: return 40;
    case NL80211_CHAN_WIDTH_80:
    case NL80211_CHAN_WIDTH_80P80: return 80;
    case NL80211_CHAN_WIDTH_160: return 160;
    case NL80211_CHAN_WIDTH_5: return 5;
    case NL80211_CHAN_WIDTH_10: return 10;
    case NL80211_CHAN_WIDTH_320: return 320;
    default: return 0;
  }
}

// The empty name marks a band that is not supported here; nl80211WiphyParts::add skips such bands
// on that basis.
std::string bandName(uint16_t band) {
  switch (band) {
    case NL80211_BAND_2GHZ: return "2.4GHz";
    case NL80211_BAND_5GHZ: return "5GHz";
    case NL80211_BAND_6GHZ: return "6GHz";
    case NL80211_BAND_60GHZ: return "60GHz";
    default: return "";
  }
}

// The nested run under one top-level attribute of a message.
std::optional<attrs> nestedOf(genl::bytes msg, uint16_t type) {
  // A malformed message and a missing attribute both give nullopt, so callers cannot tell them
  // apart.
  auto a = attrs::parse(msg);
  if (!a) return std::nullopt;
  return a->nested(type);
}

int64_t channelOf(int64_t f) {
  // 60 GHz channels are 2160 MHz apart, so the number follows from the centre: 58320 gives 2160 /
  // 2160 = 1 and 60480 gives 4320 / 2160 = 2. Other frequencies go to the shared table.
  if (f >= 58320 && f <= 70200) return (f - 56160) / 2160;
  return wifiChannelForFrequency(f);
}

}  // namespace

// Only the 6-byte MAC and the station information are required. Any other attribute may be
// missing, and its Known flag then stays as the record was created, so a 0 value is not mistaken
// for a reading.
base::Result<AssocEntry> decodeNL80211Station(genl::bytes msg, std::string_view source) {
  auto a = attrs::parse(msg);
  if (!a) return base::Unexpected(a.error());
  auto mac = a->raw(NL80211_ATTR_MAC);
  if (!mac || mac->size() != 6) return base::Unexpected(base::Error::New("nl80211 station without a MAC"));
  auto info = a->nested(NL80211_ATTR_STA_INFO);
  if (!info) return base::Unexpected(base::Error::New("nl80211 station without station information"));
  AssocEntry e;
  e.MAC.assign(mac->begin(), mac->end());
  e.Source = std::string(source);
  // Sets the value and its flag together, or touches neither when the attribute is absent or not
  // four bytes long.
  auto u32 = [&](uint16_t t, uint32_t& v, bool& known) {
    if (auto x = info->u32(t)) v = *x, known = true;
  };
  u32(NL80211_STA_INFO_INACTIVE_TIME, e.Inactive, e.InactiveKnown);
  u32(NL80211_STA_INFO_CONNECTED_TIME, e.ConnectedTime, e.ConnectedTimeKnown);
  u32(NL80211_STA_INFO_RX_PACKETS, e.RxPackets, e.RxPacketsKnown);
  u32(NL80211_STA_INFO_TX_PACKETS, e.TxPackets, e.TxPacketsKnown);
  u32(NL80211_STA_INFO_TX_RETRIES, e.TxRetries, e.TxRetriesKnown);
  u32(NL80211_STA_INFO_TX_FAILED, e.TxFailed, e.TxFailedKnown);
  u32(NL80211_STA_INFO_EXPECTED_THROUGHPUT, e.ExpectedThroughput, e.ExpectedThroughputKnown);
  // The 64-bit counters win over the 32-bit ones, which wrap.
  if (auto x = info->u64(NL80211_STA_INFO_RX_BYTES64)) e.RxBytes = *x, e.RxBytesKnown = true;
  else if (auto y = info->u32(NL80211_STA_INFO_RX_BYTES)) e.RxBytes = *y, e.RxBytesKnown = true;
  // The same preference for sent bytes. The else branch runs only when the 64-bit counter is
  // absent.
  if (auto x = info->u64(NL80211_STA_INFO_TX_BYTES64)) e.TxBytes = *x, e.TxBytesKnown = true;
  else if (auto y = info->u32(NL80211_STA_INFO_TX_BYTES)) e.TxBytes = *y, e.TxBytesKnown = true;
  if (auto x = info->s8(NL80211_STA_INFO_SIGNAL)) e.Signal = *x, e.SignalKnown = true;
  if (auto x = info->s8(NL80211_STA_INFO_SIGNAL_AVG)) e.SignalAvg = *x, e.SignalAvgKnown = true;
  if (auto x = info->u64(NL80211_STA_INFO_TX_DURATION)) e.TxDuration = *x, e.TxDurationKnown = true;
  if (auto x = info->u64(NL80211_STA_INFO_RX_DURATION)) e.RxDuration = *x, e.RxDurationKnown = true;
  e.ChainSignal = chains(*info, NL80211_STA_INFO_CHAIN_SIGNAL);
  e.ChainSignalAvg = chains(*info, NL80211_STA_INFO_CHAIN_SIGNAL_AVG);
  // The exact size check must come before the copy, which reads the whole struct. A truncated
  // record leaves the authentication state unknown.
  if (auto f = info->raw(NL80211_STA_INFO_STA_FLAGS); f && f->size() == sizeof(nl80211_sta_flag_update)) {
    nl80211_sta_flag_update u;
    std::memcpy(&u, f->data(), sizeof u);
    const uint32_t bit = 1u << NL80211_STA_FLAG_AUTHENTICATED;
    // The mask tells which flags the kernel reports and the set word gives their values. A bit
    // outside the mask therefore means unknown, not "not authenticated".
    if (u.mask & bit) {
      e.AuthenticationKnown = true;
      e.Authenticated = (u.set & bit) != 0;
    }
  }
  // Decodes one link direction into both the detailed RateInfo and the plain rate, MCS and stream
  // fields. A missing nested attribute leaves all of them untouched.
  auto direction = [&](uint16_t t, uint32_t& rate, bool& rateKnown, RateInfo& ri, int8_t& mcs, uint8_t& nss) {
    auto r = info->nested(t);
    if (!r) return;
    auto [kbps, info2] = rateFields(*r).rate();
    ri = info2;
    // A computed rate of 0 means that no bitrate was given, so it is not marked as known.
    if (kbps > 0) rate = kbps, rateKnown = true;
    if (ri.MCSKnown) mcs = int8_t(ri.MCS);
    nss = ri.NSS;
  };
  direction(NL80211_STA_INFO_TX_BITRATE, e.TxRate, e.TxRateKnown, e.TxRateInfo, e.TxMCS, e.TxNSS);
  direction(NL80211_STA_INFO_RX_BITRATE, e.RxRate, e.RxRateKnown, e.RxRateInfo, e.RxMCS, e.RxNSS);
  // The newer generation of the two directions names the standard.
  const std::string tx = standardOf(e.TxRateInfo.PHY), rx = standardOf(e.RxRateInfo.PHY);
  // Never destroyed: the telemetry sampler's thread may still read it while
  // the program's statics are destroyed at exit.
  static const auto& order = *new std::vector<std::string>{"n", "ac", "ax", "be"};
  // The position in the list is the age order: "n" is 0 and "be" is 3. It is only used when both
  // names are non-empty, and the names from standardOf are all in the list.
  auto rank = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  // If only one direction names a standard, that one is taken. Otherwise the higher rank wins:
  // "ax" (2) for sending and "ac" (1) for receiving give "ax".
  e.OperatingStandard = tx.empty() ? rx : rx.empty() ? tx : (rank(tx) >= rank(rx) ? tx : rx);
  return e;
}

// Values without a name here, including the unspecified type, come out as "unknown" rather than as
// an error, so an interface of a new type is still listed.
std::string nl80211ModeName(uint32_t t) {
  switch (t) {
    case NL80211_IFTYPE_ADHOC: return "adhoc";
    case NL80211_IFTYPE_STATION: return "station";
    case NL80211_IFTYPE_AP: return "ap";
    case NL80211_IFTYPE_AP_VLAN: return "ap-vlan";
    case NL80211_IFTYPE_WDS: return "wds";
    case NL80211_IFTYPE_MONITOR: return "monitor";
    case NL80211_IFTYPE_MESH_POINT: return "mesh";
    case NL80211_IFTYPE_P2P_CLIENT: return "p2p-client";
    case NL80211_IFTYPE_P2P_GO: return "p2p-go";
    case NL80211_IFTYPE_P2P_DEVICE: return "p2p-device";
    case NL80211_IFTYPE_OCB: return "ocb";
    case NL80211_IFTYPE_NAN: return "nan";
    default: return "unknown";
  }
}

// Name and index are required because they identify the interface; the rest is optional. Shared
// facts such as the radio number and frequency are written to both the interface and the link
// record.
base::Result<nl80211Interface> decodeNL80211Interface(genl::bytes msg) {
  auto a = attrs::parse(msg);
  if (!a) return base::Unexpected(a.error());
  auto name = a->str(NL80211_ATTR_IFNAME);
  auto index = a->u32(NL80211_ATTR_IFINDEX);
  if (!name || name->empty() || !index) {
    return base::Unexpected(base::Error::New("nl80211 interface without a name or index"));
  }
  nl80211Interface out;
  auto& w = out.iface;
  w.Index = int(*index);
  w.Name = *name;
  if (auto p = a->u32(NL80211_ATTR_WIPHY)) w.PHY = int(*p);
  // A missing type becomes the unspecified value, which nl80211ModeName turns into "unknown".
  out.iftype = a->u32(NL80211_ATTR_IFTYPE).value_or(NL80211_IFTYPE_UNSPECIFIED);
  w.Mode = nl80211ModeName(out.iftype);
  if (auto m = a->raw(NL80211_ATTR_MAC); m && m->size() == 6) w.HardwareAddr = hardwareAddr(m->begin(), m->end());
  if (auto f = a->u32(NL80211_ATTR_WIPHY_FREQ)) w.Frequency = *f;
  // All ones is not a width constant, so a missing attribute falls to the default case and gives
  // 0.
  const int width = widthMHz(a->u32(NL80211_ATTR_CHANNEL_WIDTH).value_or(~0u));
  // The interface record holds the width as text and leaves it empty when unknown, while the link
  // record below uses 0 for the same case.
  if (a->has(NL80211_ATTR_CHANNEL_WIDTH) && width > 0) w.ChannelWidth = std::to_string(width);
  auto& l = out.link;
  l.PHY = w.PHY;
  l.Frequency = int(w.Frequency);
  l.ChannelWidth = width;
  l.CenterFrequency = int(a->u32(NL80211_ATTR_CENTER_FREQ1).value_or(0));
  if (auto p = a->u32(NL80211_ATTR_WIPHY_TX_POWER_LEVEL)) {
    // The cast to signed keeps negative powers negative before the division: 2300 mBm gives 23 dBm
    // and -300 gives -3.
    l.TxPowerDBM = int(int32_t(*p) / 100);  // mBm
    l.TxPowerKnown = true;
  }
  // 32 bytes is the longest SSID the standard allows; a longer value is ignored. The bytes are
  // copied as they are and need not be printable text.
  if (auto s = a->raw(NL80211_ATTR_SSID); s && s->size() <= 32) l.SSID.assign(s->begin(), s->end());
  return out;
}

std::optional<SurveyEntry> decodeNL80211Survey(genl::bytes msg) {
  auto s = nestedOf(msg, NL80211_ATTR_SURVEY_INFO);
  if (!s) return std::nullopt;
  auto f = s->u32(NL80211_SURVEY_INFO_FREQUENCY);
  // Without a frequency the times cannot be assigned to a channel, so the entry is dropped.
  if (!f) return std::nullopt;
  SurveyEntry e;
  e.Frequency = *f;
  e.InUse = s->has(NL80211_SURVEY_INFO_IN_USE);
  // Missing noise and times become 0, and no flag is set here to mark them as absent. Drivers need
  // not report them all, so a 0 can simply mean "not given".
  e.Noise = s->s8(NL80211_SURVEY_INFO_NOISE).value_or(0);
  e.ActiveTime = s->u64(NL80211_SURVEY_INFO_TIME).value_or(0);
  e.BusyTime = s->u64(NL80211_SURVEY_INFO_TIME_BUSY).value_or(0);
  e.RxTime = s->u64(NL80211_SURVEY_INFO_TIME_RX).value_or(0);
  e.TxTime = s->u64(NL80211_SURVEY_INFO_TIME_TX).value_or(0);
  return e;
}

namespace {

// Channel width of an HE (extension 36) or EHT (extension 106) operation
// element, 0 when it names none. 6 GHz BSSs announce their width only here.
int extensionOperationWidth(uint8_t ext, const uint8_t* p, size_t n) {
  if (ext == 36) {
    if (n < 6) return 0;
    // The parameters are three bytes, lowest first. Their bits say which optional blocks follow,
    // and off then moves past each block in turn.
    const uint32_t params = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    size_t off = 6;  // parameters, BSS colour, basic HE-MCS and NSS set
    int width = 0;
    if (params & (1u << 14)) {  // VHT operation information
      if (n < off + 3) return 0;
      // Width 1 means 80 MHz, or 160 when the second centre byte is not zero.
      if (p[off] == 1) width = p[off + 2] != 0 ? 160 : 80;
      if (p[off] == 2 || p[off] == 3) width = 160;
      off += 3;
    }
    // This one byte shifts everything after it. With bits 14, 15 and 17 set, off goes 6, 9, 10,
    // and the 6 GHz control byte is then p[11].
    if (params & (1u << 15)) ++off;  // max co-hosted BSSID indicator
    if (params & (1u << 17)) {       // 6 GHz operation information
      // If the 6 GHz block is cut short, the width already found in the VHT block is still
      // returned.
      if (n < off + 5) return width;
      static constexpr int kWidths[4] = {20, 40, 80, 160};
      // The low two bits of the control byte select the width, so the index cannot leave the
      // table.
      width = std::max(width, kWidths[p[off + 1] & 0x03]);
    }
    return width;
  }
  if (ext == 106) {
    // Parameters, basic EHT-MCS and NSS set, then the optional information.
    if (n < 6 || !(p[0] & 0x01)) return 0;
    // The width code is the low three bits of the control byte after one parameter byte and four
    // of the MCS and NSS set. Reserved codes 5 to 7 give 0, which leaves the caller's width
    // unchanged.
    static constexpr int kWidths[8] = {20, 40, 80, 160, 320, 0, 0, 0};
    return kWidths[p[5] & 0x07];
  }
  return 0;
}

}  // namespace

// The BSSID is the only required field. The width starts at 20 MHz and each operation element can
// only raise it, so the order of the elements does not matter.
std::optional<nl80211BSS> decodeNL80211BSS(genl::bytes msg) {
  auto b = nestedOf(msg, NL80211_ATTR_BSS);
  if (!b) return std::nullopt;
  auto bssid = b->raw(NL80211_BSS_BSSID);
  if (!bssid || bssid->size() != 6) return std::nullopt;
  nl80211BSS out;
  auto& e = out.entry;
  e.BSSID.assign(bssid->begin(), bssid->end());
  e.Frequency = int(b->u32(NL80211_BSS_FREQUENCY).value_or(0));
  // The kernel gives hundredths of a dBm: -6700 becomes -67.
  if (auto s = b->s32(NL80211_BSS_SIGNAL_MBM)) e.SignalDBM = *s / 100;
  e.LastSeen = std::chrono::milliseconds(b->u32(NL80211_BSS_SEEN_MS_AGO).value_or(0));
  if (auto st = b->u32(NL80211_BSS_STATUS)) {
    out.associated = *st == NL80211_BSS_STATUS_ASSOCIATED || *st == NL80211_BSS_STATUS_IBSS_JOINED;
  }
  int width = 20;
  auto ies = b->raw(NL80211_BSS_INFORMATION_ELEMENTS);
  // The beacon's own elements are the fallback when the general element list is absent.
  if (!ies) ies = b->raw(NL80211_BSS_BEACON_IES);
  if (ies) {
    // Element id, length, body; a body that runs past the end stops the walk.
    const auto& ie = *ies;
    bool ssidSeen = false;
    // The first test guards the read of the length byte in the second. An element with an empty
    // body still moves on by two bytes, so the walk always ends.
    for (size_t off = 0; off + 2 <= ie.size() && off + 2 + ie[off + 1] <= ie.size(); off += 2 + ie[off + 1]) {
      const uint8_t id = ie[off], len = ie[off + 1];
      const uint8_t* body = ie.data() + off + 2;
      // The first SSID element of valid length wins. A hidden network's empty SSID also counts as
      // seen, so a later one cannot replace it.
      if (id == 0 && !ssidSeen && len <= 32) {
        e.SSID.assign(reinterpret_cast<const char*>(body), len);
        ssidSeen = true;
      } else if (id == 11 && len >= 5 && !e.BSSLoadKnown) {
        e.BSSLoadKnown = true;
        // The count is stored low byte first: 0x02, 0x01 gives 2 + 256 = 258.
        e.StationCount = uint16_t(body[0] | (body[1] << 8));
        // Utilization stays in the element's own scale, where 255 means fully busy; it is not a
        // percentage.
        e.ChannelUtilization = body[2];
        e.ChannelUtilizationKnown = true;
      } else if (id == 61 && len >= 2) {
        // HT operation: a secondary channel and any width allowed.
        if ((body[1] & 0x03) != 0 && (body[1] & 0x04) != 0) width = std::max(width, 40);
      } else if (id == 192 && len >= 3) {
        // VHT operation: width 1 is 80 MHz, or 160 when the second centre is set.
        if (body[0] == 1) width = std::max(width, body[2] != 0 ? 160 : 80);
        // Width 2 states 160 MHz directly, without a look at the second centre.
        if (body[0] == 2) width = std::max(width, 160);
      } else if (id == 255 && len >= 1) {
        // The first body byte is the extension id, so the helper gets the bytes after it. The
        // check for at least one byte keeps len - 1 from going below zero.
        width = std::max(width, extensionOperationWidth(body[0], body + 1, len - 1));
      }
    }
  }
  e.ChannelBandwidth = std::to_string(width);
  return out;
}

// Without a wanted index the first accepted message fixes the radio, and later messages about
// another one return false. Pass each message once: flags merge, but channels are appended without
// a check for duplicates.
bool nl80211WiphyParts::add(genl::bytes msg, std::optional<uint32_t> wanted) {
  auto a = attrs::parse(msg);
  if (!a) return false;
  auto idx = a->u32(NL80211_ATTR_WIPHY);
  if (!idx || (wanted && *idx != *wanted) || (index_ && *idx != *index_)) return false;
  index_ = *idx;
  if (auto c = a->u8(NL80211_ATTR_WIPHY_COVERAGE_CLASS)) coverage_ = *c, coverageKnown_ = true;
  auto bands = a->nested(NL80211_ATTR_WIPHY_BANDS);
  // A part without bands is still a valid part of this radio; it may carry only the coverage
  // class.
  if (!bands) return true;
  for (const auto& battr : bands->all()) {
    // This must come before the map access below, which would otherwise create an entry for a band
    // without a name.
    if (bandName(battr.type).empty()) continue;
    auto ba = attrs::parse(battr.data);
    if (!ba) continue;
    // The entry is created on first sight and found again later, so a band that is split over
    // several messages gathers its flags and channels here.
    auto& b = bands_[battr.type];
    const bool is24 = battr.type == NL80211_BAND_2GHZ;
    if (auto ht = ba->u16(NL80211_BAND_ATTR_HT_CAPA)) {
      b.ht = true;
      if (*ht & 0x0002) b.w40 = true;  // 20/40 MHz supported
    }
    if (auto vht = ba->u32(NL80211_BAND_ATTR_VHT_CAPA)) {
      // VHT requires support for 40 and 80 MHz, so only 160 needs a look at the capability bits.
      b.vht = b.w40 = b.w80 = true;
      if ((*vht >> 2) & 0x3) b.w160 = true;  // supported channel width set
    }
    if (auto types = ba->nested(NL80211_BAND_ATTR_IFTYPE_DATA)) {
      // Capabilities come per interface type. One type that supports a width is enough to set it
      // for the whole band.
      for (const auto& t : types->all()) {
        auto ta = attrs::parse(t.data);
        if (!ta) continue;
        if (auto he = ta->raw(NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY); he && !he->empty()) {
          b.he = true;
          // The width bits sit in the first PHY byte and depend on the band: 0x02 is 40 MHz at 2.4
          // GHz, while elsewhere 0x04 is 40 and 80 and 0x08 is 160. A 5 GHz value of 0x0c thus
          // sets all three.
          const uint8_t w = (*he)[0];
          if (is24 && (w & 0x02)) b.w40 = true;
          if (!is24 && (w & 0x04)) b.w40 = b.w80 = true;
          if (!is24 && (w & 0x08)) b.w160 = true;
        }
        if (auto eht = ta->raw(NL80211_BAND_IFTYPE_ATTR_EHT_CAP_PHY); eht && !eht->empty()) {
          b.eht = true;
          if (battr.type == NL80211_BAND_6GHZ && ((*eht)[0] & 0x02)) b.w320 = true;
        }
      }
    }
    if (auto freqs = ba->nested(NL80211_BAND_ATTR_FREQS)) {
      for (const auto& fattr : freqs->all()) {
        auto fa = attrs::parse(fattr.data);
        if (!fa) continue;
        auto f = fa->u32(NL80211_FREQUENCY_ATTR_FREQ);
        if (!f) continue;
        channel c;
        c.frequency = *f;
        c.number = channelOf(*f);
        // Disabled channels are kept with their mark here; record leaves them out.
        c.disabled = fa->has(NL80211_FREQUENCY_ATTR_DISABLED);
        if (auto p = fa->u32(NL80211_FREQUENCY_ATTR_MAX_TX_POWER)) c.maxPowerDBM = int32_t(*p) / 100;  // mBm
        b.channels.push_back(c);
      }
    }
  }
  return true;
}

// Builds the record from what has been added so far and changes nothing, so it can be called again
// after more parts. Call it once the dump is complete, or bands and channels may be missing.
Wiphy nl80211WiphyParts::record() const {
  Wiphy w;
  // The map is ordered by the kernel's band number, so 2.4 GHz comes before 5 GHz, and 60 GHz
  // before 6 GHz, in whatever order the parts arrived.
  for (const auto& [type, b] : bands_) {
    wiphyBand out;
    out.Band = bandName(type);
    out.HT = b.ht, out.VHT = b.vht, out.HE = b.he, out.EHT = b.eht;
    out.Widths.push_back(20);
    if (b.w40) out.Widths.push_back(40);
    if (b.w80) out.Widths.push_back(80);
    if (b.w160) out.Widths.push_back(160);
    if (b.w320) out.Widths.push_back(320);
    for (const auto& c : b.channels) {
      // A channel without a valid number is left out too. The skip comes before the maximum below,
      // so the power limit of a disabled channel does not raise the band's limit.
      if (c.disabled || c.number <= 0) continue;
      out.UsableChannels.push_back({c.number, c.frequency, c.maxPowerDBM});
      out.MaxPowerDBM = std::max(out.MaxPowerDBM, c.maxPowerDBM);
    }
    w.Bands.push_back(std::move(out));
  }
  return w;
}

// 2.4 GHz and 5 GHz turn on their legacy modes by being present. HT is ignored at 6 GHz and VHT
// counts only at 5 GHz, even if a driver reports them on other bands.
HWModes hwModesOfWiphy(const Wiphy& w) {
  HWModes m;
  for (const auto& b : w.Bands) {
    if (b.Band == "2.4GHz") m.B = m.G = true;
    if (b.Band == "5GHz") m.A = true;
    if (b.HT && b.Band != "6GHz") m.N = true;
    if (b.VHT && b.Band == "5GHz") m.AC = true;
    if (b.HE) m.AX = true;
    if (b.EHT) m.BE = true;
  }
  return m;
}

std::vector<std::string> htModesOfWiphy(const Wiphy& w) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& b : w.Bands) {
    for (auto& m : bandHTModes(b)) {
      // The set stores its own copy, so the name can then be moved to the output. The vector keeps
      // the order of first appearance, which the set alone would lose.
      if (seen.insert(m).second) out.push_back(std::move(m));
    }
  }
  return out;
}

}  // namespace rodiravo::nusp::platforms
