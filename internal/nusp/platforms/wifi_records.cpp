/*
 * Turns raw Wi-Fi facts into checked or derived values. Address text is parsed to bytes and judged
 * separately for runtime use, so a parsed address may still fail validRuntimeMAC. The wiphy
 * helpers take an optional record, such as wiphyCache::get returns, and give an empty list or the
 * configured band when there is none.
 */
#include "internal/nusp/platforms/wifi_records.hpp"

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
  // 14 is the length of the shortest dot form, xxxx.xxxx.xxxx, and it also makes the reads of s[2]
  // and s[4] below valid.
  if (s.size() < 14) return std::nullopt;
  hardwareAddr out;
  if (s[2] == ':' || s[2] == '-') {
    // xx:xx:... groups of two digits.
    if ((s.size() + 1) % 3 != 0) return std::nullopt;
    const char sep = s[2];
    // The length is one less than a multiple of 3, so s[i + 1] exists for each group: 17
    // characters give i = 0 to 15.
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
  // Five colon groups are 14 characters and pass the checks above; they are refused here.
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
  // The low bit of the first byte marks a group address: 01:... fails, 02:... can pass.
  if (a.size() != 6 || (a[0] & 1)) return false;
  const bool zeros = std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
  const bool ones = std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0xff; });
  return !zeros && !ones;
}

const wiphyBand* Wiphy::band(std::string_view name) const {
  for (const auto& b : Bands) {
    if (b.Band == name) return &b;
  }
  return nullptr;
}

std::vector<std::string> bandHTModes(const wiphyBand& b) {
  std::vector<std::string> out;
  for (int w : b.Widths) {
    const auto n = std::to_string(w);
    // Widths 20, 40, 80 on 5GHz with HT and VHT give HT20, VHT20, HT40, VHT40, VHT80.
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
  // Without a positive power for that frequency, the strongest band sets the reference.
  if (ref <= 0) {
    for (const auto& b : w->Bands) ref = std::max(ref, b.MaxPowerDBM);
  }
  std::vector<int64_t> out;
  if (ref <= 0) return out;
  // A reference of 3 gives 1, 2, 3; one of 20 gives 8, 11, 14, 17, 18, 19, 20.
  for (int64_t d : {12, 9, 6, 3, 2, 1, 0}) {
    if (ref - d > 0) out.push_back(ref - d);
  }
  return out;
}

std::string wifiBandFromWiphy(const std::optional<Wiphy>& w, const std::string& configured) {
  if (!w || w->Bands.empty()) return configured;
  if (w->band(configured)) return configured;
  if (w->Bands.size() == 1) return w->Bands[0].Band;
  // A device with several bands but no 5GHz is taken as 6GHz when it has that band.
  if (configured == "5GHz" && w->band("6GHz")) return "6GHz";
  return configured;
}

std::optional<Wiphy> wiphyCache::get(std::string_view nameIn) {
  const std::string name(base::TrimSpace(nameIn));
  if (name.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  const auto now = clock_->SteadyNow();
  if (auto it = entries_.find(name); it != entries_.end() && now - it->second.at < std::chrono::minutes(5)) {
    return it->second.record;
  }
  std::optional<Wiphy> record;
  if (read_) {
    if (auto r = read_(name)) record = std::move(*r);
  }
  // The time was taken before the read, so a slow read uses up part of the five minutes. A failed
  // read also replaces an expired good record.
  entries_[name] = {record, now};
  return record;
}

}  // namespace rodiravo::nusp::platforms
