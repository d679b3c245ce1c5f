/*
 * Fixes how the INI parser treats real and odd input. Each test feeds text to
 * parseTraditionalWireGuardConfig and checks the returned Config: one whole file, a table of
 * single line rules, and a table of endpoint forms. The fixture replaces the device id sources,
 * which are shared by the process, and puts the old ones back after each test. Validate is called
 * in a few places to show what is left to validation and not done by the parser.
 */
#include <gtest/gtest.h>

#include "internal/base/log.hpp"
#include "internal/config/config.hpp"
#include "internal/config/device_id.hpp"

namespace rodiravo::config {
namespace {

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed machine name lets a device id be made on any host; the other two sources are left
    // empty. The call returns the previous sources, which TearDown needs.
    old_ = SetDeviceIDSources({[] { return base::Result<std::string>(std::string("machine")); }, {}, {}});
  }
  void TearDown() override { SetDeviceIDSources(old_); }
  DeviceIDSources old_;
};

// The addresses as text, so that a failed comparison prints something readable.
std::vector<std::string> prefixes(const Config& c) {
  std::vector<std::string> out;
  for (const auto& p : c.Interface.Addresses) out.push_back(p.String());
  return out;
}

TEST_F(IniTest, FullFileWithOddSpacing) {
  // One file with many oddities: mixed line ends, indented lines, a repeated key, a number with
  // letters behind it, an unknown key, a line without '=', and a second peer with AllowedIPs only.
  const char* text =
      "# a comment\r\n"
      "   [Interface]   \r\n"
      "PrivateKey =  first \n"
      "PrivateKey=second\n"
      "\tAddress = 10.7.0.2/32\n"
      "ListenPort = 51999abc\n"
      "MTU = 1380\n"
      "DNS = 10.7.0.1, ,fd00::53 \n"
      "Unknown = x\n"
      "no equals sign here\n"
      "[Peer]\n"
      "PublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
      "AllowedIPs = 10.7.0.0/24 , fd00::/64\n"
      "Endpoint = hub.example.test:51820\n"
      "PersistentKeepalive = 25 # seconds\n"
      "[Peer]\n"
      "AllowedIPs = 0.0.0.0/0\n";
  // Must exist before the parser runs, as the DNS line is logged during parsing.
  base::LogCapture cap;
  Config c = parseTraditionalWireGuardConfig(text);
  EXPECT_EQ(c.PrivateKey, "second");
  EXPECT_EQ(prefixes(c), (std::vector<std::string>{"10.7.0.2/32"}));
  // "51999abc" gives 51999: reading stops at the first character that is not a digit. The same
  // rule drops "# seconds" behind the keepalive.
  EXPECT_EQ(c.Interface.ListenPort, 51999);
  EXPECT_EQ(c.Interface.MTU, 1380);
  EXPECT_EQ(c.Interface.DNS, (std::vector<std::string>{"10.7.0.1", "", "fd00::53"}));
  // The second [Peer] has no PublicKey, Endpoint or keepalive, so the values of the first one
  // stay.
  EXPECT_EQ(c.Server.PublicKey, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_EQ(c.Server.Endpoint, "hub.example.test");
  EXPECT_EQ(c.Server.Port, 51820);
  EXPECT_EQ(c.Server.PersistentKeepalive, 25);
  // Several peers land in the one hub peer; the last value of each key wins.
  EXPECT_EQ(c.Server.AllowedIPs, (std::vector<std::string>{"0.0.0.0/0"}));
  EXPECT_FALSE(c.DeviceID.empty());
  // The empty middle item shows up as two blanks in a row.
  EXPECT_EQ(cap.Messages(), (std::vector<std::string>{"Configured DNS servers: [10.7.0.1  fd00::53]"}));
}

// One rule to a row, each with its own check, because the rows look at different fields.
TEST_F(IniTest, LineRules) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"only comments", "# one\n#two\n   # three\n",
       [](const Config& c) {
         EXPECT_EQ(c.PrivateKey, "");
         EXPECT_FALSE(c.DeviceID.empty());
         EXPECT_TRUE(c.Interface.Addresses.IsNull());
         // Validate changes the Config it is called on and the check gets a const one, so it works
         // on a copy.
         Config v = c;
         EXPECT_EQ(v.Validate().Text(), "private key required");
       }},
      {"blanks inside the brackets name no known section", "[ Interface ]\nPrivateKey = k\n",
       [](const Config& c) { EXPECT_EQ(c.PrivateKey, ""); }},
      {"doubled brackets are all removed", "[[Interface]]\nPrivateKey = k\n",
       [](const Config& c) { EXPECT_EQ(c.PrivateKey, "k"); }},
      {"keys are case-sensitive", "[Interface]\nprivatekey = k\nmtu = 9\n[interface]\nPrivateKey = j\n",
       [](const Config& c) {
         EXPECT_EQ(c.PrivateKey, "");
         // "mtu" stands in the right section but in the wrong case, so the field keeps its 0.
         EXPECT_EQ(c.Interface.MTU, 0);
       }},
      {"keys before any section are ignored", "PrivateKey = k\n[Interface]\n",
       [](const Config& c) { EXPECT_EQ(c.PrivateKey, ""); }},
      {"an empty private key is taken", "[Interface]\nPrivateKey = k\nPrivateKey =\n",
       [](const Config& c) { EXPECT_EQ(c.PrivateKey, ""); }},
      {"value keeps its hash", "[Interface]\nPrivateKey = abc # not a comment\n",
       [](const Config& c) { EXPECT_EQ(c.PrivateKey, "abc # not a comment"); }},
      {"value keeps its equals signs", "[Interface]\nPrivateKey = YWJj==\n",
       [](const Config& c) { EXPECT_EQ(c.PrivateKey, "YWJj=="); }},
      {"two addresses are skipped as a whole", "[Interface]\nAddress = 10.0.0.2/32, fd00::2/128\n",
       [](const Config& c) { EXPECT_TRUE(c.Interface.Addresses.empty()); }},
      {"a later address replaces an earlier one", "[Interface]\nAddress = 10.0.0.2/32\nAddress = fd00::2/128\n",
       [](const Config& c) { EXPECT_EQ(prefixes(c), (std::vector<std::string>{"fd00::2/128"})); }},
      {"a bad address keeps the earlier one", "[Interface]\nAddress = 10.0.0.2/32\nAddress = 10.0.0.3\n",
       [](const Config& c) { EXPECT_EQ(prefixes(c), (std::vector<std::string>{"10.0.0.2/32"})); }},
      {"MTU of letters stays zero, then 1420", "[Interface]\nMTU = abc\n",
       [](const Config& c) { EXPECT_EQ(c.Interface.MTU, 0); }},
      {"a bad number keeps the earlier value", "[Interface]\nMTU = 1300\nMTU = x1\nListenPort = -12x\n",
       [](const Config& c) {
         EXPECT_EQ(c.Interface.MTU, 1300);
         // The parser takes a negative number as it stands; it checks no range.
         EXPECT_EQ(c.Interface.ListenPort, -12);
       }},
      {"an overflowing number keeps the earlier value", "[Interface]\nMTU = 1300\nMTU = 99999999999999999999\n",
       [](const Config& c) { EXPECT_EQ(c.Interface.MTU, 1300); }},
      {"plus sign", "[Interface]\nMTU = +1400\n", [](const Config& c) { EXPECT_EQ(c.Interface.MTU, 1400); }},
      {"empty AllowedIPs gives one empty item", "[Peer]\nAllowedIPs =\n",
       [](const Config& c) { EXPECT_EQ(c.Server.AllowedIPs, (std::vector<std::string>{""})); }},
      {"an empty last public key sets none", "[Peer]\nPublicKey = abc\nPublicKey =\n",
       [](const Config& c) { EXPECT_EQ(c.Server.PublicKey, ""); }},
      {"CRLF line ends", "[Interface]\r\nPrivateKey = k\r\n", [](const Config& c) { EXPECT_EQ(c.PrivateKey, "k"); }},
      {"last line without line feed", "[Interface]\nPrivateKey = k",
       [](const Config& c) { EXPECT_EQ(c.PrivateKey, "k"); }},
      {"a line over 64 KiB ends the reading",
       "[Interface]\nMTU = 1300\n#" + std::string(70000, 'x') + "\nPrivateKey = k\n",
       [](const Config& c) {
         // The comment line has 70001 characters, over the limit of 65536, so the MTU before it
         // counts and the key after it is not read. The next row has 65535 and passes.
         EXPECT_EQ(c.Interface.MTU, 1300);
         EXPECT_EQ(c.PrivateKey, "");
       }},
      {"a line just under 64 KiB is read", "[Interface]\n#" + std::string(65534, 'x') + "\nPrivateKey = k\n",
       [](const Config& c) { EXPECT_EQ(c.PrivateKey, "k"); }},
      {"no device id key", "[Interface]\nDeviceID = x\n", [](const Config& c) { EXPECT_EQ(c.DeviceID.size(), 64u); }},
  };
  for (const Case& tc : cases) {
    // Adds the row's name to any failure inside the check, which could not name it itself.
    SCOPED_TRACE(tc.name);
    tc.check(parseTraditionalWireGuardConfig(tc.text));
  }
}

