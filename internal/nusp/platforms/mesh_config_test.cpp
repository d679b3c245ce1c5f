/*
 * Checks both directions between OpenWrt's wireless and network configuration and the
 * Device.NUSP_MeshTelemetry tree. The collection tests run the collector over sample files and
 * compare the rows it writes, with and without an EasyMesh row already in place. The settings
 * tests send values through Set, then look at the configuration files and at the commands recorded
 * by a fake runner. Wi-Fi reloads wait on a fake clock, so a test has to drain them before it
 * inspects the commands.
 */
#include "internal/base/testdata_testing.hpp"
#include "internal/nusp/platforms/mesh/mesh_config.hpp"

#include <gtest/gtest.h>

#include "internal/base/eventually_testing.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::fieldMap;

// Holds a backend over its own copies of the sample files, so a Set in one test changes neither
// the samples nor another test's input. b is declared after fx and is therefore released first,
// while the fixture it was made from still exists.
struct meshConfigFixture {
  testing::openWrtFixture fx;
  std::shared_ptr<OpenWrtBackend> b;
  meshConfigFixture() {
    fx.dir.write("config/wireless", readTextFile(rodiravo::testing::Testdata("mesh_config/wireless")));
    fx.dir.write("config/network", readTextFile(rodiravo::testing::Testdata("mesh_config/network")));
    b = fx.backend();
  }
  // A pending Wi-Fi reload sleeps on the fake clock: let it run first.
  ~meshConfigFixture() { EXPECT_TRUE(drain()); }
  // Each poll moves the fake clock on by one second, so a reload that sleeps on it gets to run
  // without real waiting. The result is false if the reload is still busy when Eventually gives
  // up.
  bool drain() {
    return base::testing::Eventually([&] {
      fx.clock.Advance(std::chrono::seconds(1));
      return !b->wifiReload->busy();
    });
  }
  // The collector writes into a fresh message and sees the earlier rows only through assembled.
  // The map thus holds just what the collector added, and a null assembled stands for nothing
  // collected before.
  std::map<std::string, std::string> collect(const Message* assembled) {
    Message m;
    appendOpenWrtMeshConfig(*b, base::Background(), &m, assembled);
    return fieldMap(m);
  }
};

// The trailing dots matter: kS + "1." is the prefix of a row's fields and also the exact text of a
// reference to that row.
const std::string kS = "Device.NUSP_MeshTelemetry.IEEE80211s.";
const std::string kB = "Device.NUSP_MeshTelemetry.BATMANAdv.";
const std::string kP = "Device.NUSP_MeshTelemetry.Protocol.";

