/*
 * Checks the WLAN readers without calling Windows: byte buffers laid out like the API's structures
 * go straight into the decoders, and netsh text goes into the parsers. The reader tests run the
 * same code through a fake layer that serves those buffers, adapter tables and netsh output. They
 * show which interface a name selects, when the readers turn from the API to netsh, and that
 * successful opens are matched by closes. The builders take a count or size apart from the
 * content, so a buffer can claim more than it holds.
 */
#include "internal/nusp/platforms/windows/windows_wlan.hpp"

#include <gtest/gtest.h>

#include "internal/nusp/platforms/windows/windows_fixtures_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace testing;
using B = std::vector<uint8_t>;

// Gives GUIDs that differ in the last byte alone, so a matching mistake can't hide behind
// otherwise different values.
guidBytes guidOf(uint8_t last) {
  guidBytes g = kWiFiGUID;
  g[15] = last;
  return g;
}
std::string guidTextOf(uint8_t last) { return guidText(guidOf(last)); }
adapterFixture adapter(std::string name, std::string guid) {
  adapterFixture a;
  a.name = std::move(name);
  a.guid = std::move(guid);
  return a;
}

// One 532-byte list entry: the GUID at byte 0, 512 bytes of description at 16 and the state at
// 528.
struct wlanItem {
  guidBytes guid;
  B description;  // UTF-16LE units, without the terminator
  uint32_t state = 1;
};
// The count is written as given and not taken from items, which lets a test claim 5 entries and
// supply 1. Entries start at byte 8, after the count and four zero bytes.
B interfaceList(const std::vector<wlanItem>& items, uint32_t count) {
  B b(8, 0);
  putLE(b, 0, count, 4);
  for (const auto& i : items) {
    B item(532, 0);
    std::copy(i.guid.begin(), i.guid.end(), item.begin());
    // A longer description is cut at 512 bytes so it can't run into the state at 528; a shorter
    // one is ended by the zeros already there.
    std::copy_n(i.description.begin(), std::min<size_t>(i.description.size(), 512), item.begin() + 16);
    putLE(item, 528, i.state, 4);
    b.insert(b.end(), item.begin(), item.end());
  }
  return b;
}
// Fields go at the offsets the decoder reads: SSID length 520, SSID 524, BSSID 560, PHY type 568,
// quality 576, rate 580. The last one ends at byte 584, so size must not be smaller than that.
// ssidLen is separate from the text so that it can be out of range, and an empty bssid leaves six
// zero bytes.
B connection(const std::string& ssid, uint32_t ssidLen, B bssid, uint32_t phy, uint32_t quality, uint32_t rate,
             size_t size = 604) {
  B b(size, 0);
  putLE(b, 520, ssidLen, 4);
  std::copy(ssid.begin(), ssid.end(), b.begin() + 524);
  std::copy(bssid.begin(), bssid.end(), b.begin() + 560);
  putLE(b, 568, phy, 4);
  putLE(b, 576, quality, 4);
  putLE(b, 580, rate, 4);
  b.resize(size);
  return b;
}
B u32le(uint32_t v) {
  B b;
  putLE(b, 0, v, 4);
  return b;
}
// The count sits at byte 16 and the types follow from byte 20, four bytes apiece; 64 of them fill
// the 276 bytes. The count may disagree with phys.
B capability(const std::vector<uint32_t>& phys, uint32_t count) {
  B b(276, 0);
  putLE(b, 16, count, 4);
  for (size_t i = 0; i < phys.size() && i < 64; ++i) putLE(b, 20 + 4 * i, phys[i], 4);
  return b;
}

// A WLAN API that answers from fixtures and counts opens and closes.
struct fakeWlan {
  B list;
  std::vector<adapterFixture> adapters;
  std::map<uint32_t, B> answers;  // by opcode; missing ones fail
  B caps = capability({5, 6, 7, 10}, 4);
  bool openFails = false;
  std::string netshOutput;
  base::Error netshErr;
  int opens = 0, closes = 0, adapterCalls = 0;
  std::vector<std::vector<std::string>> netshRuns;
  bool netshHadDeadline = false;