// Shows which texts give a port, which leave it at 0 and which get the default.
TEST_F(IniTest, EndpointForms) {
  struct Case {
    const char* value;
    const char* host;
    int64_t port;
  };
  // With one colon the part behind it is the port, and "abc" or nothing gives 0. Without a port,
  // or with several colons outside brackets, the whole text is the host and the port is 51820.
  const Case cases[] = {
      {"hub.example.test:51000", "hub.example.test", 51000},
      {"hub.example.test", "hub.example.test", 51820},
      {"hub.example.test:abc", "hub.example.test", 0},
      {"hub.example.test:", "hub.example.test", 0},
      {"192.0.2.1:443", "192.0.2.1", 443},
      {"[2001:db8::1]:51001", "2001:db8::1", 51001},
      {"[2001:db8::1]:x", "2001:db8::1", 0},
      {"2001:db8::1", "2001:db8::1", 51820},
      {"[2001:db8::1]", "[2001:db8::1]", 51820},
      {"a:b:c", "a:b:c", 51820},
  };
  for (const Case& tc : cases) {
    Config c = parseTraditionalWireGuardConfig(std::string("[Peer]\nEndpoint = ") + tc.value + "\n");
    EXPECT_EQ(c.Server.Endpoint, tc.host) << tc.value;
    EXPECT_EQ(c.Server.Port, tc.port) << tc.value;
  }
  // The last Endpoint line wins, and an empty last one sets nothing.
  Config c = parseTraditionalWireGuardConfig("[Peer]\nEndpoint = a:1\nEndpoint = b:2\n");
  // Only the last line is split, so nothing of "a:1" is left.
  EXPECT_EQ(c.Server.Endpoint, "b");
  c = parseTraditionalWireGuardConfig("[Peer]\nEndpoint = a:1\nEndpoint =\n");
  EXPECT_EQ(c.Server.Endpoint, "");
  // With an empty last value the endpoint is not looked at at all, so the port is 0 and not the
  // default a bare host would get.
  EXPECT_EQ(c.Server.Port, 0);
  // Port 0 from the INI text becomes the default on validation.
  c = parseTraditionalWireGuardConfig(
      "[Interface]\nPrivateKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
      "Endpoint = 192.0.2.1:abc\n");
  // Validate returns an error that counts as true when something is wrong, so false means the
  // Config passed. It needs both keys and an endpoint to get that far.
  ASSERT_FALSE(c.Validate());
  EXPECT_EQ(c.Server.Port, 51820);
}

}  // namespace
}  // namespace rodiravo::config
