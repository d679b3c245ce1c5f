/*
 * Checks the route planner, the diff, the per-OS commands and the gateway parsers, mostly as pure
 * functions on literal input. Routes are compared through their keys, which hold kind and prefix,
 * and commands through their printed form. A FakeHost comes in only at the end, where
 * DefaultGateway has to pick a command by OS and pass its output to the matching parser. The
 * expected lists are ordered, so they also fix the order in which routes are added and removed.
 */
#include "internal/exitnode/routes.hpp"

#include <gtest/gtest.h>

#include "internal/exitnode/fake_host_test.hpp"

namespace rodiravo::exitnode {
namespace {

// Keeps the order of the routes, so comparing two results checks sequence as well as content.
std::vector<std::string> keys(const std::vector<Route>& rs) {
  std::vector<std::string> v;
  for (const auto& r : rs) v.push_back(r.Key());
  return v;
}

TEST(ClientRoutes, Plan) {
  std::vector<Prefix> overlay{P("100.64.0.0/10")};
  auto r = PlanClientRoutes({A("203.0.113.9"), A("198.51.100.1"), A("203.0.113.9"), A("::ffff:192.0.2.1")}, nullptr,
                            overlay, false, 0);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"bypass 192.0.2.1/32", "bypass 198.51.100.1/32", "bypass 203.0.113.9/32",
                                               "tunnel 0.0.0.0/1", "tunnel 128.0.0.0/1"}));
  OnLinkTest onLink = [](const Addr& a) { return P("192.168.1.0/24").Contains(a); };
  r = PlanClientRoutes({A("100.64.0.5"), A("192.168.1.20"), A("127.0.0.1"), A("169.254.10.1"), A("224.0.0.1"),
                        A("255.255.255.255"), A("2001:db8::1"), A("10.9.9.9")},
                       onLink, overlay, true, 0);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"bypass 10.9.9.9/32", "tunnel 0.0.0.0/1", "tunnel 128.0.0.0/1",
                                               "reject ::/1", "reject 8000::/1"}));
  // An overlay prefix of /0 excludes nothing.
  r = PlanClientRoutes({A("100.64.0.5")}, nullptr, {P("0.0.0.0/0")}, false, 0);
  EXPECT_EQ(r.front().Key(), "bypass 100.64.0.5/32");

  std::vector<Addr> many;
  // Descending input shows that the cut comes after sorting: of 70 addresses, .1 to .64 stay and
  // .65 to .70 go.
  for (int i = 70; i > 0; --i) many.push_back(A("198.51.100." + std::to_string(i)));
  r = PlanClientRoutes(many, nullptr, overlay, false, 0);
  // 64 bypass routes plus the two tunnel halves.
  ASSERT_EQ(r.size(), 66u);
  EXPECT_EQ(r[0].Key(), "bypass 198.51.100.1/32");
  EXPECT_EQ(r[63].Key(), "bypass 198.51.100.64/32");
  // The limit covers bypass routes alone, so 5 of them and the two halves make 7.
  EXPECT_EQ(PlanClientRoutes(many, nullptr, overlay, false, 5).size(), 7u);
}

TEST(ClientRoutes, CanBlockIPv6) {
  EXPECT_FALSE(CanBlockIPv6({A("2001:db8::1")}, nullptr));
  // The same endpoint stops being an obstacle once it is directly connected.
  EXPECT_TRUE(CanBlockIPv6({A("2001:db8::1")}, [](const Addr&) { return true; }));
  // Link-local, IPv4 and mapped IPv4 addresses do not depend on routed IPv6.
  EXPECT_TRUE(CanBlockIPv6({A("fe80::1"), A("198.51.100.1"), A("::ffff:198.51.100.2")}, nullptr));
}

TEST(ClientRoutes, Diff) {
  Route a{P("1.1.1.1/32"), "bypass"}, b{P("2.2.2.2/32"), "bypass"}, c{P("0.0.0.0/1"), "tunnel"},
      d{P("::/1"), "reject"};
  // The planned list has another order than the installed one; b and c are in both and cause no
  // change.
  auto r = DiffRoutes({a, b, c}, {c, d, b});
  EXPECT_EQ(keys(r.add), keys({d}));
  EXPECT_EQ(keys(r.del), keys({a}));
  r = DiffRoutes({a, b}, {});
  // Removal runs from the last installed route to the first.
  EXPECT_EQ(keys(r.del), keys({b, a}));
  EXPECT_TRUE(r.add.empty());
  // The kind is part of the key.
  r = DiffRoutes({Route{P("0.0.0.0/1"), "bypass"}}, {c});
  // The prefix is the same on both sides, but bypass and tunnel give different keys, so there is
  // one addition and one removal.
  EXPECT_EQ(r.add.size(), 1u);
  EXPECT_EQ(r.del.size(), 1u);
}

