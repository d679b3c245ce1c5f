#include "internal/agent/manager.hpp"

#include <gtest/gtest.h>

#include "internal/agent/fakes_test.hpp"

namespace rodiravo::agent {
namespace {

// The real manager behind the agent's interface, before any start: nothing
// runs and the health check says so.
TEST(ManagerDevice, StoppedManagerBehindTheAgentInterface) {
  device::Options o;
  o.discoverLAN = [](const std::string&) { return base::Result<std::vector<std::string>>(std::vector<std::string>{}); };
  auto make = NewManagerDevice(o);
  auto dev = make(std::make_shared<config::Config>(testing::testConfig()));
  ASSERT_TRUE(dev) << dev.error().Text();
  EXPECT_FALSE((*dev)->IsRunning());
  EXPECT_FALSE((*dev)->IsServerConnected());
  auto health = (*dev)->HealthCheck();
  ASSERT_TRUE(health);
  EXPECT_EQ(health.Text(), "off");
  EXPECT_FALSE((*dev)->GetPublicKey().empty());
  // The exit-node controller answers while the tunnel is down.
  auto* exits = (*dev)->ExitNodes();
  ASSERT_NE(exits, nullptr);
  EXPECT_EQ(exits->SetExitOffer(true).Text(), "tunnel is not running");
  EXPECT_EQ(exits->ClearExitNode().Text(), "tunnel is not running");
  auto use = exits->UseExitNode("100.64.0.9", std::chrono::seconds(0));
  ASSERT_FALSE(use);
  EXPECT_EQ(use.error().Text(), "tunnel is not running");
  auto status = controlapi::Encode(exits->ExitStatus()).dump();
  EXPECT_EQ(status, "{\"supported\":true,\"offering\":false,\"client_supported\":true}");
  EXPECT_FALSE((*dev)->Stop());
}

// Local access goes to the manager: its refusals come back as they are, a
// success starts the forwarder and Disable stops it.
TEST(ManagerDevice, LocalAccessReachesTheManager) {
  auto fwd = std::make_shared<device::recordingLocalAccessForwarder>();
  std::vector<std::string> lan;
  device::Options o;
  o.discoverLAN = [&lan](const std::string&) { return base::Result<std::vector<std::string>>(lan); };
  o.localAccessForwarder = [fwd](device::Device&) { return fwd; };
  auto cfg = testing::testConfig();
  cfg.Server.AllowedIPs = std::vector<std::string>{"10.200.0.0/16"};
  auto dev = NewManagerDevice(o)(std::make_shared<config::Config>(cfg));
  ASSERT_TRUE(dev) << dev.error().Text();
  auto refused = (*dev)->EnableLocalAccess();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "no directly connected private IPv4 LAN subnet found");
  lan = {"192.168.1.0/24"};
  auto routes = (*dev)->EnableLocalAccess();
  ASSERT_TRUE(routes) << routes.error().Text();
  EXPECT_EQ(*routes, std::vector<std::string>{"192.168.1.0/24"});
  EXPECT_TRUE(fwd->Running());
  EXPECT_FALSE((*dev)->DisableLocalAccess());
  EXPECT_FALSE(fwd->Running());
}

}  // namespace
}  // namespace rodiravo::agent
