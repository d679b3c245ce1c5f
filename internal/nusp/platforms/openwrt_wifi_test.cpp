/*
 * Exercises the OpenWrt Wi-Fi backend against a temporary folder, scripted bus replies and reader
 * functions that answer from tables. The tests write a wireless file, add devices and replies, and
 * then call the inventory, the Device.WiFi writer or a Set. Expected values are the radios found,
 * the exact field texts, the changed UCI text, or the error. The fixture's tables are looked up at
 * call time, so one test can change them between calls and compare the results. Sets start a
 * delayed reload on the fake clock, which has to be drained before the fixture goes away.
 */
#include "internal/nusp/platforms/wifi/openwrt_wifi.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/env.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/log.hpp"
#include "internal/diaglog/diaglog.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;
using testing::fieldTexts;
using testing::openWrtFixture;
using json = nlohmann::json;

// A router fixture whose Wi-Fi readers answer from tables.
struct wifiFixture : openWrtFixture {
  std::shared_ptr<OpenWrtBackend> b;
  std::map<std::string, InterfaceInfo> infos;
  std::vector<WirelessInterface> runtime;
  // The runtime inventory fails by default, so a test that wants devices from it must clear this
  // flag as well as fill runtime.
  bool runtimeFails = true;
  std::map<std::string, std::vector<std::string>> htModes;
  std::map<std::string, std::vector<int64_t>> levels;

  wifiFixture() {
    b = backend();
    auto& r = b->wifi->readers;
    // The lambdas hold this and look into the tables on each call, so entries added after
    // construction count. For the same reason the fixture must stay where it was built.
    r.info = [this](const std::string& n) -> base::Result<InterfaceInfo> {
      auto it = infos.find(n);
      if (it == infos.end()) return base::Unexpected(base::Error::New("no info"));
      return it->second;
    };
    r.runtimeInterfaces = [this]() -> base::Result<std::vector<WirelessInterface>> {
      if (runtimeFails) return base::Unexpected(base::Error::New("nl80211 runtime inventory is not available"));
      return runtime;
    };
    r.htModes = [this](const std::string& n) -> base::Result<std::vector<std::string>> {
      auto it = htModes.find(n);
      if (it == htModes.end()) return base::Unexpected(base::Error::New("no modes"));
      return it->second;
    };
    r.txPowerLevels = [this](const base::Context&, const std::string& n) {
      auto it = levels.find(n);
      return it == levels.end() ? std::vector<int64_t>{} : it->second;
    };
    // No value means that the system gives no answer, so the up state rests on the operstate files
    // unless a test replaces this reader.
    r.osInterfaceUp = [](const std::string&) -> std::optional<bool> { return std::nullopt; };
    // Never this machine's hostapd.
    r.hostapdAssocList = [](const std::string&) -> base::Result<wifiStationList> {
      return base::Unexpected(base::Error::New("hostapd control socket is not available"));
    };
    // Nor this machine's kernel station list or modes.
    r.assocList = [](const std::string&) -> base::Result<wifiStationList> {
      return base::Unexpected(base::Error::New("nl80211 station list is not available"));
    };
    r.hwModes = [](const std::string&) -> base::Result<HWModes> { return base::Unexpected(base::Error::New("no modes")); };
    // Returns a copy of reading as it is at the call, so a test may fill the snapshot after the
    // backend exists.
    r.telemetry = [this] { return reading; };
    // observed is declared further down but is already built when the constructor body runs, so
    // its address may be taken here.
    b->wifi->observed = &observed;
    // Keeps the last MAC-to-row map the writer handed over; the station tests compare it with the
    // rows.
    b->wifi->hostFields = [this](const base::Context&, Message&, const wifiStationRowMap& m) { stationRows = m; };
  }
  wifiTelemetrySnapshot reading;
  observedWiFiCache observed{clock};
  wifiStationRowMap stationRows;
  // A pending Wi-Fi reload sleeps on the fake clock: let it run first.
  ~wifiFixture() { EXPECT_TRUE(drain()); }
  // Each attempt moves the fake clock one second, as the waiting reload would otherwise never
  // wake. The result is false when the reload stays busy.
  bool drain() {
    return base::testing::Eventually([&] {
      clock.Advance(std::chrono::seconds(1));
      return !b->wifiReload->busy();
    });
  }
  size_t reloadRuns() {
    // The recorded calls join the program and its arguments with "|", so the count needs this
    // exact text.
    auto calls = runner.calls();
    return std::count(calls.begin(), calls.end(), "ubus|call|network|reload");
  }
  // A Wi-Fi device under the net class folder.
  void device(const std::string& name, const std::string& phy, const std::string& operstate = "up",
              const std::string& address = "") {
    // The phy80211 entry is what marks a net folder as Wi-Fi. An empty operstate or address leaves
    // that file out, which tests the missing-file paths.
    dir.write("net/" + name + "/phy80211/name", phy + "\n");
    if (!operstate.empty()) dir.write("net/" + name + "/operstate", operstate + "\n");
    if (!address.empty()) dir.write("net/" + name + "/address", address + "\n");
  }
  openWrtRadioMap radios() { return b->wifi->openWrtWirelessRadios(); }
  // Calls the Wi-Fi writer alone, with a fresh message each time, so rows of an earlier collection
  // cannot leak into the next check.
  Message collect() {
    Message m;
    b->wifi->appendWiFiFields(base::Background(), m);
    return m;
  }
  // Goes through the backend's public Set, so path checks, the file rewrite and the reload request
  // are all part of it. The error converts to true on failure, hence the ASSERT_FALSE around
  // successful sets.
  base::Error set(const std::string& path, const Value& v) { return b->Set(base::Background(), path, v); }
};

// Keys come in map order, so ElementsAre on the result checks the sorting too.
std::vector<std::string> names(const openWrtRadioMap& m) {
  std::vector<std::string> out;
  for (const auto& [n, _] : m) out.push_back(n);
  return out;
}

// Keeps the order of the interfaces, which the section order checks rely on.
std::vector<std::string> sections(const openWrtWirelessRadioStatus& r) {
  std::vector<std::string> out;
  for (const auto& f : r.Interfaces) out.push_back(f.Section);
  return out;
}

// Checks how sections without a name get one, how interfaces find their radio, and what happens
// when a radio is only mentioned by an interface.
TEST(OpenWrtWiFiInventory, UCINamingAndSections) {
  wifiFixture f;
  f.device("wlan0", "phy0");
  // Unnamed devices are numbered by their place among all wifi-device sections: the first is
  // radio0, and the third is radio2 because radio5 takes place 1. Unnamed interfaces are numbered
  // differently: the one without a device is skipped and uses no number, so the ' radio2 ' one is
  // wifi-iface-1. Its device name is trimmed before the match.
  f.dir.write("config/wireless",
              "config wifi-device\n\toption channel '1'\n\n"
              "config wifi-device 'radio5'\n\toption disabled '1'\n\n"
              "config wifi-device\n\n"
              "config wifi-iface\n\toption device 'radio0'\n\toption ifname 'wlan0'\n\toption ssid 'a'\n\n"
              "config wifi-iface\n\toption ssid 'lost'\n\n"
              "config wifi-iface\n\toption device ' radio2 '\n\toption ifname 'ghost0'\n\n"
              "config wifi-iface 'x'\n\toption device 'radio9'\n");
  auto m = f.b->wifi->readWirelessRadioStatusFromUCI();
  ASSERT_TRUE(m);
  // radio9 has no wifi-device section; the interface that names it brings it into being.
  EXPECT_THAT(names(*m), ElementsAre("radio0", "radio2", "radio5", "radio9"));
  EXPECT_TRUE(m->at("radio5").Disabled);
  EXPECT_EQ(m->at("radio0").Config, json({{"channel", "1"}}));
  EXPECT_THAT(sections(m->at("radio0")), ElementsAre("wifi-iface-0"));
  EXPECT_EQ(m->at("radio0").Interfaces[0].IfName, "wlan0");
  EXPECT_THAT(sections(m->at("radio2")), ElementsAre("wifi-iface-1"));
  EXPECT_EQ(m->at("radio2").Interfaces[0].IfName, "");  // no such device
  EXPECT_FALSE(m->at("radio9").Disabled);
  // Such a radio has an empty object as its configuration, not null.
  EXPECT_EQ(m->at("radio9").Config, json::object());
  EXPECT_TRUE(m->at("radio9").Interfaces[0].Configured);

  // A named radio1 and an unnamed second device: the later replaces the first.
  f.dir.write("config/wireless",
              "config wifi-device 'radio1'\n\toption channel '1'\n\nconfig wifi-device\n\toption channel '6'\n");
  m = f.b->wifi->readWirelessRadioStatusFromUCI();
  ASSERT_TRUE(m);
  EXPECT_THAT(names(*m), ElementsAre("radio1"));
  EXPECT_EQ(m->at("radio1").Config, json({{"channel", "6"}}));

  // No file: none; a file without Wi-Fi sections: an empty map.
  std::filesystem::remove(f.dir.file("config/wireless"));
  // A missing file must differ from an empty inventory, as the caller then has no UCI view at all.
  EXPECT_FALSE(f.b->wifi->readWirelessRadioStatusFromUCI());
}

