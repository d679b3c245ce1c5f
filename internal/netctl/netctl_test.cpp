#include "internal/netctl/netctl.hpp"

#include <gtest/gtest.h>

#include "internal/netctl/fake_runner_test.hpp"

namespace rodiravo::netctl {
namespace {

using testing::A;
using testing::FakeRunner;
using testing::P;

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

}  // namespace
}  // namespace rodiravo::netctl