  // The lambdas hold this and read the fields when called, so a test can change answers or errors
  // between calls. The fake must outlive the layers it hands out. The radio switch is left unset,
  // as the readers tested here don't need it.
  wlanLayer layer() {
    wlanLayer l;
    l.open = [this]() -> base::Result<uint64_t> {
      if (openFails) return base::Unexpected(base::Error::New("load wlanapi.dll: error 126"));
      // Counted after the failure check: a failed open gives no handle, so no close is owed for it
      // and opens == closes still holds.
      ++opens;
      return 7;
    };
    l.close = [this](uint64_t h) {
      EXPECT_EQ(h, 7u);
      ++closes;
    };
    l.enumInterfaces = [this](uint64_t) { return base::Result<B>(list); };
    l.query = [this](uint64_t, const guidBytes&, uint32_t op) -> base::Result<B> {
      auto it = answers.find(op);
      if (it == answers.end()) return base::Unexpected(base::Error::New("WlanQueryInterface: system error 5"));
      return it->second;
    };
    l.capability = [this](uint64_t, const guidBytes&) { return base::Result<B>(caps); };
    // Follows the Windows size protocol: when size is too small it stores the needed size and
    // returns 111 (ERROR_BUFFER_OVERFLOW). The copy doesn't resize buf, so buf must already hold
    // size bytes when the call is made.
    l.adaptersAddresses = [this](B& buf, uint32_t& size, uint64_t& base) -> uint32_t {
      ++adapterCalls;
      base = 0x10000;
      // The table is built for the made-up address in base, since its inner pointers are absolute
      // and the reader has to turn them back into offsets.
      auto t = adapterTable(adapters, base);
      if (size < t.size()) {
        size = uint32_t(t.size());
        return 111;
      }
      std::copy(t.begin(), t.end(), buf.begin());
      size = uint32_t(t.size());
      return 0;
    };
    l.netsh = [this](const base::Context& ctx, const std::vector<std::string>& args) -> base::Result<std::string> {
      // The run is recorded before the error is returned, so failed runs count too.
      netshRuns.push_back(args);
      netshHadDeadline = ctx.Deadline().has_value();
      if (netshErr) return base::Unexpected(netshErr);
      return netshOutput;
    };
    return l;
  }
};

TEST(WindowsWlanDecode, InterfaceList) {
  // "Wi‑Fi 🛜" with a surrogate pair, then a zero unit and garbage after it.
  B desc = utf16("Intel AX211", false);
  // Little-endian units D83D DEDC join to U+1F6DC: (0x3D << 10) + 0x2DC + 0x10000. In UTF-8 that
  // is F0 9F 9B 9C. The zero unit must end the text, so the x after it may not show up.
  desc.insert(desc.end(), {0x3D, 0xD8, 0xDC, 0xDE, 0, 0, 'x', 0});
  auto list = interfaceList({{guidOf(1), desc, 4}, {guidOf(2), utf16("Second", false)}}, 2);
  auto got = decodeWlanInterfaces(list);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].guid, guidOf(1));
  EXPECT_EQ(got[0].description, "Intel AX211\xF0\x9F\x9B\x9C");
  EXPECT_EQ(got[0].state, 4u);
  EXPECT_EQ(got[1].description, "Second");

  struct Case {
    const char* name;
    B buf;
    size_t want;
  };
  auto full = interfaceList({{guidOf(1), {}}, {guidOf(2), {}}}, 2);
  // 70 real entries with a claimed 100: the limit of 64 has to stop the decoder here, not the end
  // of the buffer.
  B hundred = interfaceList(std::vector<wlanItem>(70, {guidOf(3), {}}), 100);
  // The smaller of the claimed count and the whole entries present decides. Two entries take 8 + 2
  // × 532 = 1072 bytes; with 1071 the second is dropped and the first is kept.
  for (const auto& c : std::vector<Case>{
           {"shorter than the header", B(7, 1), 0},
           {"header only", interfaceList({}, 3), 0},
           {"second item cut", B(full.begin(), full.end() - 1), 1},
           {"count above the items", interfaceList({{guidOf(1), {}}}, 5), 1},
           {"count above 64", hundred, 64},
       }) {
    EXPECT_EQ(decodeWlanInterfaces(c.buf).size(), c.want) << c.name;
  }
}