// Follows one radio through the merge of both views, then takes away the bus view and the UCI view
// in turn.
TEST(OpenWrtWiFiInventory, MergeOfBusAndUCI) {
  wifiFixture f;
  f.dir.write("config/wireless",
              "config wifi-device 'radio0'\n\toption disabled '1'\n\toption channel '36'\n\n"
              "config wifi-device 'radio1'\n\n"
              "config wifi-iface 'default_radio0'\n\toption device 'radio0'\n\toption ssid 'home'\n");
  // The bus disagrees on purpose: another channel and SSID, a radio that is not disabled, an
  // interface UCI does not know, and a radio under its phy name.
  f.bus["network.wireless.status"] = R"({
    "radio0": {"up": true, "disabled": false, "config": {"channel": 1, "htmode": "HE80"},
               "interfaces": [{"section": "default_radio0", "ifname": "wlan0", "up": true,
                               "config": {"ssid": "bus", "mode": "ap"}},
                              {"section": "other", "ifname": "wlan9", "up": true, "config": {}}]},
    "phy1": {"up": true, "interfaces": [{"section": "x", "ifname": "wlan1", "up": true}]},
    "radio3": {"up": true, "interfaces": [{"section": "y", "ifname": "wlan3"}]}
  })";
  auto m = f.radios();
  // phy1 is folded into radio1, and radio3, which UCI does not configure, is left out.
  EXPECT_THAT(names(m), ElementsAre("radio0", "radio1"));
  const auto& r0 = m.at("radio0");
  EXPECT_TRUE(r0.Up);
  EXPECT_TRUE(r0.Disabled);
  // UCI values win key by key, so the channel is the text "36" and not the number 1, while htmode,
  // known only to the bus, stays.
  EXPECT_EQ(r0.Config, json({{"channel", "36"}, {"disabled", "1"}, {"htmode", "HE80"}}));
  ASSERT_EQ(r0.Interfaces.size(), 1u);  // the unmatched bus interface is dropped
  EXPECT_EQ(r0.Interfaces[0].IfName, "wlan0");
  EXPECT_TRUE(r0.Interfaces[0].Up);
  EXPECT_TRUE(r0.Interfaces[0].Configured);
  // The same rule holds for interfaces: the SSID comes from UCI, the mode from the bus. The device
  // name and the up state are bus facts that UCI lacks.
  EXPECT_EQ(r0.Interfaces[0].Config, json({{"ssid", "home"}, {"mode", "ap"}, {"device", "radio0"}}));
  // radio1 has no configured interface: phy1's interface joins it.
  EXPECT_THAT(sections(m.at("radio1")), ElementsAre("x"));
  EXPECT_TRUE(m.at("radio1").Up);

  // A bus reply of the wrong kind is no bus view; UCI stands alone.
  f.bus["network.wireless.status"] = R"({"radio0": {"up": "yes"}})";
  m = f.radios();
  EXPECT_FALSE(m.at("radio0").Up);
  EXPECT_EQ(m.at("radio0").Interfaces[0].IfName, "");
  // UCI without Wi-Fi sections: the bus view is used.
  f.dir.write("config/wireless", "config other 'x'\n");
  // Here the bus names are kept as they are, because there is no configured radio to match them
  // with.
  f.bus["network.wireless.status"] = R"({"radio7": {"up": true, "interfaces": []}})";
  EXPECT_THAT(names(f.radios()), ElementsAre("radio7"));
}

// Checks the ways a runtime radio is tied to a configured one: by exact name, by a shared
// interface section, and by the number at the end of its name.
TEST(OpenWrtWiFiInventory, SharedInterfacePicksTheFirstRadioByName) {
  wifiFixture f;
  f.dir.write("config/wireless",
              "config wifi-device 'radioB'\nconfig wifi-device 'radioA'\n"
              "config wifi-iface 's1'\n\toption device 'radioB'\n"
              "config wifi-iface 's1b'\n\toption device 'radioA'\n");
  // Both sections are on the bus radio, but UCI puts s1 under radioB and s1b under radioA, so two
  // configured radios are candidates.
  openWrtWirelessRadioStatus bus;
  bus.Interfaces.push_back({.Section = "s1"});
  bus.Interfaces.push_back({.Section = "s1b"});
  auto uci = *f.b->wifi->readWirelessRadioStatusFromUCI();
  // phyX matches no name, so the shared sections decide, and the tie goes to radioA although
  // radioB comes first in the file.
  EXPECT_EQ(f.b->wifi->configuredRadioForRuntime(uci, "phyX", bus), "radioA");
  // A name match, after trimming, beats the shared sections.
  EXPECT_EQ(f.b->wifi->configuredRadioForRuntime(uci, " radioB ", bus), "radioB");
  // With neither a name match, a shared section nor a number there is no answer.
  EXPECT_EQ(f.b->wifi->configuredRadioForRuntime(uci, "wat", {}), "");
  EXPECT_EQ(f.b->wifi->configuredRadioForRuntime(uci, "phy1", {}), "radioB");  // position 1 by name
  EXPECT_EQ(f.b->wifi->configuredRadioForRuntime(uci, "radio3", {}), "phy3");
}

// Radios whose configuration has no interface take their devices from the runtime inventory; the
// second half checks which operstate texts count as up.
TEST(OpenWrtWiFiInventory, RuntimeDevicesBandsAndOperstate) {
  struct {
    int64_t freq;
    const char* band;
  } bands[] = {{2412, "2g"}, {5180, "5g"}, {5955, "6g"}, {2000, ""}};
  for (const auto& c : bands) {
    // A new fixture for each row keeps the files and runtime entries of the last row out.
    wifiFixture f;
    f.dir.write("config/wireless", "config wifi-device 'radio0'\n");
    f.runtimeFails = false;
    f.runtime = {{.Name = "wlan0", .PHY = 0, .Mode = "ap", .Frequency = c.freq}};
    // "dormant" is used here because the checks below expect such a device, and with it the radio,
    // to be up.
    f.device("wlan0", "phy0", "dormant");
    auto m = f.radios();
    ASSERT_EQ(m.at("radio0").Interfaces.size(), 1u);
    const auto& i = m.at("radio0").Interfaces[0];
    // A runtime-only interface has no UCI section, so the device name serves as its section and
    // Configured stays false.
    EXPECT_EQ(i.Section, "wlan0");
    EXPECT_EQ(i.IfName, "wlan0");
    EXPECT_TRUE(i.Up);
    EXPECT_FALSE(i.Configured);
    EXPECT_EQ(i.Config, json({{"mode", "ap"}, {"ifname", "wlan0"}}));
    // Index access on a missing key would insert null, which is not equal to "". The 2000 row
    // therefore also shows that the band key is written with an empty text.
    EXPECT_EQ(m.at("radio0").Config["band"], c.band) << c.freq;
    EXPECT_TRUE(m.at("radio0").Up);
  }
  // A radio with a configured interface gets no runtime-only one.
  wifiFixture f;
  f.dir.write("config/wireless", "config wifi-device 'radio0'\nconfig wifi-iface 'a'\n\toption device 'radio0'\n");
  f.device("wlan5", "phy0");
  EXPECT_THAT(sections(f.radios().at("radio0")), ElementsAre("a"));

  // The check ignores case and accepts "unknown", which many drivers report for a working device.
  // The text is written without a line feed here, unlike in device().
  for (auto [state, up] : std::vector<std::pair<const char*, bool>>{
           {"unknown", true}, {"dormant", true}, {"UP", true}, {"lowerlayerdown", false}, {"down", false},
           {"notpresent", false}}) {
    f.dir.write("net/wlan5/operstate", state);
    EXPECT_EQ(f.b->wifi->runtimeInterfaceUp("wlan5"), up) << state;
  }
  std::filesystem::remove(f.dir.file("net/wlan5/operstate"));
  // Without the file and without a system answer the device counts as down.
  EXPECT_FALSE(f.b->wifi->runtimeInterfaceUp("wlan5"));
  // With the file gone the system's answer is used, and now it says up.
  f.b->wifi->readers.osInterfaceUp = [](const std::string& n) -> std::optional<bool> { return n == "wlan5"; };
  EXPECT_TRUE(f.b->wifi->runtimeInterfaceUp("wlan5"));
}

