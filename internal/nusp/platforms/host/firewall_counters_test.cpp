/*
 * Feeds literal iptables and nft dumps to the parsers and checks the exact rules, names and keys
 * that come out, then the reduction to 64 rules and the choice between the two sources. No program
 * is started: the source test hands the reader a fake runner that looks its output up by program
 * name. The legacy dump serves both the parser test and the source test, so a rule added to it
 * changes the counts expected in both.
 */
#include "internal/nusp/platforms/host/firewall_counters.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/base/command.hpp"
#include "internal/base/format.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

// The second rule ends in a carriage return, which must not end up in its target.
const char* kLegacyDump =
    "*filter\n"
    ":INPUT ACCEPT [0:0]\n"
    "[12:3456] -A INPUT -i lo -j ACCEPT\n"
    "[5:300] -A INPUT -p tcp -m comment --comment \"!fw3: Allow-SSH\" -j ACCEPT\r\n"
    "COMMIT\n";

TEST(FirewallCounters, LegacyDump) {
  auto rules = topFirewallRules(parseIPTablesSaveCounters(kLegacyDump));
  ASSERT_EQ(rules.size(), 2u);
  // The named rule comes first although it has 5 packets against 12: named rules sort ahead of
  // generated names. The whole struct is compared, so the parser must also leave PPS, Kbps and
  // RatesOK at their defaults.
  EXPECT_EQ(rules[0], (firewallRuleCounter{"fw-e4c2753e", "filter", "INPUT", "Allow-SSH", "ACCEPT", 5, 300}));
  EXPECT_EQ(rules[1], (firewallRuleCounter{"fw-33724b8b", "filter", "INPUT", "INPUT #1", "ACCEPT", 12, 3456}));
  // Identical rules in one chain share a key and only the first is kept.
  auto twice = topFirewallRules(parseIPTablesSaveCounters("*filter\n[1:1] -A FWD -j DROP\n[2:2] -A FWD -j DROP\n"));
  ASSERT_EQ(twice.size(), 1u);
  // The duplicate's counters are neither added (3) nor taken over (2).
  EXPECT_EQ(twice[0].Packets, 1u);
  EXPECT_EQ(twice[0].Name, "FWD #1");
  // An over-long line ends the parse with what was read.
  std::string longLine = "*filter\n[1:1] -A A -j DROP\n[2:2] -A B " + std::string(kFirewallMaxLine, 'x') +
                         "\n[3:3] -A C -j DROP\n";
  // The B line exceeds the limit by the length of its own prefix, so parsing stops there and the
  // valid C rule is not reached.
  auto cut = parseIPTablesSaveCounters(longLine);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].Chain, "A");
}

TEST(FirewallCounters, NFTDump) {
  // Of the five rules, 13 has no counter and one has a text handle. Both are dropped, which leaves
  // 12, 14 and 15.
  const char* dump = R"({"nftables":[{"metainfo":{"version":"1.0.6"}},
    {"table":{"family":"inet","name":"fw4","handle":1}},
    {"rule":{"family":"inet","table":"fw4","chain":"input","handle":12,
             "expr":[{"counter":{"packets":9,"bytes":900}},{"accept":null}]}},
    {"rule":{"family":"inet","table":"fw4","chain":"input","handle":13,"expr":[{"accept":null}]}},
    {"rule":{"family":"inet","table":"fw4","chain":"input","handle":14,"comment":"!fw4: Allow-Ping",
             "expr":[{"accept":null},{"counter":{"packets":1,"bytes":84}},{"jump":{"target":"input_wan"}}]}},
    {"rule":{"family":"inet","table":"fw4","chain":"input","handle":"x","expr":[{"counter":{"packets":1,"bytes":1}}]}},
    {"rule":{"family":"inet","table":"fw4","chain":"input","handle":15,
             "expr":[{"counter":{"packets":2,"bytes":2}},{"jump":7}]}}]})";
  auto rules = parseNFTJSONCounters(dump);
  ASSERT_EQ(rules.size(), 3u);
  // Family and table are joined into one table name. A verdict is written in capitals, while a
  // jump target below keeps its spelling.
  EXPECT_EQ(rules[0], (firewallRuleCounter{"fw-f06990c9", "inet fw4", "input", "input #1", "ACCEPT", 9, 900}));
  // A named rule still uses up an ordinal: this one is the second, so the next unnamed rule is #3.
  EXPECT_EQ(rules[1].Name, "Allow-Ping");
  EXPECT_EQ(rules[1].Target, "input_wan");
  // The rule without a counter did not raise the ordinal; a bad jump is ignored.
  EXPECT_EQ(rules[2].Name, "input #3");
  EXPECT_EQ(rules[2].Target, "");
}

