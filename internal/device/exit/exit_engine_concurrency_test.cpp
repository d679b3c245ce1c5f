/*
 * Tests the exit engine without touching the real host or waiting for real ticks: FakeHost records
 * the commands, FakeClock moves only when told, FakeManager stands in for the device manager and
 * StepLog supplies the steps. Some tests go through startExitEngine and stopExitEngine and compare
 * the commands, the log and the state file; others build an engine directly and call runTick on
 * the test's own thread. In the started tests the loop makes no pass until the clock is advanced
 * or poke is called, so results can be read between start and stop.
 */
#include "internal/device/exit/exit_engine.hpp"

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "internal/exitnode/fake_host_test.hpp"
#include "internal/exitnode/nat.hpp"

namespace rodiravo::device::exit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using exitnode::FakeHost;

// Declared ahead of the engine in each test, so it is destroyed after it and the folder outlasts
// the engine's last save. The constructor throws when no folder can be made, which fails the test.
struct TempDir {
  fs::path path;
  TempDir() {
    auto made = base::MakeTempDir("exit-engine-");
    if (!made) throw std::runtime_error(made.error().Text());
    path = base::FsPath(*made);
  }
  ~TempDir() { fs::remove_all(path); }
};

ExitEngineOptions opts(base::Clock* clock, exitnode::Host host, std::string path, ExitSteps steps) {
  ExitEngineOptions o;
  o.clock = clock;
  o.host = std::move(host);
  o.statePath = std::move(path);
  o.steps = std::move(steps);
  return o;
}

struct FakeManager : ExitManager {
  std::string tunName() override { return "norvale0"; }
  bool injectOutbound(std::span<const uint8_t>) override { return true; }
  base::Error sendTUNControl(const std::string&, std::span<const uint8_t>) override { return {}; }
  bool localAccessShared() override { return false; }
  std::string cfgPath;
  bool enabled = false;
  std::mutex mu;
  std::shared_ptr<exitEngine> engine;
  // Starts as true so that a test can see stopExitEngine turn it off.
  bool sharing = true;
  bool newUserSet = false;
  std::string configFilePath() override { return cfgPath; }
  bool exitNodeEnabled() override { return enabled; }
  // Notes that a callback was set and drops it, so onNewUser isn't exercised through this fake.
  void setGuardNewUser(std::function<void(const base::netip::Addr&)>) override { newUserSet = true; }
  void setGuardSharing(bool on) override { sharing = on; }
  void publishExitEngine(std::shared_ptr<exitEngine> e) override {
    std::lock_guard lk(mu);
    engine = std::move(e);
  }
  std::shared_ptr<exitEngine> takeExitEngine() override {
    std::lock_guard lk(mu);
    // The move leaves the member null, so a second stopExitEngine finds no engine.
    return std::move(engine);
  }
};

