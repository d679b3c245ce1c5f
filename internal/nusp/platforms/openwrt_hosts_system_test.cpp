// The LAN-host list against the real kernel and a real DHCP server (the
// namespaces of lan_hosts_system_test.hpp). The hosts must match the lease
// file and `ip -j neigh`; the station map and an ARP fixture add their
// fields. Needs root and ip(8).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "internal/base/command.hpp"
#include "internal/base/debian_testing.hpp"
#include "internal/base/env.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/mesh/easymesh_ghosts.hpp"
#include "internal/nusp/platforms/mesh/easymesh_hostnames.hpp"
#include "internal/nusp/platforms/mesh/easymesh_status.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"
#include "internal/nusp/platforms/common/lan_hosts_system_test.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_hosts.hpp"
#include "internal/nusp/platforms/wifi/openwrt_wifi.hpp"

extern char** environ;

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;
using testing::fieldTexts;
using json = nlohmann::json;
using lanhosts::LANHostsSystem;
using lanhosts::ipNeigh;
using lanhosts::OnThreadInNetns;
using lanhosts::RunMerged;

const openWrtLANHost* hostOf(const std::vector<openWrtLANHost>& hosts, const std::string& mac) {
  for (const auto& h : hosts) {
    if (hardwareAddrString(h.mac) == mac) return &h;
  }
  return nullptr;
}

bool hasIP(const openWrtLANHost* h, const std::string& ip) {
  if (!h) return false;
  for (const auto& a : h->ipv4) {
    if (base::netip::AddrFrom4(a).String() == ip) return true;
  }
  for (const auto& a : h->ipv6) {
    if (base::netip::AddrFrom16(a).String() == ip) return true;
  }
  return false;
}

