/*
 * Checks the firewall rows at three depths: a whole UCI package through the backend to message
 * fields, one rule section to one row, and the word and number normalisers alone. The package
 * tests write config text into a fixture folder, collect from it and compare the resulting fields.
 * The section test calls the converter directly, so a failure there points at option parsing and
 * not at the reading of the file. The normaliser tables hold the edge cases that the other tests
 * rely on.
 */
#include "internal/nusp/platforms/openwrt/openwrt_firewall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::fieldTexts;
using testing::openWrtFixture;

// An empty text writes no firewall file at all, which is how the missing package is tested. The
// fixture lives for one call, so no config carries over between cases; the message is returned by
// value and outlives it.
Message collectFirewall(const std::string& file) {
  openWrtFixture f;
  if (!file.empty()) f.dir.write("config/firewall", file);
  auto b = f.backend();
  Message m;
  b->appendFirewallFields(m);
  return m;
}

// One section of each kind goes in. The defaults section gives the level but no row, and "config
// Rule" gives none either because section types are compared with their case, so five candidates
// after the defaults leave four rules.
TEST(OpenWrtFirewall, PackageIntoOneChain) {
  auto m = collectFirewall(
      "config defaults\n\toption input 'ACCEPT'\n\toption forward 'REJECT'\n\n"
      "config zone\n\toption name 'lan'\n\toption input 'ACCEPT'\n\n"
      "config rule\n\toption name 'Allow-SSH'\n\toption proto 'tcp'\n\toption dest_port '22'\n"
      "\toption target 'ACCEPT'\n\toption src_ip '10.0.0.0/8'\n\toption dest_ip '192.0.2.7'\n\toption log '1'\n\n"
      "config redirect\n\toption src_dport '8080'\n\toption proto 'tcp udp'\n\toption family 'ipv6'\n\n"
      "config forwarding\n\toption src 'lan'\n\toption dest ' wan '\n\toption enabled '0'\n\n"
      "config Rule\n\toption name 'ignored'\n");
  const std::vector<std::string> want = {
      "Device.Firewall.Config=Low",
      "Device.Firewall.ChainNumberOfEntries=1",
      "Device.Firewall.Chain.1.Enable=true",
      "Device.Firewall.Chain.1.Name=openwrt",
      "Device.Firewall.Chain.1.Creator=Defaults",
      "Device.Firewall.Chain.1.RuleNumberOfEntries=4",
      // zone:lan
      "Device.Firewall.Chain.1.Rule.1.Enable=true", "Device.Firewall.Chain.1.Rule.1.Status=Enabled",
      "Device.Firewall.Chain.1.Rule.1.Order=1", "Device.Firewall.Chain.1.Rule.1.Description=zone:lan",
      "Device.Firewall.Chain.1.Rule.1.Target=Accept", "Device.Firewall.Chain.1.Rule.1.Protocol=0",
      "Device.Firewall.Chain.1.Rule.1.IPVersion=0", "Device.Firewall.Chain.1.Rule.1.SourcePort=0",
      "Device.Firewall.Chain.1.Rule.1.SourcePortRangeMax=0", "Device.Firewall.Chain.1.Rule.1.DestPort=0",
      "Device.Firewall.Chain.1.Rule.1.DestPortRangeMax=0", "Device.Firewall.Chain.1.Rule.1.Log=false",
      // Allow-SSH
      "Device.Firewall.Chain.1.Rule.2.Enable=true", "Device.Firewall.Chain.1.Rule.2.Status=Enabled",
      "Device.Firewall.Chain.1.Rule.2.Order=2", "Device.Firewall.Chain.1.Rule.2.Description=Allow-SSH",
      "Device.Firewall.Chain.1.Rule.2.Target=Accept", "Device.Firewall.Chain.1.Rule.2.Protocol=6",
      "Device.Firewall.Chain.1.Rule.2.IPVersion=-1", "Device.Firewall.Chain.1.Rule.2.SourceIP=10.0.0.0",
      "Device.Firewall.Chain.1.Rule.2.SourceMask=8", "Device.Firewall.Chain.1.Rule.2.DestIP=192.0.2.7",
      "Device.Firewall.Chain.1.Rule.2.SourcePort=-1", "Device.Firewall.Chain.1.Rule.2.SourcePortRangeMax=-1",
      "Device.Firewall.Chain.1.Rule.2.DestPort=22", "Device.Firewall.Chain.1.Rule.2.DestPortRangeMax=-1",
      "Device.Firewall.Chain.1.Rule.2.Log=true",
      // unnamed redirect
      "Device.Firewall.Chain.1.Rule.3.Enable=true", "Device.Firewall.Chain.1.Rule.3.Status=Enabled",
      "Device.Firewall.Chain.1.Rule.3.Order=3", "Device.Firewall.Chain.1.Rule.3.Description=redirect:redirect",
      "Device.Firewall.Chain.1.Rule.3.Target=TargetChain", "Device.Firewall.Chain.1.Rule.3.Protocol=-1",
      "Device.Firewall.Chain.1.Rule.3.IPVersion=6", "Device.Firewall.Chain.1.Rule.3.SourcePort=0",
      "Device.Firewall.Chain.1.Rule.3.SourcePortRangeMax=0", "Device.Firewall.Chain.1.Rule.3.DestPort=8080",
      "Device.Firewall.Chain.1.Rule.3.DestPortRangeMax=-1", "Device.Firewall.Chain.1.Rule.3.Log=false",
      // forwarding
      "Device.Firewall.Chain.1.Rule.4.Enable=false", "Device.Firewall.Chain.1.Rule.4.Status=Disabled",
      "Device.Firewall.Chain.1.Rule.4.Order=4", "Device.Firewall.Chain.1.Rule.4.Description=fwd:lan->wan",
      "Device.Firewall.Chain.1.Rule.4.Target=Accept", "Device.Firewall.Chain.1.Rule.4.Protocol=0",
      "Device.Firewall.Chain.1.Rule.4.IPVersion=0", "Device.Firewall.Chain.1.Rule.4.SourcePort=0",
      "Device.Firewall.Chain.1.Rule.4.SourcePortRangeMax=0", "Device.Firewall.Chain.1.Rule.4.DestPort=0",
      "Device.Firewall.Chain.1.Rule.4.DestPortRangeMax=0", "Device.Firewall.Chain.1.Rule.4.Log=false",
  };
  EXPECT_EQ(fieldTexts(m), want);
}