struct LogCapture {
  // Needed because the engine's loop thread logs too while the test reads.
  std::mutex mu;
  std::vector<std::string> lines;
  base::LogSink old;
  LogCapture() {
    old = base::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  // The sink captures this object, so the old one has to be back before the object is gone.
  ~LogCapture() { base::SetLogSink(old); }
  bool has(std::string_view part) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// Records what the steps saw; a pass can be held and faults injected.
struct StepLog {
  // Guards the fields below: the steps run on the loop thread in started engines while the test
  // reads and changes them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Clock::WallTime> passes;
  int nat = 0, query = 0, offers = 0;
  bool hold = false;
  bool holding = false;
  int faults = 0;  // passes that still throw

  ExitSteps steps() {
    ExitSteps s;
    s.reconcileClient = [this](exitEngine& e) {
      std::unique_lock lk(mu);
      passes.push_back(e.clock.Now());
      // Announces a held pass before blocking, so the test can wait for the moment the loop is
      // inside a pass. With hold unset the wait below returns at once.
      holding = hold;
      cv.notify_all();
      cv.wait(lk, [&] { return !hold; });
      holding = false;
      // The fault comes after the pass was recorded, so failed passes appear in passes too. As the
      // engine calls this step before the NAT check and the peer query, a faulted pass reaches
      // neither.
      if (faults > 0) {
        --faults;
        throw std::runtime_error("boom");
      }
    };
    s.ensureNAT = [this](exitEngine&) {
      std::lock_guard lk(mu);
      ++nat;
    };
    s.queryDirectPeers = [this](exitEngine&) {
      std::lock_guard lk(mu);
      ++query;
    };
    s.enableOffer = [this](exitEngine&) {
      std::lock_guard lk(mu);
      ++offers;
      return base::Error();
    };
    return s;
  }
  template <class P>
  bool waitFor(P pred) {
    std::unique_lock lk(mu);
    // The limit is 10 s of real time, not of the fake clock. The predicate runs with mu held and
    // must not lock it; since ensureNAT and queryDirectPeers don't notify, predicates should rest
    // on what reconcileClient changes.
    return cv.wait_for(lk, 10s, pred);
  }
};

TEST(ExitEngine, StatePath) {
  EXPECT_EQ(exitStatePath("/etc/norvale/config.conf"), "/etc/norvale/exitnode.json");
  EXPECT_EQ(exitStatePath("/config.conf"), "/exitnode.json");
  EXPECT_EQ(exitStatePath("config.conf"), "exitnode.json");
  TempDir dir;
  // The empty path falls back to the state directory, which this variable points at the temporary
  // folder.
  base::Setenv("NORVALE_STATE_DIR", dir.path.string());
  EXPECT_EQ(exitStatePath(""), (dir.path / "rodiravo-exitnode.json").string());
  base::Unsetenv("NORVALE_STATE_DIR");
}

// Start with and without a state file. A file, even an invalid one, overrules the enabled flag;
// the two odd cases are well-formed JSON whose values must be refused, here an interface name with
// a space in it and a source prefix covering everything.
TEST(ExitEngine, StartFromConfigOrFile) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    bool enabled;
    bool wantOffer;
    bool wantLog;
  } cases[] = {
      {"no file, enabled", nullptr, true, true, false},
      {"no file, disabled", nullptr, false, false, false},
      {"file says off", R"({"offer":false})", true, false, false},
      {"invalid json", "{not json", true, false, true},
      {"odd interface", R"({"offer":true,"routes":[{"dst":"1.2.3.4/32","kind":"bypass"}],"route_tun":"t0","route_gw":{"interface":"eth0 x","addr":""}})", true, false, true},
      {"odd prefix", R"({"nat":{"plan":{"backend":"nft","mode":"exit","tun":"t0","uplink":"eth0","sources":["0.0.0.0/0"],"own":""}}})", true, false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = (dir.path / "exitnode.json").string();
    if (c.file) {
      // WriteFile returns an error that is true on failure, hence ASSERT_FALSE.
      ASSERT_FALSE(base::WriteFile(path, std::string_view(c.file), 0600));
    }
    FakeManager m;
    m.enabled = c.enabled;
    FakeHost fh;
    StepLog sl;
    base::FakeClock clock;
    LogCapture logs;
    ExitEngineOptions o = opts(&clock, fh.host(), path, sl.steps());
    auto e = startExitEngine(m, o);
    EXPECT_EQ(m.engine, e) << c.name;
    EXPECT_TRUE(m.newUserSet);
    EXPECT_EQ(sl.offers, c.wantOffer ? 1 : 0) << c.name;
    EXPECT_EQ(logs.has("[EXIT] Ignoring unreadable state " + path + ": "), c.wantLog) << c.name;
    // Shows that nothing from a refused file got as far as a host command.
    EXPECT_TRUE(fh.ran.empty()) << c.name;
    // Start saves in every case, so even the invalid files must now have been replaced by readable
    // ones.
    auto saved = exitnode::LoadState(path);
    ASSERT_FALSE(saved.err) << c.name;
    EXPECT_EQ(saved.st.Offer, c.wantOffer) << c.name;
    stopExitEngine(m);
    EXPECT_FALSE(m.engine);
    stopExitEngine(m);  // no engine: nothing
  }
}

// Simulates a run that ended without clean-up: a state file with routes, client NAT and offer NAT
// is written first, then a new engine starts on it.
TEST(ExitEngine, CrashLeftoversCleanedInOrder) {
  TempDir dir;
  std::string path = (dir.path / "exitnode.json").string();
  exitnode::State crash;
  crash.Offer = true;
  crash.Use = "100.64.0.9";
  crash.NAT = exitnode::NATState{{"nft", "exit", "norvale0", "eth0", {*base::netip::ParsePrefix("100.64.0.0/10")}, {}}, "", "0"};
  crash.ClientNAT = exitnode::NATState{{"iptables", "client", "norvale0", "", {}, *base::netip::ParseAddr("100.64.0.2")}, "", ""};
  crash.Routes = {{*base::netip::ParsePrefix("198.51.100.1/32"), "bypass"},
                  {*base::netip::ParsePrefix("0.0.0.0/1"), "tunnel"},
                  {*base::netip::ParsePrefix("128.0.0.0/1"), "tunnel"}};
  crash.RouteTun = "norvale0";
  crash.RouteGW = {"eth0", *base::netip::ParseAddr("192.0.2.1"), 0};
  crash.ServerHadV4Default = true;
  ASSERT_FALSE(exitnode::SaveState(path, crash));

  FakeManager m;
  FakeHost fh;
  // The check for the client rule fails, so the expected list holds the -C command but no matching
  // delete.
  fh.fail("iptables -t nat -C");  // the client rule is gone already
  StepLog sl;
  base::FakeClock clock;
  LogCapture logs;
  std::vector<std::string> atOffer;
  ExitSteps steps = sl.steps();
  steps.enableOffer = [&](exitEngine&) {
    // Takes a snapshot of the commands when the offer is restored. That the list is complete by
    // then proves the clean-up came first.
    atOffer = fh.texts();
    return base::Error();
  };
  auto e = startExitEngine(m, opts(&clock, fh.host(), path, steps));
  EXPECT_EQ(atOffer, (std::vector<std::string>{
                         "ip route del 128.0.0.0/1 dev norvale0",
                         "ip route del 0.0.0.0/1 dev norvale0",
                         "ip route del 198.51.100.1/32 via 192.0.2.1 dev eth0",
                         "iptables -t nat -C POSTROUTING -o norvale0 ! -s 100.64.0.2/32 -j MASQUERADE",
                         "nft delete table ip rodiravo_exit",
                     }));
  // The "0" at the end of the saved NAT state is the earlier forwarding value, put back when that
  // NAT is removed.
  EXPECT_EQ(fh.files["/proc/sys/net/ipv4/ip_forward"], "0");
  EXPECT_TRUE(logs.has("[EXIT] Removing 3 stale exit-node route(s) from a previous run"));
  EXPECT_TRUE(logs.has("[EXIT] Removing stale exit-node NAT (nft) from a previous run"));
  EXPECT_TRUE(logs.has("[EXIT] Restoring exit node 100.64.0.9 from saved state"));
  {
    std::lock_guard lk(e->mu);
    EXPECT_EQ(e->phase, "standby");
    EXPECT_EQ(e->reason, "starting");
  }
  // Offer and Use are the user's choice and survive; the records of what was on the host must be
  // gone from the file.
  auto saved = exitnode::LoadState(path).st;
  EXPECT_TRUE(saved.Offer);
  EXPECT_EQ(saved.Use, "100.64.0.9");
  EXPECT_TRUE(saved.Routes.empty());
  EXPECT_FALSE(saved.NAT || saved.ClientNAT || saved.ServerHadV4Default);
  stopExitEngine(m);
}

TEST(ExitEngine, StopRemovesOfferNATKeepsOffer) {
  TempDir dir;
  std::string path = (dir.path / "exitnode.json").string();
  FakeManager m;
  m.enabled = true;
  FakeHost fh;
  fh.files["/proc/sys/net/ipv4/ip_forward"] = "0";
  StepLog sl;
  base::FakeClock clock;
  ExitSteps steps = sl.steps();
  std::string deactivated;
  steps.enableOffer = [](exitEngine& e) {
    // The step locks the engine mutex itself, which would hang if startExitEngine still held it
    // here.
    std::lock_guard lk(e.mu);
    auto st = exitnode::EnableNAT(e.host, {"nft", "exit", "norvale0", "eth0", {*base::netip::ParsePrefix("100.64.0.0/10")}, {}});
    if (!st) return st.error();
    e.st.NAT = *st;
    e.saveLocked();
    return base::Error();
  };
  steps.deactivateLocked = [&](exitEngine&, const std::string& why) { deactivated = why; };
  auto e = startExitEngine(m, opts(&clock, fh.host(), path, steps));
  EXPECT_EQ(fh.files["/proc/sys/net/ipv4/ip_forward"], "1");
  // Forgets the commands of the start, so the comparison below sees those of the stop alone.
  fh.ran.clear();
  stopExitEngine(m);
  EXPECT_EQ(deactivated, "daemon stopping");
  EXPECT_EQ(fh.texts(), (std::vector<std::string>{"nft delete table ip rodiravo_exit"}));
  EXPECT_EQ(fh.files["/proc/sys/net/ipv4/ip_forward"], "0");
  EXPECT_FALSE(m.sharing);
  auto saved = exitnode::LoadState(path).st;
  // The stop removes the NAT but not the choice to offer, so the next start switches sharing on
  // again.
  EXPECT_TRUE(saved.Offer);
  EXPECT_FALSE(saved.NAT);
}

TEST(ExitEngine, BackendOverrideOnlyWhenGiven) {
  TempDir dir;
  FakeManager m;
  FakeHost fh;
  fh.paths = {"/usr/sbin/nft"};
  // With nft present and the fw4 table not found, detection settles on plain "nft".
  fh.fail("nft list table inet fw4");
  base::FakeClock clock;
  auto e = startExitEngine(m, opts(&clock, fh.host(), (dir.path / "a.json").string(), {}));
  EXPECT_EQ(*e->natBackend(), "nft");
  stopExitEngine(m);
  ExitEngineOptions o = opts(&clock, fh.host(), (dir.path / "b.json").string(), {});
  // Same host as before, so the different answer can only come from the override.
  o.backendOverride = "userspace";
  e = startExitEngine(m, o);
  EXPECT_EQ(*e->natBackend(), "userspace");
  stopExitEngine(m);
}

TEST(ExitEngine, PassCadences) {
  FakeManager m;
  StepLog sl;
  base::FakeClock clock;
  TempDir dir;
  // Built directly, with no threads started, so each runTick below is exactly one pass at the time
  // given.
  exitEngine e(m, FakeHost().host(), (dir.path / "s.json").string(), clock, sl.steps());
  base::Clock::WallTime lastNAT{}, lastQuery{};
  auto t0 = clock.Now();
  struct Step {
    std::chrono::seconds at;
    int nat, query;
  } steps[] = {{0s, 1, 1}, {2s, 1, 1}, {29s, 1, 1}, {30s, 2, 1}, {58s, 2, 1}, {60s, 3, 2}, {89s, 3, 2}, {90s, 4, 2}, {120s, 5, 3}};
  // Both last times start at zero, so the pass at 0 s runs both steps. NAT is next due at 30 s
  // and, counted from there, at 60 s: 58 s is only 28 s later. The query waits for 60 s and then
  // 120 s.
  for (const auto& s : steps) {
    e.runTick(t0 + s.at, lastNAT, lastQuery);
    EXPECT_EQ(sl.nat, s.nat) << s.at.count();
    EXPECT_EQ(sl.query, s.query) << s.at.count();
  }
  EXPECT_EQ(sl.passes.size(), 9u);
}

TEST(ExitEngine, FaultedPassesClearTheSelectionAtFive) {
  FakeManager m;
  StepLog sl;
  base::FakeClock clock;
  TempDir dir;
  std::string path = (dir.path / "s.json").string();
  exitEngine e(m, FakeHost().host(), path, clock, sl.steps());
  e.st.Use = "100.64.0.9";
  e.phase = "active";
  LogCapture logs;
  base::Clock::WallTime a{}, b{};
  // Four faults stay one short of the limit, and the clean pass that follows resets the count, so
  // faults must be consecutive to clear the selection.
  sl.faults = 4;
  for (int i = 0; i < 4; ++i) e.runTick(clock.Now(), a, b);
  EXPECT_EQ(e.tickPanics, 4);
  e.runTick(clock.Now(), a, b);  // a clean pass
  EXPECT_EQ(e.tickPanics, 0);
  EXPECT_EQ(e.st.Use, "100.64.0.9");

  // One more than the five passes use up: the fifth clears the selection and resets the count, and
  // the sixth fault is left for the separate call further down.
  sl.faults = 6;
  for (int i = 0; i < 5; ++i) e.runTick(clock.Now(), a, b);
  EXPECT_EQ(e.tickPanics, 0);
  EXPECT_EQ(e.st.Use, "");
  EXPECT_EQ(e.phase, "off");
  EXPECT_EQ(e.reason, "disabled after repeated failures");
  EXPECT_EQ(e.disabledReason, "exit node disabled after repeated failures");
  EXPECT_EQ(exitnode::LoadState(path).st.Use, "");
  EXPECT_TRUE(logs.has("[EXIT] exit node 100.64.0.9 disabled after 5 consecutive apply failures; normal routing restored"));
  // The newline matters: it belongs to the message with a stack trace, which is logged for the
  // first fault of a run. The second has none.
  EXPECT_TRUE(logs.has("[EXIT] recovered from panic in reconcile loop (#1); daemon stays up: boom\n"));
  EXPECT_TRUE(logs.has("[EXIT] recovered from panic in reconcile loop (#2); daemon stays up: boom"));
  e.runTick(clock.Now(), a, b);  // sixth: counts 1 again, nothing selected
  EXPECT_EQ(e.tickPanics, 1);
  // Without a selection faults are only counted.
  sl.faults = 10;
  for (int i = 0; i < 9; ++i) e.runTick(clock.Now(), a, b);
  // The sixth fault left the count at 1, and nine more make 10, well past the limit, with nothing
  // to clear.
  EXPECT_EQ(e.tickPanics, 10);
}

TEST(ExitEngine, LoopTicksAndKicks) {
  TempDir dir;
  FakeManager m;
  StepLog sl;
  base::FakeClock clock;
  auto t0 = clock.Now();
  sl.hold = true;
  auto e = startExitEngine(m, opts(&clock, FakeHost().host(), (dir.path / "s.json").string(), sl.steps()));
  EXPECT_TRUE(sl.passes.empty());
  // The first tick: a pass that the test holds while it kicks ten times.
  ASSERT_TRUE(clock.BlockUntilSleepers(base::Background(), 1));
  clock.Advance(2s);
  ASSERT_TRUE(sl.waitFor([&] { return sl.holding; }));
  // The pass is held, so all ten kicks arrive while it runs. They set the same flag and together
  // cause one further pass.
  for (int i = 0; i < 10; ++i) e->poke();
  {
    std::lock_guard lk(sl.mu);
    sl.hold = false;
    sl.cv.notify_all();
  }
  // The kicked pass must be over the line before the clock moves, or it would record t0 + 4s
  // instead of t0 + 2s.
  ASSERT_TRUE(sl.waitFor([&] { return sl.passes.size() >= 2; }));
  ASSERT_TRUE(clock.BlockUntilSleepers(base::Background(), 1));
  clock.Advance(2s);
  ASSERT_TRUE(sl.waitFor([&] { return !sl.passes.empty() && sl.passes.back() == t0 + 4s; }));
  stopExitEngine(m);
  std::lock_guard lk(sl.mu);
  // The tick, the ten merged kicks and the second tick. Two seconds after the first pass neither
  // the NAT check nor the query is due again, so both counts stay at 1.
  EXPECT_EQ(sl.passes, (std::vector<base::Clock::WallTime>{t0 + 2s, t0 + 2s, t0 + 4s}));
  EXPECT_EQ(sl.nat, 1);
  EXPECT_EQ(sl.query, 1);
}

}  // namespace
}  // namespace rodiravo::device::exit
