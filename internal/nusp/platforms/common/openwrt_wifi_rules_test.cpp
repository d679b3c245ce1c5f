/*
 * Pins the rules function by function with small tables of inputs and expected results. The
 * functions hold no state that changes, so the tests need no set-up and can run in any order.
 * Where a rule can fail, the error text is compared as well, so the messages are part of what is
 * fixed here. Lists of standards and bandwidths are joined with commas, which makes their order
 * count too.
 */
#include "internal/nusp/platforms/common/openwrt_wifi_rules.hpp"

#include <gtest/gtest.h>

#include "internal/base/strings.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using json = nlohmann::json;

std::string joined(const std::vector<std::string>& v) { return base::Join(v, ","); }

TEST(WiFiRules, ConfigReaders) {
  // The keys cover different JSON kinds and oddities: a fraction, blank text, plain and padded
  // digits, a boolean, a negative number and an array.
  const json c = {{"f", 5.9}, {"blank", "  "}, {"ch", "36"}, {"sp", " 36 "}, {"b", true}, {"n", -7}, {"l", json::array()}};
  EXPECT_EQ(configString(c, {"f"}), "5");
  // Blank text under the first key hands over to the second.
  EXPECT_EQ(configString(c, {"blank", "ch"}), "36");
  // An array has no text form here, so the boolean answers.
  EXPECT_EQ(configString(c, {"l", "b"}), "1");
  EXPECT_EQ(configString(c, {"missing"}), "");
  EXPECT_EQ(configExactString(c, {"blank"}), "  ");
  // Neither key holds text, so the number comes through configString.
  EXPECT_EQ(configExactString(c, {"missing", "n"}), "-7");
  EXPECT_EQ(configString(c, {"blank"}), "");
  EXPECT_EQ(configInt(c, {"sp"}), 36);
  EXPECT_EQ(configInt(c, {"f"}), 5);
  // The boolean is passed over, although configString reads it as 1.
  EXPECT_EQ(configInt(c, {"blank", "b", "n"}), -7);
  EXPECT_EQ(configInt(json({{"x", "36a"}}), {"x"}), 0);
  // A null in place of an object reads as no settings.
  EXPECT_EQ(configInt(json(nullptr), {"x"}), 0);
}

TEST(WiFiRules, InterfaceModes) {
  // monitor is neither, so the two predicates aren't opposites.
  struct {
    const char* mode;
    bool ap, endpoint;
  } cases[] = {{"", true, false},     {" AP ", true, false},   {"mesh", true, false}, {"wrap", true, false},
               {"wds_ap", true, false}, {"WDS_STA", false, true}, {"sta", false, true}, {"client", false, true},
               {"station", false, true}, {"monitor", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(wifiInterfaceModeIsAP(c.mode), c.ap) << c.mode;
    EXPECT_EQ(wifiInterfaceModeIsEndpoint(c.mode), c.endpoint) << c.mode;
  }
}

TEST(WiFiRules, BandFromConfig) {
  // 37, 181 and 233 leave 1 when divided by 4 and lie outside 149 to 177, so they prove 6GHz; 149
  // and 5 could belong to other bands. 11n runs in more than one band, so it stays Unknown.
  struct {
    json config;
    const char* band;
  } cases[] = {
      {{{"band", "1"}}, "2.4GHz"},         {{{"band", "2"}}, "5GHz"},          {{{"band", "3"}}, "6GHz"},
      {{{"band", " 2.4GHz "}}, "2.4GHz"},  {{{"band", "60g"}}, "60GHz"},       {{{"channel", 37}}, "6GHz"},
      {{{"channel", "233"}}, "6GHz"},      {{{"channel", 149}}, "Unknown"},    {{{"channel", 36}}, "Unknown"},
      {{{"channel", 5}}, "Unknown"},       {{{"channel", 181}}, "6GHz"},       {{{"htmode", "eht320"}}, "6GHz"},
      {{{"hwmode", "11g"}}, "2.4GHz"},     {{{"hwmode", "11b"}}, "2.4GHz"},    {{{"hwmode", "11a"}}, "5GHz"},
      {{{"hwmode", "11ac"}}, "5GHz"},      {{{"hwmode", "11ad"}}, "60GHz"},    {{{"hwmode", "11n"}}, "Unknown"},
      {{{"hwmode", "6g"}}, "6GHz"},        {json::object(), "Unknown"},
  };
  // The dump names the failing row, as the table has no labels.
  for (const auto& c : cases) EXPECT_EQ(wifiBandFromConfig(c.config), c.band) << c.config.dump();
}

TEST(WiFiRules, RequestedBandsAndBandwidths) {
  for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{
           {"2.4 GHz", "2g"}, {"2g", "2g"}, {"5GHz", "5g"}, {" 6 g", "6g"}}) {
    auto r = normalizeOpenWrtWiFiBand(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out);
  }
  // 60GHz and 1 are valid for wifiBandFromConfig but not as a request.
  for (const char* bad : {"60GHz", "1", "", "2.4"}) {
    auto r = normalizeOpenWrtWiFiBand(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "nusp openwrt WiFi band must be 2.4GHz, 5GHz, or 6GHz");
  }
  for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{{" 80 mhz ", "80MHz"},
                                                                         {"320", "320MHz-1"},
                                                                         {"320mhz-2", "320MHz-2"},
                                                                         {"80+80", "80+80MHz"},
                                                                         {"auto", "Auto"},
                                                                         {"10", ""},
                                                                         {"20MHz", "20MHz"}}) {
    EXPECT_EQ(normalizeWiFiBandwidth(in), out) << in;
  }
  // Only the width counts here: 320MHz-2 loses its suffix, and junk falls to 20.
  for (auto [in, w] : std::vector<std::pair<const char*, int>>{
           {"Auto", 20}, {"80+80MHz", 80}, {"40", 40}, {"160MHz", 160}, {"320MHz-2", 320}, {"junk", 20}}) {
    EXPECT_EQ(wifiBandwidthMHz(in), w) << in;
  }
  // HT40+ still reads as 40MHz, since the name is searched for the number, not parsed.
  for (auto [mode, out] : std::vector<std::pair<const char*, const char*>>{{"VHT80", "80MHz"},
                                                                           {"HT40+", "40MHz"},
                                                                           {"EHT320", "320MHz-1"},
                                                                           {"NOHT", "20MHz"},
                                                                           {"auto", "Auto"},
                                                                           {"", "Unknown"},
                                                                           {"HE160", "160MHz"},
                                                                           {"odd", "Unknown"}}) {
    EXPECT_EQ(wifiBandwidthFromConfig(json{{"htmode", mode}}), out) << mode;
  }
  // Unknown as the configured width adds nothing.
  EXPECT_EQ(joined(wifiSupportedBandwidths({"HT20", "HT40", "VHT80", "VHT160"}, "Unknown")),
            "Auto,20MHz,40MHz,80MHz,160MHz");
  EXPECT_EQ(joined(wifiSupportedBandwidths({}, "Auto")), "Auto");
  // 80+80MHz comes from the configured width alone and lands before 320MHz-1 by the fixed order.
  EXPECT_EQ(joined(wifiSupportedBandwidths({"NOHT", "EHT320"}, "80+80MHz")), "Auto,20MHz,80+80MHz,320MHz-1");
}

