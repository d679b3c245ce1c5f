// The LAN-host list against the real kernel and a real DHCP server: a
// router namespace with the bridge br-lan, where Debian's dnsmasq (unpacked,
// run by hand) leases addresses to busybox udhcpc clients in two namespaces
// of their own. The hosts must match the lease file and `ip -j neigh`; the
// station map and an ARP fixture add their fields. Needs root and ip(8).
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
#include "internal/base/netns_testing.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/openwrt_fixture_test.hpp"
#include "internal/nusp/platforms/openwrt_hosts.hpp"
#include "internal/nusp/platforms/openwrt_wifi.hpp"

extern char** environ;

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;
using testing::fieldTexts;
using json = nlohmann::json;

using base::testing::RunMerged;

#define MUST(...)                                           \
  do {                                                      \
    auto r_ = RunMerged({__VA_ARGS__});                           \
    ASSERT_TRUE(r_.has_value()) << r_.error().Text();       \
  } while (0)

// Runs fn on a thread that entered namespace ns.
template <class F>
void onThreadIn(const std::string& ns, F fn) {
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    fn();
  });
  t.join();
}

struct neighbour {
  std::string ip, mac, dev;
  bool operator<(const neighbour& o) const { return std::tie(ip, mac, dev) < std::tie(o.ip, o.mac, o.dev); }
};

// `ip -j neigh` entries with a link-layer address that are neither
// incomplete, failed nor noarp.
std::set<neighbour> ipNeigh(const std::string& ns) {
  std::set<neighbour> out;
  auto r = RunMerged({"ip", "-j", "-n", ns, "neigh", "show"});
  EXPECT_TRUE(r.has_value());
  if (!r) return out;
  for (const auto& e : json::parse(r->stdout_text)) {
    if (!e.contains("lladdr")) continue;
    bool usable = true;
    for (const auto& s : e.value("state", json::array())) {
      usable = usable && s != "INCOMPLETE" && s != "FAILED" && s != "NOARP";
    }
    if (usable) out.insert({e["dst"], e["lladdr"], e["dev"]});
  }
  return out;
}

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

class LANHostsSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !base::LookPath("ip")) GTEST_SKIP() << "needs root and ip (iproute2)";
    dnsmasq_ = base::testing::UnpackedDnsmasq();
    busybox_ = base::testing::UnpackedBusybox();
    if (dnsmasq_.empty() || busybox_.empty()) {
      if (base::Getenv("CI") == "true") FAIL() << "dnsmasq-base or busybox-static could not be fetched";
      GTEST_SKIP() << "dnsmasq-base or busybox-static could not be fetched";
    }
    const std::string tag = base::Sprintf("rdvlh-%d-", ::getpid());
    router_ = tag + "r";
    for (const auto& ns : {router_, tag + "a", tag + "b"}) {
      (void)RunMerged({"ip", "netns", "del", ns});
      MUST("ip", "netns", "add", ns);
      made_.push_back(ns);
      MUST("ip", "-n", ns, "link", "set", "lo", "up");
    }
    work_ = dir_.path();
  }

  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    for (const auto& ns : made_) (void)RunMerged({"ip", "netns", "del", ns});
  }

  // The router: the interface-number cases first (lo, eth0 with a MAC, wg0
  // and wwan0 without: a tap and two tuns), then the bridge with one port
  // per client.
  void buildRouter() {
    const auto& r = router_;
    MUST("ip", "-n", r, "tuntap", "add", "dev", "eth0", "mode", "tap");
    MUST("ip", "-n", r, "tuntap", "add", "dev", "wg0", "mode", "tun");
    MUST("ip", "-n", r, "tuntap", "add", "dev", "wwan0", "mode", "tun");
    MUST("ip", "-n", r, "link", "add", "br-lan", "type", "bridge");
    MUST("ip", "-n", r, "addr", "add", "198.18.77.1/24", "dev", "br-lan");
    MUST("ip", "-n", r, "addr", "add", "2001:db8:77::1/64", "dev", "br-lan", "nodad");
    MUST("ip", "-n", r, "link", "set", "br-lan", "up");
    for (int i = 1; i <= 2; ++i) {
      const auto port = base::Sprintf("lan%d", i);
      const auto& client = made_[static_cast<size_t>(i)];
      MUST("ip", "-n", r, "link", "add", port, "type", "veth", "peer", "name", "c0", "netns", client);
      MUST("ip", "-n", r, "link", "set", port, "master", "br-lan", "up");
      MUST("ip", "-n", client, "link", "set", "c0", "address", base::Sprintf("02:00:00:77:00:%02d", i), "up");
    }
    // A fixed IPv6 neighbour, and one with a group address that is no client.
    MUST("ip", "-n", r, "neigh", "add", "2001:db8:77::9", "lladdr", "02:00:00:77:00:09", "dev", "br-lan", "nud",
         "permanent");
    MUST("ip", "-n", r, "neigh", "add", "198.18.77.8", "lladdr", "01:00:5e:00:00:08", "dev", "br-lan", "nud",
         "permanent");
  }

  void startDnsmasq() {
    leases_ = work_ + "/dhcp.leases";
    std::vector<std::string> args = {
        "ip", "netns", "exec", router_, "/usr/bin/env", "LD_LIBRARY_PATH=" + base::testing::DnsmasqLibDir(), dnsmasq_,
        "--no-daemon", "--port=0", "--user=root", "--conf-file=/dev/null", "--interface=br-lan", "--bind-interfaces",
        "--dhcp-range=198.18.77.50,198.18.77.99,255.255.255.0,1h",
        // The second client's address never expires.
        "--dhcp-host=02:00:00:77:00:02,198.18.77.60,infinite", "--dhcp-authoritative", "--no-ping",
        "--dhcp-leasefile=" + leases_, "--pid-file", "--log-dhcp", "--log-facility=" + work_ + "/dnsmasq.log"};
    auto ip = base::LookPath("ip");
    ASSERT_TRUE(ip.has_value());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its log goes to the file; what it prints at start to stderr.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (work_ + "/dnsmasq.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = ::posix_spawn(&server_, ip->c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0);
  }

  // One lease for client i (1 or 2); the script puts the address on c0.
  void lease(int i, const std::string& hostname) {
    const auto script = work_ + "/udhcpc.sh";
    dir_.write("udhcpc.sh",
               "#!/bin/sh\ncase \"$1\" in bound|renew) exec " + *base::LookPath("ip") +
                   " addr add \"$ip/24\" dev \"$interface\";; esac\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::vector<std::string> argv = {"ip",     "netns", "exec", made_[static_cast<size_t>(i)], busybox_, "udhcpc",
                                     "-i",     "c0",    "-f",   "-q",                          "-n",     "-t",
                                     "30",     "-T",    "1",    "-s",                          script};
    if (!hostname.empty()) argv.insert(argv.end(), {"-x", "hostname:" + hostname});
    auto r = RunMerged(argv);
    ASSERT_TRUE(r.has_value()) << r.error().Text() << "\n" << base::ReadFile(work_ + "/dnsmasq.log").value_or("");
    // Traffic to the router puts the client into its neighbour table.
    MUST("ip", "netns", "exec", made_[static_cast<size_t>(i)], busybox_, "ping", "-c", "1", "-W", "10",
         "198.18.77.1");
  }

  testing::tempDir dir_;
  std::string dnsmasq_, busybox_, router_, work_, leases_;
  std::vector<std::string> made_;
  pid_t server_ = -1;
};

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
  onThreadIn(router_, [&] {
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

}  // namespace
}  // namespace rodiravo::nusp::platforms
