// The mapper against a real miniupnpd (see miniupnpd_test.hpp). The test
// builds a router namespace (LAN side 192.168.77.1/24, outside on a
// documentation range, with 100.200.0.7 as the external address miniupnpd
// announces) and a member namespace behind it whose default route is the
// router. This binary runs itself inside the member namespace for each case;
// there the mapper's waits are driven by hand. Nothing is ever sent to the
// external address. Needs root, ip and nft.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/log.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/base/strings.hpp"
#include "internal/portmap/miniupnpd_test.hpp"
#include "internal/portmap/portmap.hpp"

namespace rodiravo::portmap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::InNamespace;
using testing::RunQuiet;

constexpr char kModeEnv[] = "RODIRAVO_PORTMAP_MODE";
constexpr char kRouterEnv[] = "RODIRAVO_PORTMAP_ROUTER";
constexpr char kWorkEnv[] = "RODIRAVO_PORTMAP_WORK";
constexpr uint16_t kPort = 40000;
constexpr char kMember[] = "192.168.77.2";
constexpr char kExternal[] = "100.200.0.7";

// The part that runs inside the member namespace; skipped in a normal run.
TEST(PortmapHelper, Run) {
  auto mode = base::LookupEnv(kModeEnv);
  if (!mode) GTEST_SKIP() << "only run inside the test namespace";
  testing::MiniUPnPd gw;
  testing::GatewaySetup g;
  g.router = base::Getenv(kRouterEnv);
  g.work = base::Getenv(kWorkEnv);
  gw.Attach(g);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::netip::AddrPort> changes;
  std::vector<int64_t> waits;
  std::vector<base::CancelFunc> timers;
  int upnpCalls = 0;
  std::string upnpResults;  // what each attempt gave: the mapper keeps failures quiet
  Mapper m = New(kPort, [&](const base::netip::AddrPort& ap) {
    std::lock_guard l(mu);
    changes.push_back(ap);
  });
  auto realUPnP = m.upnp;
  m.upnp = [&](const base::Context& ctx, uint16_t port, uint32_t lease) {
    {
      std::lock_guard l(mu);
      ++upnpCalls;
    }
    auto r = realUPnP(ctx, port, lease);
    {
      std::lock_guard l(mu);
      upnpResults += (r ? "mapped to " + r->grant.external.String() : r.error().Text()) + "\n";
    }
    return r;
  };
  m.after = [&](std::chrono::nanoseconds d) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::lock_guard l(mu);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    timers.push_back(cancel);
    cv.notify_all();
    return Timer{ctx, cancel};
  };
  // The bound only guards against a hang: every attempt ends well within it.
  auto waitNo = [&](size_t n) {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return waits.size() >= n; })) << "no wait " << n;
    return waits.size() >= n ? waits[n - 1] : -1;
  };
  auto fire = [&](size_t n) {
    std::lock_guard l(mu);
    if (n <= timers.size()) timers[n - 1]();
  };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::LogCapture log;
  std::jthread task([&m, c = ctx] { m.Run(c); });
  const auto mapped = *base::netip::ParseAddrPort(std::string(kExternal) + ":40000");
  auto finish = [&task, cancel = cancel] {
    cancel();
    task.join();
  };

  if (*mode == "off") {
    // Both protocols off: silent failures on the back-off.
    EXPECT_EQ(waitNo(1), 60);
    fire(1);
    EXPECT_EQ(waitNo(2), 120);
    finish();
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_EQ(upnpCalls, 2);
    return;
  }
  const int64_t first = waitNo(1);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(first, 3600) << "UPnP attempts:\n" << upnpResults;
    EXPECT_EQ(changes, std::vector<base::netip::AddrPort>{mapped});
    // NAT-PMP maps without a UPnP request; without NAT-PMP, UPnP maps.
    EXPECT_EQ(upnpCalls, *mode == "natpmp" ? 0 : 1);
  }
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Router port mapping: 100.200.0.7:40000 -> UDP 40000"});
  EXPECT_TRUE(gw.HasLease(kPort, kMember)) << base::ReadFile(gw.Leases()).value_or("(no lease file)");
  EXPECT_TRUE(gw.HasDNAT(kPort, kMember)) << gw.Rules();

  // The renewal asks again and reports nothing new.
  fire(1);
  EXPECT_EQ(waitNo(2), 3600);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(changes.size(), 1u);
    EXPECT_EQ(upnpCalls, *mode == "natpmp" ? 0 : 2);
  }
  EXPECT_TRUE(gw.HasLease(kPort, kMember));

  // Stop releases the mapping and reports it gone.
  finish();
  EXPECT_EQ(changes, (std::vector<base::netip::AddrPort>{mapped, base::netip::AddrPort()}));
  EXPECT_FALSE(gw.HasLease(kPort, kMember)) << base::ReadFile(gw.Leases()).value_or("");
  EXPECT_FALSE(gw.HasDNAT(kPort, kMember)) << gw.Rules();
}

class RouterSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!base::LookPath("ip") || !base::LookPath("nft") || !base::LookPath("ss")) GTEST_SKIP() << "needs ip, nft, ss";
    daemon_ = testing::FindMiniupnpd();
    if (daemon_.empty()) GTEST_SKIP() << "miniupnpd-nftables could not be fetched";
    for (auto [ns, role] : {std::pair{&router_, "pmr"}, {&member_, "pmm"}, {&work_, "portmap"}}) {
      auto made = ns == &work_ ? nets_.TempDir(role) : nets_.Add(role);
      ASSERT_TRUE(made) << made.error().Text();
      *ns = *made;
    }
    ASSERT_TRUE(RunQuiet({"ip", "link", "add", "lan0", "netns", router_, "type", "veth", "peer", "name", "eth0",
                          "netns", member_},
                         30s));
    for (const auto& a : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan1"},
             {"ip", "addr", "add", "192.168.77.1/24", "dev", "lan0"},
             {"ip", "addr", "add", "198.51.100.1/24", "dev", "wan0"},
             {"ip", "addr", "add", std::string(kExternal) + "/32", "dev", "wan0"},
             {"ip", "link", "set", "lan0", "up"},
             {"ip", "link", "set", "wan0", "up"},
             {"ip", "link", "set", "wan1", "up"},
             {"sysctl", "-qw", "net.ipv4.ip_forward=1"}}) {
      auto r = InNamespace(router_, a);
      ASSERT_TRUE(r) << r.error().Text();
    }
    ASSERT_TRUE(InNamespace(member_, {"ip", "addr", "add", std::string(kMember) + "/24", "dev", "eth0"}));
    ASSERT_TRUE(InNamespace(member_, {"ip", "link", "set", "eth0", "up"}));
    ASSERT_TRUE(InNamespace(member_, {"ip", "route", "add", "default", "via", "192.168.77.1"}));
  }

  void TearDown() override {
    gw_.Stop();
    nets_.Remove();
  }

  void startGateway(bool natpmp, bool upnp) {
    testing::GatewaySetup g;
    g.router = router_;
    g.lan = "lan0";
    g.lanAddr = "192.168.77.1";
    g.wan = "wan0";
    g.external = kExternal;
    g.allow = "192.168.77.0/24";
    g.work = work_;
    g.natpmp = natpmp;
    g.upnp = upnp;
    const std::string err = gw_.Start(daemon_, g);
    ASSERT_EQ(err, "");
  }

  void runHelper(const std::string& mode) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto r = RunQuiet({"ip", "netns", "exec", member_, "env", std::string(kModeEnv) + "=" + mode,
                       std::string(kRouterEnv) + "=" + router_, std::string(kWorkEnv) + "=" + work_, self,
                       "--gtest_filter=PortmapHelper.Run"},
                      120s);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text()) << "\nminiupnpd log:\n"
                   << base::ReadFile(gw_.Log()).value_or("");
  }

  std::string daemon_, router_, member_, work_;
  base::testing::NetnsFixture nets_;
  testing::MiniUPnPd gw_;
};

TEST_F(RouterSystem, NatPmpMapsRenewsAndReleases) {
  ASSERT_NO_FATAL_FAILURE(startGateway(true, true));
  runHelper("natpmp");
}

TEST_F(RouterSystem, UPnPMapsWhenNatPmpIsOff) {
  ASSERT_NO_FATAL_FAILURE(startGateway(false, true));
  runHelper("upnp");
}

// While an exit node is in use the member's outside traffic goes into the
// tunnel (its two halves of the address space, more specific than the
// default route): the search and the mapping's internal client still use
// the LAN towards the gateway, not the overlay address.
TEST_F(RouterSystem, UPnPMapsFromTheLANWhileAnExitRouteHoldsTheDefault) {
  ASSERT_NO_FATAL_FAILURE(startGateway(false, true));
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "exit0", "type", "veth", "peer", "name", "exit1"},
           {"ip", "addr", "add", "100.64.0.2/32", "dev", "exit0"},
           {"ip", "link", "set", "exit0", "up"},
           {"ip", "link", "set", "exit1", "up"},
           {"ip", "route", "add", "0.0.0.0/1", "dev", "exit0"},
           {"ip", "route", "add", "128.0.0.0/1", "dev", "exit0"}}) {
    ASSERT_TRUE(InNamespace(member_, argv));
  }
  runHelper("upnp");
}

TEST_F(RouterSystem, BothOffFailSilently) {
  ASSERT_NO_FATAL_FAILURE(startGateway(false, false));
  runHelper("off");
}

}  // namespace
}  // namespace rodiravo::portmap
