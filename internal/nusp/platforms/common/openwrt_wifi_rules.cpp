/*
 * Translates between a radio's wireless options and band, standard, bandwidth and power values.
 * Reading starts from a JSON settings object: the config readers turn an option into text or a
 * number, and the band, bandwidth and standards functions judge it. Writing runs the other way:
 * requested standards are checked and give a mode prefix, and prefix plus bandwidth pick one of
 * the radio's HT modes. The order of standards is the only static data.
 */
#include "internal/nusp/platforms/common/openwrt_wifi_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "internal/base/errors.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/openwrt_uci.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// Must return the same vector on each call, since parseWiFiStandardsValue compares begin() and
// end() from separate calls.
const std::vector<std::string>& standardsOrder() {
  static const std::vector<std::string> order = {"a", "b", "g", "n", "ac", "ax", "be"};
  return order;
}

// A std::set sorts by letter, putting ac before b, so the walk follows the order table instead.
std::vector<std::string> inStandardsOrder(const std::set<std::string>& s) {
  std::vector<std::string> out;
  for (const auto& x : standardsOrder()) {
    if (s.count(x)) out.push_back(x);
  }
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string withoutSpaces(std::string_view s) {
  std::string out;
  for (char c : base::TrimSpace(s)) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// A JSON null counts as absent. The pointer reaches into c, so it holds only while c lives
// unchanged.
const wifiConfigMap* rulesMember(const wifiConfigMap& c, std::string_view key) {
  if (!c.is_object()) return nullptr;
  auto it = c.find(key);
  if (it == c.end() || it->is_null()) return nullptr;
  return &*it;
}

// A width class of one HT mode name; empty when it names none.
std::string widthOfMode(std::string_view modeIn) {
  const std::string mode = base::ToUpper(base::TrimSpace(modeIn));
  // "320" contains "20", so it is tested first; otherwise EHT320 would pass for 20MHz.
  if (contains(mode, "320")) return "320MHz-1";
  if (contains(mode, "160")) return "160MHz";
  if (contains(mode, "80")) return "80MHz";
  if (contains(mode, "40")) return "40MHz";
  if (contains(mode, "20") || mode == "NOHT") return "20MHz";
  return "";
}

}  // namespace

std::optional<int64_t> parseDecimalInt(std::string_view s) {
  // from_chars takes a minus but no plus, so one plus is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Leftover text ("36a") or int64 overflow gives nothing, not a partial number.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Blank text, arrays and objects pass the search on to the next key, but false counts as "0".
// Fractions are cut toward zero: 5.9 gives "5".
std::string configString(const wifiConfigMap& c, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const auto* v = rulesMember(c, key);
    if (!v) continue;
    if (v->is_string()) {
      auto t = base::TrimSpace(v->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
    } else if (v->is_number_unsigned()) {
      // Comes before the signed case: is_number_integer is true for unsigned values too, and the
      // largest would turn negative.
      return std::to_string(v->get<uint64_t>());
    } else if (v->is_number_integer()) {
      return std::to_string(v->get<int64_t>());
    } else if (v->is_number_float()) {
      return std::to_string(static_cast<int64_t>(std::trunc(v->get<double>())));
    } else if (v->is_boolean()) {
      return v->get<bool>() ? "1" : "0";
    }
  }
  return "";
}

// Text comes back untrimmed, even blank. All keys are tried for text first, so text under a later
// key beats a number under an earlier one.
std::string configExactString(const wifiConfigMap& c, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const auto* v = rulesMember(c, key);
    if (v && v->is_string()) return v->get<std::string>();
  }
  return configString(c, keys);
}

// Booleans and text that isn't a whole number are skipped. Callers can't tell a stored 0 from no
// value.
int64_t configInt(const wifiConfigMap& c, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const auto* v = rulesMember(c, key);
    if (!v) continue;
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_float()) return static_cast<int64_t>(std::trunc(v->get<double>()));
    if (v->is_string()) {
      if (auto n = parseDecimalInt(base::TrimSpace(v->get_ref<const std::string&>()))) return *n;
    }
  }
  return 0;
}

// A missing mode counts as an access point.
bool wifiInterfaceModeIsAP(std::string_view modeIn) {
  const auto m = base::ToLower(base::TrimSpace(modeIn));
  return m.empty() || m == "ap" || m == "mesh" || m == "wrap" || m == "wds_ap";
}

