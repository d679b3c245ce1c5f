#include "internal/netctl/netctl.hpp"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/strings.hpp"

namespace rodiravo::netctl {
namespace {

namespace netip = base::netip;

netip::Prefix P(std::string_view s) { return *netip::ParsePrefix(s); }
netip::Addr A(std::string_view s) { return *netip::ParseAddr(s); }

// Records every command; commands whose line starts with a failing prefix
// exit 1 with that output.
struct FakeRunner {
  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> argv;
  std::vector<std::chrono::nanoseconds> timeouts;
  std::vector<std::pair<std::string, std::string>> failing;  // line prefix, output
  std::map<std::string, std::string> outputs;                  // whole line -> standard output

  base::CommandRunner Runner() {
    return [this](const base::Context&, const std::string& program, const std::vector<std::string>& args,
                  const base::CommandOptions& o) -> base::Result<base::CommandOutput> {
      const std::string line = base::CommandLine(program, args);
      calls.push_back(line);
      std::vector<std::string> all{program};
      all.insert(all.end(), args.begin(), args.end());
      argv.push_back(all);
      timeouts.push_back(o.timeout);
      for (const auto& [prefix, out] : failing) {
        if (base::HasPrefix(line, prefix)) {
          base::CommandOutput co;
          co.stdout_text = out;
          co.exit_code = 1;
          return base::Error::WithPayload(line + ": exit status 1", co);
        }
      }
      base::CommandOutput co;
      if (auto it = outputs.find(line); it != outputs.end()) co.stdout_text = it->second;
      return co;
    };
  }
};

TEST(Netsh, CommandLines) {
  FakeRunner f;
  auto c = NewWindowsController(f.Runner());
  EXPECT_FALSE(c->AddrAdd("norvale0", P("10.200.0.5/16")));  // host bits kept
  EXPECT_FALSE(c->LinkSetUp("norvale0"));
  EXPECT_FALSE(c->LinkSetDown("norvale0"));
  EXPECT_FALSE(c->RouteDel("norvale0", P("10.1.0.0/16")));
  EXPECT_FALSE(c->LinkSetMTU("norvale0", 1380));
  const std::vector<std::vector<std::string>> want = {
      {"netsh", "interface", "ipv4", "add", "address", "norvale0", "10.200.0.5/16"},
      {"netsh", "interface", "set", "interface", "norvale0", "admin=enable"},
      {"netsh", "interface", "set", "interface", "norvale0", "admin=disable"},
      {"netsh", "interface", "ipv4", "delete", "route", "10.1.0.0/16", "norvale0"},
      {"netsh", "interface", "ipv4", "set", "subinterface", "norvale0", "mtu=1380", "store=active"},
      {"netsh", "interface", "ipv6", "set", "subinterface", "norvale0", "mtu=1380", "store=active"},
  };
  EXPECT_EQ(f.argv, want);
  for (auto t : f.timeouts) EXPECT_EQ(t, kCommandTimeout);
}

TEST(Netsh, RouteReplaceDeletesFirstAndIgnoresThatFailure) {
  FakeRunner f;
  f.failing = {{"netsh interface ipv6 delete", "Element not found."}};
  auto c = NewWindowsController(f.Runner());
  EXPECT_FALSE(c->RouteReplace("norvale0", P("fd00::/8")));
  EXPECT_EQ(f.calls, (std::vector<std::string>{"netsh interface ipv6 delete route fd00::/8 norvale0",
                                               "netsh interface ipv6 add route fd00::/8 norvale0"}));
  // An IPv4-mapped address counts as IPv6.
  EXPECT_FALSE(c->AddrAdd("n", P("::ffff:10.0.0.1/128")));
  EXPECT_EQ(f.argv.back()[2], "ipv6");
}

TEST(Netsh, MTUFailureCarriesOutputAndSkipsIPv6) {
  FakeRunner f;
  f.failing = {{"netsh interface ipv4 set subinterface", "  The parameter is incorrect.\n"}};
  auto c = NewWindowsController(f.Runner());
  auto e = c->LinkSetMTU("norvale0", 1380);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(),
            "netsh ipv4 mtu=1380: netsh interface ipv4 set subinterface norvale0 mtu=1380 store=active: exit status 1: "
            "The parameter is incorrect.");
  EXPECT_EQ(f.calls.size(), 1u);
}

TEST(Netsh, UnusedOperationsSayUnsupported) {
  FakeRunner f;
  auto c = NewWindowsController(f.Runner());
  EXPECT_EQ(c->IPForwardingSet(true).Text(), "IPForwardingSet is not supported on Windows");
  EXPECT_FALSE(c->RouteGetDefault());
  EXPECT_FALSE(c->WiFiGetCapabilities("wlan0"));
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(f.calls.empty());
}

TEST(TenantFirewall, NameDependsOnInterfaceAndAddressOnly) {
  TenantFirewallRule a{"norvale0", A("10.200.0.5"), {P("10.200.0.0/16")}};
  TenantFirewallRule b{"norvale0", A("10.200.0.5"), {P("10.0.0.0/8"), P("192.168.0.0/16")}};
  TenantFirewallRule c{"norvale1", A("10.200.0.5"), {P("10.200.0.0/16")}};
  const std::string name = TenantFirewallRuleName(a);
  EXPECT_EQ(name.size(), 30u);
  EXPECT_TRUE(base::HasPrefix(name, "NorvaleTenant_"));
  EXPECT_EQ(name, TenantFirewallRuleName(b));
  EXPECT_NE(name, TenantFirewallRuleName(c));
}

TEST(TenantFirewall, ScriptsAsRun) {
  FakeRunner f;
  auto c = NewWindowsController(f.Runner());
  TenantFirewallRule r{"it's", A("10.200.0.5"), {P("10.0.0.0/8"), P("10.200.0.0/16")}};
  ASSERT_FALSE(c->TenantFirewallSet({r}));
  ASSERT_FALSE(c->TenantFirewallClear({r}));
  ASSERT_EQ(f.argv.size(), 2u);
  const std::string n = "'" + TenantFirewallRuleName(r) + "'";
  const std::string remove = "$old = Get-NetFirewallRule -Name " + n +
                             " -ErrorAction SilentlyContinue; if ($old) { $old | Remove-NetFirewallRule };\n";
  const std::string set = "$ErrorActionPreference = 'Stop'\n" + remove + "New-NetFirewallRule -Name " + n +
                          " -DisplayName 'Norvale tenant access 10.200.0.5' -Group 'Norvale Agent' -Direction Inbound "
                          "-Action Allow -Enabled True -Profile Any -Protocol Any -LocalAddress '10.200.0.5' "
                          "-RemoteAddress @('10.0.0.0/8','10.200.0.0/16') -InterfaceAlias 'it''s' | Out-Null\n";
  EXPECT_EQ(f.argv[0], (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", set}));
  EXPECT_EQ(f.argv[1][4], "$ErrorActionPreference = 'Stop'\n" + remove);

  f.failing = {{"powershell.exe", "Access is denied.\n"}};
  auto e = c->TenantFirewallSet({r});
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::HasPrefix(e.Text(), "configure Windows Defender Firewall: powershell.exe"));
  EXPECT_TRUE(base::HasSuffix(e.Text(), ": Access is denied."));
  e = c->TenantFirewallClear({r});
  EXPECT_TRUE(base::HasPrefix(e.Text(), "remove Windows Defender Firewall rules: "));
}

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