// Checks which folder entries become interfaces and how the small sysfs files of a device are
// read.
TEST(OpenWrtWiFiInventory, SysfsDiscoveryAndNames) {
  wifiFixture f;
  // The "hostapd." prefix is cut off, so this entry is expected as wlan1.
  f.device("hostapd.wlan1", "phy1");
  f.device("wlan0", "phy0");
  // Linux keeps interface names in 16 bytes with the closing NUL, so 15 characters is the longest
  // name; the two 16-byte names must be left out and the 15-byte one kept.
  f.device("wlan0123456789ab", "phy2");  // 16 bytes
  f.device("wlan012345678901", "phy3");  // 16 bytes
  f.device("wlan01234567890", "phy3");   // 15 bytes
  // eth7 has no phy80211 entry and so is no Wi-Fi device.
  f.dir.write("net/eth7/operstate", "up");
  EXPECT_THAT(f.b->wifi->discoverWiFiInterfacesFromSysfs(), ElementsAre("wlan0", "wlan01234567890", "wlan1"));
  f.dir.write("net/wlan0/phy80211/index", " 4\n");
  // The index file beats the number in the phy name: wlan0 sits on phy0 but reports 4. The blank
  // and the line feed around the number are ignored.
  EXPECT_EQ(f.b->wifi->runtimePHYIndex("wlan0"), 4);
  // No index file here, so the 3 comes from the name phy3; eth7 has neither and gives 0.
  EXPECT_EQ(f.b->wifi->runtimePHYIndex("wlan01234567890"), 3);
  EXPECT_EQ(f.b->wifi->runtimePHYIndex("eth7"), 0);
  f.dir.write("net/wlan0/address", "02:11:22:33:44:55\n");
  EXPECT_EQ(hardwareAddrString(*f.b->wifi->runtimeHardwareAddr("wlan0")), "02:11:22:33:44:55");
  // The dotted form of three groups is read as the same six bytes.
  f.dir.write("net/wlan0/address", "0211.2233.4455");
  EXPECT_EQ(hardwareAddrString(*f.b->wifi->runtimeHardwareAddr("wlan0")), "02:11:22:33:44:55");
  // Five bytes are no hardware address, so there is no value rather than a short one.
  f.dir.write("net/wlan0/address", "02:11:22:33:44");
  EXPECT_FALSE(f.b->wifi->runtimeHardwareAddr("wlan0"));
  // Names that are no single path element never reach the folder.
  for (const char* bad : {"", " ", "a b", "../net", "..", "x/y", "wl\tan", "wl\nan"}) {
    EXPECT_EQ(f.b->wifi->existingWiFiIfName(bad), "") << bad;
  }
  // Blanks around a valid name are trimmed, while a blank inside one refuses it, as "a b" above
  // shows.
  EXPECT_EQ(f.b->wifi->existingWiFiIfName(" wlan0 "), "wlan0");
  // A client in the runtime record is called "station"; wlan1 has no record and falls back to
  // "ap".
  f.infos["wlan0"].Mode = InterfaceInfo::kModeClient;
  EXPECT_EQ(f.b->wifi->runtimeWiFiMode("wlan0"), "station");
  EXPECT_EQ(f.b->wifi->runtimeWiFiMode("wlan1"), "ap");
}

// Checks the parsing of mode texts, which come in several notations, and the merge of two lists of
// channel width modes.
TEST(OpenWrtWiFiInventory, HWAndHTModeTexts) {
  // Turns the flags back into a list in a fixed order, so each case compares with one short text.
  auto modes = [](std::vector<std::string> t) {
    auto m = parseWiFiHWModes(t);
    std::string out;
    for (auto [on, n] : std::vector<std::pair<bool, const char*>>{
             {m.A, "a"}, {m.B, "b"}, {m.G, "g"}, {m.N, "n"}, {m.AC, "ac"}, {m.AX, "ax"}, {m.BE, "be"}}) {
      if (on) out += std::string(out.empty() ? "" : ",") + n;
    }
    return out;
  };
  // The standard's prefix is cut and the rest split at "/". Letters run together, as in the next
  // case, are not taken apart and give nothing.
  EXPECT_EQ(modes({"802.11b/g/n"}), "b,g,n");
  EXPECT_EQ(modes({"802.11bgn"}), "");
  EXPECT_EQ(modes({"AC", "ax"}), "ac,ax");
  // Brackets, quotes and the bar are separators too.
  EXPECT_EQ(modes({"[\"a\"|\"be\"]"}), "a,be");
  // Both lists are trimmed, put in capitals, freed of the comma, sorted and joined without
  // duplicates: HT20 occurs twice and stays once. "auto" is no mode and drops out, NOHT stays.
  EXPECT_THAT(mergeWiFiHTModes({"ht20", " [VHT80]"}, {"HE40,", "NOHT", "auto", "HT20"}),
              ElementsAre("HE40", "HT20", "NOHT", "VHT80"));
}

// Checks where capabilities come from, the kernel's wiphy record and the bus, and then which
// interfaces of a radio may be reported.
TEST(OpenWrtWiFiInventory, CapabilitiesAndReportableInterfaces) {
  wifiFixture f;
  // A blank interface name yields no modes at all, which differs from a set with every flag off.
  EXPECT_EQ(f.b->wifi->readOpenWrtWiFiCapabilities(base::Background(), "  ").first, std::nullopt);
  f.b->wifi->readers.wiphy = std::make_shared<wiphyCache>([](const std::string&) -> base::Result<Wiphy> {
    Wiphy w;
    // The band claims HT and HE, but 802.11n is not used in 6 GHz. So AX is on, N stays off, and
    // the widths 20 and 80 give only HE20 and HE80.
    w.Bands.push_back({.Band = "6GHz", .HT = true, .HE = true, .Widths = {20, 80}});
    return w;
  });
  auto [m, ht] = f.b->wifi->readOpenWrtWiFiCapabilities(base::Background(), "wlan0");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->AX);
  EXPECT_FALSE(m->N);
  EXPECT_THAT(ht, ElementsAre("HE20", "HE80"));
  // The bus adds what it knows; a reply of the wrong kind adds nothing.
  f.bus["iwinfo.info"] = R"({"hwmodes": ["a", "n"], "htmodes": ["HT40"]})";
  auto both = f.b->wifi->readOpenWrtWiFiCapabilities(base::Background(), "wlan0");
  // The bus result is a union with the wiphy one: A and N are added and AX stays.
  EXPECT_TRUE(both.first->A && both.first->N && both.first->AX);
  EXPECT_THAT(both.second, ElementsAre("HE20", "HE80", "HT40"));
  f.bus["iwinfo.info"] = R"({"hwmodes": "a"})";
  // hwmodes is a text instead of an array here, so the bus adds nothing; the value itself is still
  // there from the wiphy.
  EXPECT_FALSE(f.b->wifi->readOpenWrtWiFiCapabilities(base::Background(), "wlan0").first->A);

  openWrtWirelessRadioStatus r;
  // Four interfaces: two that qualify in reverse order, one whose SSID is blank, and one that is
  // not configured.
  r.Interfaces.push_back({.Section = "wifinet1", .Config = {{"ssid", "b"}}, .Configured = true});
  r.Interfaces.push_back({.Section = "default_radio0", .Config = {{"ssid", "a"}}, .Configured = true});
  r.Interfaces.push_back({.Section = "blank", .Config = {{"ssid", "  "}}, .Configured = true});
  r.Interfaces.push_back({.Section = "wlan9", .IfName = "wlan9", .Config = {{"ssid", "rt"}}});
  std::vector<std::string> got;
  for (const auto& i : f.b->wifi->reportableWiFiInterfaces(r)) got.push_back(i.Section);
  // The result is sorted by section name; the blank SSID and the runtime-only interface are left
  // out.
  EXPECT_THAT(got, ElementsAre("default_radio0", "wifinet1"));
}