// Covers how the input policy becomes a level, including the cases where no level is written.
TEST(OpenWrtFirewall, LevelsAndMissingPackage) {
  struct row {
    std::string file, config;
  };
  // The blank input trims to nothing and so yields no level. With two defaults sections the later
  // ACCEPT replaces DROP, giving Low. A package holding just a zone has no defaults section to
  // take a policy from.
  for (const auto& r : std::vector<row>{{"config defaults\n\toption input 'drop'\n", "High"},
                                        {"config defaults\n\toption input 'REJECT'\n", "High"},
                                        {"config defaults\n\toption input 'my_chain'\n", "Advanced"},
                                        {"config defaults\n\toption input ' '\n", "<absent>"},
                                        {"config defaults\n\toption input 'DROP'\nconfig defaults\n\toption input 'ACCEPT'\n",
                                         "Low"},
                                        {"config zone\n", "<absent>"}}) {
    auto m = collectFirewall(r.file);
    auto v = m.Get("Device.Firewall.Config");
    EXPECT_EQ(v ? ValueToString(*v) : "<absent>", r.config) << r.file;
  }
  // No package means no fields, so not even the chain count appears.
  EXPECT_TRUE(collectFirewall("").Fields().empty());
}

TEST(OpenWrtFirewall, RuleFromSection) {
  // The type and the lists are fixed since the converter reads neither; a case varies the options
  // and, where needed, the section name.
  auto rule = [](std::map<std::string, std::string> o, std::string name = "cfg0a") {
    return openWrtRuleFromUCISection("rule", name, o, {});
  };
  // The two port options differ in their separator on purpose: a colon makes a range, while a
  // hyphen makes the whole text unreadable, so both source ends come out as -1.
  auto r = rule({{"proto", "tcp udp"}, {"dest_port", "8000:8080"}, {"src_port", "8000-8080"}, {"enabled", "0"},
                 {"src_mac", " 00:11:22:33:44:55 "}, {"family", "IPv4"}, {"target", "drop"}});
  // There is no name option here, so the section name stands in.
  EXPECT_EQ(r.Description, "cfg0a");
  // Two protocols in one option have no single number and read as -1, the same as no restriction.
  EXPECT_EQ(r.Protocol, -1);
  EXPECT_EQ(r.DestPort, 8000);
  EXPECT_EQ(r.DestPortMax, 8080);
  EXPECT_EQ(r.SourcePort, -1);
  EXPECT_EQ(r.SourcePortMax, -1);
  EXPECT_FALSE(r.Enabled);
  EXPECT_EQ(r.SourceMAC, "00:11:22:33:44:55");
  EXPECT_EQ(r.IPVersion, 4);
  EXPECT_EQ(r.Target, "Drop");
  EXPECT_EQ(rule({}, "").Description, "");  // an unnamed rule stays unnamed
  // An absent enabled option means enabled.
  EXPECT_TRUE(rule({}).Enabled);

  // The unnamed rule writes no Description.
  auto m = collectFirewall("config rule\n\toption proto 'icmp'\n");
  EXPECT_FALSE(m.Get("Device.Firewall.Chain.1.Rule.1.Description"));
  EXPECT_EQ(m.Get("Device.Firewall.Chain.1.Rule.1.Protocol"), Int(1));
}

