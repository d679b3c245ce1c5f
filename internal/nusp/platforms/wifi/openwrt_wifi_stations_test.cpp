/*
 * Each test feeds literal JSON replies or hand-built AssocEntry records to the Wi-Fi station
 * functions and compares the results with exact expected values. Together they follow a station
 * from decoding, through the merge of sources by MAC and the capped per-MAC look-ups, to the text
 * fields of its row. The typed readers and rate helpers those steps rely on have cases of their
 * own. No state is shared between tests, so they can run in any order. Much of the data sits on a
 * boundary: a known zero against an unknown one, clamping against rejection, or which of two
 * sources wins.
 */
#include "internal/nusp/platforms/wifi/openwrt_wifi_stations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/wifi/openwrt_wifi.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::fieldTexts;
using json = nlohmann::json;

// The first octet 0x02 makes a unicast, locally administered address, so these stations pass the
// filters that drop multicast senders.
hardwareAddr stationMAC(uint8_t last) { return {0x02, 0, 0, 0, 0, last}; }

TEST(WiFiConfigReaders, IntegersOfEveryKind) {
  // Native JSON numbers sit beside numbers kept as text because the readers treat them
  // differently: the native -61.9 is truncated to -61, while the text -61.5 counts as absent.
  const json m = {{"native", -7},
                  {"big", 18446744073709551615ull},
                  {"float", -61.9},
                  {"text", " -61 "},
                  {"plus", "+5"},
                  {"bad", "6x"},
                  {"null", nullptr},
                  {"bool", true},
                  {"list", json::array()},
                  {"numInt", jsonNumberText("-61")},
                  {"numFrac", jsonNumberText("-61.5")},
                  {"numExp", jsonNumberText("1e3")},
                  {"numHuge", jsonNumberText("99999999999999999999")},
                  {"neg", jsonNumberText("-1")},
                  {"large", jsonNumberText("5000000000")},
                  {"rx", {{"bytes", 10}, {"packets", jsonNumberText("-3")}}},
                  {"rx_bytes", 20},
                  {"rx_packets", 30}};
  // An absent or unusable value must read as 0 with a false flag. "big" is 2^64-1, above the
  // int64_t maximum, so it is reported absent instead of wrapping to -1.
  struct {
    const char* key;
    int64_t v;
    bool ok;
  } ints[] = {{"native", -7, true},  {"big", 0, false},     {"float", -61, true},  {"text", -61, true},
              {"plus", 5, true},     {"bad", 0, false},     {"null", 0, false},    {"bool", 0, false},
              {"list", 0, false},    {"numInt", -61, true}, {"numFrac", 0, false}, {"numExp", 0, false},
              {"numHuge", 0, false}, {"missing", 0, false}};
  for (const auto& c : ints) EXPECT_EQ(configIntKnown(m, c.key), std::pair(c.v, c.ok)) << c.key;
  // A negative number is absent for an unsigned reader; a plain cast would turn -1 into the
  // largest uint64_t.
  EXPECT_EQ(configUint64Known(m, "neg"), std::pair(uint64_t{0}, false));
  EXPECT_EQ(configUint64Known(m, "big"), std::pair(uint64_t{18446744073709551615ull}, true));
  // The 32-bit reader saturates: 5000000000 becomes 4294967295 and still counts as present.
  EXPECT_EQ(configUint32Known(m, "large"), std::pair(uint32_t{4294967295u}, true));
  // Nested wins; a bad nested value falls back to the flat key.
  EXPECT_EQ(configNestedUint64Known(m, "rx", "bytes", "rx_bytes"), std::pair(uint64_t{10}, true));
  // rx.packets is -3, which no unsigned reader accepts, so the flat rx_packets value 30 is used.
  EXPECT_EQ(configNestedUint32Known(m, "rx", "packets", "rx_packets"), std::pair(uint32_t{30}, true));
  EXPECT_EQ(configNestedUint32Known(m, "tx", "packets", "tx_packets"), std::pair(uint32_t{0}, false));
}