// Row 1 belongs to EasyMesh, so the two 802.11s rows take 2 and 3 and batman-adv takes 4. The
// protocol count of 4 includes the row that was already there, while the per-protocol counts of 2
// and 1 cover only the collector's own objects.
TEST(MeshConfig, RowsAfterAnEasyMeshRow) {
  meshConfigFixture f;
  Message assembled;
  assembled.SetString(kP + "1.Name", "EasyMesh");
  assembled.SetString("Device.NUSP_MeshTelemetry.Status", "Partial");
  assembled.SetTime("Device.NUSP_MeshTelemetry.LastSampleTime", Instant(std::chrono::seconds(5)));
  // Indexing this map inserts an empty string for a missing key, so absence is checked with count,
  // and on keys that were not indexed before.
  auto m = f.collect(&assembled);
  EXPECT_EQ(m[kP + "2.Name"], "IEEE80211s");
  EXPECT_EQ(m[kP + "3.Name"], "IEEE80211s");
  EXPECT_EQ(m[kP + "4.Name"], "BATMANAdv");
  EXPECT_EQ(m[kP + "4.Implementation"], "batman-adv");
  EXPECT_EQ(m[kP + "3.Status"], "Disabled");
  EXPECT_EQ(m[kP + "2.PrimaryObject"], kS + "1.");
  EXPECT_EQ(m[kP + "4.PrimaryObject"], kB + "1.");
  EXPECT_EQ(m.count(kP + "1.Name"), 0u);
  EXPECT_EQ(m["Device.NUSP_MeshTelemetry.ProtocolNumberOfEntries"], "4");
  EXPECT_EQ(m["Device.NUSP_MeshTelemetry.IEEE80211sNumberOfEntries"], "2");
  EXPECT_EQ(m["Device.NUSP_MeshTelemetry.BATMANAdvNumberOfEntries"], "1");
  // The assembled summary stays as it is.
  EXPECT_EQ(m.count("Device.NUSP_MeshTelemetry.Status"), 0u);
  EXPECT_EQ(m.count("Device.NUSP_MeshTelemetry.LastSampleTime"), 0u);

  // The anonymous mesh point.
  EXPECT_EQ(m[kS + "1.Alias"], "ieee80211s-1");
  EXPECT_EQ(m.count(kS + "1.InterfaceName"), 0u);
  EXPECT_EQ(m.count(kS + "1.Network"), 0u);  // a list line, not an option
  // Numbering differs between the tables: the first 802.11s object is the second protocol row,
  // because EasyMesh holds the first.
  EXPECT_EQ(m[kS + "1.ProtocolReference"], kP + "2.");
  EXPECT_EQ(m[kS + "1.RadioReference"], "Device.WiFi.Radio.2.");
  EXPECT_EQ(m[kS + "1.Channel"], "36");
  EXPECT_EQ(m[kS + "1.MeshID"], "backhaul");
  EXPECT_EQ(m[kS + "1.Encryption"], "sae");
  EXPECT_EQ(m[kS + "1.MeshForwarding"], "true");
  EXPECT_EQ(m[kS + "1.MeshRSSIThreshold"], "-70");
  EXPECT_EQ(m.count(kS + "1.MeshMaxRetries"), 0u);
  EXPECT_EQ(m[kS + "1.MeshHWMPRootMode"], "4");
  EXPECT_EQ(m[kS + "1.MeshTTL"], "31");
  EXPECT_EQ(m[kS + "1.PeerNumberOfEntries"], "0");
  EXPECT_EQ(m[kS + "1.Enable"], "true");
  // The named, disabled one on a radio nobody knows.
  EXPECT_EQ(m[kS + "2.Alias"], "mesh5");
  EXPECT_EQ(m[kS + "2.InterfaceName"], "mesh5");
  EXPECT_EQ(m[kS + "2.MeshID"], "fallback-id");
  EXPECT_EQ(m[kS + "2.Network"], "lan");
  EXPECT_EQ(m[kS + "2.Encryption"], "unknown");
  EXPECT_EQ(m[kS + "2.Enable"], "false");
  EXPECT_EQ(m[kS + "2.Status"], "Down");
  EXPECT_EQ(m[kS + "2.MeshNoLearn"], "true");
  // The channel is a setting of the radio section, so without a known radio the field is left out
  // rather than reported as 0.
  EXPECT_EQ(m.count(kS + "2.Channel"), 0u);
  // batman-adv: anonymous, a non-boolean disabled counts as enabled.
  EXPECT_EQ(m[kB + "1.Alias"], "batman-adv-1");
  EXPECT_EQ(m[kB + "1.InterfaceName"], "bat0");
  EXPECT_EQ(m[kB + "1.Enable"], "true");
  EXPECT_EQ(m[kB + "1.GatewayBandwidth"], "10000/2000");
  EXPECT_EQ(m[kB + "1.IsolationMark"], "0x10/0xff");
  EXPECT_EQ(m[kB + "1.GatewayNumberOfEntries"], "0");
  // The mesh key is never collected.
  for (const auto& [path, value] : m) EXPECT_EQ(value.find("s3cret"), std::string::npos) << path;
}

// With nothing assembled before it, the collector starts its rows at 1 and also writes the summary
// fields that it left alone in the previous test.
TEST(MeshConfig, RowsWithoutEasyMesh) {
  meshConfigFixture f;
  auto m = f.collect(nullptr);
  EXPECT_EQ(m[kP + "1.Name"], "IEEE80211s");
  EXPECT_EQ(m[kP + "3.Name"], "BATMANAdv");
  EXPECT_EQ(m["Device.NUSP_MeshTelemetry.ProtocolNumberOfEntries"], "3");
  EXPECT_EQ(m["Device.NUSP_MeshTelemetry.Status"], "Collecting");
  // This is Unix second 1700000000, a fixed time from the fixture rather than the host's clock,
  // which is why it can be compared exactly.
  EXPECT_EQ(m["Device.NUSP_MeshTelemetry.LastSampleTime"], "2023-11-14T22:13:20Z");
}