// Tables for the shared normalisers; the failing input is printed with each mismatch.
TEST(OpenWrtFirewall, Normalisers) {
  // Known verdicts match in any case and with blanks around them. Other non-empty words, such as a
  // zone name or MARK, become TargetChain, and empty text stays empty so that no Target is
  // written.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {" drop ", "Drop"}, {"ACCEPT", "Accept"}, {"reject", "Reject"}, {"Return", "Return"},
           {"zone_lan", "TargetChain"}, {"MARK", "TargetChain"}}) {
    EXPECT_EQ(mapFirewallTarget(in), want) << in;
  }
  // Names and plain numbers are both accepted, the numbers from 0 to 255. Outside that range, with
  // trailing characters as in "6x", or with two words, the result is -1.
  for (const auto& [in, want] : std::vector<std::pair<std::string, int>>{
           {"", -1}, {"all", -1}, {"ANY", -1}, {"icmp", 1}, {"igmp", 2}, {" TCP ", 6}, {"udp", 17}, {"gre", 47},
           {"esp", 50}, {"ah", 51}, {"icmpv6", 58}, {"ipv6-icmp", 58}, {"ospf", 89}, {"sctp", 132}, {"0", 0},
           {"255", 255}, {"256", -1}, {"-1", -1}, {"tcp udp", -1}, {"6x", -1}}) {
    EXPECT_EQ(mapFirewallProtocol(in), want) << in;
  }
  // -1 stands for no particular family, and an unknown word such as "ipv5" gives the same.
  for (const auto& [in, want] : std::vector<std::pair<std::string, int>>{
           {"4", 4}, {"ipv4", 4}, {" IPv6 ", 6}, {"6", 6}, {"", -1}, {"any", -1}, {"ipv5", -1}}) {
    EXPECT_EQ(mapFirewallFamily(in), want) << in;
  }
  // The level mapper is given upper-case words here, as the collector upper-cases the policy
  // before calling it.
  EXPECT_EQ(mapFirewallConfigLevel("ACCEPT"), "Low");
  EXPECT_EQ(mapFirewallConfigLevel("DROP"), "High");
  EXPECT_EQ(mapFirewallConfigLevel("X"), "Advanced");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(splitFirewallCIDR(" 192.168.1.0/24 "), P("192.168.1.0", "24"));
  EXPECT_EQ(splitFirewallCIDR("fd00::1"), P("fd00::1", ""));
  // A slash in first place does not split, as there would be no address before it.
  EXPECT_EQ(splitFirewallCIDR("/24"), P("/24", ""));
  // The split is at the first slash; what follows is kept unchecked as the mask.
  EXPECT_EQ(splitFirewallCIDR("a/b/c"), P("a", "b/c"));
  EXPECT_EQ(splitFirewallCIDR("  "), P("", ""));
  // The two ends are parsed apart: ":80" loses just its low end and "1:99999" just its high end,
  // which is above 65535. A single port has no high end, so "443" gives 443 and -1.
  for (const auto& [in, low, high] : std::vector<std::tuple<std::string, int, int>>{
           {"", -1, -1}, {"443", 443, -1}, {"8000:8080", 8000, 8080}, {"8000-8080", -1, -1}, {"65535", 65535, -1},
           {"65536", -1, -1}, {"-5", -1, -1}, {"22 80", -1, -1}, {":80", -1, 80}, {"80:", 80, -1},
           {"1:99999", 1, -1}}) {
    EXPECT_EQ(parseFirewallPortLow(in), low) << in;
    EXPECT_EQ(parseFirewallPortHigh(in), high) << in;
  }
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