TEST(WiFiConfigReaders, AnyBool) {
  const json t = true, f = false, n = nullptr, one = 1, zero = 0.0, half = 0.5, yes = "yes", junk = "junk";
  // Number texts are judged by spelling and not by value: "0" is false, yet "0.0" and "00" are
  // true. A native float is judged by value, so 0.0 is false and 0.5 is true.
  struct {
    json v;
    bool want;
  } cases[] = {{t, true},
               {f, false},
               {n, false},
               {one, false},  // a native integer never counts
               {zero, false},
               {half, true},
               {yes, true},
               {junk, false},
               {jsonNumberText("0"), false},
               {jsonNumberText("0.0"), true},
               {jsonNumberText("00"), true},
               {jsonNumberText("7"), true}};
  for (const auto& c : cases) EXPECT_EQ(configAnyBool(&c.v), c.want) << c.v.dump();
  // A null pointer, as a caller may hold for a missing key, reads as false.
  EXPECT_FALSE(configAnyBool(nullptr));
}

TEST(WiFiStationDecoders, DeviceStaList) {
  // Of the seven rows, the multicast address, the unparsable address and the blank interface name
  // are dropped, which leaves four. The padded " wlan0 " must be trimmed, or its station would
  // land under a second map key.
  auto list = decodeOpenWrtWiFiStations(R"({"station": [
      {"mac": "02:00:00:00:00:01", "iface": " wlan0 ", "rssi": -200, "noise": -95, "rx_bytes": 5, "tx_rate": 0},
      {"mac": "02-00-00-00-00-02", "iface": "wlan0", "rssi": 5},
      {"mac": "00:00:00:00:00:00", "iface": "wlan0"},
      {"mac": "02:00:00:00:00:01", "iface": "wlan0"},
      {"mac": "01:00:5e:00:00:01", "iface": "wlan0"},
      {"mac": "nonsense", "iface": "wlan0"},
      {"mac": "02:00:00:00:00:03", "iface": "  "}]})");
  ASSERT_TRUE(list);
  auto m = mapOpenWrtWiFiStations(*list);
  ASSERT_EQ(m.size(), 1u);
  const auto& w = m["wlan0"];
  ASSERT_EQ(w.size(), 4u);  // reply order, duplicates kept, all-zero taken
  // Signals are clamped into -128..0 before they are stored in eight bits: -200 becomes -128 here,
  // and the 5 of the next row becomes 0 while staying known.
  EXPECT_EQ(w[0].Signal, -128);
  // The reply gives tx_rate as 0, so the flag has to come from the presence of the field and not
  // from a non-zero value.
  EXPECT_TRUE(w[0].SignalKnown && w[0].NoiseKnown && w[0].RxBytesKnown && w[0].TxRateKnown);
  EXPECT_EQ(w[0].Noise, -95);
  EXPECT_EQ(w[1].Signal, 0);
  EXPECT_TRUE(w[1].SignalKnown);
  EXPECT_FALSE(w[1].NoiseKnown);
  EXPECT_EQ(w[2].MAC, hardwareAddr(6, 0));
  EXPECT_EQ(w[3].MAC, stationMAC(1));

  // One ill-typed field fails the whole reply, not just its row. 4294967296 is one more than a
  // uint32_t holds and is an error here, whereas configUint32Known would clamp it.
  struct {
    const char* reply;
    const char* error;
  } bad[] = {{"", "json: "},
             {"null", "device.getStaList missing station array"},
             {R"({"station": null})", "device.getStaList missing station array"},
             {R"({"station": {}})", "field \"station\": wrong type"},
             {R"({"station": [{"rssi": -61.5}]})", "field \"rssi\": wrong type"},
             {R"({"station": [{"rx_packets": -1}]})", "field \"rx_packets\": wrong type"},
             {R"({"station": [{"rx_packets": 4294967296}]})", "field \"rx_packets\": wrong type"}};
  for (const auto& c : bad) {
    auto r = decodeOpenWrtWiFiStations(c.reply);
    ASSERT_FALSE(r) << c.reply;
    // Only the start of the text is compared, because the JSON error continues with the parser's
    // own wording after "json: ".
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.error)) << c.reply;
  }
  // An empty array means no stations and succeeds, unlike a missing or null "station", which is an
  // error.
  auto empty = decodeOpenWrtWiFiStations(R"({"station": []})");
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());
}