// Uses the bare fixture, since meshConfigFixture would write the sample files. Without mesh
// sections not even a zero count may appear.
TEST(MeshConfig, EmptyConfigurationWritesNothing) {
  testing::openWrtFixture fx;
  auto b = fx.backend();
  Message m;
  appendOpenWrtMeshConfig(*b, base::Background(), &m, nullptr);
  EXPECT_TRUE(m.Fields().empty());
  // A null target must be accepted too; the check is simply that the call returns.
  appendOpenWrtMeshConfig(*b, base::Background(), nullptr, nullptr);
}

TEST(MeshConfig, Helpers) {
  Message m;
  m.SetString(kP + "3.Name", "x");
  m.SetString(kP + "x.Name", "x");
  m.SetString(kP + "7", "x");
  // The next index is one past the highest numbered row, here 3 + 1. The "x" row has no number,
  // and "7" has no field after its index, so neither counts.
  EXPECT_EQ(nextMeshProtocolIndex(&m), 4u);
  EXPECT_EQ(nextMeshProtocolIndex(nullptr), 1u);
  // Reading is lenient: case is folded and a "+ccmp" suffix is dropped, while "+tkip" turns psk
  // into psk-mixed. Setting is stricter, and RefusedValues expects an upper-case "SAE" to be
  // rejected.
  struct {
    const char* in;
    const char* want;
  } enc[] = {{"", "unknown"}, {"sae-mixed", "sae"}, {"psk2+ccmp", "psk2"}, {"psk+tkip", "psk-mixed"},
             {"PSK2", "psk2"}, {"owe", "unknown"}, {"none", "none"}};
  for (const auto& c : enc) EXPECT_EQ(normalizeOpenWrtMeshEncryption(c.in), c.want) << c.in;
}

// The collection runs the collector through the budgeted runner and it
// still sees the EasyMesh row assembled before it.
TEST(MeshConfig, BackendCollectionKeepsEasyMeshRow) {
  // The topology step is replaced by a stub that writes a single EasyMesh row, so the outcome
  // depends only on how collectAll passes earlier results on to the config step.
  meshConfigFixture f;
  for (auto& step : f.b->plan) {
    if (step.source == "openwrt.mesh.topology") {
      step.run = [](const base::Context&, Message& m) {
        m.SetString(kP + "1.Name", "EasyMesh");
        m.SetUint("Device.NUSP_MeshTelemetry.ProtocolNumberOfEntries", 1);
        m.SetString("Device.NUSP_MeshTelemetry.Status", "Partial");
        return base::Error();
      };
      step.budget = std::chrono::seconds(0);  // on the collecting task
    }
    // A generous budget keeps the step going through the budgeted runner without letting a slow
    // machine cut it short.
    if (step.source == "openwrt.mesh.config") step.budget = std::chrono::hours(1);
  }
  auto m = fieldMap(f.b->collectAll(base::Background()));
  EXPECT_EQ(m[kP + "1.Name"], "EasyMesh");
  EXPECT_EQ(m[kP + "2.Name"], "IEEE80211s");
  // One stubbed row plus the three found in the configuration; a collector that did not see the
  // stub would report 3 and overwrite row 1.
  EXPECT_EQ(m["Device.NUSP_MeshTelemetry.ProtocolNumberOfEntries"], "4");
  EXPECT_EQ(m["Device.NUSP_MeshTelemetry.Status"], "Partial");
}

// ---- settings ----

struct setCase {
  const char* path;
  Value value;
  const char* want;  // error text, "" for success, "unsupported"
};

