/*
 * Checks the Windows controller on any build host by comparing what it asks for with what is
 * expected, without touching a real network. Commands go to a FakeRunner that records them and can
 * be told to fail. Without an IPHelper the controller falls back to netsh, which the Netsh tests
 * cover; the IPHelper tests pass a table of recording functions and also check that netsh stays
 * unused. The TenantFirewall tests compare rule names and whole PowerShell scripts. Expected texts
 * are exact, so a change of wording or of call order in the controller shows up here.
 */
#include "internal/netctl/netctl.hpp"

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/netctl/fake_runner_test.hpp"

namespace rodiravo::netctl {
namespace {

using testing::A;
using testing::FakeRunner;
using testing::P;

// Five operations give six commands, because the MTU is set once for IPv4 and once for IPv6.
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
  // Compares separate arguments, not a joined line, so a value wrongly split or merged at a space
  // would show.
  EXPECT_EQ(f.argv, want);
  for (auto t : f.timeouts) EXPECT_EQ(t, kCommandTimeout);
}

// The delete is made to fail, as it would for a route that does not exist yet. The operation still
// has to run the add and report success.
TEST(Netsh, RouteReplaceDeletesFirstAndIgnoresThatFailure) {
  FakeRunner f;
  f.failing = {{"netsh interface ipv6 delete", "Element not found."}};
  auto c = NewWindowsController(f.Runner());
  EXPECT_FALSE(c->RouteReplace("norvale0", P("fd00::/8")));
  EXPECT_EQ(f.calls, (std::vector<std::string>{"netsh interface ipv6 delete route fd00::/8 norvale0",
                                               "netsh interface ipv6 add route fd00::/8 norvale0"}));
  // An IPv4-mapped address counts as IPv6.
  EXPECT_FALSE(c->AddrAdd("n", P("::ffff:10.0.0.1/128")));
  // Element 2 is the family word after "netsh interface".
  EXPECT_EQ(f.argv.back()[2], "ipv6");
}

// The error names the step, the command line, the exit status and the command's output with its
// surrounding whitespace trimmed. The single recorded call shows that IPv6 was not tried after
// IPv4 failed.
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
  // A Result is false when it failed, an Error is false when there is none: the route and Wi-Fi
  // calls fail here, while Close succeeds. None of them starts a command.
  EXPECT_FALSE(c->RouteGetDefault());
  EXPECT_FALSE(c->WiFiGetCapabilities("wlan0"));
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(f.calls.empty());
}

// The IP Helper's calls as a table: records them and answers from codes.
struct FakeIPHelper {
  std::vector<std::string> calls;
  std::map<std::string, uint32_t> codes;  // call word -> Windows error code
  std::vector<DefaultRouteRow> routes;

  // Records the call before looking up its answer, so failed calls are counted too. Codes match by
  // prefix: with {"mtu4", 87}, "mtu4 7 1380" answers 87 and "mtu6 7 1380" answers 0.
  uint32_t code(const std::string& c) {
    calls.push_back(c);
    for (const auto& [word, rc] : codes) {
      if (base::HasPrefix(c, word)) return rc;
    }
    return 0;
  }
  // The functions hold a pointer to this object, so it must outlive the controller that uses them.
  // They read codes and routes when called, which lets a test change both after the controller is
  // built.
  IPHelper Table() {
    IPHelper h;
    h.luidOfAlias = [this](const std::string& a, uint64_t& luid) {
      // Each alias resolves to 7, the number that then appears in the recorded address, route and
      // MTU calls.
      luid = 7;
      return code("luid " + a);
    };
    h.aliasOfLuid = [this](uint64_t luid, std::string& a) {
      // The name is built from the LUID, so the interface in a result tells which row was chosen.
      a = "Ethernet " + std::to_string(luid);
      return code("alias " + std::to_string(luid));
    };
    h.addAddress = [this](uint64_t l, const base::netip::Prefix& p) { return code(base::Sprintf("addaddr %d %s", l, p.String())); };
    h.deleteAddress = [this](uint64_t l, const base::netip::Prefix& p) { return code(base::Sprintf("deladdr %d %s", l, p.String())); };
    h.addRoute = [this](uint64_t l, const base::netip::Prefix& p, uint32_t m) {
      return code(base::Sprintf("addroute %d %s %d", l, p.String(), m));
    };
    h.deleteRoute = [this](uint64_t l, const base::netip::Prefix& p) { return code(base::Sprintf("delroute %d %s", l, p.String())); };
    h.setMTU = [this](uint64_t l, bool v6, uint32_t m) { return code(base::Sprintf("mtu%s %d %d", v6 ? "6" : "4", l, m)); };
    h.setForwarding = [this](bool on) { return code(on ? "forward on" : "forward off"); };
    h.defaultRoutes = [this](std::vector<DefaultRouteRow>& rows) {
      rows = routes;
      return code("routes");
    };
    // Not recorded, so turning a code into text does not add to the expected call counts.
    h.errorText = [](uint32_t rc) { return base::Sprintf("error %d", rc); };
    return h;
  }
};