// radio1 stands before radio0 in the file, so a row order taken from the file would show: row 1
// must be radio0. The interfaces cover an access point, a station, a monitor and a disabled mesh.
const char* kTwoRadios =
    "config wifi-device 'radio1'\n\toption band '5g'\n\toption channel 'auto'\n\toption txpower '17'\n\n"
    "config wifi-device 'radio0'\n\toption band '2g'\n\toption channel '6'\n\toption htmode 'HE80'\n"
    "\toption disabled '0'\n\n"
    "config wifi-iface 'default_radio0'\n\toption device 'radio0'\n\toption ifname 'wlan0'\n\toption mode 'ap'\n"
    "\toption ssid '  spaced'\n\toption key 'secret-key-1'\n\toption hidden '1'\n\n"
    "config wifi-iface 'sta0'\n\toption device 'radio0'\n\toption ifname 'wlan0s'\n\toption mode 'sta'\n"
    "\toption ssid 'upstream'\n\n"
    "config wifi-iface 'mon'\n\toption device 'radio1'\n\toption mode 'monitor'\n\toption ssid 'm'\n\n"
    "config wifi-iface 'mesh1'\n\toption device 'radio1'\n\toption mode 'mesh'\n\toption ssid 'mesh'\n"
    "\toption disabled '1'\n";

// Follows one router through the whole writer: radio rows, SSID rows, and the access point or end
// point row that each interface mode calls for.
TEST(OpenWrtWiFiWriter, DeviceWiFiFromAFixtureRouter) {
  wifiFixture f;
  f.dir.write("config/wireless", kTwoRadios);
  f.device("wlan0", "phy0", "up", "02:00:00:00:00:01");
  f.device("wlan0s", "phy0", "down", "02:00:00:00:00:02");
  // The record has no SSID and no usable BSSID, so the SSID must come from UCI with its leading
  // blanks, and the BSSID from the device's own address.
  f.infos["wlan0"] = {.Name = "wlan0", .SSID = "", .BSSID = "00:00:00:00:00:00", .Frequency = 2437, .Noise = -95};
  f.infos["wlan0s"] = {.Name = "wlan0s", .BSSID = "02:00:00:00:00:02"};
  // The levels are known, but radio0 has no txpower option, so its TransmitPower is expected as
  // -1.
  f.levels["wlan0"] = {8, 11, 14, 17, 18, 19, 20};
  const auto m = f.collect();
  const auto all = fieldTexts(m);
  // The channel is 6, as in UCI, and the width comes from the digits of htmode HE80.
  EXPECT_THAT(fieldTexts(m, "Device.WiFi.Radio.1."),
              IsSupersetOf({"Device.WiFi.Radio.1.Enable=true", "Device.WiFi.Radio.1.Status=Up",
                            "Device.WiFi.Radio.1.Name=radio0", "Device.WiFi.Radio.1.OperatingFrequencyBand=2.4GHz",
                            "Device.WiFi.Radio.1.Channel=6", "Device.WiFi.Radio.1.Stats.Noise=-95",
                            "Device.WiFi.Radio.1.AutoChannelEnable=false",
                            "Device.WiFi.Radio.1.OperatingChannelBandwidth=80MHz",
                            "Device.WiFi.Radio.1.CurrentOperatingChannelBandwidth=80MHz",
                            "Device.WiFi.Radio.1.TransmitPower=-1"}));
  // radio1: auto channel, no htmode, no runtime facts, txpower without levels.
  auto r2 = fieldTexts(m, "Device.WiFi.Radio.2.");
  // A radio that is enabled but has nothing running is Dormant, not Down. Unknown facts are left
  // out, which the three negative checks below prove.
  EXPECT_THAT(r2, IsSupersetOf({"Device.WiFi.Radio.2.Status=Dormant", "Device.WiFi.Radio.2.AutoChannelEnable=true",
                                "Device.WiFi.Radio.2.OperatingChannelBandwidth=Unknown",
                                "Device.WiFi.Radio.2.OperatingFrequencyBand=5GHz"}));
  EXPECT_THAT(r2, Not(Contains(HasSubstr("Radio.2.Channel="))));
  EXPECT_THAT(r2, Not(Contains(HasSubstr("CurrentOperatingChannelBandwidth"))));
  EXPECT_THAT(r2, Not(Contains(HasSubstr("Radio.2.TransmitPower="))));
  // SSID rows in section order per radio: default_radio0, sta0, then mesh1, mon.
  EXPECT_THAT(fieldTexts(m, "Device.WiFi.SSID.1."),
              ElementsAre("Device.WiFi.SSID.1.Enable=true", "Device.WiFi.SSID.1.Status=Up",
                          "Device.WiFi.SSID.1.Name=wlan0", "Device.WiFi.SSID.1.SSID=  spaced",
                          "Device.WiFi.SSID.1.LowerLayers=Device.WiFi.Radio.1.",
                          "Device.WiFi.SSID.1.MACAddress=02:00:00:00:00:01",
                          "Device.WiFi.SSID.1.BSSID=02:00:00:00:00:01"));
  // hidden '1' turns into SSIDAdvertisementEnabled=false, the option's opposite.
  EXPECT_THAT(fieldTexts(m, "Device.WiFi.AccessPoint.1."),
              ElementsAre("Device.WiFi.AccessPoint.1.Enable=true", "Device.WiFi.AccessPoint.1.Status=Enabled",
                          "Device.WiFi.AccessPoint.1.SSIDReference=Device.WiFi.SSID.1.",
                          "Device.WiFi.AccessPoint.1.SSIDAdvertisementEnabled=false"));
  // The station interface: its reader BSSID is its own address, so no BSSID.
  EXPECT_THAT(fieldTexts(m, "Device.WiFi.SSID.2."), Not(Contains(HasSubstr("BSSID"))));
  EXPECT_THAT(fieldTexts(m, "Device.WiFi.EndPoint.1."),
              ElementsAre("Device.WiFi.EndPoint.1.Enable=true", "Device.WiFi.EndPoint.1.Status=Enabled",
                          "Device.WiFi.EndPoint.1.SSIDReference=Device.WiFi.SSID.2."));
  // mesh1 (disabled, no device) gets an access point; mon only its SSID row.
  EXPECT_THAT(fieldTexts(m, "Device.WiFi.SSID.3."),
              IsSupersetOf({"Device.WiFi.SSID.3.Name=mesh1", "Device.WiFi.SSID.3.Status=Down"}));
  EXPECT_THAT(fieldTexts(m, "Device.WiFi.AccessPoint.2."),
              IsSupersetOf({"Device.WiFi.AccessPoint.2.Enable=false", "Device.WiFi.AccessPoint.2.Status=Disabled",
                            "Device.WiFi.AccessPoint.2.SSIDReference=Device.WiFi.SSID.3."}));
  EXPECT_THAT(fieldTexts(m, "Device.WiFi.SSID.4."), Contains("Device.WiFi.SSID.4.Name=mon"));
  // Four SSID rows but only two access points and one end point: the monitor interface counts only
  // as an SSID.
  EXPECT_THAT(all, IsSupersetOf({"Device.WiFi.RadioNumberOfEntries=2", "Device.WiFi.SSIDNumberOfEntries=4",
                                 "Device.WiFi.AccessPointNumberOfEntries=2", "Device.WiFi.EndPointNumberOfEntries=1"}));
  // No Wi-Fi key reaches the data model.
  EXPECT_THAT(all, Not(Contains(HasSubstr("secret-key-1"))));

  // A disabled radio is down whatever its state.
  f.dir.write("config/wireless", "config wifi-device 'radio0'\n\toption disabled '1'\n");
  EXPECT_THAT(fieldTexts(f.collect(), "Device.WiFi.Radio.1."),
              IsSupersetOf({"Device.WiFi.Radio.1.Enable=false", "Device.WiFi.Radio.1.Status=Down"}));
}