TEST(WiFiStationDecoders, HostapdClients) {
  // Three of the six clients survive: the one with "assoc" false, the broadcast address and the
  // all-zero address are left out. A client without "assoc" is kept.
  auto p = decodeOpenWrtHostapdClients(R"({"freq": 5180, "clients": {
      "02:00:00:00:00:01": {"assoc": false},
      "02:00:00:00:00:02": {"signal": -300, "packets": {"rx": 1, "tx": 2}, "bytes": {"rx": 3, "tx": 4},
                            "rate": {"rx": 5, "tx": 6}},
      "02:00:00:00:00:03": {"authorized": false, "auth": true, "he": true, "vht": true},
      "02:00:00:00:00:04": {"auth": false, "eht": true},
      "ff:ff:ff:ff:ff:ff": {},
      "00:00:00:00:00:00": {}}})");
  ASSERT_TRUE(p);
  auto got = associationsFromHostapdPayload(*p);
  ASSERT_EQ(got.size(), 3u);
  // Sorting by MAC gives the checks below fixed positions without relying on the order the
  // function returns.
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.MAC < b.MAC; });
  EXPECT_EQ(got[0].MAC, stationMAC(2));
  // With neither "authorized" nor "auth" in the reply, a listed client is taken as authenticated,
  // but the Known flag stays false to mark that as an assumption.
  EXPECT_TRUE(got[0].Authenticated);
  EXPECT_FALSE(got[0].AuthenticationKnown);
  // This client has no HT, VHT, HE or EHT flag, so the standard comes from the frequency: 5180
  // gives "a".
  EXPECT_EQ(got[0].OperatingStandard, "a");
  EXPECT_EQ(got[0].Signal, -128);
  EXPECT_EQ(std::tuple(got[0].RxPackets, got[0].TxPackets, got[0].RxBytes, got[0].TxBytes, got[0].RxRate,
                       got[0].TxRate),
            std::tuple(1u, 2u, 3u, 4u, 5u, 6u));
  EXPECT_TRUE(got[1].AuthenticationKnown);
  EXPECT_FALSE(got[1].Authenticated);  // "authorized" before "auth"
  // The client reports both "he" and "vht"; the newer generation decides the standard.
  EXPECT_EQ(got[1].OperatingStandard, "ax");
  EXPECT_EQ(got[2].OperatingStandard, "be");

  // These clients carry no capability flags, so only the frequency matters. A zero or null
  // frequency decodes without error and leaves the standard empty instead of guessing a band.
  for (auto [freq, standard] : std::vector<std::pair<const char*, const char*>>{
           {"2412", "g"}, {"4900", "a"}, {"0", ""}, {"null", ""}}) {
    auto q = decodeOpenWrtHostapdClients(std::string(R"({"freq": )") + freq +
                                         R"(, "clients": {"02:00:00:00:00:01": {}}})");
    ASSERT_TRUE(q);
    EXPECT_EQ(associationsFromHostapdPayload(*q).at(0).OperatingStandard, standard) << freq;
  }
  auto none = decodeOpenWrtHostapdClients(R"({"freq": 2412})");
  ASSERT_TRUE(none);
  // A reply without "clients" stays distinguishable from one whose client list is empty, since the
  // optional holds no map at all.
  EXPECT_FALSE(none->Clients);
  EXPECT_FALSE(decodeOpenWrtHostapdClients(R"({"clients": {"02:00:00:00:00:01": {"bytes": {"rx": -1}}}})"));
  // Booleans are strict in this decoder: the string "yes" fails the reply, though configAnyBool
  // accepts it.
  EXPECT_FALSE(decodeOpenWrtHostapdClients(R"({"clients": {"02:00:00:00:00:01": {"auth": "yes"}}})"));
}

