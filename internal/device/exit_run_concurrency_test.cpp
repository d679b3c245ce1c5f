// The manager with the real exit engine (fake host, fake clock): what a
// start cleans up, what a stop leaves, and that a failed start runs none.
#include "internal/device/exit_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "internal/device/manager_testing.hpp"
#include "internal/exitnode/fake_host_test.hpp"
#include "internal/exitnode/nat.hpp"

namespace rodiravo::device::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    path = base::FsPath(base::MakeTempDir("manager-exit-").value());
  }
  ~TempDir() { fs::remove_all(path); }
};

// What the engine's steps saw, for order checks against the manager's calls.
struct Seen {
  std::mutex mu;
  std::vector<std::vector<std::string>> commandsAtOffer;
  std::vector<size_t> routeDelsAtDeactivate;
  std::vector<std::string> deactivateReasons;
  int passes = 0;
  int count() {
    std::lock_guard l(mu);
    return passes;
  }
};

const exitnode::NATPlan kOfferPlan{"nft", "exit", "memtun", "eth0", {Pfx("100.64.0.0/10")}, {}};

exit::ExitEngineOptions engineOptions(Harness& h, exitnode::FakeHost& fh, base::FakeClock& clock, Seen& seen) {
  exit::ExitEngineOptions o;
  o.clock = &clock;
  o.host = fh.host();
  // The frame alone: no NAT check or offer query on the fake host while the test reads it.
  o.steps.ensureNAT = [](exit::exitEngine&) {};
  o.steps.queryDirectPeers = [](exit::exitEngine&) {};
  o.steps.enableOffer = [&fh, &seen](exit::exitEngine& e) {
    {
      std::lock_guard l(seen.mu);
      seen.commandsAtOffer.push_back(fh.texts());
    }
    std::lock_guard lk(e.mu);
    auto st = exitnode::EnableNAT(e.host, kOfferPlan);
    if (!st) return st.error();
    e.st.NAT = *st;
    e.d.setGuardSharing(true);
    e.saveLocked();
    return base::Error();
  };
  o.steps.reconcileClient = [&seen](exit::exitEngine&) {
    std::lock_guard l(seen.mu);
    ++seen.passes;
  };
  o.steps.deactivateLocked = [&h, &seen](exit::exitEngine&, const std::string& why) {
    size_t dels = 0;
    for (const auto& c : h.ctl->Calls()) dels += c.rfind("RouteDel", 0) == 0;
    std::lock_guard l(seen.mu);
    seen.routeDelsAtDeactivate.push_back(dels);
    seen.deactivateReasons.push_back(why);
  };
  return o;
}

