// The agent's local-access switch and advertiser, and its account-claim
// loop against a fake console service, over a fake tunnel device manager
// and a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/accounts/accounts.hpp"
#include "internal/agent/agent.hpp"
#include "internal/agent/fakes_test.hpp"
#include "internal/auth/fake_console_test.hpp"
#include "internal/base/log.hpp"
#include "internal/base/eventually_testing.hpp"

namespace rodiravo::agent {
namespace {

using namespace rodiravo::agent::testing;
using namespace std::chrono_literals;

using base::testing::Eventually;

// Drives an agent over a fake tunnel device that records the control messages sent to it, and a
// fake clock that the tests advance by hand. The fixture saves a configuration, loads it back and
// builds the agent from it, so a test can check both the messages and what was written to disk.
// Switching sharing on starts a worker that advertises the routes and repeats them as the clock
// moves; switching it off, or stopping the agent while it is on, sends one revocation. The last
// test follows an account from pending to claimed against a fake console.
class lanDevice : public fakeTransport {
 public:
  // Atomic, because it is raised without taking mu.
  std::atomic<int> disables{0};
  // The message is recorded before running is looked at, so a send that fails still counts. An
  // empty Controls() therefore means that no send was even tried.
  base::Error SendTUNControl(const std::string& key, std::span<const uint8_t> p) override {
    std::lock_guard l(mu);
    controls.emplace_back(p.begin(), p.end());
    keys.push_back(key);
    return running ? base::Error{} : base::Error::New("device not started");
  }
  base::Error DisableLocalAccess() override {
    ++disables;
    return {};
  }
  // Returns a copy made under the lock, so a test can index it while a worker appends.
  std::vector<base::Bytes> Controls() {
    std::lock_guard l(mu);
    return controls;
  }
  std::vector<base::Bytes> controls;
  // Filled together with controls: the same index belongs to the same message.
  std::vector<std::string> keys;
};

const base::Bytes kAdvert{6, 1, 24, 192, 168, 1, 0};
const base::Bytes kRevocation{6, 0};

class AgentLocalTest : public ::testing::Test {
 protected:
  // A base::Error is true when it holds an error, so EXPECT_FALSE and ASSERT_FALSE on such calls
  // demand success. EXPECT is used here because gtest's ASSERT macros need a function that returns
  // void.
  std::unique_ptr<Agent> make(config::Config cfg = testConfig()) {
    EXPECT_FALSE(cfg.SaveToFile(dir_.File("config.json")));
    auto loaded = config::LoadFromFile(dir_.File("config.json"));
    EXPECT_TRUE(loaded);
    AgentOptions o;
    // Hands out the same device however often it is called, so messages from before and after a
    // reconnect land in one list. The lambda holds this: the agent must be gone before the
    // fixture, which holds as long as it is a local of the test body.
    o.NewDevice = [this](std::shared_ptr<config::Config>) -> base::Result<std::shared_ptr<TunnelDevice>> {
      return std::shared_ptr<TunnelDevice>(device_);
    };
    o.Clock = clock_;
    o.Runtime = testOptions(dir_, std::make_shared<memBackend>(), clock_);
    o.LocalAPI = false;
    auto a = Agent::New(*loaded, std::move(o));
    EXPECT_TRUE(a);
    return a ? std::move(*a) : nullptr;
  }
  // Reads the file again instead of asking the agent, so it shows what a restart would find.
  bool savedLocalAccess() {
    auto c = config::LoadFromFile(dir_.File("config.json"));
    return c && c->AllowLocalAccess;
  }
  tempDir dir_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::shared_ptr<lanDevice> device_ = std::make_shared<lanDevice>();
};

TEST_F(AgentLocalTest, SwitchingOnAdvertisesAndSwitchingOffRevokes) {
  auto a = make();
  ASSERT_FALSE(a->Start(base::Background()));
  // Taken after Start and before the switch, as the baseline: sharing must add exactly one worker
  // and give it back when switched off.
  const size_t workers = a->Workers();
  base::LogCapture log;
  ASSERT_FALSE(a->SetLocalAccess(true));
  EXPECT_TRUE(log.Contains("[API] Local access enabled for tenant routes: [192.168.1.0/24]"));
  EXPECT_TRUE(savedLocalAccess());
  EXPECT_EQ(a->Workers(), workers + 1);
  ASSERT_TRUE(Eventually([&] { return device_->Controls().size() == 1; }));
  EXPECT_EQ(device_->Controls()[0], kAdvert);
  EXPECT_EQ(device_->keys[0], keyB64(0xc0));  // the hub

  // Again every 60 s with the same routes; a second "on" changes nothing.
  ASSERT_FALSE(a->SetLocalAccess(true));
  // Time moves a second at a time: which of the agent's other tasks sleep on
  // the clock when the advertiser begins its wait depends on the load.
  ASSERT_TRUE(Eventually([&] {
    // Looking before advancing stops the clock as soon as the second message is there. A 1 s step
    // is far below the 60 s period, so one step cannot make two adverts due, and the exact count
    // of 2 below holds.
    if (device_->Controls().size() >= 2) return true;
    clock_->Advance(1s);
    return false;
  }));
  ASSERT_EQ(device_->Controls().size(), 2u);
  EXPECT_EQ(device_->Controls()[1], kAdvert);

  ASSERT_FALSE(a->SetLocalAccess(false));
  // The revocation went out before the call returned.
  ASSERT_EQ(device_->Controls().size(), 3u);
  EXPECT_EQ(device_->Controls()[2], kRevocation);
  EXPECT_EQ(device_->disables.load(), 1);
  EXPECT_TRUE(log.Contains("[API] Local access disabled"));
  EXPECT_FALSE(savedLocalAccess());
  EXPECT_EQ(a->Workers(), workers);
  ASSERT_FALSE(a->Stop());
  // Sharing was already off, so Stop has nothing to revoke and the count stays at 3.
  EXPECT_EQ(device_->Controls().size(), 3u);
}

TEST_F(AgentLocalTest, TunnelDownOnlySavesAndConnectStartsSharing) {
  auto a = make();
  ASSERT_FALSE(a->Start(base::Background()));
  ASSERT_FALSE(a->Disconnect());
  ASSERT_FALSE(a->SetLocalAccess(true));
  EXPECT_TRUE(savedLocalAccess());
  EXPECT_TRUE(device_->Controls().empty());
  ASSERT_FALSE(a->Connect());
  ASSERT_TRUE(Eventually([&] { return device_->Controls().size() == 1; }));
  // Stop revokes through the worker group before the tunnel goes down.
  ASSERT_FALSE(a->Stop());
  auto sent = device_->Controls();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], kRevocation);
  EXPECT_EQ(device_->disables.load(), 1);
}

