/*
 * Exercises the snapshot lookups, the standards and text rules, the end point and radio rows, and
 * the cache of observed stations and radios. Inputs are built by hand with only the fields a case
 * needs, so the exact field lists also prove what is left out. The cache test shares one fake
 * clock across its steps, which therefore depend on their order.
 */
#include "internal/nusp/platforms/wifi/wifi_tr181_fill.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/wifi/wifi_observed.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::fieldTexts;

// Sets the PHY on the receive side only; the uplink case below sets the transmit side, so between
// them both directions are covered.
wifiTelemetryStation telemetryStation(const std::string& radio, const std::string& phy, const std::string& standard = "") {
  wifiTelemetryStation s;
  s.Radio = radio;
  s.Entry.RxRateInfo.PHY = phy;
  s.Entry.OperatingStandard = standard;
  return s;
}

TEST(WiFiRuntimeFill, RadioLookups) {
  // The braces matter: with parentheses this line would declare a function. The temporary snapshot
  // is gone after this statement, which is fine because the fill keeps its own copy.
  const wifiRuntimeFill empty{wifiTelemetrySnapshot()};
  EXPECT_EQ(empty.radioFor("wifi0", {}), nullptr);
  // Takes the fallback from "radio2" to "phy2", which must also end in null when no such radio
  // exists.
  EXPECT_EQ(empty.radioFor("radio2", {}), nullptr);
  EXPECT_THAT(empty.observedStandards(nullptr, "5GHz", {}), IsEmpty());

  wifiTelemetrySnapshot s;
  // The radio named just "phy" is there for the bare "radio" lookup, and "shared" is listed by two
  // radios to show which one wins.
  s.Radios = {{.Name = "phy0", .Interfaces = {"wlan0"}},
              {.Name = "phy", .Interfaces = {"shared"}},
              {.Name = "phy1", .Interfaces = {"wlan1", "shared"}}};
  wifiTelemetryStation st;
  st.Interface = "wlan1";
  st.Entry.MAC = {2, 0, 0, 0, 0, 1};
  st.RetransPercent = 7, st.RetransPercentKnown = true;
  s.Stations = {st};
  const wifiRuntimeFill f(s);
  EXPECT_EQ(f.radioFor("radio0", {"nope"})->Name, "phy0");  // radioN -> phyN
  EXPECT_EQ(f.radioFor("radi", {}), nullptr);
  EXPECT_EQ(f.radioFor("radio", {})->Name, "phy");
  EXPECT_EQ(f.radioFor("x", {" shared "})->Name, "phy1");  // the later radio claims it
  // An empty device name matches nothing and does not end the search; the next one, wlan0, is
  // still tried.
  EXPECT_EQ(f.radioFor("x", {"", "wlan0"})->Name, "phy0");
  EXPECT_EQ(f.stationRetransPercent("wlan1", {2, 0, 0, 0, 0, 1}), std::pair(7u, true));
  // The MAC is the one stored for wlan1, but the interface differs, so the station isn't found.
  EXPECT_EQ(f.stationRetransPercent("wlan0", {2, 0, 0, 0, 0, 1}), std::pair(0u, false));
}

