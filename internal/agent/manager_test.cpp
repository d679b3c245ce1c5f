#include "internal/agent/manager.hpp"

#include <gtest/gtest.h>

#include "internal/agent/fakes_test.hpp"

namespace rodiravo::agent {
namespace {

// The real manager behind the agent's interface, before any start: nothing
// runs, the health check says so, and local access is refused, not faked.
TEST(ManagerDevice, StoppedManagerBehindTheAgentInterface) {
  auto make = NewManagerDevice();
  auto dev = make(std::make_shared<config::Config>(testing::testConfig()));
  ASSERT_TRUE(dev) << dev.error().Text();
  EXPECT_FALSE((*dev)->IsRunning());
  EXPECT_FALSE((*dev)->IsServerConnected());
  auto health = (*dev)->HealthCheck();
  ASSERT_TRUE(health);
  EXPECT_EQ(health.Text(), "off");
  EXPECT_FALSE((*dev)->GetPublicKey().empty());
  auto routes = (*dev)->EnableLocalAccess();
  ASSERT_FALSE(routes);
  EXPECT_EQ(routes.error().Text(), "local access is not supported in this build");
  // The exit-node controller answers while the tunnel is down.
  auto* exits = (*dev)->ExitNodes();
  ASSERT_NE(exits, nullptr);
  EXPECT_EQ(exits->SetExitOffer(true).Text(), "tunnel is not running");
  EXPECT_EQ(exits->ClearExitNode().Text(), "tunnel is not running");
  auto use = exits->UseExitNode("100.64.0.9", std::chrono::seconds(0));
  ASSERT_FALSE(use);
  EXPECT_EQ(use.error().Text(), "tunnel is not running");
  auto status = exitnode::ToJSON(exits->ExitStatus()).dump();
  EXPECT_EQ(status, "{\"supported\":true,\"offering\":false,\"client_supported\":true}");
  EXPECT_FALSE((*dev)->Stop());
}

}  // namespace
}  // namespace rodiravo::agent