// Without a wireless file the counters must still be written, so that a reader can tell zero rows
// from a missing answer.
TEST(OpenWrtWiFiWriter, NoRadioWritesTheCountersAndTheCapabilityDefaults) {
  wifiFixture f;
  EXPECT_THAT(fieldTexts(f.collect()),
              ElementsAre("Device.WiFi.RadioNumberOfEntries=0", "Device.WiFi.SSIDNumberOfEntries=0",
                          "Device.WiFi.AccessPointNumberOfEntries=0", "Device.WiFi.EndPointNumberOfEntries=0"));
  // Through the collection plan too.
  const std::vector<std::string> paths = {"Device.WiFi."};
  // Takes the public Collect path, to prove that "Device.WiFi." leads to the same writer.
  auto m = f.b->Collect(base::Background(), paths);
  ASSERT_TRUE(m);
  EXPECT_THAT(fieldTexts(*m), Contains("Device.WiFi.RadioNumberOfEntries=0"));

  // The radio has a txpower of auto and no device that could give levels or widths. The field list
  // must then still hold the defaults -1 and Auto.
  f.dir.write("config/wireless", "config wifi-device 'radio0'\n\toption txpower 'auto'\n");
  EXPECT_THAT(fieldTexts(f.collect(), "Device.WiFi.Radio.1.Transmit"),
              ElementsAre("Device.WiFi.Radio.1.TransmitPowerSupported=-1"));
  EXPECT_THAT(fieldTexts(f.collect(), "Device.WiFi.Radio.1.SupportedOperatingChannelBandwidths"),
              ElementsAre("Device.WiFi.Radio.1.SupportedOperatingChannelBandwidths=Auto"));
}

// Checks how a radio finds its device and how that device's frequency becomes a channel number.
TEST(OpenWrtWiFiWriter, RadioDeviceAndChannel) {
  wifiFixture f;
  f.dir.write("config/wireless", "config wifi-device 'radio1'\n\toption channel 'auto'\n");
  f.dir.write("net/wlan7/phy80211/name", "phy1\n");
  // No interface section names a device, so wlan7 is found through its phy1, whose number fits
  // radio1. radio2 has no such device.
  EXPECT_EQ(f.b->wifi->radioToIfname("radio1"), "wlan7");
  EXPECT_EQ(f.b->wifi->radioToIfname("radio2"), "");
  f.dir.write("config/wireless",
              "config wifi-device 'radio1'\nconfig wifi-iface\n\toption device 'radio1'\n\toption ifname 'wlan7'\n");
  // At 5 GHz the channel is (5180 - 5000) / 5 = 36, and at 6 GHz (5955 - 5950) / 5 = 1. 2484 is
  // the special case 14 outside the 5 MHz grid. 58320 lies above these bands and gives 0.
  for (auto [freq, ch] : std::vector<std::pair<int64_t, int64_t>>{{5180, 36}, {2484, 14}, {5955, 1}, {58320, 0}}) {
    f.infos["wlan7"] = {.Name = "wlan7", .Frequency = freq};
    EXPECT_EQ(f.b->wifi->currentRadioChannel("radio1"), ch) << freq;
  }
  EXPECT_EQ(f.b->wifi->currentRadioChannel("radio9"), 0);
  // Calling an empty std::function throws, so the code has to test the reader before using it; 0
  // stands for no known channel.
  f.b->wifi->readers.info = nullptr;
  EXPECT_EQ(f.b->wifi->currentRadioChannel("radio1"), 0);
}

// Sets: the wireless file after each one.
const char* kSetRouter =
    "config wifi-device 'radio0'\n\toption band '5g'\n\toption channel '36'\n\toption htmode 'VHT80'\n\n"
    "config wifi-device 'radio1'\n\toption band '2g'\n\toption channel 'auto'\n\toption htmode 'HT20'\n\n"
    "config wifi-iface 'default_radio0'\n\toption device 'radio0'\n\toption ifname 'wlan0'\n\toption ssid 'a'\n\n"
    "config wifi-iface 'sta1'\n\toption device 'radio1'\n\toption mode 'sta'\n\toption ssid 'b'\n\n"
    "config wifi-iface\n\toption device 'radio1'\n\toption ssid ''\n";

// Each set here must be refused with its own text and leave the file alone. The paths come first,
// then the values.
TEST(OpenWrtWiFiSettings, RowResolutionAndClaims) {
  wifiFixture f;
  f.dir.write("config/wireless", kSetRouter);
  f.device("wlan0", "phy0");
  struct {
    const char* path;
    Value v;
    const char* err;  // "" success
  } cases[] = {
      {"Device.WiFi.EndPoint.1.Enable", Bool(true), "nusp: path unsupported"},
      {"Device.WiFi.Radio.1.Name", String("x"), "nusp: path unsupported"},
      {"Device.WiFi.Radio.9.Enable", Bool(true), "nusp: path not found"},
      {"Device.WiFi.Radio.0.Enable", Bool(true), "nusp: path not found"},
      {"Device.WiFi.Radio.9.Name", Bool(true), "nusp: path not found"},
      {"Device.WiFi.Radio.1.", Bool(true), "nusp: path unsupported"},
      {"Device.WiFi.SSID.0.SSID", String("x"), "nusp: path not found"},
      {"Device.WiFi.SSID.1.SSIDAdvertisementEnabled", Bool(true), "nusp: path unsupported"},
      {"Device.WiFi.AccessPoint.3.Enable", Bool(true), "nusp: path not found"},
      {"Device.WiFi.Radio.1.TransmitPower", Int(101), "nusp openwrt transmit power must be -1 or 0..100 percent"},
      {"Device.WiFi.Radio.1.TransmitPower", String("high"), "nusp openwrt transmit power must be -1 or 0..100 percent"},
      {"Device.WiFi.Radio.1.OperatingFrequencyBand", String("60GHz"),
       "nusp openwrt WiFi band must be 2.4GHz, 5GHz, or 6GHz"},
      {"Device.WiFi.Radio.1.OperatingChannelBandwidth", String("10"),
       "nusp openwrt invalid WiFi channel bandwidth \"10\""},
      {"Device.WiFi.Radio.2.AutoChannelEnable", Bool(false),
       "nusp openwrt radio channel must be selected before automatic channel selection can be disabled"},
      {"Device.WiFi.SSID.1.SSID", String("bad\nline"), "uci: option ssid value holds a line feed, carriage return or NUL"},
  };
  // Kept to compare byte for byte after all the cases, since one check at the end covers every
  // refusal.
  const auto before = f.read("config/wireless");
  for (const auto& c : cases) {
    auto err = f.set(c.path, c.v);
    // The row is looked up before the field: Radio.9.Name is "not found", while Radio.1.Name, on a
    // row that exists, is "unsupported". Row 0 is refused too, as rows count from 1.
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.path;
  }
  EXPECT_EQ(f.read("config/wireless"), before);  // nothing written by a refusal
}

// Runs a chain of sets on one file and looks for exact pieces of the text after each. The order
// matters: later cases expect what earlier ones wrote.
TEST(OpenWrtWiFiSettings, WritesGiveGoldenUCI) {
  wifiFixture f;
  f.device("wlan0", "phy0");
  // UCI txpower is in dBm, so 17 against a top level of 20 is 3 dB less, about half the power,
  // which fits 50 percent. 40 percent falls between 14, about a quarter, and 17, and is refused.
  f.levels["wlan0"] = {8, 11, 14, 17, 18, 19, 20};
  // Gives radio0 a current channel, (5180 - 5000) / 5 = 36. Turning automatic selection off needs
  // it, as the band set before has put the channel option to auto.
  f.infos["wlan0"] = {.Name = "wlan0", .Frequency = 5180};
  struct {
    const char* path;
    Value v;
    const char* err;
    std::vector<const char*> present;
  } cases[] = {
      {"Device.WiFi.Radio.1.Enable", String("true"), "", {"config wifi-device 'radio0'\n\toption band '5g'\n\toption channel '36'\n\toption htmode 'VHT80'\n\toption disabled '1'\n"}},
      {"Device.WiFi.Radio.1.TransmitPower", Int(50), "", {"\toption txpower '17'\n"}},
      {"Device.WiFi.Radio.1.TransmitPower", Int(40), "nusp openwrt transmit power 40 is not supported; refresh TransmitPowerSupported", {}},
      {"Device.WiFi.Radio.1.OperatingFrequencyBand", String("5GHz"), "", {"\toption band '5g'\n\toption channel 'auto'\n"}},
      {"Device.WiFi.Radio.1.AutoChannelEnable", Bool(false), "", {"\toption channel '36'\n"}},
      {"Device.WiFi.Radio.1.Channel", Uint(44), "", {"\toption channel '44'\n"}},
      {"Device.WiFi.SSID.1.SSID", String("  blanks kept "), "", {"\toption ssid '  blanks kept '\n"}},
      {"Device.WiFi.SSID.3.SSID", String("third"), "", {"config wifi-iface\n\toption device 'radio1'\n\toption ssid 'third'\n"}},
      {"Device.WiFi.AccessPoint.1.SSIDAdvertisementEnabled", Bool(false), "", {"\toption ssid '  blanks kept '\n\toption hidden '1'\n"}},
      {"Device.WiFi.Radio.2.OperatingStandards", String("b,g,n"), "", {"\toption htmode 'HT20'\n\toption legacy_rates '1'\n"}},
      {"Device.WiFi.Radio.2.OperatingStandards", String("b"), "nusp openwrt cannot represent OperatingStandards b exactly with UCI htmode/legacy_rates/require_mode; resulting set would be b,g", {}},
      {"Device.WiFi.Radio.2.OperatingStandards", String("ax"), "nusp openwrt cannot enforce an ax/be-only profile on this radio; include the compatible n/ac standards", {}},
      {"Device.WiFi.Radio.1.OperatingStandards", String("ac"), "", {"\toption htmode 'VHT80'\n", "\toption legacy_rates '0'\n\toption require_mode 'ac'\n"}},
      {"Device.WiFi.Radio.1.OperatingStandards", String("a,n,ac"), "", {"\toption legacy_rates '0'\n\n"}},
      {"Device.WiFi.Radio.1.TransmitPower", Int(-1), "", {}},
  };
  // Written once before the loop and not for each case, so the changes add up.
  f.dir.write("config/wireless", kSetRouter);
  for (const auto& c : cases) {
    auto err = f.set(c.path, c.v);
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.path;
    const auto text = f.read("config/wireless");
    // An expected refusal has an empty list, so only its error text is compared.
    for (const char* p : c.present) EXPECT_THAT(text, HasSubstr(p)) << c.path;
  }
  const auto text = f.read("config/wireless");
  // TransmitPower -1 removes the option instead of writing a number.
  EXPECT_THAT(text, Not(HasSubstr("txpower")));
  // "ac" alone needed require_mode; the later "a,n,ac" must take it away again, or older clients
  // would stay shut out.
  EXPECT_THAT(text, Not(HasSubstr("require_mode")));
}

