/*
 * Parses and checks hardware addresses, derives modes, channels and power levels from a radio's
 * record, and turns raw rate fields into a RateInfo. The wiphy helpers accept a missing record and
 * then give an empty result or the configured band. wiphyCache keeps records between calls behind
 * its own lock. RateInfoFromFields fills the same fields a caller of nl80211RateFields::rate
 * would, so both ways share one set of rules.
 */
#include "internal/nusp/platforms/common/wifi_records.hpp"

#include <algorithm>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::nusp::platforms {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<hardwareAddr> parseHardwareAddr(std::string_view s) {
  // The shortest accepted form, "xxxx.xxxx.xxxx", has 14 characters; the test also keeps s[2] and
  // s[4] within the text.
  if (s.size() < 14) return std::nullopt;
  hardwareAddr out;
  if (s[2] == ':' || s[2] == '-') {
    // xx:xx:... groups of two digits.
    if ((s.size() + 1) % 3 != 0) return std::nullopt;
    const char sep = s[2];
    // The length check leaves 3k - 1 characters, so s[i + 1] exists in every group and only the
    // last group lacks a separator. 17 characters give 6 bytes. A text that mixes ":" and "-" is
    // refused.
    for (size_t i = 0; i < s.size(); i += 3) {
      int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      if (i + 2 < s.size() && s[i + 2] != sep) return std::nullopt;
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
  } else if (s[4] == '.') {
    // xxxx.xxxx.xxxx groups of four digits.
    if ((s.size() + 1) % 5 != 0) return std::nullopt;
    for (size_t i = 0; i < s.size(); i += 5) {
      for (size_t j = 0; j < 4; j += 2) {
        int hi = hexDigit(s[i + j]), lo = hexDigit(s[i + j + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
      }
      if (i + 4 < s.size() && s[i + 4] != '.') return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Well-formed groups can still add up to another length, such as 7 bytes from 20 characters,
  // which is refused here.
  if (out.size() != 6 && out.size() != 8 && out.size() != 20) return std::nullopt;
  return out;
}

std::string hardwareAddrString(const hardwareAddr& a) {
  std::string out;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i) out.push_back(':');
    out += base::Sprintf("%02x", a[i]);
  }
  return out;
}

bool validRuntimeMAC(const hardwareAddr& a) {
  // The low bit of the first byte marks a group address, which cannot belong to a single station:
  // 01 is refused, 02 passes.
  if (a.size() != 6 || (a[0] & 1)) return false;
  const bool zeros = std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
  const bool ones = std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0xff; });
  return !zeros && !ones;
}

// Lower case with colons is the one key form, so an address written with dashes, dots or capitals
// finds the same entry once parsed.
std::string wifiStationKey(const hardwareAddr& mac) { return hardwareAddrString(mac); }

std::optional<hardwareAddr> validClientMAC(std::string_view text) {
  auto a = parseHardwareAddr(base::TrimSpace(text));
  if (!a || !validRuntimeMAC(*a)) return std::nullopt;
  return a;
}

// The pointer leads into Bands and holds only while this record lives and its bands are not
// changed.
const wiphyBand* Wiphy::band(std::string_view name) const {
  for (const auto& b : Bands) {
    if (b.Band == name) return &b;
  }
  return nullptr;
}

// Modes come out by width first, then by generation. A "5GHz" band with HT and VHT and widths 20,
// 40 and 80 gives HT20, VHT20, HT40, VHT40, VHT80. "6GHz" gets no HT or VHT mode, whatever its
// flags say.
std::vector<std::string> bandHTModes(const wiphyBand& b) {
  std::vector<std::string> out;
  for (int w : b.Widths) {
    const auto n = std::to_string(w);
    if (b.HT && w <= 40 && b.Band != "6GHz") out.push_back("HT" + n);
    if (b.VHT && w <= 160 && b.Band == "5GHz") out.push_back("VHT" + n);
    if (b.HE && w <= 160) out.push_back("HE" + n);
    if (b.EHT) out.push_back("EHT" + n);
  }
  return out;
}

std::vector<std::string> wiphyBandHTModes(const std::optional<Wiphy>& w, std::string_view band) {
  if (!w) return {};
  const auto* b = w->band(band);
  return b ? bandHTModes(*b) : std::vector<std::string>{};
}

