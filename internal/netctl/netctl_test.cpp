#include "internal/netctl/netctl.hpp"

#include <gtest/gtest.h>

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
      return base::CommandOutput{};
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
  // The tenant firewall runs nothing here.
  EXPECT_FALSE(c->TenantFirewallSet({{"rdv0", A("100.64.0.2"), {P("100.64.0.0/24")}}}));
  EXPECT_EQ(f.calls.size(), 5u);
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

}  // namespace
}  // namespace rodiravo::netctl