// Several sets in a row must share one reload, because a reload interrupts the radios.
TEST(OpenWrtWiFiSettings, ABurstOfSetsGivesOneReload) {
  wifiFixture f;
  f.dir.write("config/wireless", kSetRouter);
  // The fake clock stands still during the sets, so the reload asked for by the first one is still
  // waiting when the others arrive.
  for (const char* ssid : {"one", "two", "three"}) ASSERT_FALSE(f.set("Device.WiFi.SSID.1.SSID", String(ssid)));
  ASSERT_FALSE(f.set("Device.WiFi.Radio.1.OperatingFrequencyBand", String("5GHz")));
  ASSERT_TRUE(f.drain());
  // Exactly one run after the drain, and the file holds the last SSID: joining the reloads loses
  // no write.
  EXPECT_EQ(f.reloadRuns(), 1u);
  EXPECT_THAT(f.read("config/wireless"), HasSubstr("option ssid 'three'"));
}

// Checks how a list of standards becomes the three options htmode, legacy_rates and require_mode,
// or why it cannot. For "ac" on HT40 the width 40 stays and the family changes, giving VHT40.
// "a,n,ax" fails because an HE mode at 5 GHz also brings ac, which was not asked for.
TEST(OpenWrtWiFiSettings, StandardsTable) {
  struct {
    const char* band;
    const char* htmode;
    std::vector<std::string> modes;
    const char* request;
    const char* result;  // "htmode,legacy,require" or the error
  } cases[] = {
      {"2g", "HT20", {}, "b,g,n", "HT20,1,"},
      {"2g", "HE40", {"HE20", "HE40", "HT20", "HT40"}, "n,ax", "HE40,0,n"},
      {"5g", "VHT80", {}, "a,n,ac", "VHT80,0,"},
      {"5g", "HT40", {}, "ac", "VHT40,0,ac"},
      {"5g", "VHT80", {}, "a,n,ax",
       "nusp openwrt cannot represent OperatingStandards a,n,ax exactly with UCI htmode/legacy_rates/require_mode; "
       "resulting set would be a,n,ac,ax"},
      {"5g", "VHT80", {"HT20", "HT40"}, "a,n,ac",
       "nusp openwrt requested 802.11 generation is not supported by this radio"},
      {"6g", "HE160", {}, "ax", "HE160,0,"},
      {"6g", "HE160", {}, "n,ax", "nusp openwrt 802.11n is not valid in 6GHz"},
      {"", "HE160", {}, "ax", "nusp openwrt radio band must be known before setting OperatingStandards"},
  };
  for (const auto& c : cases) {
    wifiFixture f;
    f.device("wlan0", "phy0");
    // An empty list makes the reader succeed without modes, and the request is then not limited by
    // the device; the filled lists do limit it.
    f.htModes["wlan0"] = c.modes;
    // The odd require_mode 'x' is there from the start, so an empty third part in the result
    // proves that the option was removed and not just never written.
    f.dir.write("config/wireless", std::string("config wifi-device 'radio0'\n\toption band '") + c.band +
                                       "'\n\toption htmode '" + c.htmode + "'\n\toption require_mode 'x'\n" +
                                       "config wifi-iface\n\toption device 'radio0'\n\toption ifname 'wlan0'\n");
    auto err = f.set("Device.WiFi.Radio.1.OperatingStandards", String(c.request));
    std::string got;
    if (err) {
      got = err.Text();
    } else {
      // Reads the written file back through the UCI reader, so the check covers the options'
      // values and not their layout. Section 0 is the radio, the first header in the text.
      auto cfg = *f.b->uci->reader.readUCIConfig("wireless");
      const auto& o = cfg.Sections[0].Options;
      // A removed option reads as empty text; at() alone would throw for it.
      auto opt = [&](const char* k) { return o.count(k) ? o.at(k) : std::string(); };
      got = opt("htmode") + "," + opt("legacy_rates") + "," + opt("require_mode");
    }
    EXPECT_EQ(got, c.result) << c.band << " " << c.request;
  }
}

// Checks width changes against the device's list of modes, and then the two mode pickers on their
// own.
TEST(OpenWrtWiFiSettings, BandwidthAgainstHTModes) {
  wifiFixture f;
  f.device("wlan0", "phy0");
  f.htModes["wlan0"] = {"HE20", "HE40", "HE80", "HT20", "HT40"};
  f.dir.write("config/wireless", kSetRouter);
  // The lambda returns the text by value, as the parsed configuration is a temporary that is gone
  // when the call ends. Each call reads the file again.
  auto htmode = [&] { return f.b->uci->reader.readUCIConfig("wireless")->Sections[0].Options.at("htmode"); };
  ASSERT_FALSE(f.set("Device.WiFi.Radio.1.OperatingChannelBandwidth", String("80MHz")));
  // The radio starts at VHT80, but the device lists no VHT modes, so the width 80 moves to the HE
  // family.
  EXPECT_EQ(htmode(), "HE80");
  ASSERT_FALSE(f.set("Device.WiFi.Radio.1.OperatingChannelBandwidth", String("Auto")));
  EXPECT_EQ(htmode(), "HE80");
  auto err = f.set("Device.WiFi.Radio.1.OperatingChannelBandwidth", String("160MHz"));
  // The error names the valid widths, taken from the device's modes with Auto in front.
  EXPECT_EQ(err.Text(),
            "nusp openwrt channel bandwidth 160MHz is not supported; valid values are Auto,20MHz,40MHz,80MHz");
  // A radio without a device takes the width as it stands.
  ASSERT_FALSE(f.set("Device.WiFi.Radio.2.OperatingChannelBandwidth", String("160")));
  // The old HT20 keeps its family and only the number changes.
  EXPECT_EQ(f.b->uci->reader.readUCIConfig("wireless")->Sections[1].Options.at("htmode"), "HT160");

  // The automatic choice takes the newest family but holds the width at 80, even though EHT80
  // itself is not in the list.
  EXPECT_EQ(pickBestAutoMode({"EHT160", "EHT320"}), "EHT80");
  EXPECT_EQ(pickBestAutoMode({"VHT20", "VHT40", "VHT80", "VHT160"}), "VHT80");
  // NOHT names no family with a width, so the result is the same HT20 as for an empty list.
  EXPECT_EQ(pickBestAutoMode({"NOHT"}), "HT20");
  EXPECT_EQ(pickBestAutoMode({}), "HT20");
  // Families and widths are compared without regard to case, but the text is returned as the list
  // has it.
  EXPECT_EQ(pickModeForWidth({"ht20", "he40"}, "40"), "he40");
  // No mode has the width 160, so a mode from the list is returned rather than one made up; with
  // an empty list the next case builds it from HT and the width.
  EXPECT_EQ(pickModeForWidth({"HT20", "VHT40"}, "160"), "VHT40");
  EXPECT_EQ(pickModeForWidth({}, "80+80"), "HT80+80");
}

