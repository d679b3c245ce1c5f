// The controller over the host's own IP Helper. Reads run everywhere; the
// writes run only under wine, which answers them "not supported" (on a
// real host they would change its network).
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/base/interfaces.hpp"
#include "internal/base/strings.hpp"
#include "internal/netctl/netctl.hpp"

namespace rodiravo::netctl {
namespace {

// Looks for an export that wine adds to its ntdll and Windows does not have. The check is made
// here independently of the one the tested code uses.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The loopback's name as the host reports it, or an empty string when the listing fails or has
// none.
std::string loopbackName() {
  auto list = base::ListInterfaces();
  if (!list) return {};
  for (const auto& i : *list) {
    if (i.loopback) return i.name;
  }
  return {};
}

TEST(HostIPHelper, InterfaceNamesAndTheDefaultRoute) {
  const std::string lo = loopbackName();
  ASSERT_FALSE(lo.empty());
  IPHelper h = HostIPHelper();
  uint64_t luid = 0;
  ASSERT_EQ(h.luidOfAlias(lo, luid), 0u);
  EXPECT_NE(luid, 0u);
  std::string back;
  // Name to LUID and back must give the same name, which checks both conversions against each
  // other.
  ASSERT_EQ(h.aliasOfLuid(luid, back), 0u);
  EXPECT_EQ(back, lo);
  EXPECT_NE(h.luidOfAlias("no such interface 7", luid), 0u);

  auto c = NewController();
  auto d = c->RouteGetDefault();
  if (!d) {
    // A host without a default route is a valid place to run the test, but only this exact error
    // is accepted; a failed table read still fails the test.
    EXPECT_EQ(d.error().Text(), "no IPv4 default route");
    return;
  }
  EXPECT_TRUE(d->Gateway.Is4());
  auto list = base::ListInterfaces();
  ASSERT_TRUE(list);
  bool found = false;
  // The gateway's interface must be one the host lists, compared by name.
  for (const auto& i : *list) found = found || i.name == d->Interface;
  EXPECT_TRUE(found) << d->Interface;
}

TEST(HostIPHelper, WritesReportTheirFailure) {
  // The lookup fails before any write is tried, so this first part can run on a real host too.
  auto c = NewController();
  // An interface the host does not have: nothing is written.
  auto e = c->AddrAdd("no such interface 7", *base::netip::ParsePrefix("192.0.2.1/32"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::HasPrefix(e.Text(), "interface no such interface 7: ConvertInterfaceAliasToLuid: ")) << e.Text();
  if (!underWine()) GTEST_SKIP() << "the writes would change this host's network";
  const std::string lo = loopbackName();
  const auto p = *base::netip::ParsePrefix("192.0.2.1/32");
  // The calls run while this array is built. Each expected text ends just before the system's own
  // error wording, so only the part the controller composes is compared.
  const std::pair<base::Error, std::string> cases[] = {
      {c->AddrAdd(lo, p), "add address 192.0.2.1/32 on " + lo + ": CreateUnicastIpAddressEntry: "},
      {c->AddrDel(lo, p), "delete address 192.0.2.1/32 on " + lo + ": DeleteUnicastIpAddressEntry: "},
      {c->RouteReplace(lo, p), "add route 192.0.2.1/32 on " + lo + ": CreateIpForwardEntry2: "},
      {c->RouteDel(lo, p), "delete route 192.0.2.1/32 on " + lo + ": DeleteIpForwardEntry2: "},
      {c->LinkSetMTU(lo, 1400), "ipv4 mtu=1400 on " + lo + ": SetIpInterfaceEntry: "},
      {c->IPForwardingSet(true), "IPv4 forwarding on: SetIpInterfaceEntry: "},
  };
  for (const auto& [err, prefix] : cases) {
    ASSERT_TRUE(err) << prefix;
    EXPECT_TRUE(base::HasPrefix(err.Text(), prefix)) << err.Text();
  }
}

}  // namespace
}  // namespace rodiravo::netctl