TEST(WiFiRuntimeFill, ObservedStandards) {
  const wifiTelemetryRadio r{.Name = "phy0"};
  // A generation a band doesn't use adds nothing: vht on 2.4GHz gives the same list as ht, and on
  // 6GHz nothing appears below he. The last two cases fail earlier, on an unknown band and on a
  // PHY of rank 0.
  struct {
    std::string band, phy;
    std::vector<std::string> want;
  } cases[] = {
      {"2.4GHz", "ht", {"g", "n"}},          {"2.4GHz", "vht", {"g", "n"}},
      {"2.4GHz", "he", {"g", "n", "ax"}},    {"2.4GHz", "eht", {"g", "n", "ax", "be"}},
      {"5GHz", "ht", {"a", "n"}},            {"5GHz", "vht", {"a", "n", "ac"}},
      {"5GHz", "he", {"a", "n", "ac", "ax"}}, {"5GHz", "eht", {"a", "n", "ac", "ax", "be"}},
      {"6GHz", "ht", {}},                    {"6GHz", "vht", {}},
      {"6GHz", "he", {"ax"}},                {"6GHz", "eht", {"ax", "be"}},
      {"60GHz", "eht", {}},                  {"5GHz", "legacy", {}},
  };
  // Holds no uplinks, so each result rests only on the station passed in.
  const wifiRuntimeFill none{wifiTelemetrySnapshot()};
  for (const auto& c : cases) {
    EXPECT_EQ(none.observedStandards(&r, c.band, {telemetryStation("phy0", c.phy)}), c.want) << c.band << " " << c.phy;
  }
  // Uplinks count as well, stations of other radios do not; " AX " reads as he.
  wifiTelemetrySnapshot s;
  wifiTelemetryUplink u{.Interface = "sta0", .Radio = "phy0"};
  u.Entry.TxRateInfo.PHY = "vht";
  s.Uplinks = {u};
  const wifiRuntimeFill f(s);
  // The highest generation wins: the station's eht (4) outranks the uplink's vht (2). In the next
  // check the station belongs to phy9 and is ignored, which leaves the uplink's vht.
  EXPECT_THAT(f.observedStandards(&r, "5GHz", {telemetryStation("phy0", "eht")}), ElementsAre("a", "n", "ac", "ax", "be"));
  EXPECT_THAT(f.observedStandards(&r, "5GHz", {telemetryStation("phy9", "eht")}), ElementsAre("a", "n", "ac"));
  EXPECT_THAT(none.observedStandards(&r, "5GHz", {telemetryStation("phy0", "", " AX ")}), ElementsAre("a", "n", "ac", "ax"));
}

TEST(WiFiRuntimeFill, TextRules) {
  struct {
    int width, center;
    // The centre matters only at 320 MHz. There 6105 and 6265 give channels 31 and 63, 6185 gives
    // 47 and fits neither form, and 5900 lies below the lowest accepted centre.
    const char* want;
  } widths[] = {{20, 0, "20MHz"},          {40, 0, "40MHz"},         {80, 5210, "80MHz"}, {160, 0, "160MHz"},
                {320, 6105, "320MHz-1"},   {320, 6265, "320MHz-2"},  {320, 6185, ""},     {320, 5900, ""},
                {60, 0, ""}};
  for (const auto& c : widths) EXPECT_EQ(tr181CurrentBandwidth(c.width, c.center), c.want) << c.width << "/" << c.center;
  for (auto [s, p] : std::vector<std::pair<const char*, const char*>>{
           {"n", "ht"}, {" AC ", "vht"}, {"ax", "he"}, {"be", "eht"}, {"g", ""}}) {
    EXPECT_EQ(wifiPHYFromStandard(s), p) << s;
  }
  // Ranking is case-sensitive, unlike wifiPHYFromStandard, which accepts " AC ".
  EXPECT_EQ(wifiPHYRank("HE"), 0);
  EXPECT_TRUE(validNoiseDBM(-129) && validNoiseDBM(-1));
  EXPECT_FALSE(validNoiseDBM(-130) || validNoiseDBM(0));
}