const char* kOneAP =
    "config wifi-device 'radio0'\n\toption band '5g'\n\toption channel 'auto'\n\n"
    "config wifi-iface 'ap0'\n\toption device 'radio0'\n\toption ifname 'wlan0'\n\toption ssid 'home'\n\n"
    "config wifi-iface 'sta0'\n\toption device 'radio0'\n\toption ifname 'wlan0s'\n\toption mode 'sta'\n"
    "\toption ssid 'upstream'\n";

// Several sources know the same stations in part. The test checks the order in which they are
// asked, which value wins, and the rows, row map and log line that follow.
TEST(OpenWrtWiFiStations, SourcesMergeInOrderAndFillTheRows) {
  wifiFixture f;
  f.dir.write("config/wireless", kOneAP);
  f.device("wlan0", "phy0");
  // The first station comes twice and the last one is on wlan7, which must not appear under wlan0.
  f.bus["device.getStaList"] = R"({"station": [
      {"mac": "02:00:00:00:00:01", "iface": "wlan0", "rssi": -50, "rx_bytes": 1, "connected_time": 10},
      {"mac": "02:00:00:00:00:01", "iface": "wlan0", "rssi": -70},
      {"mac": "02:00:00:00:00:09", "iface": "wlan7"}]})";
  f.bus["hostapd.wlan0.get_clients"] = R"({"freq": 5180, "clients": {"02:00:00:00:00:02": {"signal": -60}}})";
  // The last source for the first station: its signal -40 replaces the earlier readings, while the
  // byte count and the connected time from the device reply stay.
  f.bus["iwinfo.assoclist"] = R"({"results": [{"mac": "02:00:00:00:00:01", "signal": -40, "tx": {"rate": 6500}}]})";
  std::vector<std::string> order;
  auto& r = f.b->wifi->readers;
  // The replaced readers fail but note their calls, which makes the order of the attempts visible.
  r.hostapdAssocList = [&](const std::string& n) -> base::Result<wifiStationList> {
    order.push_back("hostapd " + n);
    return base::Unexpected(base::Error::New("socket refused"));
  };
  r.assocList = [&](const std::string& n) -> base::Result<wifiStationList> {
    order.push_back("nl80211 " + n);
    return base::Unexpected(base::Error::New("netlink down"));
  };
  r.station = [&](const std::string& n, const hardwareAddr&) -> base::Result<AssocEntry> {
    order.push_back("station " + n);
    return base::Unexpected(ErrStationNotFound);
  };
  // The sampler adds only the retransmissions to a row that other sources have already opened.
  wifiTelemetryStation st{.Interface = "wlan0", .RetransPercent = 3, .RetransPercentKnown = true};
  st.Entry.MAC = {2, 0, 0, 0, 0, 1};
  f.reading.Stations = {st};

  // The variable holds for the whole process, so it is set for this one collection and cleared at
  // once, or later tests would log differently.
  base::Setenv(diaglog::kVerboseEnv, "1");
  base::LogCapture log;
  const auto m = f.collect();
  base::Unsetenv(diaglog::kVerboseEnv);
  // The station lookup runs once for each of the two merged stations, after the list sources have
  // been tried.
  EXPECT_THAT(order, ElementsAre("hostapd wlan0", "nl80211 wlan0", "station wlan0", "station wlan0"));
  const std::string ap = "Device.WiFi.AccessPoint.1.";
  // The connected time of 10 seconds is taken off the fixture clock to give the association time.
  // The router's transmit rate 6500 is the station's downlink. The second station is known only
  // from hostapd at 5180 MHz with no newer standard named, hence "a".
  EXPECT_THAT(fieldTexts(m, ap + "AssociatedDevice"),
              ElementsAre(ap + "AssociatedDeviceNumberOfEntries=2", ap + "AssociatedDevice.1.MACAddress=02:00:00:00:00:01",
                          ap + "AssociatedDevice.1.Active=true", ap + "AssociatedDevice.1.LastDataDownlinkRate=6500",
                          ap + "AssociatedDevice.1.AssociationTime=2023-11-14T22:13:10Z",
                          ap + "AssociatedDevice.1.SignalStrength=-40", ap + "AssociatedDevice.1.Stats.BytesReceived=1",
                          ap + "AssociatedDevice.1.Retransmissions=3", ap + "AssociatedDevice.2.MACAddress=02:00:00:00:00:02",
                          ap + "AssociatedDevice.2.OperatingStandard=a", ap + "AssociatedDevice.2.Active=true",
                          ap + "AssociatedDevice.2.SignalStrength=-60"));
  EXPECT_EQ(f.stationRows, (wifiStationRowMap{{"02:00:00:00:00:01", ap + "AssociatedDevice.1."},
                                              {"02:00:00:00:00:02", ap + "AssociatedDevice.2."}}));
  EXPECT_EQ(f.observed.observedStations("wlan0").size(), 2u);
  // Only the netlink failure is listed. The refused hostapd socket does not show, as the bus
  // object answered for hostapd, and a station that is not found is no source error.
  EXPECT_TRUE(log.Contains(
      "[USP] wifi_collection_summary interface=\"wlan0\" "
      "sources_attempted=\"device.getStaList,hostapd,iwinfo-ubus,nl80211,vendor\" successful=true "
      "selected_station_count=2 errors=\"nl80211: netlink down\""))
      << ::testing::PrintToString(log.Messages());

  // Only the device reply: as it came, a MAC twice written twice.
  f.bus.erase("hostapd.wlan0.get_clients");
  f.bus.erase("iwinfo.assoclist");
  EXPECT_THAT(fieldTexts(f.collect(), ap + "AssociatedDevice"),
              IsSupersetOf({ap + "AssociatedDeviceNumberOfEntries=2", ap + "AssociatedDevice.1.SignalStrength=-50",
                            ap + "AssociatedDevice.2.SignalStrength=-70"}));
  // The map has one entry for each MAC, so for the station written twice the later row wins.
  EXPECT_EQ(f.stationRows, (wifiStationRowMap{{"02:00:00:00:00:01", ap + "AssociatedDevice.2."}}));
  // An empty list from one source: the count 0.
  f.bus.erase("device.getStaList");
  f.bus["iwinfo.assoclist"] = R"({"results": []})";
  // An empty list from a source that answered still writes the count; the next test shows that no
  // count appears when every source fails.
  EXPECT_THAT(fieldTexts(f.collect(), ap + "AssociatedDevice"), ElementsAre(ap + "AssociatedDeviceNumberOfEntries=0"));
}

// When no source answers, the station fields must be absent rather than zero, and the log must say
// why.
TEST(OpenWrtWiFiStations, AFailedNamedInterfaceLogsAndWritesNothing) {
  wifiFixture f;
  // ap1 has no device name, so there is nothing to ask for, and it must not add a log line of its
  // own.
  f.dir.write("config/wireless", kOneAP +
              std::string("config wifi-iface 'ap1'\n\toption device 'radio0'\n\toption ssid 'nameless'\n"));
  f.device("wlan0", "phy0");
  base::LogCapture log;
  const auto m = f.collect();
  EXPECT_THAT(fieldTexts(m), Not(Contains(HasSubstr("AssociatedDevice"))));
  EXPECT_TRUE(f.stationRows.empty());
  const auto lines = log.Messages();
  // Exactly one summary, for wlan0: neither the nameless access point nor the station interface
  // sta0 gives one.
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.find("wifi_collection_summary") != std::string::npos; }), 1)
      << ::testing::PrintToString(lines);
  // The errors stand in the order of the attempts, each with its source in front, and hostapd has
  // two: the socket and the bus object. Unlike the success case, this line needs no verbose
  // setting.
  EXPECT_TRUE(log.Contains(
      "interface=\"wlan0\" sources_attempted=\"device.getStaList,hostapd,iwinfo-ubus,nl80211,vendor\" "
      "successful=false selected_station_count=0 errors=\"device.getStaList: ubus call device getStaList: not found; "
      "hostapd: hostapd socket: hostapd control socket is not available; ubus: ubus call hostapd.wlan0 get_clients: "
      "not found; iwinfo-ubus: ubus call iwinfo assoclist: not found; nl80211: nl80211 station list is not "
      "available\""))
      << ::testing::PrintToString(lines);
  // A bad reply of the hostapd object names its decoding error.
  f.bus["hostapd.wlan0.get_clients"] = R"({"freq": 2412})";
  // A second capture, so that the lines of the first collection cannot satisfy this check.
  base::LogCapture again;
  f.collect();
  EXPECT_TRUE(again.Contains("ubus: hostapd returned no clients object;")) << ::testing::PrintToString(again.Messages());
}