TEST(IPHelper, WritesGoThroughTheTableNotNetsh) {
  FakeRunner f;
  FakeIPHelper ip;
  auto c = NewWindowsController(f.Runner(), kCommandTimeout, ip.Table());
  EXPECT_FALSE(c->AddrAdd("norvale0", P("10.200.0.5/16")));  // host bits kept
  EXPECT_FALSE(c->AddrDel("norvale0", P("fd00:1::5/64")));
  EXPECT_FALSE(c->RouteReplace("norvale0", P("10.1.2.3/16")));  // masked
  EXPECT_FALSE(c->RouteDel("norvale0", P("fd00::1/8")));
  EXPECT_FALSE(c->LinkSetMTU("norvale0", 1380));
  EXPECT_FALSE(c->IPForwardingSet(true));
  // Each operation on an interface looks up its alias once, even a replace that makes two route
  // calls; forwarding applies to the whole host and needs no lookup.
  EXPECT_EQ(ip.calls, (std::vector<std::string>{
                          "luid norvale0", "addaddr 7 10.200.0.5/16", "luid norvale0", "deladdr 7 fd00:1::5/64",
                          "luid norvale0", "delroute 7 10.1.0.0/16", "addroute 7 10.1.0.0/16 256", "luid norvale0",
                          "delroute 7 fd00::/8", "luid norvale0", "mtu4 7 1380", "mtu6 7 1380", "forward on"}));
  // Only the link's state is still netsh's.
  EXPECT_TRUE(f.calls.empty());
  EXPECT_FALSE(c->LinkSetUp("norvale0"));
  EXPECT_EQ(f.calls, (std::vector<std::string>{"netsh interface set interface norvale0 admin=enable"}));
}

TEST(IPHelper, FailuresAreReportedWithTheCallAndNothingFollows) {
  struct Case {
    std::map<std::string, uint32_t> codes;
    std::function<base::Error(Controller&)> op;
    std::string want;
    // How many IP Helper calls are made, the alias lookup and the failing call included. The MTU
    // of 40 is refused before the lookup, hence 0.
    size_t calls;
  };
  const Case cases[] = {
      {{{"luid", 1168}}, [](Controller& c) { return c.AddrAdd("nope", P("10.0.0.1/24")); },
       "interface nope: ConvertInterfaceAliasToLuid: error 1168", 1},
      {{{"addaddr", 5010}}, [](Controller& c) { return c.AddrAdd("n", P("10.0.0.1/24")); },
       "add address 10.0.0.1/24 on n: CreateUnicastIpAddressEntry: error 5010", 2},
      // A failing delete before the add (route absent) does not matter; the add's failure does.
      {{{"delroute", 1168}, {"addroute", 5}}, [](Controller& c) { return c.RouteReplace("n", P("10.1.0.0/16")); },
       "add route 10.1.0.0/16 on n: CreateIpForwardEntry2: error 5", 3},
      {{{"delroute", 1168}}, [](Controller& c) { return c.RouteDel("n", P("10.1.0.0/16")); },
       "delete route 10.1.0.0/16 on n: DeleteIpForwardEntry2: error 1168", 2},
      // IPv4's failure is the answer and IPv6 is not tried; IPv6's own failure is no error.
      {{{"mtu4", 87}}, [](Controller& c) { return c.LinkSetMTU("n", 1380); },
       "ipv4 mtu=1380 on n: SetIpInterfaceEntry: error 87", 2},
      {{{"mtu6", 87}}, [](Controller& c) { return c.LinkSetMTU("n", 1380); }, "", 3},
      {{}, [](Controller& c) { return c.LinkSetMTU("n", 40); }, "ipv4 mtu=40 on n: below the 68 bytes IPv4 needs", 0},
      {{{"forward", 5}}, [](Controller& c) { return c.IPForwardingSet(false); },
       "IPv4 forwarding off: SetIpInterfaceEntry: error 5", 1},
  };
  for (const auto& tc : cases) {
    FakeRunner f;
    FakeIPHelper ip;
    ip.codes = tc.codes;
    auto c = NewWindowsController(f.Runner(), kCommandTimeout, ip.Table());
    // An empty text stands for success, as in the case where only the IPv6 MTU fails.
    EXPECT_EQ(tc.op(*c).Text(), tc.want);
    EXPECT_EQ(ip.calls.size(), tc.calls) << tc.want;
    // A failed IP Helper call is reported as it is; the controller does not try netsh after it.
    EXPECT_TRUE(f.calls.empty());
  }
}

