// Enrichment of a cellular section from the kernel's own sysfs: a veth
// named wwan0 in a namespace of the test, whose sysfs is mounted from a
// thread inside that namespace (a sysfs mount shows its mounter's devices).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/command.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/format.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"
#include "internal/nusp/platforms/cellular/openwrt_cellular.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;

using base::testing::RunMerged;

// A namespace with wwan0, a veth to a peer namespace, and its sysfs
// mounted at sys (a folder of the fixture, which detaches it at the end).
struct wwanNamespace {
  base::testing::NetnsFixture nets;
  std::string ns, peer, sys;
  std::string skip;

  wwanNamespace() {
    if (::geteuid() != 0 || !base::LookPath("ip") || !base::LookPath("ping")) {
      skip = "needs root, iproute2 and ping";
      return;
    }
    for (auto [name, role] : {std::pair{&ns, "cell"}, {&peer, "cell-p"}, {&sys, "cell-sys"}}) {
      auto made = name == &sys ? nets.TempDir(role) : nets.Add(role);
      if (!made) {
        skip = made.error().Text();
        return;
      }
      *name = *made;
    }
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"},
             {"ip", "netns", "exec", peer, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"},
             {"ip", "-n", ns, "link", "add", "wwan0", "type", "veth", "peer", "name", "peer0", "netns", peer},
             {"ip", "-n", ns, "addr", "add", "10.98.0.1/30", "dev", "wwan0"},
             {"ip", "-n", peer, "addr", "add", "10.98.0.2/30", "dev", "peer0"},
             {"ip", "-n", ns, "link", "set", "wwan0", "up"},
             {"ip", "-n", peer, "link", "set", "peer0", "up"}}) {
      if (auto r = RunMerged(argv); !r) {
        skip = r.error().Text();
        return;
      }
    }
    std::thread t([&] {
      base::testing::InNetns in(ns);
      if (!in.ok() || ::mount("sysfs", sys.c_str(), "sysfs", 0, nullptr) != 0) skip = "cannot mount the namespace's sysfs";
    });
    t.join();
  }
};

TEST(OpenWrtCellularSystem, VethNamedWwan0) {
  wwanNamespace w;
  if (!w.skip.empty()) GTEST_SKIP() << w.skip;
  const std::string net = w.sys + "/class/net";
  // The pair forwards once both ends are up; send a few packets across.
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return RunMerged({"ip", "netns", "exec", w.ns, "ping", "-c", "1", "-W", "1", "10.98.0.2"}).has_value(); }, 60s));
  ASSERT_TRUE(RunMerged({"ip", "netns", "exec", w.ns, "ping", "-c", "3", "-i", "0.2", "-q", "10.98.0.2"}));

  openWrtUCISection s;
  s.Type = "interface";
  s.Options = {{"proto", "qmi"}, {"device", "/dev/cdc-wdm0, wwan0"}};
  modem::Info i;
  i.IMEI = "490154203237518";
  i.Interface = "/dev/cdc-wdm0";
  i.TxErrors = 5;
  enrichOpenWrtCellularNetStats(net, i, s);
  EXPECT_EQ(i.Interface, "wwan0");
  EXPECT_EQ(i.UpstreamMaxBitRate, 10'000'000'000u);
  EXPECT_EQ(i.DownstreamMaxBitRate, 10'000'000'000u);
  EXPECT_TRUE(i.Connected);
  EXPECT_EQ(i.TxErrors, 5u);  // a counter of the record is kept
  EXPECT_GE(i.TxPackets, 4u);  // the pings at least
  EXPECT_EQ(i.RxBytes, readUintTextFile(net + "/wwan0/statistics/rx_bytes"));
  EXPECT_EQ(i.TxPackets, readUintTextFile(net + "/wwan0/statistics/tx_packets"));

  // The bare record of a section whose modem gives nothing: runtime data from sysfs only.
  modem::Info bare;
  bare.Interface = "wwan0";
  enrichOpenWrtCellularNetStats(net, bare, s);
  EXPECT_TRUE(hasCellularRuntimeData(&bare));
  EXPECT_FALSE(hasCellularModemTelemetryData("wwan0", &bare));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