TEST(WiFiRules, RequestedStandards) {
  // The third row fails because its second token starts with a space, so the 802.11 prefix isn't
  // stripped.
  struct {
    Value v;
    const char* out;  // or the error
  } cases[] = {
      {String("n,a,n"), "a,n"},
      {String("802.11ax,802.11be"), "ax,be"},
      {String("802.11a, 802.11n"), "nusp openwrt unsupported 802.11 standard \"802.11n\""},
      {String(""), "nusp openwrt OperatingStandards cannot be empty"},
      {String(","), "nusp openwrt OperatingStandards cannot be empty"},
      {List({String("a,n"), String("ac")}), "a,n,ac"},
      {String("AC, b"), "b,ac"},
      {String("x"), "nusp openwrt unsupported 802.11 standard \"x\""},
  };
  for (const auto& c : cases) {
    auto r = parseWiFiStandardsValue(c.v);
    // One comparison serves both outcomes: the joined list on success, the error text on failure.
    EXPECT_EQ(r ? joined(*r) : r.error().Text(), c.out) << ValueToString(c.v);
  }
  // In {a, be} the newest decides; b and g alone have no HT mode at all.
  for (auto [s, p] : std::vector<std::pair<std::vector<std::string>, const char*>>{
           {{"a", "be"}, "EHT"}, {{"n", "ax"}, "HE"}, {{"ac"}, "VHT"}, {{"n"}, "HT"}, {{"b", "g"}, "NOHT"}}) {
    EXPECT_EQ(wifiStandardModePrefix(s), p);
  }
}

TEST(WiFiRules, ModeForStandards) {
  // The rows cover, in order, an exact width, a fall to a narrower one, a list with a lower-case
  // entry, a generation the radio lacks, names built without a list, and NOHT, which ignores the
  // list.
  struct {
    const char* prefix;
    const char* bandwidth;
    std::vector<std::string> modes;
    const char* out;
  } cases[] = {
      {"HE", "80MHz", {"HE20", "HE40", "HE80"}, "HE80"},
      {"HE", "160MHz", {"HE20", "HE40", "HE80"}, "HE80"},
      {"HE", "40MHz", {"he20", "HE40"}, "HE40"},
      {"VHT", "80MHz", {"HE20", "HT20"}, "nusp openwrt requested 802.11 generation is not supported by this radio"},
      {"HT", "80MHz", {}, "HT40"},
      {"EHT", "320MHz-2", {}, "EHT320"},
      {"HE", "Auto", {}, "HE20"},
      {"NOHT", "80MHz", {"HE80"}, "NOHT"},
  };
  for (const auto& c : cases) {
    auto r = wifiModeForStandards(c.prefix, c.bandwidth, c.modes);
    EXPECT_EQ(r ? *r : r.error().Text(), c.out) << c.prefix << " " << c.bandwidth;
  }
}