TEST(WiFiStationDecoders, IWInfoAssoclist) {
  // The bare 7 and the multicast row are skipped without failing the reply, and text after the
  // first JSON value is ignored. "bssid" supplies the address when "mac" is missing or empty.
  auto r = decodeIWInfoAssociationsKnown(R"({"results": [
      7,
      {"mac": "01:00:00:00:00:01"},
      {"bssid": "02:00:00:00:00:01", "signal": "-61", "signal_avg": -61.5, "noise": -95, "inactive": 5000000000,
       "rx_bytes": 20, "rx": {"bytes": 10, "rate": 6500, "mhz": 20, "vht": true, "mcs": 7, "nss": 2},
       "tx": {"failed": 3, "retries": 4, "he": true, "he_gi": 1, "he_dcm": 0, "mcs": 11, "nss": 2, "mhz": 80},
       "authorized": null},
      {"mac": "", "bssid": "02:00:00:00:00:02", "authenticated": "1", "connected_time": 0}]}  trailing)");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  const auto& a = (*r)[0];
  EXPECT_EQ(a.MAC, stationMAC(1));
  EXPECT_EQ(a.Signal, -61);
  EXPECT_TRUE(a.SignalKnown);
  EXPECT_FALSE(a.SignalAvgKnown);  // a fraction is no integer
  // The reply says 5000000000, which saturates at the 32-bit maximum.
  EXPECT_EQ(a.Inactive, 4294967295u);
  // The nested rx.bytes value 10 beats the flat rx_bytes value 20.
  EXPECT_EQ(a.RxBytes, 10u);
  EXPECT_EQ(std::tuple(a.TxFailed, a.TxRetries, a.RxRate), std::tuple(3u, 4u, 6500u));
  // A null "authorized" still counts as reported and reads as false, whereas a null number counts
  // as absent.
  EXPECT_TRUE(a.AuthenticationKnown);
  EXPECT_FALSE(a.Authenticated);
  // VHT without a short guard interval flag gets the long interval, 800 ns.
  EXPECT_EQ(a.RxRateInfo, (RateInfo{.PHY = "vht", .MCS = 7, .MCSKnown = true, .NSS = 2, .BandwidthMHz = 20,
                                    .GuardIntervalNs = 800}));
  // he_gi 1 maps to 1600 ns. he_dcm 0 is a reported false, so DCMKnown is set although DCM is not.
  EXPECT_EQ(a.TxRateInfo, (RateInfo{.PHY = "he", .MCS = 11, .MCSKnown = true, .NSS = 2, .BandwidthMHz = 80,
                                    .GuardIntervalNs = 1600, .DCM = false, .DCMKnown = true}));
  const auto& b = (*r)[1];
  EXPECT_TRUE(b.Authenticated && b.AuthenticationKnown);
  EXPECT_TRUE(b.ConnectedTimeKnown);

  // "results" is an object and not an array, so the decoder moves on to "assoclist"; without that
  // second key the same reply is an error, as the next case shows.
  auto alt = decodeIWInfoAssociationsKnown(R"({"results": {}, "assoclist": []})");
  ASSERT_TRUE(alt);
  EXPECT_THAT(*alt, IsEmpty());
  auto missing = decodeIWInfoAssociationsKnown(R"({"results": {}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "missing iwinfo association results");
  EXPECT_FALSE(decodeIWInfoAssociationsKnown("{"));
  EXPECT_FALSE(decodeIWInfoAssociationsKnown(std::string(100, '[') + std::string(100, ']')));
}

TEST(WiFiStationRates, UbusRateObjects) {
  auto rate = [](const json& j) { return iwinfoUbusRateInfo(j); };
  // When several PHY flags are set, HE takes precedence over VHT.
  EXPECT_EQ(rate({{"he", true}, {"vht", true}, {"mcs", 3}}).PHY, "he");
  // A "mhz" of 0 counts as unset, so the "40mhz" flag supplies the width; the next case shows that
  // a real "mhz" value overrides that flag.
  EXPECT_EQ(rate({{"mhz", 0}, {"40mhz", true}, {"rate", 1000}}).BandwidthMHz, 40);
  EXPECT_EQ(rate({{"mhz", 80}, {"40mhz", true}, {"rate", 1000}}).BandwidthMHz, 80);
  // EHT reads its own guard interval, absent here.
  EXPECT_EQ(rate({{"eht", true}, {"mcs", 9}, {"he_gi", 2}}).GuardIntervalNs, 0);
  // A rate without any PHY flag is a legacy rate with a default width of 20 MHz.
  EXPECT_EQ(rate({{"rate", 6500}}), (RateInfo{.PHY = "legacy", .BandwidthMHz = 20}));
  EXPECT_EQ(rate(json::object()), RateInfo());
}