std::vector<std::string> wiphyChannelList(const std::optional<Wiphy>& w, std::string_view band) {
  std::vector<std::string> out;
  if (!w) return out;
  if (const auto* b = w->band(band)) {
    for (const auto& c : b->UsableChannels) out.push_back(std::to_string(c.Channel));
  }
  return out;
}

std::vector<int64_t> wiphyTxPowerLevels(const std::optional<Wiphy>& w, int64_t frequency) {
  if (!w) return {};
  int64_t ref = 0;
  if (frequency >= 1) {
    for (const auto& b : w->Bands) {
      for (const auto& c : b.UsableChannels) {
        if (c.Frequency == frequency) ref = c.MaxPowerDBM;
      }
    }
  }
  // Without a frequency, or when its channel is not listed or has no positive limit, the highest
  // limit among the bands is used.
  if (ref <= 0) {
    for (const auto& b : w->Bands) ref = std::max(ref, b.MaxPowerDBM);
  }
  std::vector<int64_t> out;
  if (ref <= 0) return out;
  // Steps below the reference, in rising order; results of 0 or less are left out. 20 gives 8, 11,
  // 14, 17, 18, 19, 20, while 5 gives 2, 3, 4, 5.
  for (int64_t d : {12, 9, 6, 3, 2, 1, 0}) {
    if (ref - d > 0) out.push_back(ref - d);
  }
  return out;
}

std::string wifiBandFromWiphy(const std::optional<Wiphy>& w, const std::string& configured) {
  if (!w || w->Bands.empty()) return configured;
  // The configured band wins whenever the radio has it. Otherwise a single-band radio decides by
  // itself, and "5GHz" turns into "6GHz" only on a radio that lacks the former and has the latter.
  if (w->band(configured)) return configured;
  if (w->Bands.size() == 1) return w->Bands[0].Band;
  if (configured == "5GHz" && w->band("6GHz")) return "6GHz";
  return configured;
}

std::optional<Wiphy> wiphyCache::get(std::string_view nameIn) {
  const std::string name(base::TrimSpace(nameIn));
  if (name.empty()) return std::nullopt;
  // The lock is held during the read too, so callers asking for the same name at once cause one
  // read; callers for other names wait as well.
  std::lock_guard lock(mu_);
  const auto now = clock_->SteadyNow();
  if (auto it = entries_.find(name); it != entries_.end() && now - it->second.at < std::chrono::minutes(5)) {
    return it->second.record;
  }
  std::optional<Wiphy> record;
  if (read_) {
    if (auto r = read_(name)) record = std::move(*r);
  }
  // A failed read is stored like a good one, so a radio without a record is not read again for
  // five minutes.
  entries_[name] = {record, now};
  return record;
}

}  // namespace rodiravo::nusp::platforms

