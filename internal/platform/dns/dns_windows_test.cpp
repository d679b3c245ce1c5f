// The DNS control over this host's own calls: the adapter list, the
// registry's interface keys and the resolver cache flush.
#include <gtest/gtest.h>

#include "internal/base/strings.hpp"
#include "internal/platform/dns/dns.hpp"

namespace rodiravo::platform::dns {
namespace {

TEST(HostWindowsNative, AdapterListRegistryAndFlush) {
  WindowsNative n = HostWindowsNative();
  ASSERT_TRUE(n.adapters);
  auto list = n.adapters();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_FALSE(list->empty());
  for (const auto& a : *list) {
    EXPECT_EQ(a.name.size(), 38u) << a.name;  // the adapter's GUID in braces
    EXPECT_GT(a.ifIndex, 0);
  }
  // A key that is not there reads as no servers.
  ASSERT_TRUE(n.registryNameServer);
  EXPECT_TRUE(n.registryNameServer("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{none}").empty());
  ASSERT_TRUE(n.flushResolverCache);
  n.flushResolverCache();

  // ReadControl over the real table; PowerShell (whose wine stand-in
  // answers nothing) is a recording stand-in here.
  std::vector<std::string> scripts;
  Hooks h;
  h.run = [&](const base::Context&, const std::string&, const std::string& program,
              const std::vector<std::string>& args) -> base::Result<std::string> {
    EXPECT_EQ(program, "powershell.exe");
    scripts.push_back(args.back());
    return std::string();
  };
  Hooks old = SetHooks(h);
  auto st = ReadControl(base::Background());
  EXPECT_EQ(st.Method, "windows-dnsclient");
  auto chosen = chooseDefaultAdapter(*list);
  if (chosen) {
    EXPECT_TRUE(st.Supported);
    EXPECT_EQ(st.Effective, chosen->dnsServers);
    EXPECT_TRUE(scripts.empty());
  } else {
    EXPECT_FALSE(st.Supported);
    EXPECT_EQ(st.Reason, "no default route adapter");
    EXPECT_EQ(scripts.size(), 1u);
  }
  SetHooks(old);
}

}  // namespace
}  // namespace rodiravo::platform::dns
