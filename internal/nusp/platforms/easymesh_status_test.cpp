/*
 * Runs captured-style console reports through the status parser and checks the resulting fields,
 * interface list and topology tree. Smaller tables then probe the helpers beneath it: role
 * selection, interface lines, host names and MAC addresses. The last test drives the whole path
 * through a backend, where a scripted console and a clock moved by hand show when an answer is
 * reused and when a new exchange takes place.
 */
#include "internal/nusp/platforms/mesh/easymesh_status.hpp"

#include <gtest/gtest.h>

#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/mesh/easymesh_console.hpp"
#include "internal/nusp/platforms/mesh/mesh_testing_test.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::dumpMeshForest;

// A report with the sections the parser relies on: the router, its local
// interfaces, a DB of two more devices and a legacy section after it.
const char* kAgentReport =
    "td s1\r\n"
    "Mode of operation: Agent (relay)\r\n"
    "Map-Agent Version : 11.4.0\r\n"
    "QCA IEEE 1905.1 device: 02:aa:00:00:00:02, IPv4 address: 192.168.1.20(static)\r\n"
    "Package Version: 1.0-local\r\n"
    "Country Code: DE  Upstream Device: 02:aa:00:00:00:01 (5G)\r\n"
    "Local interfaces:\r\n"
    "Interface   Medium  MAC\r\n"
    "ath0 (R=1) WLAN5G 02:AA:00:00:0A:01 AP 5180MHz (V=0) br-lan\r\n"
    "   SSID: Home, hidden BSSID: 02-aa-00-00-0a-01 Role: |Fronthaul|\r\n"
    "eth0 ETHER none\r\n"
    "eth1 ETHERNET 02:aa:00:00:0e:01\r\n"
    "Package Version: 9.9-not-mine\r\n"
    "-- DB (2 devices)\r\n"
    "QCA IEEE 1905.1 device: 02:aa:00:00:00:01, IPv4 address: 192.168.1.1 MAP Controller\r\n"
    "Hostname: \"Gateway\"\r\n"
    "Number of hops to the device: 1\r\n"
    "Relation: neighbor\r\n"
    "QCA IEEE 1905.1 device: 02:aa:00:00:00:03, IPv4 address: 192.168.1.30\r\n"
    "Device Name: unknown\r\n"
    "Upstream Device: 02:aa:00:00:00:02\r\n"
    "Number of hops to the device: two\r\n"
    "QCA IEEE 1905.1 device: zz:aa:00:00:00:09, IPv4 address: 192.168.1.99\r\n"
    "Number of hops to the device: 2\r\n"
    "Legacy Devices:\r\n"
    "QCA IEEE 1905.1 device: 02:aa:00:00:00:04, IPv4 address: 192.168.1.40\r\n"
    "@\r\n";

