// The Linux controller: ip, nft and iptables command lines.
#include "internal/netctl/netctl.hpp"

#include <gtest/gtest.h>

#include "internal/netctl/fake_runner_test.hpp"

namespace rodiravo::netctl {
namespace {

using testing::A;
using testing::FakeRunner;
using testing::P;

TEST(Linux, CommandLinesWithTimeLimits) {
  FakeRunner f;
  auto c = NewLinuxController(f.Runner(), std::chrono::seconds(7));
  EXPECT_FALSE(c->AddrAdd("rdv0", P("100.64.0.2/24")));
  EXPECT_FALSE(c->LinkSetMTU("rdv0", 1340));
  EXPECT_FALSE(c->RouteReplace("rdv0", P("10.1.0.0/16")));
  EXPECT_FALSE(c->RouteDel("rdv0", P("fd00::/8")));
  EXPECT_FALSE(c->LinkSetUp("rdv0"));
  EXPECT_EQ(f.calls, (std::vector<std::string>{
                         "ip addr add 100.64.0.2/24 dev rdv0",
                         "ip link set dev rdv0 mtu 1340",
                         "ip -4 route replace 10.1.0.0/16 dev rdv0",
                         "ip -6 route del fd00::/8 dev rdv0",
                         "ip link set dev rdv0 up",
                     }));
  for (auto t : f.timeouts) EXPECT_EQ(t, std::chrono::seconds(7));
  // A failing command is the operation's error, command line included.
  f.failing = {{"ip addr add", "RTNETLINK answers: File exists"}};
  EXPECT_EQ(c->AddrAdd("rdv0", P("100.64.0.2/24")).Text(), "ip addr add 100.64.0.2/24 dev rdv0: exit status 1");
}

TEST(Linux, GenericRulesAreEnsuredOnce) {
  FakeRunner f;
  f.failing = {{"iptables -w 5 -t nat -C", ""}};
  auto c = NewLinuxController(f.Runner());
  FirewallRule r{"nat", "POSTROUTING", {"-o", "eth0", "-j", "MASQUERADE"}};
  EXPECT_FALSE(c->FirewallEnsureRule(r));
  EXPECT_EQ(f.calls.back(), "iptables -w 5 -t nat -A POSTROUTING -o eth0 -j MASQUERADE");
  EXPECT_FALSE(c->FirewallDeleteRule(r));  // absent: nothing to delete
  EXPECT_EQ(f.calls.size(), 3u);
}

// The tenant firewall opens only input chains that drop (by policy, by a
// rule, or in a chain they jump to), through a chain of its own placed
// first; it says when there was nothing to open, and Clear finds its
// chain and jumps by name.
TEST(LinuxTenantFirewall, OpensOnlyDroppingInputChains) {
  const std::vector<TenantFirewallRule> rules = {
      {"rdv0", A("100.64.0.2"), {P("100.64.0.0/24")}}, {"rdv0", A("fd00:1::2"), {P("fd00:1::/64")}}};
  const std::string head = R"({"nftables":[{"metainfo":{"json_schema_version":1}},)";
  struct Case {
    const char* name;
    std::string ruleset;
    std::vector<std::string> opened;  // commands after the listing (and the clean start)
  } cases[] = {
      {"nothing drops", head + R"({"chain":{"family":"inet","table":"filter","name":"input","hook":"input","policy":"accept"}},
          {"rule":{"family":"inet","table":"filter","chain":"input","handle":3,"expr":[{"accept":null}]}}]})",
       {}},
      {"an output drop is not input", head + R"({"chain":{"family":"ip","table":"f","name":"out","hook":"output","policy":"drop"}}]})",
       {}},
      {"input policy drop (ip table: IPv4 only)",
       head + R"({"chain":{"family":"ip","table":"filter","name":"INPUT","hook":"input","policy":"drop"}}]})",
       {"nft add chain ip filter rodiravo_tenant",
        "nft add rule ip filter rodiravo_tenant iifname rdv0 ip saddr 100.64.0.0/24 ip daddr 100.64.0.2 accept",
        "nft insert rule ip filter INPUT iifname rdv0 jump rodiravo_tenant"}},
      {"a drop behind a jump (inet: both families)",
       head + R"({"chain":{"family":"inet","table":"ufw","name":"input","hook":"input","policy":"accept"}},
          {"rule":{"family":"inet","table":"ufw","chain":"input","handle":4,"expr":[{"jump":{"target":"user"}}]}},
          {"chain":{"family":"inet","table":"ufw","name":"user"}},
          {"rule":{"family":"inet","table":"ufw","chain":"user","handle":5,"expr":[{"reject":null}]}}]})",
       {"nft add chain inet ufw rodiravo_tenant",
        "nft add rule inet ufw rodiravo_tenant iifname rdv0 ip saddr 100.64.0.0/24 ip daddr 100.64.0.2 accept",
        "nft add rule inet ufw rodiravo_tenant iifname rdv0 ip6 saddr fd00:1::/64 ip6 daddr fd00:1::2 accept",
        "nft insert rule inet ufw input iifname rdv0 jump rodiravo_tenant"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner f;
    f.outputs["nft -j list ruleset"] = c.ruleset;
    auto ctl = NewLinuxController(f.Runner());
    auto e = ctl->TenantFirewallSet(rules);
    std::vector<std::string> after;
    for (const auto& l : f.calls) {
      if (l != "nft -j list ruleset" && l != "iptables -V") after.push_back(l);
    }
    EXPECT_EQ(after, c.opened);
    if (c.opened.empty()) {
      EXPECT_TRUE(base::Is(e, ErrTenantFirewallNotNeeded)) << e.Text();
    } else {
      EXPECT_FALSE(e) << e.Text();
    }
  }

  // Clear removes the jump by its handle, then our chain; foreign rules stay.
  FakeRunner f;
  f.outputs["nft -j list ruleset"] =
      head + R"({"chain":{"family":"ip","table":"filter","name":"INPUT","hook":"input","policy":"drop"}},
          {"rule":{"family":"ip","table":"filter","chain":"INPUT","handle":9,"expr":[{"jump":{"target":"rodiravo_tenant"}}]}},
          {"rule":{"family":"ip","table":"filter","chain":"INPUT","handle":2,"expr":[{"jump":{"target":"other"}}]}},
          {"chain":{"family":"ip","table":"filter","name":"rodiravo_tenant"}},
          {"rule":{"family":"ip","table":"filter","chain":"rodiravo_tenant","handle":10,"expr":[{"accept":null}]}}]})";
  auto ctl = NewLinuxController(f.Runner());
  EXPECT_FALSE(ctl->TenantFirewallClear(rules));
  EXPECT_EQ(f.calls, (std::vector<std::string>{"nft -j list ruleset", "nft delete rule ip filter INPUT handle 9",
                                               "nft flush chain ip filter rodiravo_tenant",
                                               "nft delete chain ip filter rodiravo_tenant", "iptables -V"}));
  // A name the packet filter could read as more than a name is refused.
  EXPECT_EQ(ctl->TenantFirewallSet({{"rdv0 accept", A("100.64.0.2"), {P("100.64.0.0/24")}}}).Text(),
            "tenant firewall: bad interface name \"rdv0 accept\"");
}

}  // namespace
}  // namespace rodiravo::netctl