namespace rodiravo::nusp::platforms {

RateInfo MergeRateInfo(RateInfo a, RateInfo b) {
  if (!a.Known()) return b;
  if (!b.Known()) return a;
  // An observed rate leads a negotiated one.
  if (a.Negotiated && !b.Negotiated) std::swap(a, b);
  // Details of two different generations do not fit together, so the leading record is returned
  // unmixed.
  if (!a.PHY.empty() && !b.PHY.empty() && a.PHY != b.PHY) return a;
  if (a.PHY.empty()) a.PHY = b.PHY;
  // MCS 0 and DCM off are real values and need their own known flags; for streams, width and guard
  // interval 0 itself means unknown.
  if (!a.MCSKnown && b.MCSKnown) a.MCS = b.MCS, a.MCSKnown = true;
  if (a.NSS == 0) a.NSS = b.NSS;
  if (a.BandwidthMHz == 0) a.BandwidthMHz = b.BandwidthMHz;
  if (a.GuardIntervalNs == 0) a.GuardIntervalNs = b.GuardIntervalNs;
  if (!a.DCMKnown && b.DCMKnown) a.DCM = b.DCM, a.DCMKnown = true;
  return a;
}

namespace {

int heGuardInterval(int code) {
  switch (code) {
    case 0: return 800;
    case 1: return 1600;
    case 2: return 3200;
    default: return 0;
  }
}

// Up to 31, each block of eight indexes adds one stream: 15 gives 15 / 8 + 1 = 2. Higher indexes
// do not follow that rule and go by ranges; above 76 the result is 0.
int htStreams(int mcs) {
  if (mcs <= 31) return mcs / 8 + 1;
  if (mcs == 32) return 1;
  if (mcs <= 38) return 2;
  if (mcs <= 52) return 3;
  if (mcs <= 76) return 4;
  return 0;
}

}  // namespace

std::pair<uint32_t, RateInfo> nl80211RateFields::rate() const {
  // The bitrates count units of 100 kbit/s: 8667 becomes 866700. The product is 64 bits wide so
  // that the limit below sees the true value before it is narrowed.
  const uint64_t r = 100ull * (bitrate32 != 0 ? bitrate32 : bitrate);
  const uint32_t kbps = static_cast<uint32_t>(std::min<uint64_t>(r, 0xffffffffull));
  RateInfo out;
  int streams = 0;
  auto mcs = [&](const char* phy, int v) {
    out.PHY = phy;
    out.MCS = static_cast<uint8_t>(v);
    out.MCSKnown = true;
  };
  // The newest generation is tested first, and a negative MCS means the generation was not
  // reported.
  if (ehtMCS >= 0) {
    mcs("eht", ehtMCS);
    out.GuardIntervalNs = heGuardInterval(ehtGI);
    streams = ehtNSS;
  } else if (heMCS >= 0) {
    mcs("he", heMCS);
    out.GuardIntervalNs = heGuardInterval(heGI);
    streams = heNSS;
    if (heDCM >= 0) out.DCM = heDCM != 0, out.DCMKnown = true;
  } else if (vhtMCS >= 0) {
    mcs("vht", vhtMCS);
    out.GuardIntervalNs = shortGI ? 400 : 800;
    streams = vhtNSS;
  } else if (htMCS >= 0) {
    mcs("ht", htMCS);
    out.GuardIntervalNs = shortGI ? 400 : 800;
    streams = htStreams(htMCS);
  } else if (kbps == 0) {
    return {0, RateInfo()};
  } else {
    out.PHY = "legacy";
  }
  if (streams >= 1 && streams <= 16) out.NSS = static_cast<uint8_t>(streams);
  // Without a reported width, a resource unit leaves it unknown (0), since it may cover just part
  // of the channel; otherwise 20 MHz is assumed.
  out.BandwidthMHz = widthMHz > 0 ? widthMHz : resourceUnit ? 0 : 20;
  return {kbps, out};
}

RateInfo RateInfoFromFields(std::string_view phy, uint32_t rateKbps, int mcs, int nss, int width, bool shortGI,
                            int gi, int dcm) {
  nl80211RateFields f;
  f.bitrate32 = rateKbps / 100;
  // A rate below 100 kbit/s would round to 0 and make rate() report nothing. The rounding does no
  // other harm, as only the RateInfo half of the result is used.
  if (rateKbps > 0 && f.bitrate32 == 0) f.bitrate32 = 1;
  f.shortGI = shortGI;
  if (width > 0) f.widthMHz = width;
  // An MCS above 255 would be cut when stored in 8 bits, so it counts as missing.
  if (mcs > 255) mcs = -1;
  if (phy == "he") {
    f.heMCS = mcs, f.heNSS = nss, f.heGI = gi, f.heDCM = dcm;
  } else if (phy == "ht") {
    f.htMCS = mcs;
  } else if (phy == "eht") {
    f.ehtMCS = mcs, f.ehtNSS = nss, f.ehtGI = gi;
  } else if (phy == "vht") {
    f.vhtMCS = mcs, f.vhtNSS = nss;
  } else if (phy != "legacy" && !phy.empty()) {
    return RateInfo();
  }
  RateInfo r = f.rate().second;
  // With a negative MCS, rate() falls through to "legacy" although the caller named a generation.
  // The record is rebuilt with that name, the width and the stream count, and without an MCS.
  if (!phy.empty() && phy != "legacy" && r.PHY == "legacy") {
    // The generation is known, the MCS is not.
    RateInfo g;
    g.PHY = std::string(phy);
    g.BandwidthMHz = r.BandwidthMHz;
    if (nss >= 1 && nss <= 16) g.NSS = static_cast<uint8_t>(nss);
    return g;
  }
  return r;
}

// One number per chain in the given order: -60 and -62 give "-60,-62", and no chains give an empty
// text.
std::string FormatChainSignal(const std::vector<int8_t>& chains) {
  std::string out;
  for (size_t i = 0; i < chains.size(); ++i) {
    if (i) out.push_back(',');
    out += base::Sprintf("%d", static_cast<int>(chains[i]));
  }
  return out;
}

}  // namespace rodiravo::nusp::platforms