// The order of checks shows in the table: row 9 does not exist, yet Channel 0 on it gives the
// range error, so the value is checked before the row is looked up. A valid MeshID on missing row
// 3 gives "unsupported" instead.
TEST(MeshSettings, RefusedValues) {
  // Many values sit just outside a limit: 33 characters where 32 are allowed, key lengths 7 and 65
  // around 8..64, class 257 above 256, threshold -256 below -255. The mask value 0x123456789 has
  // nine hex digits, one more than 32 bits can hold.
  setCase cases[] = {
      {"IEEE80211s.0.MeshID", String("x"), "unsupported"},
      {"IEEE80211s.3.MeshID", String("x"), "unsupported"},
      {"IEEE80211s.1.Peer.1.MACAddress", String("x"), "unsupported"},
      {"IEEE80211s.1.Alias", String("x"), "unsupported"},
      {"IEEE80211s.1.Status", String("x"), "unsupported"},
      {"BATMANAdv.2.Enable", Bool(true), "unsupported"},
      {"IEEE80211s.1.Enable", String("true"), "nusp openwrt mesh Enable must be boolean"},
      {"IEEE80211s.1.Channel", Uint(0), "nusp openwrt mesh Channel must be between 1 and 233"},
      {"IEEE80211s.9.Channel", Uint(0), "nusp openwrt mesh Channel must be between 1 and 233"},
      {"IEEE80211s.1.MeshTTL", Uint(0), "nusp openwrt mesh MeshTTL must be between 1 and 255"},
      {"IEEE80211s.1.MeshRSSIThreshold", Int(-256), "nusp openwrt mesh MeshRSSIThreshold must be between -255 and 0"},
      {"IEEE80211s.1.MeshRSSIThreshold", String("low"), "nusp openwrt mesh MeshRSSIThreshold must be an integer"},
      {"IEEE80211s.1.MeshHWMPRootMode", Float(6.5), "nusp openwrt mesh MeshHWMPRootMode must be an unsigned integer"},
      {"IEEE80211s.1.MeshHWMPRootMode", Uint(5), "nusp openwrt mesh MeshHWMPRootMode must be between 0 and 4"},
      {"IEEE80211s.1.MeshMaxPeerLinks", String("-1"), "nusp openwrt mesh MeshMaxPeerLinks must be an unsigned integer"},
      {"IEEE80211s.1.Encryption", String("SAE"), "nusp openwrt mesh Encryption=\"SAE\" is unsupported"},
      {"IEEE80211s.1.MeshID", String(std::string(33, 'm')), "nusp openwrt mesh MeshID length must be <= 32"},
      {"IEEE80211s.1.MeshID", String("  "), "nusp openwrt mesh MeshID must not be empty"},
      {"IEEE80211s.1.MeshID", Uint(7), "nusp openwrt mesh MeshID must not be empty"},
      {"IEEE80211s.1.MeshID", String("a\tb"), "nusp openwrt mesh MeshID contains control characters"},
      {"IEEE80211s.1.Network", String("lan\x7f"), "nusp openwrt mesh Network contains control characters"},
      {"IEEE80211s.1.Key", String("short12"), "nusp openwrt mesh Key length must be 8..64"},
      {"IEEE80211s.1.Key", String(std::string(65, 'k')), "nusp openwrt mesh Key length must be 8..64"},
      {"IEEE80211s.1.Key", String("secret\nkey"), "nusp openwrt mesh Key contains control characters"},
      {"BATMANAdv.1.OrigInterval", Uint(0), "nusp openwrt mesh OrigInterval must be >= 1"},
      {"BATMANAdv.1.GatewaySelectionClass", Uint(257),
       "nusp openwrt mesh GatewaySelectionClass must be between 0 and 256"},
      {"BATMANAdv.1.GatewayBandwidth", String("10\x01"),
       "nusp openwrt mesh GatewayBandwidth contains control characters"},
      {"BATMANAdv.1.RoutingAlgorithm", String("batman_v"), "nusp openwrt mesh RoutingAlgorithm=\"batman_v\" is unsupported"},
      {"BATMANAdv.1.IsolationMark", String("0X10/0xff"), "nusp openwrt mesh IsolationMark must be 0x<value>/0x<mask>"},
      {"BATMANAdv.1.IsolationMark", String("0x/0xff"), "nusp openwrt mesh IsolationMark must be 0x<value>/0x<mask>"},
      {"BATMANAdv.1.IsolationMark", String("0x123456789/0xff"),
       "nusp openwrt mesh IsolationMark must be 0x<value>/0x<mask>"},
      {"BATMANAdv.1.IsolationMark", String("0x10"), "nusp openwrt mesh IsolationMark must be 0x<value>/0x<mask>"},
  };
  // One fixture serves the whole table, because a refused value must leave no trace for the next
  // case to trip over.
  meshConfigFixture f;
  const std::string before = f.fx.read("config/wireless") + f.fx.read("config/network");
  for (const auto& c : cases) {
    auto err = f.b->Set(base::Background(), std::string("Device.NUSP_MeshTelemetry.") + c.path, c.value);
    if (std::string_view(c.want) == "unsupported") {
      // Compares the error's identity rather than its text, so the wording may change, whereas the
      // other cases pin the exact message.
      EXPECT_TRUE(base::Is(err, ErrPathUnsupported)) << c.path << ": " << err.Text();
    } else {
      // An assertion, not an expectation: without an error there would be no text to compare
      // below.
      ASSERT_TRUE(err) << c.path;
      EXPECT_EQ(err.Text(), c.want) << c.path;
    }
  }
  EXPECT_EQ(f.fx.read("config/wireless") + f.fx.read("config/network"), before);
  // Not even a reload may have been started, so a refusal has to come before any command runs.
  EXPECT_TRUE(f.fx.runner.calls().empty());
  EXPECT_TRUE(base::Is(setOpenWrtMeshParam(*f.b, base::Background(), "Device.WiFi.Radio.1.Channel", Uint(1)),
                       ErrPathUnsupported));
}