bool wifiInterfaceModeIsEndpoint(std::string_view modeIn) {
  const auto m = base::ToLower(base::TrimSpace(modeIn));
  return m == "sta" || m == "client" || m == "station" || m == "wds_sta";
}

// An unknown band word doesn't end the search; channel, htmode and hwmode are then tried in turn.
std::string wifiBandFromConfig(const wifiConfigMap& c) {
  const auto word = base::ToLower(base::TrimSpace(configString(c, {"band"})));
  if (word == "1" || word == "2g" || word == "2.4g" || word == "2.4ghz") return "2.4GHz";
  if (word == "2" || word == "5g" || word == "5ghz") return "5GHz";
  if (word == "3" || word == "6g" || word == "6ghz") return "6GHz";
  if (word == "60g" || word == "60ghz") return "60GHz";
  // Only 6 GHz numbers tell a band: 2.4 and 5 GHz numbers do not overlap
  // with them, 1, 5, 9 and 13 do.
  const auto ch = configInt(c, {"channel"});
  // 6 GHz channels step by four from 1, so 37 passes and 36 fails. 5 GHz shares 149 to 177, so
  // those prove nothing.
  if (ch >= 15 && ch <= 233 && ch % 4 == 1 && !(ch >= 149 && ch <= 177)) return "6GHz";
  if (contains(base::ToUpper(configString(c, {"htmode"})), "320")) return "6GHz";
  const auto hw = base::ToLower(base::TrimSpace(configString(c, {"hwmode"})));
  if (hw.empty()) return "Unknown";
  // Must precede the suffix test: "60g" and "6g" end in g too and would read as 2.4GHz.
  if (contains(hw, "60g") || contains(hw, "11ad")) return "60GHz";
  if (contains(hw, "6g")) return "6GHz";
  if (base::HasSuffix(hw, "g") || base::HasSuffix(hw, "11b")) return "2.4GHz";
  if (base::HasSuffix(hw, "a") || contains(hw, "11ac")) return "5GHz";
  return "Unknown";
}

// Stricter than wifiBandFromConfig: 60 GHz and the numeric codes are refused.
base::Result<std::string> normalizeOpenWrtWiFiBand(std::string_view text) {
  const auto s = base::ToLower(withoutSpaces(text));
  if (s == "2g" || s == "2.4g" || s == "2.4ghz") return std::string("2g");
  if (s == "5g" || s == "5ghz") return std::string("5g");
  if (s == "6g" || s == "6ghz") return std::string("6g");
  return base::Unexpected(base::Error::New("nusp openwrt WiFi band must be 2.4GHz, 5GHz, or 6GHz"));
}

// The mode name can't tell the two 320 MHz layouts apart, so 320MHz-1 stands for both.
std::string wifiBandwidthFromConfig(const wifiConfigMap& c) {
  const auto m = base::ToUpper(base::TrimSpace(configString(c, {"htmode"})));
  if (m.empty()) return "Unknown";
  if (contains(m, "320")) return "320MHz-1";
  if (contains(m, "160")) return "160MHz";
  if (contains(m, "80")) return "80MHz";
  if (contains(m, "40")) return "40MHz";
  if (contains(m, "20") || contains(m, "NOHT")) return "20MHz";
  if (contains(m, "AUTO")) return "Auto";
  return "Unknown";
}

std::string normalizeWiFiBandwidth(std::string_view text) {
  const auto s = base::ToUpper(withoutSpaces(text));
  if (s == "20" || s == "20MHZ") return "20MHz";
  if (s == "40" || s == "40MHZ") return "40MHz";
  if (s == "80" || s == "80MHZ") return "80MHz";
  if (s == "160" || s == "160MHZ") return "160MHz";
  if (s == "320" || s == "320MHZ" || s == "320MHZ-1") return "320MHz-1";
  if (s == "320MHZ-2") return "320MHz-2";
  if (s == "80+80" || s == "80+80MHZ") return "80+80MHz";
  if (s == "AUTO") return "Auto";
  return "";
}

// 80+80MHz counts as 80, and Auto or unknown text as 20, so the result is never 0.
int wifiBandwidthMHz(std::string_view text) {
  const auto b = normalizeWiFiBandwidth(text);
  if (b == "40MHz") return 40;
  if (b == "80MHz" || b == "80+80MHz") return 80;
  if (b == "160MHz") return 160;
  if (b == "320MHz-1" || b == "320MHz-2") return 320;
  return 20;
}