TEST(WiFiStationRates, HelpersOfTheRecords) {
  const RateInfo he7{.PHY = "he", .MCS = 7, .MCSKnown = true};
  const RateInfo vht9{.PHY = "vht", .MCS = 9, .MCSKnown = true};
  const RateInfo he80{.PHY = "he", .BandwidthMHz = 80};
  // A DCM value survives the merge on its own, but without a PHY the record still does not count
  // as known.
  EXPECT_EQ(MergeRateInfo({}, {.DCM = true}), (RateInfo{.DCM = true}));
  EXPECT_FALSE((RateInfo{.DCM = true}).Known());
  EXPECT_EQ(MergeRateInfo({}, vht9), vht9);
  // Records of different PHYs are not mixed: the first stays whole, since an HE rate with VHT
  // values would describe no real link. With the same PHY, as in the next case, the second fills
  // gaps such as the width.
  EXPECT_EQ(MergeRateInfo(he7, vht9), he7);
  EXPECT_EQ(MergeRateInfo(he7, he80), (RateInfo{.PHY = "he", .MCS = 7, .MCSKnown = true, .BandwidthMHz = 80}));
  RateInfo negotiated = he7;
  negotiated.Negotiated = true;
  EXPECT_EQ(MergeRateInfo(negotiated, he80), (RateInfo{.PHY = "he", .MCS = 7, .MCSKnown = true, .BandwidthMHz = 80}));

  // nl80211 counts bitrates in units of 100 kbit/s, so 65 becomes 6500 kbit/s. Once both fields
  // are set the 32-bit one wins: 12000 becomes 1200000.
  nl80211RateFields f;
  f.bitrate = 65;
  EXPECT_EQ(f.rate().first, 6500u);
  f.bitrate32 = 12000;
  EXPECT_EQ(f.rate().first, 1200000u);
  // HT encodes the stream count in the MCS index, eight per stream: 15 / 8 + 1 = 2. Index 32 is a
  // single-stream special case that this formula would make 5, 33 belongs to a two-stream group,
  // and 77 is out of range and yields 0.
  struct {
    int mcs;
    uint8_t nss;
  } ht[] = {{15, 2}, {32, 1}, {33, 2}, {77, 0}};
  for (auto c : ht) {
    nl80211RateFields h;
    h.htMCS = c.mcs;
    EXPECT_EQ(h.rate().second.NSS, c.nss) << c.mcs;
  }
  nl80211RateFields none;
  EXPECT_EQ(none.rate(), std::pair(0u, RateInfo()));
  none.bitrate = 60;
  // A resource unit covers only part of a channel, so no default width is expected here, unlike
  // the 20 MHz of the HE case below.
  none.resourceUnit = true;
  EXPECT_EQ(none.rate().second, (RateInfo{.PHY = "legacy"}));
  nl80211RateFields he;
  he.heMCS = 11, he.heGI = 2, he.heDCM = 1;
  EXPECT_EQ(he.rate().second, (RateInfo{.PHY = "he", .MCS = 11, .MCSKnown = true, .BandwidthMHz = 20,
                                        .GuardIntervalNs = 3200, .DCM = true, .DCMKnown = true}));
  // An out-of-range guard interval index gives 0, meaning unknown, and not an error.
  he.heGI = 5;
  EXPECT_EQ(he.rate().second.GuardIntervalNs, 0);

  // An argument of -1 means absent. Without an MCS no guard interval is derived, but the stream
  // count and the default width are kept.
  EXPECT_EQ(RateInfoFromFields("vht", 6500, -1, 2, -1, false, -1, -1),
            (RateInfo{.PHY = "vht", .NSS = 2, .BandwidthMHz = 20}));
  EXPECT_EQ(RateInfoFromFields("ht", 0, -1, -1, -1, false, -1, -1), RateInfo());
  EXPECT_EQ(RateInfoFromFields("legacy", 50, -1, -1, -1, false, -1, -1), (RateInfo{.PHY = "legacy", .BandwidthMHz = 20}));
  EXPECT_EQ(RateInfoFromFields("legacy", 0, -1, -1, -1, false, -1, -1), RateInfo());
  // An unknown PHY name discards the whole record, even though its rate, MCS and width are usable.
  EXPECT_EQ(RateInfoFromFields("wat", 6500, 3, 1, 20, false, -1, -1), RateInfo());
  // 300 is no possible MCS, so it is treated as unknown instead of being cut down to a smaller
  // integer.
  EXPECT_FALSE(RateInfoFromFields("he", 6500, 300, 1, 20, false, -1, -1).MCSKnown);
  // An empty PHY name with a rate is read as legacy, which has neither MCS nor streams, so the 7
  // and the 1 are dropped.
  EXPECT_EQ(RateInfoFromFields("", 6500, 7, 1, -1, false, -1, -1), (RateInfo{.PHY = "legacy", .BandwidthMHz = 20}));
  // For HT the stream count follows from the MCS: index 7 means one stream and overrides the 2
  // passed in.
  EXPECT_EQ(RateInfoFromFields("ht", 6500, 7, 2, -1, true, -1, -1).NSS, 1);

  EXPECT_EQ(FormatChainSignal({}), "");
  EXPECT_EQ(FormatChainSignal({-60}), "-60");
  EXPECT_EQ(FormatChainSignal({-55, -53}), "-55,-53");
}