TEST(EasyMeshStatus, AgentReport) {
  // The host name argument names the local node and is trimmed first, so " attic\n" appears as
  // attic in the tree.
  auto s = parseEasyMeshConsoleStatus(kAgentReport, " attic\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->role, "Agent");
  EXPECT_EQ(s->agentVersion, "11.4.0");
  // The second Package Version line, after the interface list, must not replace the router's own
  // value.
  EXPECT_EQ(s->packageVersion, "1.0-local");
  EXPECT_EQ(s->countryCode, "DE");
  EXPECT_EQ(s->localMAC, "02:AA:00:00:00:02");
  EXPECT_EQ(s->localIP, "192.168.1.20");
  EXPECT_EQ(s->upstreamMAC, "02:AA:00:00:00:01");
  ASSERT_TRUE(s->root);
  // The unnormalisable MAC made no node, so its hop line went to device 3
  // (whose own "two" left it without one).
  EXPECT_EQ(dumpMeshForest({s->root}),
            "name=Mesh Topology role=controller\n"
            "  id=02:AA:00:00:00:02 mac=02:AA:00:00:00:02 name=attic ip=192.168.1.20 role=Agent "
            "parentMAC=02:AA:00:00:00:01 linkType=Wi-Fi\n"
            "  id=02:AA:00:00:00:01 mac=02:AA:00:00:00:01 name=Gateway ip=192.168.1.1 role=Controller hop=1 "
            "discovery=EasyMesh neighbor\n"
            "  id=02:AA:00:00:00:03 mac=02:AA:00:00:00:03 ip=192.168.1.30 role=Relay parentMAC=02:AA:00:00:00:02 "
            "hop=2 linkType=Wi-Fi\n"
            "  id=02:AA:00:00:00:04 mac=02:AA:00:00:00:04 ip=192.168.1.40 role=Relay\n");
  // The SSID line belongs to the ath0 line above it, and "Home, hidden" is reduced to Home. The
  // word none gives eth0 no MAC, so the key is left out, and the eth1 line is dropped because
  // ETHERNET is not an accepted medium.
  EXPECT_EQ(encodeEasyMeshConsoleInterfaces(s->interfaces),
            R"([{"name":"ath0","medium":"WLAN5G","mac":"02:AA:00:00:0A:01","role":"AP","phy":"5180MHz",)"
            R"("network":"(V=0) br-lan","ssid":"Home","bssid":"02:AA:00:00:0A:01","bssRole":"Fronthaul"},)"
            R"({"name":"eth0","medium":"ETHER"}])");

  Message m;
  appendEasyMeshConsoleDetails(&m, "Device.NUSP_MeshTelemetry.EasyMesh.1.", *s);
  const std::string p = "Device.NUSP_MeshTelemetry.EasyMesh.1.";
  EXPECT_EQ(m.Get(p + "MAPAgentVersion")->AsString(), "11.4.0");
  EXPECT_EQ(m.Get(p + "CountryCode")->AsString(), "DE");
  // The address is sent with the MAC type tag, not as plain text, so a consumer can tell it from a
  // string.
  EXPECT_EQ(m.Get(p + "LocalMACAddress")->Tag, TypeTag::kMAC);
  EXPECT_TRUE(m.Get(p + "UpstreamMACAddress"));
  // The parsed role stays in the status object; this function does not add it to the message.
  EXPECT_FALSE(m.Get(p + "Role"));
}

// The mode line has the first say: central means Controller and relay means Agent. With a mode
// such as standby the role on the device line decides, and without either the result is Agent. A
// device listed only in the DB or legacy section is not local, so such a report gives no status.
TEST(EasyMeshStatus, RolesAndLocalDevice) {
  const std::string dev = "QCA IEEE 1905.1 device: 02:00:00:00:00:01, IPv4 address: 10.0.0.1";
  struct tc {
    std::string text;
    bool ok;
    // An empty dump means that only the role is compared for that case.
    std::string role, dump;
  } cases[] = {
      // Only a DB device: no local one.
      {"-- DB (1)\n" + dev + "\n", false, "", ""},
      {"-- DB (1)\nLegacy Devices:\n" + dev + "\n", false, "", ""},
      // "central" is a controller: hop 0, no parent even with an upstream line.
      {"Mode of operation: Central AP\n" + dev + "\nUpstream Device: 02:00:00:00:00:09\n", true, "Controller",
       "id=02:00:00:00:00:01 mac=02:00:00:00:00:01 name=r ip=10.0.0.1 role=Controller hop=0\n"},
      {"Mode of operation: relay\n" + dev + "\n", true, "Agent", ""},
      // Neither word: the line's role decides, else Agent.
      {"Mode of operation: standby\n" + dev + " MAP Controller\n", true, "Controller", ""},
      {"Mode of operation: standby\n" + dev + " relaying\n", true, "Relay", ""},
      {dev + "\n", true, "Agent", ""},
      {"Mode of operation: agent\n" + dev + "\nCountry Code: US Upstream Device: None\n", true, "Agent",
       "id=02:00:00:00:00:01 mac=02:00:00:00:00:01 name=r ip=10.0.0.1 role=Agent\n"},
  };
  for (const auto& c : cases) {
    auto s = parseEasyMeshConsoleStatus(c.text, "r");
    ASSERT_EQ(bool(s), c.ok) << c.text;
    if (!s) continue;
    EXPECT_EQ(s->role, c.role) << c.text;
    if (!c.dump.empty()) {
      EXPECT_EQ(dumpMeshForest({s->root}), c.dump) << c.text;
    }
  }
  auto s = parseEasyMeshConsoleStatus(
      "Mode of operation: Controller\n" + dev + "\nCountry Code: DE Upstream Device: 02:00:00:00:00:09\n", "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->upstreamMAC, "02:00:00:00:00:09");  // kept, though the controller has no parent
  EXPECT_EQ(s->root->parentMAC, "");
  // The word none is no address, yet the country code on the same line is still read.
  s = parseEasyMeshConsoleStatus(dev + "\nCountry Code: US Upstream Device: none\n", "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->countryCode, "US");
  EXPECT_EQ(s->upstreamMAC, "");
}

// The medium is upper-cased and may carry a suffix, as in WLAN0, but ETHERNET does not pass for
// ETHER. Header rows starting with Interface or index are refused, as are lines that end at the
// medium. Unusable text after the medium only leaves the MAC empty.
TEST(EasyMeshStatus, InterfaceLines) {
  struct tc {
    std::string line;
    bool ok;
    std::string medium, mac;
  } cases[] = {
      {"ath1 (R=2) wlan2g 02:00:00:00:00:01 STA", true, "WLAN2G", "02:00:00:00:00:01"},
      {"wlan0 WLAN0 02:00:00:00:00:02", true, "WLAN0", "02:00:00:00:00:02"},
      {"eth0 ETHERNET 02:00:00:00:00:03", false, "", ""},
      {"Interface WLAN 02:00:00:00:00:04", false, "", ""},
      {"index WLAN 02:00:00:00:00:04", false, "", ""},
      {"ath0 WLAN", false, "", ""},
      {"ath0 (R=1) WLAN", false, "", ""},
      {"eth0 ETHER garbage", true, "ETHER", ""},
  };
  for (const auto& c : cases) {
    auto i = parseEasyMeshConsoleInterface(c.line);
    ASSERT_EQ(bool(i), c.ok) << c.line;
    if (!i) continue;
    EXPECT_EQ(i->Medium, c.medium) << c.line;
    EXPECT_EQ(i->MAC, c.mac) << c.line;
  }
  // An empty list becomes an empty string, not "[]".
  EXPECT_EQ(encodeEasyMeshConsoleInterfaces({}), "");
  easyMeshConsoleInterface i;
  i.Name = "a<b>&";
  i.Medium = "ETHER";
  EXPECT_EQ(encodeEasyMeshConsoleInterfaces({i}), R"([{"name":"a\u003cb\u003e\u0026","medium":"ETHER"}])");
}

TEST(EasyMeshStatus, NamesAndMACs) {
  // Outer blanks and quotes are removed; placeholders, IP addresses and MAC addresses are no names
  // and become empty. In the last row 255 letters and a two-byte letter make 257 bytes, and the
  // result stops at 255 instead of splitting that letter.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {" 'Kitchen' ", "Kitchen"},
           {"\"Office\"", "Office"},
           {"*", ""},
           {"192.168.1.5", ""},
           {"fe80::1", ""},
           {"N/A", ""},
           {"Unknown", ""},
           {"02-00-00-00-00-01", ""},
           {"0200.0000.0001", ""},
           {std::string(255, 'a').append("\xc3\xa9"), std::string(255, 'a')},
       }) {
    EXPECT_EQ(normalizedEasyMeshHostname(in), want) << base::Quote(in);
  }
  // Six bytes are required with one style of separator throughout, so a mix of colons and dashes
  // fails just like five or eight bytes. The all-zero address is accepted here.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF"},
           {" aa-bb-cc-dd-ee-0f ", "AA:BB:CC:DD:EE:0F"},
           {"aabb.ccdd.eeff", "AA:BB:CC:DD:EE:FF"},
           {"00:00:00:00:00:00", "00:00:00:00:00:00"},
           {"aa:bb-cc:dd:ee:ff", ""},
           {"aa:bb:cc:dd:ee:ff:00:11", ""},
           {"aa:bb:cc:dd:ee", ""},
       }) {
    auto r = normalizeEasyMeshMAC(in);
    EXPECT_EQ(r ? *r : "", want) << in;
    if (!r) {
      EXPECT_EQ(r.error().Text(), "must be a 48-bit MAC address");
    }
  }
}