std::vector<std::string> wifiSupportedBandwidths(const std::vector<std::string>& htModes,
                                                 std::string_view configured) {
  std::set<std::string> set = {"Auto"};
  for (const auto& m : htModes) {
    auto w = widthOfMode(m);
    if (!w.empty()) set.insert(w);
  }
  // No mode name yields 80+80MHz or 320MHz-2, so a configured one must be added here to be listed.
  if (!configured.empty() && configured != "Unknown") set.insert(std::string(configured));
  std::vector<std::string> out;
  for (const char* b : {"Auto", "20MHz", "40MHz", "80MHz", "160MHz", "80+80MHz", "320MHz-1", "320MHz-2"}) {
    if (set.count(b)) out.emplace_back(b);
  }
  return out;
}

base::Result<std::vector<std::string>> parseWiFiStandardsValue(const Value& v) {
  std::vector<std::string> tokens;
  auto split = [&](const std::string& text) {
    for (auto& t : base::Split(text, ",")) tokens.push_back(std::move(t));
  };
  if (v.Tag == TypeTag::kList) {
    // An element may hold commas itself: "a,n" then "ac" gives a, n, ac.
    for (const auto& e : v.AsList()) split(ValueToString(e));
  } else {
    split(ValueToString(v));
  }
  std::set<std::string> found;
  for (auto& t : tokens) {
    std::string_view rest = t;
    // The prefix is looked for before trimming: " 802.11n" keeps it.
    if (rest.size() >= 6 && base::HasPrefix(rest, "802.11")) rest.remove_prefix(6);
    const auto s = base::ToLower(base::TrimSpace(rest));
    if (s.empty()) continue;
    if (std::find(standardsOrder().begin(), standardsOrder().end(), s) == standardsOrder().end()) {
      return base::Unexpected(base::Error::New(base::Sprintf("nusp openwrt unsupported 802.11 standard %q", s)));
    }
    found.insert(s);
  }
  if (found.empty()) return base::Unexpected(base::Error::New("nusp openwrt OperatingStandards cannot be empty"));
  return inStandardsOrder(found);
}

std::string wifiStandardModePrefix(const std::vector<std::string>& s) {
  auto has = [&](const char* x) { return std::find(s.begin(), s.end(), x) != s.end(); };
  if (has("be")) return "EHT";
  if (has("ax")) return "HE";
  if (has("ac")) return "VHT";
  if (has("n")) return "HT";
  return "NOHT";
}

// Takes the exact width if listed, else the widest narrower one: HE at 160MHz with HE20, HE40 and
// HE80 gives HE80.
base::Result<std::string> wifiModeForStandards(std::string_view prefix, std::string_view bandwidth,
                                               const std::vector<std::string>& htModes) {
  if (prefix == "NOHT") return std::string("NOHT");
  int w = wifiBandwidthMHz(bandwidth);
  std::string candidate;
  int64_t candidateWidth = 0;
  for (const auto& raw : htModes) {
    const auto m = base::ToUpper(base::TrimSpace(raw));
    if (!base::HasPrefix(m, prefix)) continue;
    // HT40+ leaves "40+", which doesn't parse and counts as 0; w is at least 20, so it is never
    // picked.
    const int64_t width = parseDecimalInt(std::string_view(m).substr(prefix.size())).value_or(0);
    if (width == w) return m;
    if (width < w && width > candidateWidth) {
      candidate = m;
      candidateWidth = width;
    }
  }
  if (!candidate.empty()) return candidate;
  if (!htModes.empty()) {
    return base::Unexpected(
        base::Error::New("nusp openwrt requested 802.11 generation is not supported by this radio"));
  }
  // With no list to check, the name is built. 802.11n ends at 40 MHz, so HT at 80 becomes HT40.
  if (prefix == "HT" && w > 40) w = 40;
  return std::string(prefix) + std::to_string(w);
}

// ax and be pass for any band; the older ones count only where that generation works, so 6GHz
// drops n.
std::vector<std::string> wifiSupportedStandards(const std::optional<HWModes>& modes, std::string_view band) {
  std::vector<std::string> out;
  if (!modes) return out;
  if (modes->A && band == "5GHz") out.emplace_back("a");
  if (modes->B && band == "2.4GHz") out.emplace_back("b");
  if (modes->G && band == "2.4GHz") out.emplace_back("g");
  if (modes->N && band != "6GHz") out.emplace_back("n");
  if (modes->AC && band == "5GHz") out.emplace_back("ac");
  if (modes->AX) out.emplace_back("ax");
  if (modes->BE) out.emplace_back("be");
  return out;
}