TEST(ClientRoutes, Commands) {
  // The three gateways are one with address and interface, one with an interface alone, and one
  // that also has the index Windows needs. Using lin for a Windows bypass therefore ends in the
  // "no gateway" error.
  Gateway lin{"eth0", A("192.0.2.1"), 0}, linNoHop{"wwan0", Addr(), 0}, win{"Wi-Fi", A("192.168.1.1"), 12};
  struct Case {
    const char* os;
    const char* dst;
    const char* kind;
    bool add;
    Gateway gw;
    // Holds either the full command line or the error text.
    const char* want;
  } cases[] = {
      {"linux", "203.0.113.9/32", "bypass", true, lin, "ip route add 203.0.113.9/32 via 192.0.2.1 dev eth0"},
      {"linux", "203.0.113.9/32", "bypass", false, lin, "ip route del 203.0.113.9/32 via 192.0.2.1 dev eth0"},
      {"linux", "203.0.113.9/32", "bypass", true, linNoHop, "ip route add 203.0.113.9/32 dev wwan0"},
      {"linux", "203.0.113.9/32", "bypass", true, Gateway{}, "no gateway for bypass route 203.0.113.9/32"},
      {"linux", "0.0.0.0/1", "tunnel", true, lin, "ip route replace 0.0.0.0/1 dev norvale0"},
      {"linux", "128.0.0.0/1", "tunnel", false, lin, "ip route del 128.0.0.0/1 dev norvale0"},
      {"linux", "::/1", "reject", true, lin, "ip -6 route replace unreachable ::/1"},
      {"linux", "8000::/1", "reject", false, lin, "ip -6 route del unreachable 8000::/1"},
      {"windows", "0.0.0.0/1", "tunnel", true, win,
       "netsh interface ipv4 add route prefix=0.0.0.0/1 interface=norvale0 metric=5 store=active"},
      {"windows", "0.0.0.0/1", "tunnel", false, win, "netsh interface ipv4 delete route prefix=0.0.0.0/1 interface=norvale0"},
      {"windows", "::/1", "reject", true, win, "netsh interface ipv6 add route prefix=::/1 interface=norvale0 metric=5 store=active"},
      {"windows", "203.0.113.9/32", "bypass", true, win,
       "netsh interface ipv4 add route prefix=203.0.113.9/32 interface=12 nexthop=192.168.1.1 store=active"},
      {"windows", "203.0.113.9/32", "bypass", false, win,
       "netsh interface ipv4 delete route prefix=203.0.113.9/32 interface=12 nexthop=192.168.1.1"},
      {"windows", "203.0.113.9/32", "bypass", true, lin, "no gateway for bypass route 203.0.113.9/32"},
      {"darwin", "203.0.113.9/32", "bypass", true, lin, "/sbin/route -n add -inet 203.0.113.9/32 192.0.2.1"},
      {"darwin", "203.0.113.9/32", "bypass", false, linNoHop, "/sbin/route -n delete -inet 203.0.113.9/32 -interface wwan0"},
      {"darwin", "0.0.0.0/1", "tunnel", true, lin, "/sbin/route -n add -inet 0.0.0.0/1 -interface norvale0"},
      {"darwin", "::/1", "reject", true, lin, "/sbin/route -n add -inet6 ::/1 ::1 -reject"},
      {"darwin", "::/1", "reject", false, lin, "/sbin/route -n delete -inet6 ::/1"},
      {"linux", "0.0.0.0/1", "blackhole", true, lin, "routes of kind \"blackhole\" are not supported on linux"},
      {"plan9", "0.0.0.0/1", "tunnel", true, lin, "routes of kind \"tunnel\" are not supported on plan9"},
  };
  // The unknown kind on Linux and the known kind on plan9 give the same form of message, since
  // both end in the same error path.
  for (const auto& c : cases) {
    auto r = routeCmd(c.os, P(c.dst), c.kind, c.add, "norvale0", c.gw);
    EXPECT_EQ(r ? r->String() : r.error().Text(), c.want);
    if (r) {
      // These commands take their input as arguments alone, unlike the firewall scripts.
      EXPECT_TRUE(r->Stdin.empty());
    }
  }
  // Every argument is its own element.
  auto w = routeCmd("windows", P("0.0.0.0/1"), "tunnel", true, "norvale0", win);
  // The printed form joins arguments with spaces and would hide a wrongly split one, such as a
  // prefix and an interface in a single element.
  EXPECT_EQ(w->Args, (std::vector<std::string>{"interface", "ipv4", "add", "route", "prefix=0.0.0.0/1", "interface=norvale0",
                                               "metric=5", "store=active"}));
}