TEST(WindowsWlanDecode, ConnectionCapabilityAndHelpers) {
  struct Case {
    const char* name;
    B buf;
    int64_t rssi;
    std::string ssid, bssid, hw;
    int64_t signal, quality;
  };
  const B mac{0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03};
  // A signal of 0 on entry means no RSSI was read, and the signal is then derived as quality / 2 -
  // 100: 78 gives -61, 50 gives -75, 0 gives -100. An SSID length of 33 is over the 32-byte limit
  // and leaves the SSID empty, while the other fields are still filled.
  for (const auto& c : std::vector<Case>{
           {"with RSSI", connection("home", 4, mac, 8, 78, 866700), -61, "home", "aa:bb:cc:01:02:03", "802.11ac", -61, 78},
           {"without RSSI", connection("home", 4, mac, 10, 78, 1), 0, "home", "aa:bb:cc:01:02:03", "802.11ax", -61, 78},
           {"quality 0", connection("", 0, {}, 9, 0, 0), 0, "", "00:00:00:00:00:00", "", -100, 0},
           {"SSID length 33", connection("x", 33, mac, 7, 50, 0), 0, "", "aa:bb:cc:01:02:03", "802.11n", -75, 50},
           {"just long enough", connection("ab", 2, mac, 6, 40, 0, 588), 0, "ab", "aa:bb:cc:01:02:03", "802.11g", -80, 40},
       }) {
    InterfaceInfo info;
    info.Signal = c.rssi;
    applyWlanConnection(c.buf, info);
    EXPECT_EQ(info.SSID, c.ssid) << c.name;
    EXPECT_EQ(info.BSSID, c.bssid) << c.name;
    EXPECT_EQ(info.HardwareName, c.hw) << c.name;
    EXPECT_EQ(info.Signal, c.signal) << c.name;
    EXPECT_EQ(info.Quality, c.quality) << c.name;
    EXPECT_EQ(info.QualityMax, 100) << c.name;
    EXPECT_EQ(info.Mode, InterfaceInfo::kModeClient) << c.name;
  }
  InterfaceInfo untouched;
  // 587 bytes is one below kWlanConnectionMin. Even though the SSID and BSSID are inside the
  // buffer, nothing is taken from it.
  applyWlanConnection(connection("home", 4, mac, 8, 78, 1, 587), untouched);
  EXPECT_EQ(untouched.Mode, 0) << "a short buffer is ignored whole";
  EXPECT_EQ(untouched.BSSID, "");

  auto m = decodeWlanPhyTypes(capability({4, 5, 6, 7, 8, 9, 10, 11}, 8));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (HWModes{true, true, true, true, true, true, true}));
  // A count of 0 wins over a type that is present in the array.
  EXPECT_EQ(*decodeWlanPhyTypes(capability({7}, 0)), HWModes{});
  B cut = capability({7, 10}, 200);
  // 24 bytes leave room for one type after the 20-byte header, so type 7 is read and type 10 is
  // gone, whatever the claimed 200 says.
  cut.resize(24);
  EXPECT_EQ(*decodeWlanPhyTypes(cut), (HWModes{false, false, false, true}));
  // The count occupies bytes 16 to 19, so 19 bytes can't hold it. That is an error, unlike a
  // readable count of 0, which gives empty modes.
  auto shortCap = decodeWlanPhyTypes(B(19, 0));
  ASSERT_FALSE(shortCap);
  EXPECT_EQ(shortCap.error().Text(), "no WLAN capability data");

  // Channels 1 to 13 follow 2407 + 5 × channel (13 gives 2472) and 14 is the exception at 2484.
  // The 5 GHz ones follow 5000 + 5 × channel (36 gives 5180); a channel outside the known ranges
  // gives 0.
  for (auto [ch, f] : std::vector<std::pair<int64_t, int64_t>>{{36, 5180}, {14, 2484}, {13, 2472}, {1, 2412}, {200, 0}, {0, 0}, {177, 5885}}) {
    EXPECT_EQ(wlanChannelFrequency(ch), f) << ch;
  }
  EXPECT_FALSE(wlanQueryU32(B{1, 2, 3}));
  // RSSI travels as an unsigned value, here 0xFFFFFFC3, and the caller's cast to int32_t brings
  // back -61.
  EXPECT_EQ(int32_t(*wlanQueryU32(u32le(uint32_t(-61)))), -61);
  // The n flag yields the HT names and the ax flag the HE names; the unset ac flag between them
  // adds nothing.
  EXPECT_EQ(htModeNames(HWModes{false, false, false, true, false, true, false}),
            (std::vector<std::string>{"HT20", "HT40", "HE20", "HE40", "HE80", "HE160"}));
  EXPECT_TRUE(htModeNames(HWModes{true, true, true}).empty());
}