TEST(IPHelper, DefaultRouteIsTheLowestMetric) {
  FakeRunner f;
  FakeIPHelper ip;
  auto c = NewWindowsController(f.Runner(), kCommandTimeout, ip.Table());
  auto r = c->RouteGetDefault();
  ASSERT_FALSE(r);
  // A successful call that returns no rows is still an error for the caller.
  EXPECT_EQ(r.error().Text(), "no IPv4 default route");
  // Metrics 35, 25 and 25: the second and third rows tie for lowest, and the earlier one, LUID 4,
  // has to win.
  ip.routes = {{3, A("192.168.1.1"), 35}, {4, A("10.0.0.1"), 25}, {5, A("10.9.0.1"), 25}};
  r = c->RouteGetDefault();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Interface, "Ethernet 4");  // the first of equal metrics
  EXPECT_EQ(r->Gateway, A("10.0.0.1"));
  // The rows are still filled in, so this shows that the code decides and the rows are ignored on
  // failure.
  ip.codes = {{"routes", 50}};
  EXPECT_EQ(c->RouteGetDefault().error().Text(), "default route: GetIpForwardTable2: error 50");
}

// The name has to stay the same when only the remote ranges change, because the set script removes
// the old rule by that name before adding the new one.
TEST(TenantFirewall, NameDependsOnInterfaceAndAddressOnly) {
  TenantFirewallRule a{"norvale0", A("10.200.0.5"), {P("10.200.0.0/16")}};
  TenantFirewallRule b{"norvale0", A("10.200.0.5"), {P("10.0.0.0/8"), P("192.168.0.0/16")}};
  TenantFirewallRule c{"norvale1", A("10.200.0.5"), {P("10.200.0.0/16")}};
  const std::string name = TenantFirewallRuleName(a);
  // 14 characters of prefix and 16 hex digits.
  EXPECT_EQ(name.size(), 30u);
  EXPECT_TRUE(base::HasPrefix(name, "NorvaleTenant_"));
  EXPECT_EQ(name, TenantFirewallRuleName(b));
  EXPECT_NE(name, TenantFirewallRuleName(c));
}

TEST(TenantFirewall, ScriptsAsRun) {
  FakeRunner f;
  auto c = NewWindowsController(f.Runner());
  // The apostrophe in the interface name exercises the quoting: it's must reach PowerShell as
  // 'it''s'.
  TenantFirewallRule r{"it's", A("10.200.0.5"), {P("10.0.0.0/8"), P("10.200.0.0/16")}};
  ASSERT_FALSE(c->TenantFirewallSet({r}));
  ASSERT_FALSE(c->TenantFirewallClear({r}));
  ASSERT_EQ(f.argv.size(), 2u);
  const std::string n = "'" + TenantFirewallRuleName(r) + "'";
  // The removal that both scripts share. It looks the rule up first and tolerates its absence, so
  // a first set and a repeated clear can both succeed.
  const std::string remove = "$old = Get-NetFirewallRule -Name " + n +
                             " -ErrorAction SilentlyContinue; if ($old) { $old | Remove-NetFirewallRule };\n";
  const std::string set = "$ErrorActionPreference = 'Stop'\n" + remove + "New-NetFirewallRule -Name " + n +
                          " -DisplayName 'Norvale tenant access 10.200.0.5' -Group 'Norvale Agent' -Direction Inbound "
                          "-Action Allow -Enabled True -Profile Any -Protocol Any -LocalAddress '10.200.0.5' "
                          "-RemoteAddress @('10.0.0.0/8','10.200.0.0/16') -InterfaceAlias 'it''s' | Out-Null\n";
  // The whole script travels as one argument after -Command, so each operation starts a single
  // PowerShell process.
  EXPECT_EQ(f.argv[0], (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", set}));
  EXPECT_EQ(f.argv[1][4], "$ErrorActionPreference = 'Stop'\n" + remove);

  f.failing = {{"powershell.exe", "Access is denied.\n"}};
  auto e = c->TenantFirewallSet({r});
  ASSERT_TRUE(e);
  // Only the two ends of the message are compared, as the script makes up the middle. Set and
  // clear have to begin differently, so a log tells which one failed.
  EXPECT_TRUE(base::HasPrefix(e.Text(), "configure Windows Defender Firewall: powershell.exe"));
  EXPECT_TRUE(base::HasSuffix(e.Text(), ": Access is denied."));
  e = c->TenantFirewallClear({r});
  EXPECT_TRUE(base::HasPrefix(e.Text(), "remove Windows Defender Firewall rules: "));
}

}  // namespace
}  // namespace rodiravo::netctl
