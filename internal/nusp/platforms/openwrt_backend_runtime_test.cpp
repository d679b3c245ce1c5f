// A Get through the NUSP runtime served by the OpenWrt backend that
// NewBackend builds from a fixture tree with OpenWrt markers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/fakes_test.hpp"
#include "internal/nusp/platforms/fakes_test.hpp"
#include "internal/nusp/platforms/openwrt_backend.hpp"

namespace rodiravo::agent {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Runs a Get through the whole runtime against a backend built from a temporary directory and a
// scripted command runner. The backend is created first, the runtime then warms up on it, and only
// after that does a controller ask for the processor architecture.
TEST(OpenWrtBackendRuntime, GetAnswersTheCollection) {
  nusp::platforms::testing::tempDir fixture;
  fixture.write("etc/openwrt_release", "DISTRIB_ID='OpenWrt'\n");
  fixture.write("config/wireless", "config wifi-device 'radio0'\n");
  fixture.write("net/.keep", "");
  nusp::platforms::testing::recordingRunner runner;
  runner.outputs["uname"] = "aarch64\n";
  nusp::platforms::Options opts;
  opts.OpenWrtReleasePath = fixture.file("etc/openwrt_release");
  opts.UCIConfigDir = fixture.file("config");
  opts.NetClassDir = fixture.file("net");
  opts.StatePath = fixture.file("usp-openwrt.json");
  opts.CommandRunner = runner.runner();
  // Each bus call fails, so the answer cannot depend on a running ubus.
  opts.UbusCaller = [](const std::string&, const std::string&, std::chrono::nanoseconds)
      -> base::Result<std::vector<uint8_t>> { return base::Unexpected(base::Error::New("no bus in tests")); };
  auto backend = nusp::platforms::NewBackend(opts);
  // Proves that the fixture's markers made NewBackend choose this backend; otherwise the later
  // checks would test another one.
  ASSERT_NE(dynamic_cast<nusp::platforms::OpenWrtBackend*>(backend.get()), nullptr);

  tempDir dir;
  config::Config cfg = testConfig();
  auto rt = uspRuntime::newUSPRuntime(&cfg, std::make_shared<fakeTransport>(), "1.2.3", testOptions(dir, backend));
  ASSERT_TRUE(rt) << rt.error().Text();
  // Polls at 1 ms steps for at least 20 s before giving up.
  for (int i = 0; i < 20000 && !(*rt)->WarmupDone(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE((*rt)->WarmupDone());
  controller c(*rt);
  auto get = c.Call(request(nusp::USPAgentMethod::Get, 1, {"Device.DeviceInfo.Processor.1.Architecture"}));
  EXPECT_EQ(get.Error, "");
  ASSERT_TRUE(get.Message);
  auto v = get.Message->Get("Device.DeviceInfo.Processor.1.Architecture");
  ASSERT_TRUE(v.has_value());
  // The scripted uname output aarch64 is expected to come back as the value arm.
  EXPECT_EQ(nusp::ValueToString(*v), "arm");
  (*rt)->Close();
}

}  // namespace
}  // namespace rodiravo::agent