// Answers from a list, counting the exchanges.
class scriptedConsole : public easyMeshConsole {
 public:
  // Failed exchanges are counted too, and an empty answer or a command other than the status one
  // stands for a console that is down.
  base::Result<std::string> Run(const base::Context&, easyMeshConsoleCommand c) override {
    ++runs;
    if (c != kEasyMeshStatus || answer.empty()) return base::Unexpected(base::Error::New("console down"));
    return answer;
  }
  std::string answer;
  int runs = 0;
};

TEST(EasyMeshStatus, SnapshotThroughTheGate) {
  testing::openWrtFixture fx;
  fx.dir.write("proc/hostname", "Attic\n");
  auto b = fx.backend();
  auto con = std::make_shared<scriptedConsole>();
  b->easyMeshConsoleIO = con;
  auto ctx = base::Background();

  EXPECT_FALSE(readEasyMeshConsoleSnapshot(*b, ctx));  // the exchange fails
  con->answer = "Mode of operation: Agent\nbanner only\n";
  EXPECT_FALSE(readEasyMeshConsoleSnapshot(*b, ctx));  // no local device line
  con->answer = "QCA IEEE 1905.1 device: 02:00:00:00:00:01, IPv4 address: 10.0.0.2\n";
  // Moving the clock by 60 seconds lets a new exchange through after the failures above, so the
  // new answer is really fetched.
  fx.clock.Advance(std::chrono::seconds(60));
  auto s = readEasyMeshConsoleSnapshot(*b, ctx);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->root->name, "Attic");
  EXPECT_EQ(s->role, "Agent");
  // The count is taken after the successful read; 59 seconds later it must not have grown,
  // although the read still yields a snapshot.
  const int runs = con->runs;
  fx.clock.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(readEasyMeshConsoleSnapshot(*b, ctx));
  EXPECT_EQ(con->runs, runs);  // served from the gate

  // Without a console there is no snapshot, even though the last answer is only 59 seconds old and
  // was being reused a moment ago.
  b->easyMeshConsoleIO = nullptr;
  EXPECT_FALSE(readEasyMeshConsoleSnapshot(*b, ctx));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