TEST_F(AgentLocalTest, SharingThatCannotStartIsAnErrorAndNotSaved) {
  auto a = make();
  ASSERT_FALSE(a->Start(base::Background()));
  // Set after Start, so that only the switch meets the failure. The setting must stay off on disk,
  // or the next start would try to share again.
  device_->localAccessErr = base::Error::New("no LAN");
  EXPECT_EQ(a->SetLocalAccess(true).Text(), "enable local access: no LAN");
  EXPECT_FALSE(savedLocalAccess());
  ASSERT_FALSE(a->Stop());
}

TEST_F(AgentLocalTest, StartWithLocalAccessAdvertisesAtOnce) {
  config::Config cfg = testConfig();
  // Sharing comes from the loaded configuration here; SetLocalAccess is not called.
  cfg.AllowLocalAccess = true;
  auto a = make(cfg);
  ASSERT_FALSE(a->Start(base::Background()));
  ASSERT_TRUE(Eventually([&] { return device_->Controls().size() == 1; }));
  ASSERT_FALSE(a->Stop());
  EXPECT_EQ(device_->Controls().back(), kRevocation);
}

TEST_F(AgentLocalTest, ClaimLoopAsksAtOnceThenEvery10sAndCompletesOnce) {
  auth::testing::FakeConsole console(nullptr);
  // Atomic, as the test flips it while the console's handler may be reading it.
  std::atomic<bool> claimed{false};
  const std::string hubKey = keyB64(0xc1);
  console.OnHTTP([&](const auth::testing::Request&) {
    if (!claimed) return auth::testing::Reply{200, R"({"claimed":false})"};
    return auth::testing::Reply{200, R"({"claimed":true,"assigned_ip":"10.9.0.5/32","server_key":")" + hubKey +
                                         R"(","endpoint":"127.0.0.1:51820","allowed_ips":["10.9.0.0/16"]})"};
  });
  config::Config cfg = testConfig();
  // The claim reply carries neither of these two settings, so finding them in the account's stored
  // file at the end shows that they were taken over from the running configuration.
  cfg.Interface.TUNMode = true;
  cfg.Interface.TUNName = "rdv-test";
  cfg.AutoUpdate = false;
  auto a = make(cfg);
  // The kick channel does not belong to this agent, so a kick left by an earlier test could still
  // be waiting in it.
  while (claimCheckKick().TryRecv()) {
  }
  ASSERT_FALSE(a->Start(base::Background()));
  // A real pause, with the fake clock standing still.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(console.Requests().empty());  // nothing pending, nothing asked

  accounts::Store store = accounts::Store::Open(dir_.File("config.json"));
  auto added = store.Add("Work", console.URL(), [](const std::string&) { return std::string("link"); });
  ASSERT_TRUE(added);
  ASSERT_TRUE(claimCheckKick().TrySend(1));
  // The clock has not moved since Start, so this first request comes from the kick and not from
  // the 10 s wait.
  ASSERT_TRUE(Eventually([&] { return console.Requests().size() == 1; }));
  // Unclaimed: asked again as the clock moves on in 10 s steps.
  auto stepUntil = [&](const std::function<bool()>& cond) {
    return Eventually([&] {
      if (cond()) return true;
      clock_->Advance(10s);
      std::this_thread::sleep_for(5ms);
      return cond();
    });
  };
  ASSERT_TRUE(stepUntil([&] { return console.Requests().size() >= 3; }));

  base::LogCapture log;
  claimed = true;
  const std::string id = added->second.ID;
  const std::string line = "Accounts: account " + id + " claimed; switch to it from the menu or with: rodiravo account use " + id;
  ASSERT_TRUE(stepUntil([&] { return log.Contains(line); })) << ::testing::PrintToString(log.Messages());
  const size_t asked = console.Requests().size();
  // Five steps of 10 s would bring further requests if the account were still pending.
  for (int i = 0; i < 5; ++i) {
    clock_->Advance(10s);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(console.Requests().size(), asked);  // no longer pending: not asked again
  const auto msgs = log.Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), line), 1);
  auto rows = store.List();
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) {
    if (r.ID == id) {
      EXPECT_FALSE(r.Pending);
      // Claiming does not switch accounts; the logged line leaves that to the user.
      EXPECT_FALSE(r.Active);
    }
  }
  auto stored = config::LoadFromFile(store.Dir() + "/" + id + ".conf");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_TRUE(stored->Interface.TUNMode);
  EXPECT_EQ(stored->Interface.TUNName, "rdv-test");
  EXPECT_EQ(stored->Server.PublicKey, hubKey);
  ASSERT_FALSE(a->Stop());
}

}  // namespace
}  // namespace rodiravo::agent