TEST(WiFiRuntimeFill, EndPointAndRuntimeRadioRows) {
  Message m;
  appendWiFiEndPointFields(m, "E.", "S.", false, nullptr);
  EXPECT_THAT(fieldTexts(m), ElementsAre("E.Enable=false", "E.Status=Disabled", "E.SSIDReference=S."));

  // The first case sits on the accepted limits: signal -1 and rates 1000 and 600000. The second is
  // one step outside each of them and must produce no statistics, although the signal is marked as
  // known.
  struct {
    int8_t signal;
    uint32_t rx, tx;
    std::vector<std::string> want;
  } links[] = {
      {-1, 1000, 600000, {"E.Stats.SignalStrength=-1", "E.Stats.LastDataDownlinkRate=1000", "E.Stats.LastDataUplinkRate=600000"}},
      {0, 999, 600001, {}},
  };
  for (const auto& c : links) {
    wifiTelemetryUplink u;
    u.Entry.Signal = c.signal, u.Entry.SignalKnown = true;
    // The rates' known flags are not set here; a nonzero value in range is enough.
    u.Entry.RxRate = c.rx, u.Entry.TxRate = c.tx;
    Message x;
    appendWiFiEndPointFields(x, "E.", "S.", true, &u);
    EXPECT_EQ(fieldTexts(x, "E.Stats."), c.want) << int(c.signal);
  }
  // A known zero is a real reading and has to appear, while the untouched signal and rates stay
  // out.
  wifiTelemetryUplink r;
  r.RetransPercent = 0, r.RetransPercentKnown = true;
  Message y;
  appendWiFiEndPointFields(y, "E.", "", true, &r);
  EXPECT_THAT(fieldTexts(y), ElementsAre("E.Enable=true", "E.Status=Enabled", "E.SSIDReference=",
                                         "E.Stats.Retransmissions=0"));

  // The noise values -130 and 0 lie just outside the valid range on either side, and 5935 MHz
  // shows a band without a channel.
  struct {
    int freq, noise;
    std::vector<std::string> want;
  } radios[] = {
      {5180, -95, {"R.OperatingFrequencyBand=5GHz", "R.Channel=36", "R.Stats.Noise=-95"}},
      {2484, -130, {"R.OperatingFrequencyBand=2.4GHz", "R.Channel=14"}},
      {5935, 0, {"R.OperatingFrequencyBand=6GHz"}},
  };
  for (const auto& c : radios) {
    Message x;
    appendRuntimeWiFiRadioFields(x, "R.", {.Name = "phy1", .Frequency = c.freq, .Noise = c.noise}, {});
    auto want = std::vector<std::string>{"R.Enable=true", "R.Status=Up", "R.Name=phy1"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(fieldTexts(x), want) << c.freq;
  }
  Message z;
  // With no frequency there is no band or channel, yet the width is still written because it
  // depends only on the width and centre. An empty name is written too.
  appendRuntimeWiFiRadioFields(z, "R.", {.CenterFrequency = 6105, .ChannelWidth = 320}, {"ax", "be"});
  EXPECT_THAT(fieldTexts(z), ElementsAre("R.Enable=true", "R.Status=Up", "R.Name=",
                                         "R.CurrentOperatingChannelBandwidth=320MHz-1", "R.OperatingStandards=ax,be"));
}

TEST(WiFiObservedCache, NamesAgesAndReplacement) {
  base::FakeClock clock;
  observedWiFiCache c(clock);
  const std::vector<AssocEntry> two = {{.MAC = {2, 0, 0, 0, 0, 1}}, {.MAC = {2, 0, 0, 0, 0, 2}}};
  // The name is trimmed when recorded but not when looked up, so " wlan0 " is stored as "wlan0"
  // and asking for " wlan0 " finds nothing.
  c.recordObservedStations(" wlan0 ", two);
  c.recordObservedStations("  ", two);
  EXPECT_EQ(c.observedStations("wlan0"), two);
  EXPECT_THAT(c.observedStations(" wlan0 "), IsEmpty());
  // Callers get their own list; clearing it must not empty the cache.
  auto copy = c.observedStations("wlan0");
  copy.clear();
  EXPECT_EQ(c.observedStations("wlan0").size(), 2u);

  c.recordObservedRadio("wlan0", InterfaceInfo{.Frequency = 5180, .Noise = -95, .TxPower = 20});
  c.recordObservedRadio("wlan0", std::nullopt);  // keeps the earlier entry
  auto r = c.observedRadio("wlan0");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::tuple(r->Noise, r->TxPower, r->Frequency), std::tuple(-95, 20, 5180));
  // The entry carries the clock's time at recording, so this has to be checked before the clock
  // moves.
  EXPECT_EQ(r->At, clock.Now());

  // Entries are still returned at an age of exactly 600 seconds and are gone at 601, for stations
  // and radios alike.
  clock.Advance(std::chrono::seconds(600));
  EXPECT_EQ(c.observedStations("wlan0").size(), 2u);
  EXPECT_TRUE(c.observedRadio("wlan0"));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_THAT(c.observedStations("wlan0"), IsEmpty());
  EXPECT_FALSE(c.observedRadio("wlan0"));

  // Recorded afresh after the expiry, so the empty result below comes from the empty list
  // replacing these stations and not from their age.
  c.recordObservedStations("wlan0", two);
  c.recordObservedStations("wlan0", {});
  EXPECT_THAT(c.observedStations("wlan0"), IsEmpty());
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