TEST(Gateway, Parsers) {
  auto w = ParseWindowsGateway("12 192.168.1.1 35 Wi-Fi\r\n7 10.0.0.1 35 Ethernet 2\r\n3 0.0.0.0 5 Ethernet\n"
                               "4 10.9.0.1 1 NORVALE0\n5 ::1 1 x\nx 1.2.3.4 1 y\n9 1.2.3.4\n",
                               "norvale0");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (Gateway{"Wi-Fi", A("192.168.1.1"), 12}));
  // Here the metric decides, 20 against 35, and the alias keeps its space.
  auto w2 = ParseWindowsGateway("7 10.0.0.1 20 Ethernet 2\n12 192.168.1.1 35 Wi-Fi\n", "");
  EXPECT_EQ(w2->Interface, "Ethernet 2");
  EXPECT_EQ(ParseWindowsGateway("3 0.0.0.0 5 Ethernet\n", "").error().Text(), "no IPv4 default route outside the tunnel");

  const char* hdr = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // The tunnel is skipped by name, eth1 has flags 0002 without the up bit, and eth2 has a
  // destination and mask that are not zero. That leaves eth0 at metric 100 and wwan0 at 50, so the
  // later line wins.
  std::string proc = std::string(hdr) +
                     "norvale0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
                     "eth1\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
                     "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                     "eth2\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                     "wwan0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n";
  auto l = ParseLinuxProcRoute(proc, "norvale0");
  ASSERT_TRUE(l);
  // A zero gateway column leaves the address invalid, while the interface is still usable.
  EXPECT_EQ(*l, (Gateway{"wwan0", Addr(), 0}));
  // 0101A8C0 read from its last byte is C0.A8.01.01, or 192.168.1.1.
  auto l2 = ParseLinuxProcRoute(std::string(hdr) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "");
  EXPECT_EQ(*l2, (Gateway{"eth0", A("192.168.1.1"), 0}));
  EXPECT_EQ(ParseLinuxProcRoute(hdr, "").error().Text(), "no IPv4 default route");
  // Without a next hop the bypass route goes out of the interface.
  EXPECT_EQ(routeCmd("linux", P("203.0.113.9/32"), "bypass", true, "t", *l)->String(), "ip route add 203.0.113.9/32 dev wwan0");

  // The second gateway line is no address and must not wipe out the first.
  auto d = ParseDarwinRouteGet("   route to: default\ndestination: default\n    gateway: 192.168.1.1\n  interface: en0\n"
                               "    gateway: link#4\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Gateway{"en0", A("192.168.1.1"), 0}));
  // A gateway without an interface line is not accepted as a route.
  EXPECT_EQ(ParseDarwinRouteGet("gateway: 10.0.0.1\n").error().Text(), "no default route");

  FakeHost f;
  f.os = "darwin";
  // The interface equals the tunnel name passed in, so the lookup fails instead of returning a
  // gateway that would loop bypass traffic into the tunnel.
  f.on("/sbin/route -n get default", [](const Cmd&) { return RunResult{"interface: utun3\n", {}}; });
  EXPECT_EQ(DefaultGateway(f.host(), "utun3").error().Text(), "default route points into the tunnel");
  f.os = "windows";
  f.on("powershell.exe", [](const Cmd& c) {
    EXPECT_EQ(c.Args.size(), 4u);
    // The script travels as one argument, the fourth, and its final format string has to match the
    // field order that the parser reads.
    EXPECT_NE(c.Args[3].find("\"$($_.ifIndex) $($_.NextHop) $m $($_.InterfaceAlias)\""), std::string::npos);
    return RunResult{"12 192.168.1.1 35 Wi-Fi\n", {}};
  });
  EXPECT_EQ(DefaultGateway(f.host(), "norvale0")->IfIndex, 12);
  f.os = "aix";
  // An OS without a lookup gives an error before anything is run.
  EXPECT_EQ(DefaultGateway(f.host(), "").error().Text(), "default gateway lookup not supported on aix");
}

}  // namespace
}  // namespace rodiravo::exitnode