TEST(WiFiStationMerge, ByMACSecondWinsFirstFills) {
  AssocEntry a{.MAC = stationMAC(2), .Signal = -50, .SignalKnown = true, .Source = "hostapd"};
  a.RxBytes = 100, a.RxBytesKnown = true, a.AssociationID = 9, a.OperatingStandard = "ax";
  a.AuthenticationKnown = true, a.Authenticated = true;
  a.ChainSignal = {-51, -52};
  a.TxDuration = 7, a.TxDurationKnown = true;
  AssocEntry a2 = a;
  // The differing signal would show up in the result if the duplicate won.
  a2.Signal = -99;  // a later duplicate in the first list is dropped
  // Signal 0 is marked known, so it must beat the -50 of the first list; a test for non-zero would
  // wrongly keep -50.
  AssocEntry b{.MAC = stationMAC(2), .Signal = 0, .SignalKnown = true, .Source = "iwinfo"};
  b.TxBytes = 5, b.TxBytesKnown = true;
  AssocEntry multicast{.MAC = {0x01, 0, 0x5e, 0, 0, 1}};
  AssocEntry shortMAC{.MAC = {1, 2, 3}};
  AssocEntry c{.MAC = stationMAC(1)};

  // The multicast entry and the three-byte address are dropped, and the duplicates share a key,
  // which leaves two stations.
  auto got = mergeWiFiAssociations({a, a2, multicast}, {b, shortMAC, c});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].MAC, stationMAC(1));  // sorted by key
  const auto& m = got[1];
  EXPECT_EQ(m.Signal, 0);  // a known 0 stays
  EXPECT_EQ(m.RxBytes, 100u);
  EXPECT_EQ(m.TxBytes, 5u);
  EXPECT_EQ(m.AssociationID, 9);
  EXPECT_EQ(m.OperatingStandard, "ax");
  EXPECT_TRUE(m.Authenticated && m.AuthenticationKnown);
  EXPECT_EQ(m.ChainSignal, (std::vector<int8_t>{-51, -52}));
  EXPECT_TRUE(m.TxDurationKnown);
  // The joined name keeps the order of the lists, so a reader can tell which sources contributed.
  EXPECT_EQ(m.Source, "hostapd+iwinfo");

  // An unknown 0 takes the stored value; the same MAC twice in the second list merges.
  AssocEntry d{.MAC = stationMAC(2), .Source = "nl80211"};
  got = mergeWiFiAssociations({}, {a, d});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Signal, -50);
  EXPECT_TRUE(got[0].SignalKnown);
  EXPECT_EQ(got[0].Source, "hostapd+nl80211");
  // An entry without a source name adds nothing, not even a trailing "+".
  AssocEntry e{.MAC = stationMAC(2)};
  EXPECT_EQ(mergeWiFiAssociations({a}, {e})[0].Source, "hostapd");
}