TEST_F(LANHostsSystem, LeasesAndNeighboursOfARealRouter) {
  ASSERT_NO_FATAL_FAILURE(buildRouter());
  ASSERT_NO_FATAL_FAILURE(startDnsmasq());
  ASSERT_NO_FATAL_FAILURE(lease(1, "phone"));
  ASSERT_NO_FATAL_FAILURE(lease(2, ""));

  testing::openWrtFixture f;
  f.clock.Advance(std::chrono::system_clock::now() - f.clock.Now());
  f.dir.write("config/wireless", "");
  // A station and a wired client only in ARP stand in for the sources this
  // machine lacks.
  f.dir.write("proc/arp",
              "IP address       HW type     Flags       HW address            Mask     Device\n"
              "198.18.77.70     0x1         0x2         02:00:00:77:00:07     *        br-lan\n");
  const wifiStationRowMap stations = {{"02:00:00:77:00:01", "Device.WiFi.AccessPoint.1.AssociatedDevice.1."}};
  auto opts = f.options();
  opts.DHCPLeasesPath = leases_;
  auto b = NewOpenWrtBackend(opts);
  b->wifi->readers.runtimeInterfaces = [] { return base::Result<std::vector<WirelessInterface>>(); };
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(f.clock.Now().time_since_epoch()).count();

  const auto before = ipNeigh(router_);
  std::vector<openWrtLANHost> hosts, fromKernelARP;
  std::map<std::string, std::string> paths;
  Message interfaceRows;
  OnThreadInNetns(router_, [&] {
    hosts = b->collectLANHosts(stations);
    paths = ipInterfacePathByName();
    collectNetworkInterfacesStatic(interfaceRows, "/nonexistent");
    // The kernel's own ARP table (of this thread's namespace) as the ARP source.
    auto k = opts;
    k.DHCPLeasesPath = f.dir.file("none");
    k.ARPPath = "/proc/thread-self/net/arp";
    auto kb = NewOpenWrtBackend(k);
    kb->routeNeighbors = [] { return base::Result<std::vector<linuxNeighborObservation>>(); };
    kb->wifi->readers.runtimeInterfaces = [] { return base::Result<std::vector<WirelessInterface>>(); };
    fromKernelARP = kb->collectLANHosts({});
  });
  const auto after = ipNeigh(router_);

  // The interface numbers: lo and the MAC-less wg0 get none; the cellular
  // name wwan0 counts without a MAC; the same numbers as the interface rows.
  auto pathOf = [&](const std::string& name) { return paths.count(name) ? paths.at(name) : "<none>"; };
  EXPECT_EQ(pathOf("lo"), "<none>");
  EXPECT_EQ(pathOf("wg0"), "<none>");
  EXPECT_EQ(pathOf("eth0"), "Device.IP.Interface.1.");
  EXPECT_EQ(pathOf("wwan0"), "Device.IP.Interface.2.");
  EXPECT_EQ(pathOf("br-lan"), "Device.IP.Interface.3.");
  for (const auto& [name, path] : paths) {
    EXPECT_THAT(fieldTexts(interfaceRows, path + "Name"), ::testing::ElementsAre(path + "Name=" + name));
  }

  // Every lease: its address, its name ("*" is none) and the time left.
  auto text = base::ReadFile(leases_);
  ASSERT_TRUE(text.has_value());
  std::set<std::string> leaseMACs;
  for (const auto& line : base::Split(*text, "\n")) {
    const auto fields = base::Fields(line);
    if (fields.size() < 4) continue;
    leaseMACs.insert(fields[1]);
    const auto* h = hostOf(hosts, fields[1]);
    ASSERT_NE(h, nullptr) << line;
    EXPECT_TRUE(hasIP(h, fields[2])) << line;
    EXPECT_EQ(h->hostname, fields[3] == "*" ? "" : fields[3]) << line;
    EXPECT_EQ(h->addressSource, "DHCP");
    const int64_t expiry = std::stoll(fields[0]);
    EXPECT_EQ(h->leaseTimeRemaining, expiry == 0 ? -1 : std::max<int64_t>(0, expiry - now)) << line;
  }
  EXPECT_EQ(leaseMACs, (std::set<std::string>{"02:00:00:77:00:01", "02:00:00:77:00:02"}));
  ASSERT_NE(hostOf(hosts, "02:00:00:77:00:01"), nullptr);
  ASSERT_NE(hostOf(hosts, "02:00:00:77:00:02"), nullptr);
  ASSERT_NE(hostOf(hosts, "02:00:00:77:00:07"), nullptr);
  EXPECT_EQ(hostOf(hosts, "02:00:00:77:00:01")->hostname, "phone");
  EXPECT_EQ(hostOf(hosts, "02:00:00:77:00:02")->hostname, "");
  EXPECT_EQ(hostOf(hosts, "02:00:00:77:00:02")->leaseTimeRemaining, -1);
  EXPECT_GT(hostOf(hosts, "02:00:00:77:00:01")->leaseTimeRemaining, 0);
  EXPECT_LE(hostOf(hosts, "02:00:00:77:00:01")->leaseTimeRemaining, 3600);

  // Every usable neighbour of a client MAC is a host on its interface with
  // the interface's path; the hosts come from nothing else.
  std::set<std::string> expected = leaseMACs, allowed = leaseMACs;
  expected.insert({"02:00:00:77:00:01", "02:00:00:77:00:07"});
  allowed.insert(expected.begin(), expected.end());
  std::set<std::string> seen;
  for (const auto& n : before) seen.insert(n.mac);
  ASSERT_TRUE(seen.count("02:00:00:77:00:01") && seen.count("02:00:00:77:00:02") && seen.count("02:00:00:77:00:09"))
      << "the clients are missing from the neighbour table";
  for (const auto& n : before) {
    if (!validClientMAC(n.mac)) continue;
    expected.insert(n.mac);
    const auto* h = hostOf(hosts, n.mac);
    ASSERT_NE(h, nullptr) << n.mac;
    EXPECT_TRUE(hasIP(h, n.ip)) << n.ip;
    EXPECT_EQ(h->interfaceName, n.dev);
    EXPECT_EQ(h->layer3Interface, pathOf(n.dev));
  }
  for (const auto& n : after) allowed.insert(n.mac);
  std::set<std::string> got;
  for (const auto& h : hosts) got.insert(hardwareAddrString(h.mac));
  EXPECT_TRUE(std::includes(got.begin(), got.end(), expected.begin(), expected.end()));
  EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), got.begin(), got.end()));
  EXPECT_EQ(got.count("01:00:5e:00:00:08"), 0u);

  // The IPv6-only neighbour, the station, the leased wired client and the ARP-only one.
  const auto* v6 = hostOf(hosts, "02:00:00:77:00:09");
  ASSERT_NE(v6, nullptr);
  EXPECT_TRUE(v6->ipv4.empty());
  EXPECT_TRUE(hasIP(v6, "2001:db8:77::9"));
  const auto* station = hostOf(hosts, "02:00:00:77:00:01");
  EXPECT_TRUE(station->active);
  EXPECT_EQ(station->interfaceType, "Wi-Fi");
  EXPECT_EQ(station->associatedDevice, "Device.WiFi.AccessPoint.1.AssociatedDevice.1.");
  EXPECT_EQ(station->interfaceName, "br-lan");
  const auto* wired = hostOf(hosts, "02:00:00:77:00:02");
  EXPECT_FALSE(wired->active);
  EXPECT_EQ(wired->interfaceType, "Other");
  EXPECT_TRUE(hasIP(wired, "198.18.77.60"));
  const auto* arpOnly = hostOf(hosts, "02:00:00:77:00:07");
  EXPECT_EQ(arpOnly->interfaceType, "Other");
  EXPECT_EQ(arpOnly->layer3Interface, "Device.IP.Interface.3.");

  // The kernel's ARP table lists the same IPv4 clients.
  for (const auto& n : before) {
    if (n.ip.find(':') != std::string::npos || !validClientMAC(n.mac)) continue;
    const auto* h = hostOf(fromKernelARP, n.mac);
    ASSERT_NE(h, nullptr) << n.mac;
    EXPECT_TRUE(hasIP(h, n.ip));
    EXPECT_EQ(h->interfaceName, n.dev);
  }
  EXPECT_EQ(hostOf(fromKernelARP, "01:00:5e:00:00:08"), nullptr);
}