// The sampler's snapshot fills gaps in the configured rows, adds rows for what only it knows, and
// gives way to runtime records.
TEST(OpenWrtWiFiWriter, TelemetryCompletesRowsAndAddsItsOwn) {
  wifiFixture f;
  f.dir.write("config/wireless", kOneAP);
  f.device("wlan0", "phy0", "up", "02:00:00:00:00:01");
  f.device("wlan0s", "phy0", "up", "02:00:00:00:00:02");
  f.device("wlan5", "phy1", "up", "02:00:00:00:00:05");
  f.infos["wlan5"] = {.Name = "wlan5", .SSID = "guest"};
  auto& t = f.reading;
  // phy0 belongs to the configured radio0 through its interfaces wlan0 and wlan0s; phy1 has only
  // wlan5, which no UCI section names.
  t.Radios = {{.Name = "phy0", .Frequency = 5180, .CenterFrequency = 5210, .ChannelWidth = 80, .Noise = -92,
               .Interfaces = {"wlan0", "wlan0s"}},
              {.Name = "phy1", .Frequency = 2437, .Noise = -90, .Interfaces = {"wlan5"}}};
  wifiTelemetryUplink up{.Interface = "wlan0s", .Radio = "phy0", .SSID = "up", .RetransPercent = 4,
                         .RetransPercentKnown = true};
  up.Entry.MAC = {2, 0xaa, 0, 0, 0, 1};
  up.Entry.Signal = -55, up.Entry.RxRate = 200000, up.Entry.TxRate = 100000;
  t.Uplinks = {up};
  wifiTelemetryStation st{.Interface = "wlan0", .Radio = "phy0"};
  st.Entry.MAC = {2, 0, 0, 0, 0, 7};
  // One station seen with an HE rate is enough to list ax among the radio's standards.
  st.Entry.RxRateInfo.PHY = "he";
  t.Stations = {st};
  // Of these five only wlan5 may add a row: wlan0 already has one, and the others are not in
  // access point mode.
  t.VAPs = {{.Name = "wlan6", .Radio = "phy1", .Mode = "sta"},
            {.Name = "wlan5", .Radio = "phy1", .Mode = "ap"},
            {.Name = "wlan0", .Radio = "phy0", .Mode = "ap"},
            {.Name = "wlan0.sta1", .Radio = "phy0", .Mode = "sta"},
            {.Name = "mesh0", .Radio = "phy1", .Mode = "mesh"}};
  const auto m = f.collect();
  // The configured width stays Unknown because there is no htmode, while the current width 80MHz
  // comes from the sampler. Channel 36 follows from 5180.
  EXPECT_THAT(fieldTexts(m, "Device.WiFi.Radio.1."),
              IsSupersetOf({"Device.WiFi.Radio.1.OperatingFrequencyBand=5GHz", "Device.WiFi.Radio.1.Channel=36",
                            "Device.WiFi.Radio.1.Stats.Noise=-92",
                            "Device.WiFi.Radio.1.OperatingChannelBandwidth=Unknown",
                            "Device.WiFi.Radio.1.CurrentOperatingChannelBandwidth=80MHz",
                            "Device.WiFi.Radio.1.OperatingStandards=a,n,ac,ax"}));
  // For a station interface the BSSID is the address of the uplink's access point, not the
  // interface's own.
  EXPECT_THAT(fieldTexts(m, "Device.WiFi.SSID.2.BSSID"), ElementsAre("Device.WiFi.SSID.2.BSSID=02:aa:00:00:00:01"));
  // On the uplink the router is the client, so its receive rate 200000 is the downlink. For
  // associated devices it is the other way round.
  EXPECT_THAT(fieldTexts(m, "Device.WiFi.EndPoint.1."),
              ElementsAre("Device.WiFi.EndPoint.1.Enable=true", "Device.WiFi.EndPoint.1.Status=Enabled",
                          "Device.WiFi.EndPoint.1.SSIDReference=Device.WiFi.SSID.2.",
                          "Device.WiFi.EndPoint.1.Stats.SignalStrength=-55",
                          "Device.WiFi.EndPoint.1.Stats.LastDataDownlinkRate=200000",
                          "Device.WiFi.EndPoint.1.Stats.LastDataUplinkRate=100000",
                          "Device.WiFi.EndPoint.1.Stats.Retransmissions=4"));
  // wlan5 is known only to the sampler: a radio row and an SSID row of its own.
  EXPECT_THAT(fieldTexts(m, "Device.WiFi.Radio.2."),
              ElementsAre("Device.WiFi.Radio.2.Enable=true", "Device.WiFi.Radio.2.Status=Up",
                          "Device.WiFi.Radio.2.Name=phy1", "Device.WiFi.Radio.2.OperatingFrequencyBand=2.4GHz",
                          "Device.WiFi.Radio.2.Channel=6", "Device.WiFi.Radio.2.Stats.Noise=-90"));
  EXPECT_THAT(fieldTexts(m, "Device.WiFi.SSID.3."),
              ElementsAre("Device.WiFi.SSID.3.Enable=true", "Device.WiFi.SSID.3.Status=Up",
                          "Device.WiFi.SSID.3.Name=wlan5", "Device.WiFi.SSID.3.SSID=guest",
                          "Device.WiFi.SSID.3.LowerLayers=Device.WiFi.Radio.2.",
                          "Device.WiFi.SSID.3.MACAddress=02:00:00:00:00:05",
                          "Device.WiFi.SSID.3.BSSID=02:00:00:00:00:05"));
  // A row made from the sampler stops at the SSID; no access point is claimed for it, and the
  // count below stays 1.
  EXPECT_THAT(fieldTexts(m, "Device.WiFi.AccessPoint.2."), IsEmpty());
  EXPECT_THAT(fieldTexts(m), IsSupersetOf({"Device.WiFi.RadioNumberOfEntries=2", "Device.WiFi.SSIDNumberOfEntries=3",
                                           "Device.WiFi.AccessPointNumberOfEntries=1",
                                           "Device.WiFi.EndPointNumberOfEntries=1"}));

  // A runtime record wins over the sampler and is kept for it.
  f.infos["wlan0"] = {.Name = "wlan0", .SSID = "home", .Frequency = 5500, .Channel = 100, .Noise = -97, .TxPower = 20};
  EXPECT_THAT(fieldTexts(f.collect(), "Device.WiFi.Radio.1."),
              IsSupersetOf({"Device.WiFi.Radio.1.Channel=100", "Device.WiFi.Radio.1.Stats.Noise=-97"}));
  // A runtime record without a channel leaves it to the sampler's frequency.
  f.infos["wlan0"].Channel = 0;
  EXPECT_THAT(fieldTexts(f.collect(), "Device.WiFi.Radio.1.Channel"), ElementsAre("Device.WiFi.Radio.1.Channel=36"));
  // The record was taken on wlan0 but is found under wlan0s as well, since both share one radio.
  // Setting the channel to 0 did not touch noise, power or frequency.
  auto seen = f.observed.observedRadio("wlan0s");
  ASSERT_TRUE(seen);
  EXPECT_EQ(std::tuple(seen->Noise, seen->TxPower, seen->Frequency), std::tuple(-97, 20, 5500));
}

// A configured interface without a device name and a sampled one with the same SSID are the same
// network, so it must be counted once.
TEST(OpenWrtWiFiWriter, NamelessConfiguredSSIDStandsForTheSamplersVAP) {
  wifiFixture f;
  f.dir.write("config/wireless",
              "config wifi-device 'radio0'\nconfig wifi-iface 'x'\n\toption device 'radio0'\n\toption ssid 'guest'\n");
  // The SSID in this record is the link: the sampler's entry itself carries only the device name
  // wlan5.
  f.infos["wlan5"] = {.Name = "wlan5", .SSID = "guest"};
  f.reading.Radios = {{.Name = "phy0", .Frequency = 2437, .Interfaces = {"wlan5"}}};
  f.reading.VAPs = {{.Name = "wlan5", .Radio = "phy0", .Mode = "ap"}};
  // A second SSID row for wlan5 would make the count 2.
  EXPECT_THAT(fieldTexts(f.collect()), IsSupersetOf({"Device.WiFi.RadioNumberOfEntries=1",
                                                     "Device.WiFi.SSIDNumberOfEntries=1"}));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