// The interface names no radio and the file has no radio section, so there is nowhere to write a
// valid channel; Set has to report that rather than put the option in the interface section.
TEST(MeshSettings, ChannelWithoutRadioSection) {
  meshConfigFixture f;
  f.fx.dir.write("config/wireless", "config wifi-iface\n\toption mode 'mesh'\n");
  EXPECT_TRUE(base::Is(f.b->Set(base::Background(), kS + "1.Channel", Uint(36)), ErrPathUnsupported));
}

// One accepted value per kind; each writes one option and reloads once.
TEST(MeshSettings, WritesAndReloads) {
  // Values are stored in UCI form, not as given: Enable is inverted into disabled, "007" becomes
  // "7" and 3.0 becomes "3". A MeshID is trimmed, but a Key keeps its outer spaces, since they are
  // part of the passphrase. Channel goes to section 0, the radio, while the interface's own
  // options go to section 4.
  struct {
    const char* path;
    Value value;
    const char* file;
    const char* section;  // index among all sections of the file
    const char* option;
    const char* text;
  } cases[] = {
      {"IEEE80211s.1.Enable", Bool(false), "wireless", "4", "disabled", "1"},
      {"IEEE80211s.1.Enable", Bool(true), "wireless", "4", "disabled", "0"},
      {"IEEE80211s.2.MeshID", String(" new-id "), "wireless", "5", "mesh_id", "new-id"},
      {"IEEE80211s.1.Key", String(" spaced key "), "wireless", "4", "key", " spaced key "},
      {"IEEE80211s.1.Channel", Uint(149), "wireless", "0", "channel", "149"},
      {"IEEE80211s.1.MeshHWMPRootMode", Float(3.0), "wireless", "4", "mesh_hwmp_rootmode", "3"},
      {"IEEE80211s.1.MeshMaxRetries", Uint(1000000), "wireless", "4", "mesh_max_retries", "1000000"},
      {"IEEE80211s.1.MeshTTL", String("007"), "wireless", "4", "mesh_ttl", "7"},
      {"IEEE80211s.1.MeshRSSIThreshold", String("-80"), "wireless", "4", "mesh_rssi_threshold", "-80"},
      {"IEEE80211s.1.MeshGateAnnouncements", Bool(true), "wireless", "4", "mesh_gate_announcements", "1"},
      {"BATMANAdv.1.GatewayMode", String(" client "), "network", "1", "gw_mode", "client"},
      {"BATMANAdv.1.GatewaySelectionClass", Uint(256), "network", "1", "gw_sel_class", "256"},
      {"BATMANAdv.1.IsolationMark", String("0x10/0xFF"), "network", "1", "isolation_mark", "0x10/0xFF"},
      {"BATMANAdv.1.Enable", Bool(false), "network", "1", "disabled", "1"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the recorded commands and the file contents down to a
    // single write.
    meshConfigFixture f;
    const std::string path = std::string("Device.NUSP_MeshTelemetry.") + c.path;
    ASSERT_FALSE(f.b->Set(base::Background(), path, c.value)) << c.path;
    // Reads the file back through the backend's own reader, so the check covers the value as
    // parsed, with quoting and spaces, rather than a piece of text.
    auto cfg = f.b->uci->reader.readUCIConfig(c.file);
    ASSERT_TRUE(cfg);
    const auto& s = cfg->Sections.at(std::stoul(c.section));
    EXPECT_EQ(s.Options.at(c.option), c.text) << c.path;
    // The Wi-Fi reload is delayed on the fake clock; without draining it first, the list of
    // commands below could still be incomplete.
    ASSERT_TRUE(f.drain());
    std::vector<std::string> reloads;
    for (const auto& call : f.fx.runner.calls()) {
      if (call.find("reload") != std::string::npos) reloads.push_back(call);
    }
    if (std::string_view(c.file) == "wireless") {
      // The Wi-Fi reload: its first way that exists here is the ubus program.
      EXPECT_EQ(reloads, (std::vector<std::string>{"ubus|call|network|reload", "wifi|reload"})) << c.path;
      // Command lines can be seen by other processes, so the key must not appear in any of them.
      // The check runs for each wireless case but has its real subject in the Key one.
      for (const auto& call : f.fx.runner.calls()) {
        EXPECT_EQ(call.find("spaced key"), std::string::npos) << call;
      }
    } else {
      EXPECT_EQ(f.fx.reloads(), std::vector<std::string>{"network|reload"}) << c.path;
    }
  }
}

// Unnamed sections have no name to address, so they are referred to by type and position. The test
// checks that a write through such a reference changes the right section in place.
TEST(MeshSettings, AnonymousReferences) {
  meshConfigFixture f;
  ASSERT_FALSE(f.b->Set(base::Background(), kS + "1.MeshID", String("abc")));
  const std::string w = f.fx.read("config/wireless");
  EXPECT_NE(w.find("option mesh_id 'abc'"), std::string::npos);
  // The old mesh ID must be gone from the whole file, which shows that the option was replaced and
  // not added a second time.
  EXPECT_EQ(w.find("backhaul"), std::string::npos);
  openWrtUCIConfig cfg = parseUCIText(w);
  EXPECT_EQ(cfg.Sections[4].Options["mesh_id"], "abc");
  // The same section has two numbers: it is index 4 among all sections but 2 among those of type
  // wifi-iface, both counted from 0. The second mesh interface has a name, which is used instead,
  // and an index past the last gives an empty string.
  EXPECT_EQ(openWrtMeshIfaceSection(*f.b, 1), "@wifi-iface[2]");
  EXPECT_EQ(openWrtMeshIfaceSection(*f.b, 2), "mesh5");
  EXPECT_EQ(openWrtMeshIfaceSection(*f.b, 3), "");
  EXPECT_EQ(openWrtBatmanSection(*f.b, 1), "@interface[1]");
  EXPECT_EQ(openWrtMeshRadioSection(*f.b, 1), "radio1");
  // Outer spaces are ignored and "+01" reads as 1, whereas a negative index or a blank field name
  // is no mesh path at all.
  EXPECT_EQ(parseIndexedMeshPath(" Device.NUSP_MeshTelemetry.IEEE80211s.+01.MeshID ", kS)->index, 1u);
  EXPECT_FALSE(parseIndexedMeshPath(kS + "-1.MeshID", kS));
  EXPECT_FALSE(parseIndexedMeshPath(kS + "1. ", kS));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
