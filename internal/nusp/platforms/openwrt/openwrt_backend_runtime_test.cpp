// A Get through the NUSP runtime served by the OpenWrt backend that
// NewBackend builds from a fixture tree with OpenWrt markers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/fakes_test.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"

namespace rodiravo::agent {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Options naming the fixture tree's files, with the runner and a bus that
// never answers.
nusp::platforms::Options fixtureOptions(nusp::platforms::testing::tempDir& fixture,
                                        nusp::platforms::testing::recordingRunner& runner) {
  nusp::platforms::Options opts;
  opts.OpenWrtReleasePath = fixture.file("etc/openwrt_release");
  opts.UCIConfigDir = fixture.file("config");
  opts.NetClassDir = fixture.file("net");
  opts.StatePath = fixture.file("usp-openwrt.json");
  opts.CommandRunner = runner.runner();
  // An error rather than an empty answer: no bus call blocks, and what the tests assert has to
  // come from the fixture files or the runner.
  opts.UbusCaller = [](const std::string&, const std::string&, std::chrono::nanoseconds)
      -> base::Result<std::vector<uint8_t>> { return base::Unexpected(base::Error::New("no bus in tests")); };
  return opts;
}

// The NUSP runtime over backend, its warm-up done.
std::shared_ptr<uspRuntime> warmRuntime(tempDir& dir, const config::Config& cfg,
                                        std::shared_ptr<nusp::DataBackend> backend) {
  // The runtime is handed the address of cfg, not a copy. Both tests keep cfg in a local declared
  // ahead of rt, so it is destroyed after their handle on the runtime.
  auto rt = uspRuntime::newUSPRuntime(&cfg, std::make_shared<fakeTransport>(), "1.2.3", testOptions(dir, backend));
  EXPECT_TRUE(rt) << rt.error().Text();
  // EXPECT_TRUE only records the failure and goes on, so this return is what keeps the lines below
  // from dereferencing an empty result. Callers check for null with ASSERT_TRUE.
  if (!rt) return nullptr;
  // Polls up to 20000 times with a 1ms sleep, so at least 20s pass before it gives up. A warm-up
  // that never ends then fails the expectation below instead of hanging the test.
  for (int i = 0; i < 20000 && !(*rt)->WarmupDone(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE((*rt)->WarmupDone());
  return *rt;
}

TEST(OpenWrtBackendRuntime, GetAnswersTheCollection) {
  nusp::platforms::testing::tempDir fixture;
  fixture.write("etc/openwrt_release", "DISTRIB_ID='OpenWrt'\n");
  fixture.write("config/wireless", "config wifi-device 'radio0'\n");
  // Written only so that the net directory exists; the tree names no network interface.
  fixture.write("net/.keep", "");
  nusp::platforms::testing::recordingRunner runner;
  // Has to be in place before the backend is built and the runtime warms up, since both may run
  // commands.
  runner.outputs["uname"] = "aarch64\n";
  nusp::platforms::Options opts = fixtureOptions(fixture, runner);
  opts.Kind = "openwrt";  // Windows believes no marker file
  auto backend = nusp::platforms::NewBackend(opts);
  // Proves that the answer below comes from the OpenWrt backend and not from another kind that
  // NewBackend could return.
  ASSERT_NE(dynamic_cast<nusp::platforms::OpenWrtBackend*>(backend.get()), nullptr);

  tempDir dir;
  config::Config cfg = testConfig();
  auto rt = warmRuntime(dir, cfg, backend);
  ASSERT_TRUE(rt);
  controller c(rt);
  auto get = c.Call(request(nusp::USPAgentMethod::Get, 1, {"Device.DeviceInfo.Processor.1.Architecture"}));
  EXPECT_EQ(get.Error, "");
  // An ASSERT, because the next line reads through the message and must not run without one.
  ASSERT_TRUE(get.Message);
  auto v = get.Message->Get("Device.DeviceInfo.Processor.1.Architecture");
  ASSERT_TRUE(v.has_value());
  // The runner printed "aarch64" with a newline, and the controller sees "arm": the output is
  // trimmed and the machine name is mapped to the value that the data model uses.
  EXPECT_EQ(nusp::ValueToString(*v), "arm");
  rt->Close();
}

}  // namespace
}  // namespace rodiravo::agent

namespace rodiravo::agent {
namespace {

// Sends one Get across fields that come from different files of the tree, then reads whole
// objects, then checks the order of a direct collection.
TEST(OpenWrtBackendRuntime, GetAnswersBaseFieldsFirewallAndServices) {
  nusp::platforms::testing::tempDir fixture;
  fixture.write("etc/openwrt_release", "DISTRIB_ID='OpenWrt'\nDISTRIB_DEVICE_MODEL='Acme X1'\n");
  fixture.write("config/wireless", "config wifi-device 'radio0'\n");
  // An input policy of REJECT is what the Get below reports as "High", and the zone named lan
  // becomes the first rule of chain 1, described as "zone:lan".
  fixture.write("config/firewall", "config defaults\n\toption input 'REJECT'\nconfig zone\n\toption name 'lan'\n");
  // The lease time is written in days here and answered in seconds: 1d is 1 * 24 * 60 * 60 =
  // 86400.
  fixture.write("config/dhcp", "config dhcp 'lan'\n\toption interface 'lan'\n\toption leasetime '1d'\n");
  fixture.write("config/system", "config timeserver 'ntp'\n\tlist server '0.pool.example'\n");
  fixture.write("net/.keep", "");
  nusp::platforms::testing::recordingRunner runner;
  nusp::platforms::Options opts = fixtureOptions(fixture, runner);
  opts.Kind = "openwrt";  // Windows believes no marker file
  // Without this the backend would fall back to its own hostname path instead of the fixture's
  // "edge".
  opts.HostnamePath = fixture.file("hostname");
  fixture.write("hostname", "edge\n");
  // The schema knows only the classic names (Tahoe, Reno, New Reno, Vegas).
  opts.TCPImplementationPath = fixture.write("tcp_congestion_control", "reno\n");
  auto backend = nusp::platforms::NewBackend(opts);
  ASSERT_NE(dynamic_cast<nusp::platforms::OpenWrtBackend*>(backend.get()), nullptr);

  tempDir dir;
  config::Config cfg = testConfig();
  auto rt = warmRuntime(dir, cfg, backend);
  ASSERT_TRUE(rt);
  controller c(rt);
  auto get = c.Call(request(nusp::USPAgentMethod::Get, 1,
                            {"Device.DeviceInfo.ModelName", "Device.Firewall.Config",
                             "Device.Firewall.Chain.1.Rule.1.Description", "Device.DHCPv4.Server.Pool.1.LeaseTime",
                             "Device.Time.NTPServer1", "Device.DeviceInfo.HostName"}));
  EXPECT_EQ(get.Error, "");
  ASSERT_TRUE(get.Message);
  // Flattens each field to "path=value", so that one matcher checks names and values together. A
  // missing, extra or repeated field fails it, while the order does not matter.
  std::vector<std::string> got;
  for (const auto& f : get.Message->Fields()) got.push_back(f.Path + "=" + nusp::ValueToString(f.Val));
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("Device.DeviceInfo.ModelName=Acme X1", "Device.DeviceInfo.HostName=edge",
                                        "Device.Firewall.Config=High",
                                        "Device.Firewall.Chain.1.Rule.1.Description=zone:lan",
                                        "Device.DHCPv4.Server.Pool.1.LeaseTime=86400",
                                        "Device.Time.NTPServer1=0.pool.example"));
  // Every value of the router's objects passes the schema a controller checks.
  uint64_t id = 2;
  for (const char* obj : {"Device.DeviceInfo.", "Device.Time.", "Device.IP.", "Device.Firewall.", "Device.DNS.",
                          "Device.DHCPv4."}) {
    auto whole = c.Call(request(nusp::USPAgentMethod::Get, id++, {obj}));
    EXPECT_EQ(whole.Error, "") << obj;
    // The null check comes first, so a failed call is reported with its object name instead of
    // crashing on Fields.
    EXPECT_TRUE(whole.Message && !whole.Message->Fields().empty()) << obj;
  }
  // The whole collection keeps the plan's order: base fields, firewall, services.
  auto all = backend->Collect(base::Background(), {});
  ASSERT_TRUE(all);
  // Gives the index of the first field with this path, or -1 if the collection has none.
  auto pos = [&](const std::string& path) {
    const auto& fs = all->Fields();
    for (size_t i = 0; i < fs.size(); ++i) {
      if (fs[i].Path == path) return static_cast<int>(i);
    }
    return -1;
  };
  // An exact index rather than a comparison: the base fields come before any plan step, and this
  // one opens them.
  EXPECT_EQ(pos("Device.RootDataModelVersion"), 0);
  EXPECT_LT(pos("Device.Firewall.Type"), pos("Device.Firewall.Config"));
  // Together with the two lines after it, this pins the order of the service objects: firewall
  // rules, then DNS, then DHCP, then time.
  EXPECT_LT(pos("Device.Firewall.Chain.1.Rule.1.Log"), pos("Device.DNS.Client.Enable"));
  EXPECT_LT(pos("Device.DNS.Client.Enable"), pos("Device.DHCPv4.Server.PoolNumberOfEntries"));
  EXPECT_LT(pos("Device.DHCPv4.Server.Enable"), pos("Device.Time.NTPServer1"));
  rt->Close();
}

}  // namespace
}  // namespace rodiravo::agent
