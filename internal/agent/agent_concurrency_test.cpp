// The agent's lifecycle over a fake tunnel device manager: the worker
// tasks, refused and repeated calls, Connect and Disconnect, a failed start,
// and a Stop from inside the update checker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/agent/fakes_test.hpp"
#include "internal/base/log.hpp"
#include "internal/base/eventually_testing.hpp"

namespace rodiravo::agent {
namespace {

using namespace testing;

using base::testing::Eventually;

class fakeUpdater : public Updater {
 public:
  std::atomic<int> checks{0};
  base::Result<std::string> FetchLatestVersion(const base::Context&) override {
    ++checks;
    return std::string("9.9.9");
  }
  base::Result<bool> CheckAndUpdate(const base::Context&, const std::string&) override { return true; }
};

class AgentTest : public ::testing::Test {
 protected:
  std::unique_ptr<Agent> make(config::Config cfg = testConfig()) {
    // From a file, as the daemon has it: the account-claim loop then waits for work.
    if (cfg.FilePath().empty() && !cfg.SaveToFile(dir_.File("config.json"))) {
      if (auto loaded = config::LoadFromFile(dir_.File("config.json"))) cfg = *loaded;
    }
    AgentOptions o;
    o.NewDevice = [this](std::shared_ptr<config::Config>) -> base::Result<std::shared_ptr<TunnelDevice>> {
      return std::shared_ptr<TunnelDevice>(device_);
    };
    o.Clock = clock_;
    o.Runtime = testOptions(dir_, std::make_shared<memBackend>(), clock_);
    o.SelfUpdater = updater_;
    o.Exit = [this](int code) { exitCode_ = code; };
    o.LocalAPI = false;
    auto a = Agent::New(std::move(cfg), std::move(o));
    EXPECT_TRUE(a) << a.error().Text();
    return a ? std::move(*a) : nullptr;
  }
  tempDir dir_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::shared_ptr<fakeTransport> device_ = std::make_shared<fakeTransport>();
  std::shared_ptr<fakeUpdater> updater_ = std::make_shared<fakeUpdater>();
  std::atomic<int> exitCode_{-1};
};

TEST_F(AgentTest, WorkersStartAndStopRepeatsAreHarmless) {
  base::LogCapture log;
  auto a = make();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->IsRunning());
  ASSERT_FALSE(a->Start(base::Background()));
  EXPECT_TRUE(a->IsRunning());
  EXPECT_EQ(a->Workers(), 5u);
  EXPECT_TRUE(log.Contains("Auto-update disabled"));
  EXPECT_EQ(a->Start(base::Background()).Text(), "agent already running");
  EXPECT_EQ(a->Workers(), 5u);
  EXPECT_TRUE(device_->handler != nullptr);
  ASSERT_FALSE(a->Stop());
  EXPECT_FALSE(a->IsRunning());
  EXPECT_EQ(a->Workers(), 0u);
  EXPECT_EQ(device_->stops.load(), 1);
  ASSERT_FALSE(a->Stop());
  EXPECT_EQ(device_->stops.load(), 1);
}

// The engine joins and decodes NUSP messages of the controller (the hub's
// key) only; the controller's payloads it had to drop reach the counts.
TEST_F(AgentTest, EngineAdmitsOnlyTheControllersMessages) {
  auto a = make();
  ASSERT_TRUE(a);
  ASSERT_TRUE(device_->gate.admitted && device_->gate.refused && device_->gate.dropped);
  wg::device::NoisePublicKey controller, stranger;
  ASSERT_FALSE(controller.FromHex(keyHex(0xc0)));
  ASSERT_FALSE(stranger.FromHex(keyHex(0x99)));
  EXPECT_TRUE(device_->gate.admitted(controller));
  EXPECT_FALSE(device_->gate.admitted(stranger));
  ASSERT_TRUE(a->Runtime());
  const base::Bytes head = {1, 1, 1, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  device_->gate.dropped(nullptr, head);
  EXPECT_EQ(a->Runtime()->Stats().droppedRequests.load(), 1u);
  EXPECT_EQ(a->Runtime()->Stats().requestsReceived.load(), 1u);
}

TEST_F(AgentTest, ConnectAndDisconnectAreQuietWithNothingToDo) {
  auto a = make();
  EXPECT_EQ(a->Connect().Text(), "agent is not running");
  ASSERT_FALSE(a->Start(base::Background()));
  base::LogCapture log;
  EXPECT_FALSE(a->Connect());
  EXPECT_FALSE(log.Contains("[API]"));
  EXPECT_FALSE(a->Disconnect());
  EXPECT_TRUE(log.Contains("[API] Disconnect requested via IPC"));
  EXPECT_FALSE(device_->IsRunning());
  EXPECT_TRUE(a->IsRunning());
  EXPECT_EQ(a->Workers(), 5u);  // the workers go on
  base::LogCapture quiet;
  EXPECT_FALSE(a->Disconnect());
  EXPECT_TRUE(quiet.Messages().empty());
  // The health check reports the tunnel down every 30 s. Health, DNS, init,
  // the refresher and the speed monitor sleep on the clock: all five, so the
  // health check is among them.
  ASSERT_TRUE(clock_->BlockUntilSleepers(base::Background(), 5));
  clock_->Advance(30s);
  EXPECT_TRUE(Eventually([&] { return quiet.Contains("Device health check failed: off"); }));
  EXPECT_FALSE(a->Connect());
  EXPECT_TRUE(quiet.Contains("[API] Connect requested via IPC"));
  EXPECT_TRUE(device_->IsRunning());
  ASSERT_FALSE(a->Stop());
}

TEST_F(AgentTest, FailedStartLeavesNothingRunning) {
  device_->startErr = base::Error::New("no TUN");
  auto a = make();
  ASSERT_TRUE(Eventually([&] { return a->Runtime()->WarmupDone(); }));
  ASSERT_TRUE(clock_->BlockUntilSleepers(base::Background(), 1));  // the cache's refresher
  EXPECT_EQ(a->Start(base::Background()).Text(), "start device: no TUN");
  EXPECT_FALSE(a->IsRunning());
  EXPECT_EQ(a->Workers(), 0u);
  ASSERT_FALSE(a->Stop());
  // The runtime is closed: its refresher is gone.
  EXPECT_TRUE(Eventually([&] { return clock_->Sleepers() == 0; }));

  device_->startErr = {};
  config::Config cfg = testConfig();
  cfg.AllowLocalAccess = true;
  device_->localAccessErr = base::Error::New("no private LAN");
  auto b = make(cfg);
  EXPECT_EQ(b->Start(base::Background()).Text(), "enable local access: no private LAN");
  EXPECT_FALSE(device_->IsRunning());
  EXPECT_FALSE(b->IsRunning());
}

TEST_F(AgentTest, InstalledUpdateStopsTheAgentFromItsOwnTask) {
  config::Config cfg = testConfig();
  cfg.AutoUpdate = true;
  base::LogCapture log;
  auto a = make(cfg);
  ASSERT_FALSE(a->Start(base::Background()));
  EXPECT_EQ(a->Workers(), 6u);
  EXPECT_TRUE(log.Contains("Auto-update enabled"));
  // health, DNS, init, the refresher, the speed monitor and the update checker sleep on the clock.
  ASSERT_TRUE(clock_->BlockUntilSleepers(base::Background(), 6));
  EXPECT_EQ(updater_->checks.load(), 0);
  clock_->Advance(60s);
  ASSERT_TRUE(Eventually([&] { return exitCode_.load() == 0; }));
  EXPECT_EQ(updater_->checks.load(), 1);
  EXPECT_TRUE(log.Contains("Self-update to 9.9.9 completed successfully. Exiting to allow restart."));
  EXPECT_FALSE(a->IsRunning());
  EXPECT_FALSE(device_->IsRunning());
}

TEST_F(AgentTest, InvalidConfigurationIsRefused) {
  config::Config cfg = testConfig();
  cfg.PrivateKey.clear();
  AgentOptions o;
  o.NewDevice = [this](std::shared_ptr<config::Config>) -> base::Result<std::shared_ptr<TunnelDevice>> {
    return std::shared_ptr<TunnelDevice>(device_);
  };
  EXPECT_EQ(Agent::New(cfg, o).error().Text(), "invalid config: private key required");
}

}  // namespace
}  // namespace rodiravo::agent
