// The generic Linux host table against a real DHCP server and the kernel's
// own ARP table (the namespaces of lan_hosts_system_test.hpp), and the
// "linux.wifi" collection on this kernel, which has no wireless stack.
#include <gtest/gtest.h>

#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/common/lan_hosts_system_test.hpp"
#include "internal/nusp/platforms/wifi/linux_wifi.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using lanhosts::ipNeigh;
using lanhosts::OnThreadInNetns;
using lanhosts::RunMerged;
using testing::fieldMap;

class LinuxHostsSystem : public lanhosts::LANHostsSystem {};

TEST_F(LinuxHostsSystem, LeasesAndTheKernelsARPTable) {
  ASSERT_NO_FATAL_FAILURE(buildRouter());
  ASSERT_NO_FATAL_FAILURE(startDnsmasq());
  ASSERT_NO_FATAL_FAILURE(lease(1, "phone"));
  ASSERT_NO_FATAL_FAILURE(lease(2, ""));

  Message m;
  base::Error err;
  const auto now = std::chrono::system_clock::now();
  OnThreadInNetns(router_, [&] {
    auto src = defaultLinuxWiFiSources();
    src.arpPath = "/proc/thread-self/net/arp";
    src.leasePaths = {work_ + "/none", leases_};
    src.mergeLinkDiscovery = nullptr;
    err = appendLinuxWiFiFields(base::Background(), m, now, src);
  });
  // No nl80211 here: the inventory fails and only the hosts are written.
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("nl80211"), std::string::npos) << err.Text();
  auto f = fieldMap(m);
  for (const auto& [path, _] : f) EXPECT_EQ(path.rfind("Device.Hosts.", 0), 0u) << path;

  std::map<std::string, std::string> row;  // MAC -> row prefix
  for (const auto& [path, v] : f) {
    if (base::HasSuffix(path, ".PhysAddress")) row[v] = path.substr(0, path.size() - std::string("PhysAddress").size());
  }
  ASSERT_TRUE(row.count("02:00:00:77:00:01") && row.count("02:00:00:77:00:02"));
  const auto p1 = row["02:00:00:77:00:01"], p2 = row["02:00:00:77:00:02"];
  EXPECT_EQ(f[p1 + "HostName"], "phone");
  EXPECT_EQ(f[p1 + "AddressSource"], "DHCP");
  EXPECT_GT(std::stoll(f[p1 + "LeaseTimeRemaining"]), 0);
  EXPECT_LE(std::stoll(f[p1 + "LeaseTimeRemaining"]), 3600);
  EXPECT_EQ(f[p2 + "LeaseTimeRemaining"], "-1");
  EXPECT_EQ(f[p2 + "IPAddress"], "198.18.77.60");
  EXPECT_FALSE(f.count(p2 + "HostName"));
  // The ARP rows of the kernel name the bridge and mark the clients active.
  int checked = 0;
  for (const auto& n : ipNeigh(router_)) {
    if (n.ip.find(':') != std::string::npos || !row.count(n.mac)) continue;
    ++checked;
    EXPECT_EQ(f[row[n.mac] + "Layer3Interface"], "Device.IP.Interface.3.") << n.mac;
    EXPECT_EQ(f[row[n.mac] + "InterfaceType"], "Other") << n.mac;
    EXPECT_EQ(f[row[n.mac] + "Active"], "true") << n.mac;
  }
  EXPECT_GE(checked, 2) << "both clients are in the router's ARP table";
  EXPECT_EQ(f[p1 + "IPv4AddressNumberOfEntries"], "1");
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