TEST(WiFiRules, SupportedAndOperatingStandards) {
  // With every hardware flag set, only the band decides what is left.
  HWModes all{true, true, true, true, true, true, true};
  EXPECT_EQ(joined(wifiSupportedStandards(all, "2.4GHz")), "b,g,n,ax,be");
  EXPECT_EQ(joined(wifiSupportedStandards(all, "5GHz")), "a,n,ac,ax,be");
  EXPECT_EQ(joined(wifiSupportedStandards(all, "6GHz")), "ax,be");
  // No hardware report gives an empty list, not a guess from the band.
  EXPECT_EQ(joined(wifiSupportedStandards(std::nullopt, "5GHz")), "");
  // In the last row VHT80 on 5g gives a, n, ac, and require_mode n takes out only a. The HE20 row
  // has no band, so neither a, g nor ac appears.
  struct {
    json config;
    const char* out;
  } cases[] = {
      {{{"band", "2g"}, {"htmode", "HT20"}, {"legacy_rates", "0"}}, "g,n"},
      {{{"band", "2g"}, {"htmode", "HE40"}, {"legacy_rates", "1"}}, "b,g,n,ax"},
      {{{"band", "2g"}, {"htmode", "NOHT"}, {"legacy_rates", "1"}}, "b,g"},
      {{{"band", "5g"}, {"htmode", "VHT80"}}, "a,n,ac"},
      {{{"band", "5g"}, {"htmode", "HE80"}, {"require_mode", "ac"}}, "ac,ax"},
      {{{"band", "6g"}, {"htmode", "HE160"}}, "ax"},
      {{{"band", "6g"}, {"htmode", "EHT320"}}, "ax,be"},
      {{{"htmode", "HE20"}}, "n,ax"},
      {{{"band", "5g"}, {"htmode", "VHT80"}, {"require_mode", "n"}}, "n,ac"},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(wifiOperatingStandards(c.config)), c.out) << c.config.dump();
}

TEST(WiFiRules, StringListAndTransmitPower) {
  EXPECT_EQ(ValueToString(wifiStringList({" a ", "", "  ", "b"})), ValueToString(List({String("a"), String("b")})));
  EXPECT_EQ(wifiStringList({}).AsList().size(), 0u);
  // Offsets are from a 20 dBm reference: -12 gives 6.3, rounded to 6, while +3 would be 199.5 and
  // is clamped to 100. -60 is too small to round above 0.
  for (auto [offset, pct] : std::vector<std::pair<int, int>>{
           {-12, 6}, {-9, 13}, {-6, 25}, {-3, 50}, {-2, 63}, {-1, 79}, {0, 100}, {3, 100}, {-60, 0}}) {
    EXPECT_EQ(txPowerPercentForDBM(20 + offset, 20), pct) << offset;
  }
  // A reference of 0 means 100 whatever the level.
  EXPECT_EQ(txPowerPercentForDBM(5, 0), 100);
  EXPECT_EQ(txPowerSupportedPercentages({}), std::vector<int64_t>{-1});
  // Ascending, with 20 last as the reference; the seven levels give seven different percentages.
  const std::vector<int64_t> levels = {8, 11, 14, 17, 18, 19, 20};
  EXPECT_EQ(txPowerSupportedPercentages(levels), (std::vector<int64_t>{-1, 6, 13, 25, 50, 63, 79, 100}));
  EXPECT_EQ(txPowerLevelForPercent(levels, 50), (std::pair<int64_t, bool>{17, true}));
  // 40 lies between the steps for 14 and 17 dBm; no nearest level is chosen.
  EXPECT_EQ(txPowerLevelForPercent(levels, 40), (std::pair<int64_t, bool>{0, false}));
  EXPECT_EQ(txPowerLevelForPercent({}, 100), (std::pair<int64_t, bool>{0, false}));
  // Equal percentages: the last level wins.
  EXPECT_EQ(txPowerLevelForPercent({1, 2, 40}, 0), (std::pair<int64_t, bool>{2, true}));
}

TEST(WiFiRules, FrequencyChannelsAndBands) {
  // 5900 and 58320 have a band but no channel, 2000 has neither. 5955 is channel 1, counted from
  // 5950.
  for (auto [f, ch, band] : std::vector<std::tuple<int, int, const char*>>{{2412, 1, "2.4GHz"},
                                                                           {2484, 14, "2.4GHz"},
                                                                           {5180, 36, "5GHz"},
                                                                           {5900, 0, "5GHz"},
                                                                           {5955, 1, "6GHz"},
                                                                           {58320, 0, "60GHz"},
                                                                           {2000, 0, ""}}) {
    EXPECT_EQ(wifiChannelForFrequency(f), ch) << f;
    EXPECT_EQ(wifiBandForFrequency(f), band) << f;
  }
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