TEST(FirewallCounters, NFTWrongShapesGiveNoRules) {
  // Each document breaks the expected shape at a different level, from no JSON at all down to a
  // negative packet count.
  for (const char* doc : {"", "not json", "[]", R"({"nftables":{}})", R"({"nftables":[1,"x",null]})",
                          R"({"nftables":[{"rule":[]}]})", R"({"nftables":[{"rule":{"chain":5,"expr":[{"counter":{"packets":1,"bytes":1}}]}}]})",
                          R"({"nftables":[{"rule":{"expr":[{"counter":{"packets":-1,"bytes":1}}]}}]})",
                          R"({"nftables":[{"rule":{"expr":{"counter":{"packets":1,"bytes":1}}}}]})"}) {
    EXPECT_TRUE(parseNFTJSONCounters(doc).empty()) << doc;
  }
  // Nesting this deep must be refused by the parser, not followed until the stack runs out.
  std::string deep(100000, '[');
  EXPECT_TRUE(parseNFTJSONCounters(deep).empty());
}

TEST(FirewallCounters, Names) {
  // A prefix with nothing behind it counts as no comment, so chain and ordinal make the name. With
  // two prefixes both go, but the space after the second stays.
  struct Case {
    const char* comment;
    const char* want;
  } cases[] = {
      {"!fw4: Allow-Ping", "Allow-Ping"}, {"!fw4:", "INPUT #3"}, {"  word  ", "word"},
      {"!fw3", "INPUT #3"}, {"", "INPUT #3"}, {"!fw3:!fw4: x", " x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanFirewallRuleName(c.comment, "INPUT", 3), c.want) << c.comment;
}

TEST(FirewallCounters, ReductionTo64) {
  std::vector<firewallRuleCounter> in;
  // Packets equals i, so a surviving rule can be told by its count. The remainders by 2 and 3
  // spread the rules over four table and chain pairs.
  for (int i = 0; i < 100; ++i) {
    firewallRuleCounter r;
    r.Key = base::Sprintf("fw-%08x", i);
    r.Table = i % 2 ? "nat" : "filter";
    r.Chain = i % 3 ? "INPUT" : "FORWARD";
    r.Name = i < 40 ? base::Sprintf("named-%d", i) : base::Sprintf("%s #%d", r.Chain, i);
    r.Packets = uint64_t(i);
    in.push_back(r);
  }
  auto out = topFirewallRules(in);
  ASSERT_EQ(out.size(), 64u);
  // Every named rule kept; the 24 generated ones with most packets (76..99).
  int named = 0;
  for (const auto& r : out) {
    if (r.Name.find(" #") == std::string::npos) ++named;
    else EXPECT_GE(r.Packets, 76u) << r.Name;
  }
  EXPECT_EQ(named, 40);
  // Comparing neighbours is enough to prove the whole order: table, chain, named before generated,
  // then packets downwards.
  for (size_t i = 1; i < out.size(); ++i) {
    const auto &a = out[i - 1], &b = out[i];
    ASSERT_LE(std::tie(a.Table, a.Chain), std::tie(b.Table, b.Chain));
    if (a.Table == b.Table && a.Chain == b.Chain) {
      bool ga = a.Name.find(" #") != std::string::npos, gb = b.Name.find(" #") != std::string::npos;
      EXPECT_TRUE(ga == gb ? a.Packets >= b.Packets : !ga);
    }
  }
}

TEST(FirewallCounters, SourceChoice) {
  struct Case {
    const char* name;
    std::map<std::string, base::Result<std::string>> outputs;
    std::string source;
    size_t rules;
  };
  auto fail = base::Result<std::string>(base::Unexpected(base::Error::New("exit status 1")));
  std::string nft = R"({"nftables":[{"rule":{"family":"ip","table":"t","chain":"c","handle":1,"expr":[{"counter":{"packets":1,"bytes":2}}]}}]})";
  // Empty output counts as a failed source, but a dump without rules, or unreadable JSON from nft,
  // still names its source with 0 rules.
  std::vector<Case> cases = {
      {"legacy", {{"iptables-save", std::string(kLegacyDump)}, {"nft", nft}}, "iptables", 2},
      {"legacy without rules", {{"iptables-save", std::string("*filter\nCOMMIT\n")}, {"nft", nft}}, "iptables", 0},
      {"legacy empty", {{"iptables-save", std::string()}, {"nft", nft}}, "nftables", 1},
      {"legacy fails", {{"iptables-save", fail}, {"nft", nft}}, "nftables", 1},
      {"nft bad json", {{"iptables-save", fail}, {"nft", std::string("{")}}, "nftables", 0},
      {"nothing", {{"iptables-save", fail}, {"nft", fail}}, "none", 0},
      {"nft empty", {{"iptables-save", fail}, {"nft", std::string()}}, "none", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ran;
    auto run = [&](const base::Context&, const std::string& name, const std::vector<std::string>& args) {
      ran.push_back(base::CommandLine(name, args));
      // A program name other than the two listed makes at() throw, so an unexpected command fails
      // the test.
      return c.outputs.at(name);
    };
    auto [rules, source] = readFirewallRuleCounters(base::Background(), run);
    EXPECT_EQ(source, c.source) << c.name;
    EXPECT_EQ(rules.size(), c.rules) << c.name;
    EXPECT_EQ(ran.front(), "iptables-save -c") << c.name;
    // The second command is checked only where the reader went on to nft.
    if (ran.size() > 1) {
      EXPECT_EQ(ran[1], "nft -j list ruleset") << c.name;
    }
  }
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