// The EasyMesh names from the same real lease file: a nameless node that
// leased a name is named and so no ghost; the one whose lease has none
// ("*") stays nameless and, absent from the daemon's live list, is pruned.
TEST_F(LANHostsSystem, EasyMeshNamesAndGhostsFromTheLeases) {
  ASSERT_NO_FATAL_FAILURE(buildRouter());
  ASSERT_NO_FATAL_FAILURE(startDnsmasq());
  ASSERT_NO_FATAL_FAILURE(lease(1, "phone"));
  ASSERT_NO_FATAL_FAILURE(lease(2, ""));

  testing::openWrtFixture f;
  auto opts = f.options();
  opts.DHCPLeasesPath = leases_;
  auto b = NewOpenWrtBackend(opts);
  auto node = [](const std::string& mac) {
    auto n = std::make_shared<meshNode>();
    n->mac = mac;
    n->ip = "0.0.0.0";
    return n;
  };
  auto named = node("02:00:00:77:00:01"), unnamed = node("02:00:00:77:00:02");
  auto root = node("02:00:00:77:00:09");
  root->hasHop = true;  // the controller
  root->children = {named, unnamed};
  enrichEasyMeshConsoleHostnames(*b, root, {});
  EXPECT_EQ(named->name, "phone");
  EXPECT_EQ(normalizedEasyMeshHostname(unnamed->name), "");
  pruneEasyMeshGhosts(root, easyMeshLiveMACs("02:00:00:77:00:09 - 198.18.77.1 - 5G - Gateway\n"));
  ASSERT_EQ(root->children.size(), 1u);
  EXPECT_EQ(root->children[0], named);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