TEST(WindowsWlanNetsh, InterfacesAndDrivers) {
  const char* out =
      "There is 1 interface on the system:\r\n"
      "\r\n"
      "    Name                   : Wi-Fi\r\n"
      "    Description            : Intel(R) Wi-Fi 6E AX211 160MHz\r\n"
      "    SSID                   : home net\r\n"
      "    AP BSSID               : aa:bb:cc:dd:ee:ff\r\n"
      "    Radio type             : 802.11ax\r\n"
      "    Channel                : 36\r\n"
      "    Receive rate (Mbps)    : 866.7\r\n"
      "    Signal                 : 85%\r\n"
      "    Hosted network status  : Not available\r\n";
  // The BSSID has colons of its own, so a line must be split at the first one. The rate becomes
  // kbit/s (866.7 × 1000 = 866700), and 85% becomes 85 / 2 - 100 = -58 with integer division.
  auto info = parseNetshInterfaces(out, "Wi-Fi");
  EXPECT_EQ(info.Name, "Wi-Fi");
  EXPECT_EQ(info.SSID, "home net");
  EXPECT_EQ(info.BSSID, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(info.HardwareName, "802.11ax");
  EXPECT_EQ(info.Channel, 36);
  EXPECT_EQ(info.Bitrate, 866700);
  EXPECT_EQ(info.Signal, -58);
  EXPECT_EQ(info.Quality, 85);
  EXPECT_EQ(info.QualityMax, 100);

  struct Case {
    const char* name;
    std::string text;
    int64_t signal, quality, channel, bitrate;
  };
  // A Signal line with an unreadable number counts as quality 0 and so gives -100, whereas no
  // Signal line at all leaves the signal at 0. Rates that overflow or are infinite become 0. With
  // repeated keys the later line replaces the earlier: 61% gives 30 - 100 = -70.
  for (const auto& c : std::vector<Case>{
           {"no keys", "There is no wireless interface on the system.\n", 0, 0, 0, 0},
           {"numbers in another form", "Signal : n/a\nChannel : auto\nReceive rate (Mbps) : fast\n", -100, 0, 0, 0},
           {"huge and odd numbers", "Signal : 99999999999999999999\nReceive rate (Mbps) : 1e400\nChannel : -3\n", -100, 0, -3, 0},
           {"infinite rate", "Receive rate (Mbps) : inf\n", 0, 0, 0, 0},
           {"last interface wins", "Signal : 10%\nSignal : 61%\n", -70, 61, 0, 0},
       }) {
    auto got = parseNetshInterfaces(c.text, "x");
    EXPECT_EQ(got.Signal, c.signal) << c.name;
    EXPECT_EQ(got.Quality, c.quality) << c.name;
    EXPECT_EQ(got.Channel, c.channel) << c.name;
    EXPECT_EQ(got.Bitrate, c.bitrate) << c.name;
    if (std::string(c.name) == "no keys") {
      EXPECT_EQ(got.SSID, "");
      EXPECT_EQ(got.BSSID, "");
      EXPECT_EQ(got.QualityMax, 0);
    }
  }

  auto m = parseNetshDrivers("    Radio types supported     : 802.11b 802.11g 802.11n 802.11ax\n");
  EXPECT_EQ(m, (HWModes{true, true, true, true, false, true, false})) << "802.11ax also sets A";
  EXPECT_EQ(parseNetshDrivers("no driver"), HWModes{});
}

TEST(WindowsWlanReaders, APIPathChoosesTheInterface) {
  fakeWlan f;
  f.list = interfaceList({{guidOf(1), utf16("Intel AX211", false)}}, 1);
  f.adapters = {adapter("Wi-Fi", guidTextOf(1))};
  f.answers = {{kWlanOpcodeRSSI, u32le(uint32_t(-61))},
               {kWlanOpcodeConnection, connection("home", 4, {2, 0, 0, 0, 0, 1}, 10, 78, 1201000)},
               {kWlanOpcodeChannel, u32le(36)}};
  // Matches in turn by friendly name, by that name in another case, and by description. The last
  // name matches nothing, yet the sole interface in the list is used. The result carries the name
  // as asked for, not the one found.
  for (const char* name : {"Wi-Fi", "WI-FI", "intel ax211", "Ethernet 3"}) {
    auto info = windowsGetInfo(f.layer(), name);
    ASSERT_TRUE(info) << name;
    EXPECT_EQ(info->Name, name);
    EXPECT_EQ(info->PHYName, "Intel AX211");
    EXPECT_EQ(info->SSID, "home");
    EXPECT_EQ(info->Signal, -61);
    EXPECT_EQ(info->Quality, 78);
    EXPECT_EQ(info->Bitrate, 1201000);
    EXPECT_EQ(info->Channel, 36);
    EXPECT_EQ(info->Frequency, 5180);
    EXPECT_EQ(info->HardwareName, "802.11ax");
  }
  // No netsh run shows that the API alone supplied these answers.
  EXPECT_TRUE(f.netshRuns.empty());
  EXPECT_EQ(f.opens, f.closes);

  // Not connected: the connection query fails, the rest stays empty.
  f.answers.erase(kWlanOpcodeConnection);
  // With RSSI gone as well, no signal source remains, so the signal stays 0 and isn't computed
  // from a quality of 0 as -100.
  f.answers.erase(kWlanOpcodeRSSI);
  auto idle = windowsGetInfo(f.layer(), "Wi-Fi");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->SSID, "");
  EXPECT_EQ(idle->Mode, 0);
  EXPECT_EQ(idle->Signal, 0);
  EXPECT_EQ(idle->Channel, 36);

  auto modes = windowsGetHWModeList(f.layer(), "Wi-Fi");
  ASSERT_TRUE(modes);
  // The API path reports the listed types 5, 6, 7 and 10 as they are. Unlike the netsh parser, it
  // doesn't set the first flag because of ax.
  EXPECT_EQ(*modes, (HWModes{false, true, true, true, false, true, false}));
  EXPECT_EQ(f.opens, f.closes);
}