// require_mode narrows at the end: 5g with HE80 gives a, n, ac, ax, and ac then removes a and n.
// With an Unknown band, a, b, g and ac stay out.
std::vector<std::string> wifiOperatingStandards(const wifiConfigMap& c) {
  const auto band = wifiBandFromConfig(c);
  const auto m = base::ToUpper(base::TrimSpace(configString(c, {"htmode"})));
  const auto r = base::ToLower(base::TrimSpace(configString(c, {"require_mode"})));
  const bool legacy = parseOpenWrtBool(configString(c, {"legacy_rates"}), false);
  std::set<std::string> s;
  if (band == "5GHz") s.insert("a");
  if (band == "2.4GHz") {
    s.insert("g");
    if (legacy) s.insert("b");
  }
  // Tests the start of the name because NOHT contains HT. A newer mode implies the older
  // generations as well.
  const bool ht = base::HasPrefix(m, "HT") || base::HasPrefix(m, "VHT") || base::HasPrefix(m, "HE") ||
                  base::HasPrefix(m, "EHT");
  const bool vht = base::HasPrefix(m, "VHT") || base::HasPrefix(m, "HE") || base::HasPrefix(m, "EHT");
  if (ht && band != "6GHz") s.insert("n");
  if (vht && band == "5GHz") s.insert("ac");
  if (base::HasPrefix(m, "HE") || base::HasPrefix(m, "EHT")) s.insert("ax");
  if (base::HasPrefix(m, "EHT")) s.insert("be");
  if (r == "n" || r == "ac") {
    for (const char* x : {"a", "b", "g"}) s.erase(x);
  }
  if (r == "ac") s.erase("n");
  return inStandardsOrder(s);
}

Value wifiStringList(const std::vector<std::string>& texts) {
  std::vector<Value> items;
  for (const auto& t : texts) {
    auto s = base::TrimSpace(t);
    if (!s.empty()) items.push_back(String(s));
  }
  return List(std::move(items));
}

// Power as a share of ref: 17 against 20 dBm gives 100 * 10^-0.3 = 50.1, so 50. Clamping precedes
// the cast, as a huge dbm would make pct infinite.
int txPowerPercentForDBM(int64_t dbm, int64_t ref) {
  if (ref <= 0) return 100;
  const double pct = std::round(100.0 * std::pow(10.0, static_cast<double>(dbm - ref) / 10.0));
  return static_cast<int>(std::clamp(pct, 0.0, 100.0));
}

// The last level is the 100 percent mark, so the highest must come last. back() runs only inside
// the loop, so an empty list just gives -1.
std::vector<int64_t> txPowerSupportedPercentages(const std::vector<int64_t>& levels) {
  std::set<int64_t> s = {-1};
  for (auto l : levels) s.insert(txPowerPercentForDBM(l, levels.back()));
  return {s.begin(), s.end()};
}

// Matches the rounded percentage exactly; of equal ones the later level wins. The bool tells a
// match at 0 dBm from no match.
std::pair<int64_t, bool> txPowerLevelForPercent(const std::vector<int64_t>& levels, int64_t percent) {
  std::pair<int64_t, bool> out{0, false};
  for (auto l : levels) {
    if (txPowerPercentForDBM(l, levels.back()) == percent) out = {l, true};
  }
  return out;
}

int64_t wifiChannelForFrequency(int64_t f) {
  // Kept apart from the formula below, which would give (2484 - 2407) / 5 = 15.
  if (f == 2484) return 14;
  if (f >= 2412 && f <= 2472) return (f - 2407) / 5;
  if (f >= 5000 && f <= 5895) return (f - 5000) / 5;
  if (f >= 5955 && f <= 7115) return (f - 5950) / 5;
  return 0;
}

// Wider than the channel ranges: 5900 is in 5GHz yet has channel 0.
std::string wifiBandForFrequency(int64_t f) {
  if (f >= 2400 && f <= 2499) return "2.4GHz";
  if (f >= 4900 && f <= 5924) return "5GHz";
  if (f >= 5925 && f <= 7125) return "6GHz";
  if (f >= 57000 && f <= 71000) return "60GHz";
  return "";
}

}  // namespace rodiravo::nusp::platforms
