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

struct wwanNamespace {
  std::string ns = base::Sprintf("rdvcell-%d", ::getpid());
  std::string peer = ns + "-p";
  std::string mountPoint;
  std::string skip;

  explicit wwanNamespace(const std::string& dir) {
    if (::geteuid() != 0 || !base::LookPath("ip") || !base::LookPath("ping")) {
      skip = "needs root, iproute2 and ping";
      return;
    }
    (void)RunMerged({"ip", "netns", "del", ns});
    (void)RunMerged({"ip", "netns", "del", peer});
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "netns", "add", ns},
             {"ip", "netns", "add", peer},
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
    mountPoint = dir;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0 || ::mount("sysfs", dir.c_str(), "sysfs", 0, nullptr) != 0) {
        skip = "cannot mount the namespace's sysfs";
        mountPoint.clear();
      }
      if (fd >= 0) ::close(fd);
    });
    t.join();
  }
  ~wwanNamespace() {
    if (!mountPoint.empty()) ::umount2(mountPoint.c_str(), MNT_DETACH);
    (void)RunMerged({"ip", "netns", "del", ns});
    (void)RunMerged({"ip", "netns", "del", peer});
  }
};

TEST(OpenWrtCellularSystem, VethNamedWwan0) {
  testing::tempDir d;
  d.write("sys/.keep", "");
  wwanNamespace w(d.file("sys"));
  if (!w.skip.empty()) GTEST_SKIP() << w.skip;
  const std::string net = d.file("sys/class/net");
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