TEST(WiFiStationMerge, PerMACLookups) {
  std::vector<AssocEntry> list(300);
  // The index is spread over the last two bytes because 300 entries would repeat a single byte.
  for (size_t i = 0; i < list.size(); ++i) list[i].MAC = {0x02, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  // A complete entry costs no look-up.
  list[1].SignalKnown = list[1].RxBytesKnown = list[1].TxBytesKnown = list[1].ExpectedThroughputKnown = true;
  list[0].Source = "hostapd";
  int calls = 0;
  auto lookup = [&](const std::string& n, const hardwareAddr& m) -> base::Result<AssocEntry> {
    EXPECT_EQ(n, "wlan0");
    ++calls;
    // "Not found" is recognised through the wrapping; it leaves this entry unchanged and the loop
    // goes on, unlike other errors.
    if (m == list[2].MAC) return base::Unexpected(base::Wrap(ErrStationNotFound, "get"));
    // The odd one-byte MAC shows that the address of the listed entry is kept and not replaced by
    // the look-up's.
    return AssocEntry{.MAC = {9}, .Signal = -40, .SignalKnown = true};
  };
  auto got = enrichStationsPerMAC("wlan0", list, lookup);
  // The cap counts look-ups, not list positions: entry 0 and entries 2 to 128 make 128 calls,
  // because entry 1 is complete and entry 2 counts although it was not found.
  EXPECT_EQ(calls, 128);
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(got[0].Source, "hostapd+nl80211-get");
  EXPECT_EQ(got[0].MAC, list[0].MAC);
  EXPECT_EQ(got[0].Signal, -40);
  EXPECT_EQ(got[1], list[1]);
  EXPECT_EQ(got[2], list[2]);
  EXPECT_EQ(got[3].Source, "nl80211-get");
  EXPECT_EQ(got[129], list[129]);  // the 129th incomplete entry is past the cap
  EXPECT_EQ(got[128].Source, "nl80211-get");

  calls = 0;
  auto failing = [&](const std::string&, const hardwareAddr&) -> base::Result<AssocEntry> {
    ++calls;
    return base::Unexpected(base::Error::New("netlink down"));
  };
  EXPECT_EQ(enrichStationsPerMAC("wlan0", list, failing), list);
  // Any error other than "not found" ends the look-ups at once, so a broken source costs one call
  // and not 128.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(enrichStationsPerMAC(" ", list, failing), list);
  EXPECT_EQ(enrichStationsPerMAC("wlan0", list, nullptr), list);
}

TEST(WiFiStationRow, FieldsAndTheirConditions) {
  const auto t = base::Clock::WallTime(std::chrono::seconds(1700000000));
  // NoiseKnown is left false on purpose of the data: a non-zero noise is still written to the row.
  AssocEntry e{.MAC = stationMAC(1), .Signal = -60, .SignalAvg = -55, .Noise = -95, .SignalKnown = true, .SignalAvgKnown = true};
  e.OperatingStandard = "ac", e.AuthenticationKnown = true, e.Authenticated = true;
  // The download rate is 0 but known and is written; the upload rate has no Known flag and is
  // written because it is non-zero.
  e.TxRate = 0, e.TxRateKnown = true, e.RxRate = 6500;
  e.ConnectedTime = 60, e.TxBytes = 1, e.RxBytes = 2, e.TxPackets = 3, e.RxPackets = 4, e.TxFailed = 5, e.TxRetries = 6;
  Message m;
  appendWiFiAssociatedDeviceFields(m, "P.", t, e);
  // The average signal is preferred over the last one, so SNR is -55 - (-95) = 40. The association
  // time is the collection time less 60 seconds, and TxFailed fills both ErrorsSent and
  // FailedRetransCount.
  EXPECT_THAT(fieldTexts(m),
              ElementsAre("P.MACAddress=02:00:00:00:00:01", "P.OperatingStandard=ac", "P.AuthenticationState=true",
                          "P.Active=true", "P.LastDataDownlinkRate=0", "P.LastDataUplinkRate=6500",
                          "P.AssociationTime=2023-11-14T22:12:20Z", "P.SignalStrength=-55", "P.Noise=-95", "P.SNR=40",
                          "P.Stats.BytesSent=1", "P.Stats.BytesReceived=2", "P.Stats.PacketsSent=3",
                          "P.Stats.PacketsReceived=4", "P.Stats.ErrorsSent=5", "P.Stats.FailedRetransCount=5",
                          "P.Stats.RetransCount=6"));

  // A zero average falls back to the plain signal, giving -40 - (-95) = 55. A signal of -100 would
  // give -5, so SNR is omitted. Zero signal and zero noise are not written even when marked known.
  struct {
    int8_t signal, avg;
    bool avgKnown;
    int8_t noise;
    std::vector<std::string> want;
  } signals[] = {
      {-40, 0, true, -95, {"P.SignalStrength=-40", "P.Noise=-95", "P.SNR=55"}},
      {-100, 0, false, -95, {"P.SignalStrength=-100", "P.Noise=-95"}},
      {0, 0, false, 0, {}},
  };
  for (const auto& c : signals) {
    AssocEntry s{.MAC = stationMAC(1), .Signal = c.signal, .SignalAvg = c.avg, .Noise = c.noise, .SignalKnown = true,
                 .SignalAvgKnown = c.avgKnown};
    s.NoiseKnown = true;
    Message x;
    appendWiFiAssociatedDeviceFields(x, "P.", t, s);
    std::vector<std::string> got;
    for (const auto& f : fieldTexts(x)) {
      if (f.find("Signal") != std::string::npos || f.find("Noise") != std::string::npos || f.find("SNR") != std::string::npos) {
        got.push_back(f);
      }
    }
    // The cast matters for the message: an int8_t would be streamed as a character.
    EXPECT_EQ(got, c.want) << int(c.signal);
  }
  // A known 0 connected time is the collection time; an unknown one is none.
  AssocEntry z{.MAC = stationMAC(1), .ConnectedTimeKnown = true};
  Message zm;
  appendWiFiAssociatedDeviceFields(zm, "P.", t, z);
  EXPECT_THAT(fieldTexts(zm, "P.AssociationTime"), ElementsAre("P.AssociationTime=2023-11-14T22:13:20Z"));
  z.ConnectedTimeKnown = false;
  Message zn;
  appendWiFiAssociatedDeviceFields(zn, "P.", t, z);
  // The MAC and Active are what remains of the row when nothing else is known.
  EXPECT_THAT(fieldTexts(zn), ElementsAre("P.MACAddress=02:00:00:00:00:01", "P.Active=true"));
}

TEST(WiFiStationRates, ModulationMergeAndFields) {
  AssocEntry a{.MAC = stationMAC(1)};
  a.ChainSignal = {-50};
  a.TxDuration = 1, a.TxDurationKnown = true;
  AssocEntry b{.MAC = stationMAC(1)};
  b.ChainSignal = {-60, -61}, b.ChainSignalAvg = {-62};
  b.TxDuration = 9, b.TxDurationKnown = true, b.RxDuration = 8, b.RxDurationKnown = true;
  b.RxRateInfo = {.PHY = "he", .MCS = 5, .MCSKnown = true, .NSS = 2, .BandwidthMHz = 80, .GuardIntervalNs = 800,
                  .DCM = false, .DCMKnown = true};
  // The first argument is changed in place and keeps what it already has; the second only fills
  // gaps.
  mergeWiFiModulation(a, b);
  // A chain list is taken whole from one entry; values of two sources are not mixed within it.
  EXPECT_EQ(a.ChainSignal, (std::vector<int8_t>{-50}));
  EXPECT_EQ(a.ChainSignalAvg, (std::vector<int8_t>{-62}));
  EXPECT_EQ(std::tuple(a.TxDuration, a.RxDuration, a.RxDurationKnown), std::tuple(1u, 8u, true));
  Message m;
  appendWiFiModulationFields(m, "S.", a);
  // The transmit rate was never set, so no Tx PHY fields appear, while RxDCM is written as false
  // because DCMKnown is set.
  EXPECT_THAT(fieldTexts(m), ElementsAre("S.RxPHY=he", "S.RxMCS=5", "S.RxNSS=2", "S.RxBandwidthMHz=80",
                                         "S.RxGuardIntervalNs=800", "S.RxDCM=false", "S.TxAirtimeUs=1",
                                         "S.RxAirtimeUs=8", "S.SignalChains=-50", "S.SignalChainAvg=-62"));
}

TEST(WiFiStationMerge, ClientMACs) {
  EXPECT_EQ(validClientMAC(" 02:00:00:00:00:01 "), stationMAC(1));
  EXPECT_EQ(validClientMAC("0200.0000.0001"), stationMAC(1));
  // Besides the empty text these are the all-zero, broadcast and multicast addresses and lengths
  // of five and eight bytes. The all-zero address is refused here although mapOpenWrtWiFiStations
  // accepts it.
  for (const char* bad : {"", "00:00:00:00:00:00", "ff:ff:ff:ff:ff:ff", "01:00:5e:00:00:01", "02:00:00:00:00",
                          "02:00:00:00:00:00:00:01"}) {
    EXPECT_FALSE(validClientMAC(bad)) << bad;
  }
  // The key is lower case with two digits per byte, so one address has one spelling whichever
  // source reported it.
  EXPECT_EQ(wifiStationKey({0xAA, 0xBB, 0xCC, 0, 0x11, 0x22}), "aa:bb:cc:00:11:22");
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