TEST(ManagerExitEngine, StartCleansThePreviousRunStopSavesAndStops) {
  TempDir dir;
  Harness h;
  // A configuration loaded from a file: the state file lies beside it.
  const std::string cfgPath = (dir.path / "config.json").string();
  ASSERT_FALSE(h.cfg->SaveToFile(cfgPath));
  auto loaded = config::LoadFromFile(cfgPath);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  *h.cfg = std::move(*loaded);
  // As the engine names it: the configuration's folder, "/" and the name.
  const std::string statePath = dir.path.string() + "/exitnode.json";

  exitnode::State crash;
  crash.Offer = true;
  crash.Use = "100.64.0.9";
  crash.NAT = exitnode::NATState{kOfferPlan, "", "0"};
  crash.ClientNAT = exitnode::NATState{{"iptables", "client", "memtun", "", {}, IP("100.64.0.2")}, "", ""};
  crash.Routes = {{Pfx("198.51.100.1/32"), "bypass"}, {Pfx("0.0.0.0/1"), "tunnel"}, {Pfx("128.0.0.0/1"), "tunnel"}};
  crash.RouteTun = "memtun";
  crash.RouteGW = {"eth0", IP("192.0.2.1"), 0};
  crash.ServerHadV4Default = true;
  ASSERT_FALSE(exitnode::SaveState(statePath, crash));

  exitnode::FakeHost fh;
  fh.files["/proc/sys/net/ipv4/ip_forward"] = "0";
  fh.fail("iptables -t nat -C");  // the client rule went with the crash
  base::FakeClock clock;
  Seen seen;
  h.opts.exitEngine = NewExitEngineFactory(engineOptions(h, fh, clock, seen));
  base::LogCapture log;
  Device& m = h.Manager();
  ASSERT_FALSE(m.Start());

  auto run = std::dynamic_pointer_cast<exitRun>(m.exitEngine());
  ASSERT_TRUE(run);
  auto engine = run->engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->statePath, statePath);
  // The previous run's routes (last first), client NAT and offer NAT go before the offer comes back.
  ASSERT_EQ(seen.commandsAtOffer.size(), 1u);
  EXPECT_EQ(seen.commandsAtOffer[0], (std::vector<std::string>{
                                         "ip route del 128.0.0.0/1 dev memtun",
                                         "ip route del 0.0.0.0/1 dev memtun",
                                         "ip route del 198.51.100.1/32 via 192.0.2.1 dev eth0",
                                         "iptables -t nat -C POSTROUTING -o memtun ! -s 100.64.0.2/32 -j MASQUERADE",
                                         "nft delete table ip rodiravo_exit",
                                     }));
  EXPECT_TRUE(log.Contains("[EXIT] Restoring exit node 100.64.0.9 from saved state"));
  EXPECT_TRUE(m.guard()->sharing());
  EXPECT_TRUE(m.guard()->hasNewUser());
  EXPECT_EQ(run->currentUseIP(), "100.64.0.9");
  {
    auto saved = exitnode::LoadState(statePath).st;
    EXPECT_TRUE(saved.Offer);
    EXPECT_EQ(saved.Use, "100.64.0.9");
    EXPECT_TRUE(saved.Routes.empty());
    EXPECT_FALSE(saved.ClientNAT || saved.ServerHadV4Default);
    ASSERT_TRUE(saved.NAT);  // the fresh offer NAT
  }
  // The loop runs on the clock it was given.
  ASSERT_TRUE(clock.BlockUntilSleepers(base::Background(), 1));
  clock.Advance(2s);
  EXPECT_TRUE(Eventually([&] { return seen.count() >= 1; }));

  const size_t ranBeforeStop = fh.ran.size();
  ASSERT_FALSE(m.Stop());
  EXPECT_FALSE(m.exitEngine());
  EXPECT_FALSE(run->engine());
  // The exit engine went before the manager removed its routes.
  EXPECT_EQ(seen.deactivateReasons, std::vector<std::string>{"daemon stopping"});
  EXPECT_EQ(seen.routeDelsAtDeactivate, std::vector<size_t>{0});
  EXPECT_GT(fh.ran.size(), ranBeforeStop);
  EXPECT_EQ(fh.ran.back().String(), "nft delete table ip rodiravo_exit");
  EXPECT_FALSE(m.guard()->sharing());
  {
    auto saved = exitnode::LoadState(statePath).st;
    EXPECT_TRUE(saved.Offer);
    EXPECT_EQ(saved.Use, "100.64.0.9");
    EXPECT_FALSE(saved.NAT);
  }
  // No pass after the stop.
  const int passes = seen.count();
  clock.Advance(10s);
  EXPECT_EQ(seen.count(), passes);

  // The next run starts from what the stop saved: nothing stale to remove.
  fh.ran.clear();
  ASSERT_FALSE(m.Start());
  auto second = std::dynamic_pointer_cast<exitRun>(m.exitEngine());
  ASSERT_TRUE(second);
  EXPECT_NE(second, run);
  ASSERT_EQ(seen.commandsAtOffer.size(), 2u);
  EXPECT_TRUE(seen.commandsAtOffer[1].empty());
  ASSERT_FALSE(m.Stop());
  EXPECT_FALSE(second->engine());
}

TEST(ManagerExitEngine, FailedStartRunsNoEngine) {
  const std::vector<std::pair<const char*, std::function<void(Harness&)>>> cases = {
      {"tun", [](Harness& h) { h.tunFailure = base::Error::New("no tun"); }},
      {"private key", [](Harness& h) { h.cfg->PrivateKey = "!!"; }},
      {"hub name", [](Harness& h) { h.cfg->Server.Endpoint = "nowhere.test"; }},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string statePath = (dir.path / "exitnode.json").string();
    Harness h;
    setup(h);
    exitnode::FakeHost fh;
    base::FakeClock clock;
    Seen seen;
    exit::ExitEngineOptions o = engineOptions(h, fh, clock, seen);
    o.statePath = statePath;
    h.opts.exitEngine = NewExitEngineFactory(o);
    h.cfg->ExitNode.Enabled = true;
    ASSERT_TRUE(h.Manager().Start());
    EXPECT_FALSE(h.Manager().exitEngine());
    EXPECT_FALSE(fs::exists(statePath));
    EXPECT_FALSE(h.Manager().guard()->hasNewUser());
    EXPECT_TRUE(seen.commandsAtOffer.empty());
    EXPECT_TRUE(fh.ran.empty());
  }
}

TEST(ManagerExitEngine, DefaultEngineKeepsItsStateInTheStateDirectory) {
  TempDir dir;
  base::Setenv("NORVALE_STATE_DIR", dir.path.string());
  {
    Harness h;
    // The manager's own factory and state place; a fake host, since the real
    // offer would install NAT rules on this machine.
    exitnode::FakeHost fh;
    exit::ExitEngineOptions o;
    o.host = fh.host();
    h.opts.exitEngine = NewExitEngineFactory(o);
    h.cfg->ExitNode.Enabled = true;
    ASSERT_FALSE(h.Manager().Start());
    auto run = std::dynamic_pointer_cast<exitRun>(h.Manager().exitEngine());
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->engine());
    EXPECT_EQ(run->engine()->statePath, (dir.path / "rodiravo-exitnode.json").string());
    ASSERT_FALSE(h.Manager().Stop());
    auto saved = exitnode::LoadState((dir.path / "rodiravo-exitnode.json").string());
    EXPECT_TRUE(saved.present);
    EXPECT_TRUE(saved.st.Offer);
  }
  base::Unsetenv("NORVALE_STATE_DIR");
}

}  // namespace
}  // namespace rodiravo::device::testing