TEST(WindowsWlanReaders, FallsBackToNetsh) {
  fakeWlan f;
  f.list = interfaceList({{guidOf(1), utf16("Intel", false)}, {guidOf(2), utf16("Realtek", false)}}, 2);
  f.adapters = {adapter("Wi-Fi", guidTextOf(1)), adapter("Wi-Fi 2", guidTextOf(2))};
  f.netshOutput = "    SSID : cafe\n    Signal : 85%\n";
  f.answers = {{kWlanOpcodeChannel, u32le(6)}};

  // With two interfaces there is no sole one to assume, so an unknown name is an error here and
  // the caller then turns to netsh.
  auto direct = wlanGetInfo(f.layer(), "Ethernet");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Text(), "no WLAN interface Ethernet") << "two interfaces, neither named";
  auto info = windowsGetInfo(f.layer(), "Ethernet");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->SSID, "cafe");
  EXPECT_EQ(info->Signal, -58);
  // One run, although two readers were called: wlanGetInfo doesn't start netsh itself.
  ASSERT_EQ(f.netshRuns.size(), 1u);
  EXPECT_EQ(f.netshRuns[0], (std::vector<std::string>{"wlan", "show", "interfaces"}));
  EXPECT_TRUE(f.netshHadDeadline) << "netsh runs with a time limit";
  EXPECT_EQ(f.opens, f.closes) << "closed on the not-found way out too";

  // The connection query has no answer for this interface, but a matched name is enough for the
  // API result to stand; the description in PHYName proves its source.
  auto named = windowsGetInfo(f.layer(), "wi-fi 2");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->PHYName, "Realtek");

  f.netshErr = base::Error::New("exec: netsh.exe: not found");
  auto failed = windowsGetInfo(f.layer(), "Ethernet");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "netsh wlan: exec: netsh.exe: not found");
  // The info reader adds a prefix to the text but keeps the cause reachable for base::Is. The mode
  // reader below passes the error on without a prefix.
  EXPECT_TRUE(base::Is(failed.error(), f.netshErr));
  auto modesErr = windowsGetHTModeList(f.layer(), "Ethernet");
  ASSERT_FALSE(modesErr);
  EXPECT_TRUE(modesErr.error().SameAs(f.netshErr)) << "the program's error unchanged";

  // No WLAN API at all: both readers answer from netsh.
  f.netshErr = base::Error();
  f.openFails = true;
  f.netshOutput = "Radio types supported : 802.11n 802.11ax\n";
  auto ht = windowsGetHTModeList(f.layer(), "Wi-Fi");
  ASSERT_TRUE(ht);
  EXPECT_EQ(*ht, (std::vector<std::string>{"HT20", "HT40", "HE20", "HE40", "HE80", "HE160"}));
  EXPECT_EQ(f.netshRuns.back(), (std::vector<std::string>{"wlan", "show", "drivers"}));
}

TEST(WindowsWlanReaders, FriendlyNameListing) {
  fakeWlan f;
  std::vector<adapterFixture> many;
  for (int i = 0; i < 80; ++i) many.push_back(adapter("Adapter " + std::to_string(i), "{guid-" + std::to_string(i) + "}"));
  f.adapters = many;
  auto names = wlanFriendlyNames(f.layer());
  // The table for 80 adapters is larger than the first buffer, so the first call reports the
  // needed size and the second succeeds, which makes two calls.
  EXPECT_EQ(names.size(), 80u) << "grown once past 15000 bytes";
  // The fixture's GUID is in lower case; the map key must be in upper case for lookups to match.
  EXPECT_EQ(names["{GUID-7}"], "Adapter 7");
  EXPECT_EQ(f.adapterCalls, 2);

  wlanLayer overflowing;
  int calls = 0;
  // Asks for one byte more than offered on each call, so no buffer is ever enough. The listing
  // must give up after three calls with an empty map instead of looping.
  overflowing.adaptersAddresses = [&](B&, uint32_t& size, uint64_t&) -> uint32_t {
    ++calls;
    size += 1;
    return 111;
  };
  EXPECT_TRUE(wlanFriendlyNames(overflowing).empty());
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
