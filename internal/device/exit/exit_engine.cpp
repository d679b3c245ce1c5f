/*
 * Runs the exit node's life cycle: startExitEngine loads and checks the saved state, undoes
 * leftovers, publishes the engine, restores the offer and starts two threads. The ticker thread
 * only raises a flag; the loop thread turns ticks and kicks into runTick passes, which call the
 * plugged-in steps and catch what they throw. Two mutexes divide the work: mu guards the engine's
 * state, qmu_ the wake-up flags, and neither is held while a pass begins. stopExitEngine joins the
 * threads before it takes mu to tear down and save.
 */
#include "internal/device/exit/exit_engine.hpp"

#include <exception>

#include "internal/auth/state_dir.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/stacktrace.hpp"
#include "internal/exitnode/nat.hpp"
#include "internal/exitnode/routes.hpp"

namespace rodiravo::device::exit {

using namespace std::chrono_literals;

namespace {

constexpr auto kTickPeriod = 2s;
constexpr auto kNATCheckEvery = 30s;
constexpr auto kPeerQueryEvery = 60s;
constexpr int64_t kMaxTickPanics = 5;
constexpr size_t kMaxTrace = 8192;

}  // namespace

std::string exitStatePath(const std::string& configPath) {
  if (!configPath.empty()) {
    // Beside the configuration file, by the platform's separators.
    const std::string dir = base::DirName(configPath);
    // DirName gives "." both for "config.conf" and for "./config.conf"; the bare name has no
    // separator and yields plain "exitnode.json", the other "./exitnode.json".
    if (dir == "." && configPath.find_first_of("/\\") == std::string::npos) return "exitnode.json";
    const char last = dir.back();
    // A root directory already ends in its separator, so "/config.conf" gives "/exitnode.json" and
    // not "//exitnode.json".
    return dir + (last == '/' || last == '\\' ? "" : "/") + "exitnode.json";
  }
  return auth::PersistentPath("rodiravo-exitnode.json");
}

exitEngine::exitEngine(ExitManager& dm, exitnode::Host h, std::string path, base::Clock& c, ExitSteps s)
    : d(dm), host(std::move(h)), statePath(std::move(path)), clock(c), steps_(std::move(s)) {}

// Does nothing after stopExitEngine, since the loop is then no longer joinable.
exitEngine::~exitEngine() { stopLoop(); }

base::Result<exitnode::NATBackend> exitEngine::natBackend() const {
  if (backendOverride_) return *backendOverride_;
  return exitnode::DetectBackend(host);
}

void exitEngine::save() {
  std::lock_guard lk(mu);
  saveLocked();
}

void exitEngine::saveLocked() {
  // The caller holds mu. A failed write is logged and the engine carries on with the state in
  // memory.
  if (base::Error e = exitnode::SaveState(statePath, st)) {
    base::Logf("[EXIT] Could not save state %s: %v", statePath, e);
  }
}

void exitEngine::poke() {
  // Takes qmu_ and not mu, so it can be called with the engine mutex held.
  std::lock_guard lk(qmu_);
  kick_ = true;
  qcv_.notify_all();
}

void exitEngine::setPhaseLocked(const exitnode::ClientPhase& p, const std::string& why) {
  // The start time moves when the phase changes; a new reason for the same phase keeps it.
  if (p != phase) since = clock.Now();
  phase = p;
  reason = why;
}

void exitEngine::cleanupStale() {
  if (!st.Routes.empty()) {
    base::Logf("[EXIT] Removing %d stale exit-node route(s) from a previous run", st.Routes.size());
    // Removal runs backwards through the recorded order. With a bypass route recorded before the
    // tunnel routes, the bypass goes last, so its host isn't drawn into the tunnel halfway
    // through.
    for (auto it = st.Routes.rbegin(); it != st.Routes.rend(); ++it) {
      auto cmd = exitnode::routeCmd(host.OS, it->Dst, it->Kind, false, st.RouteTun, st.RouteGW);
      if (!cmd) continue;
      (void)host.Run(*cmd);
    }
    // The record is dropped whether or not the commands worked: a route may be gone already, and
    // there is no second attempt.
    st.Routes.clear();
  }
  if (st.ClientNAT) {
    (void)exitnode::DisableNAT(host, *st.ClientNAT);
    st.ClientNAT.reset();
  }
  if (st.NAT) {
    base::Logf("[EXIT] Removing stale exit-node NAT (%s) from a previous run", st.NAT->Plan.Backend);
    (void)exitnode::DisableNAT(host, *st.NAT);
    st.NAT.reset();
  }
  st.ServerHadV4Default = false;
}

void exitEngine::runTick(base::Clock::WallTime now, base::Clock::WallTime& lastNAT,
                         base::Clock::WallTime& lastQuery) {
  auto fault = [&](const std::string& what) { onTickPanic(what, base::StackTrace(kMaxTrace)); };
  try {
    if (steps_.refreshOwn) steps_.refreshOwn(*this);
    if (steps_.reconcileClient) steps_.reconcileClient(*this);
    if (now - lastNAT >= kNATCheckEvery) {
      // The time is set before the step runs, so a check that throws is next tried after 30 s and
      // not on the following pass.
      lastNAT = now;
      if (steps_.ensureNAT) steps_.ensureNAT(*this);
    }
    if (now - lastQuery >= kPeerQueryEvery) {
      lastQuery = now;
      if (steps_.queryDirectPeers) steps_.queryDirectPeers(*this);
    }
    // Reached when no step threw, so the count covers consecutive faults.
    resetTickPanics();
  } catch (const std::exception& e) {
    fault(e.what());
  } catch (...) {
    fault("unknown exception");
  }
}

void exitEngine::resetTickPanics() {
  std::lock_guard lk(mu);
  tickPanics = 0;
}

exitEngine::panicRecord exitEngine::recordTickPanic() {
  panicRecord r;
  std::lock_guard lk(mu);
  try {
    r.count = ++tickPanics;
    r.use = st.Use;
    // Without a selection the count just keeps growing. An exit node chosen when it already stands
    // at 5 or more is therefore dropped on the next fault, unless a clean pass comes first.
    if (tickPanics >= kMaxTickPanics && !st.Use.empty()) {
      st.Use.clear();
      useKey = {};
      granted = false;
      disabledReason = "exit node disabled after repeated failures";
      setPhaseLocked(exitnode::kPhaseOff, "disabled after repeated failures");
      // Saved at once, so a restart doesn't bring the failing selection back.
      saveLocked();
      tickPanics = 0;
      r.cleared = true;
    }
  } catch (...) {
    // A fault while recovering must not take the loop down either.
  }
  return r;
}

void exitEngine::onTickPanic(const std::string& what, const std::string& trace) {
  panicRecord r = recordTickPanic();
  if (r.count <= 1) {
    base::Logf("[EXIT] recovered from panic in reconcile loop (#%d); daemon stays up: %v\n%s", r.count, what, trace);
  } else {
    base::Logf("[EXIT] recovered from panic in reconcile loop (#%d); daemon stays up: %v", r.count, what);
  }
  if (r.cleared) {
    base::Logf("[EXIT] exit node %s disabled after %d consecutive apply failures; normal routing restored", r.use,
               kMaxTickPanics);
  }
}

void exitEngine::startLoop() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context must be set before the ticker thread starts, which sleeps on it.
  tickCtx_ = ctx;
  tickCancel_ = cancel;
  ticker_ = std::jthread([this](std::stop_token s) { ticker(s); });
  loop_ = std::jthread([this](std::stop_token s) { loop(s); });
}

void exitEngine::stopLoop() {
  if (!loop_.joinable()) return;
  loop_.request_stop();
  {
    std::lock_guard lk(qmu_);
    qcv_.notify_all();
  }
  loop_.join();
}

// Keeps its own cadence; a tick the loop has not taken yet absorbs the next.
void exitEngine::ticker(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (clock.SleepFor(tickCtx_, kTickPeriod)) return;
    std::lock_guard lk(qmu_);
    tick_ = true;
    qcv_.notify_all();
  }
}

void exitEngine::loop(std::stop_token stop) {
  base::Clock::WallTime lastNAT{}, lastQuery{};
  for (;;) {
    {
      std::unique_lock lk(qmu_);
      qcv_.wait(lk, stop, [&] { return kick_ || tick_; });
      // Stop is tested before the flags, so a kick still waiting at shutdown gets no pass.
      if (stop.stop_requested()) break;
      // A waiting kick goes first; the tick stays for the next round.
      if (kick_) {
        kick_ = false;
      } else {
        tick_ = false;
      }
    }
    // Runs without qmu_, so kicks and ticks arriving during a pass are kept for the next one.
    runTick(clock.Now(), lastNAT, lastQuery);
  }
  // Cancelling the sleep first lets the join return without waiting out the rest of the 2 s
  // period.
  tickCancel_();
  ticker_.request_stop();
  ticker_.join();
}

std::shared_ptr<exitEngine> startExitEngine(ExitManager& d, ExitEngineOptions opts) {
  exitnode::Host host = opts.host ? *opts.host : exitnode::SystemHost();
  std::string path = opts.statePath.empty() ? exitStatePath(d.configFilePath()) : opts.statePath;
  base::Clock& clock = opts.clock ? *opts.clock : base::SystemClock();
  auto e = std::make_shared<exitEngine>(d, host, path, clock, std::move(opts.steps));
  e->backendOverride_ = opts.backendOverride;

  exitnode::LoadedState loaded = exitnode::LoadState(path);
  if (!loaded.err && loaded.present) {
    // Names and prefixes from the file reach programs: check them first.
    loaded.err = exitnode::ValidateState(loaded.st, host.OS);
  }
  if (loaded.err) {
    base::Logf("[EXIT] Ignoring unreadable state %s: %v", path, loaded.err);
    // A rejected state is dropped whole, so none of its routes or NAT entries reach the clean-up
    // commands.
    loaded.st = exitnode::State{};
  }
  // The configuration decides only when there is no state file. A file that says off, or one that
  // was rejected, leaves the offer off.
  if (!loaded.present && d.exitNodeEnabled()) loaded.st.Offer = true;
  {
    std::lock_guard lk(e->mu);
    e->st = std::move(loaded.st);
    e->cleanupStale();
  }
  // A shared reference in the callback would keep the engine alive for as long as the manager
  // holds the callback.
  std::weak_ptr<exitEngine> weak = e;
  d.setGuardNewUser([weak](const base::netip::Addr& a) {
    if (auto self = weak.lock(); self && self->steps().onNewUser) self->steps().onNewUser(*self, a);
  });
  d.publishExitEngine(e);
  bool offer, use;
  {
    // Both flags are copied out because enableOffer runs without mu and may lock it itself.
    std::lock_guard lk(e->mu);
    offer = e->st.Offer;
    use = !e->st.Use.empty();
  }
  if (offer && e->steps().enableOffer) {
    if (base::Error err = e->steps().enableOffer(*e)) {
      base::Logf("[EXIT] Could not re-enable exit-node sharing: %v", err);
    }
  }
  if (use) {
    std::lock_guard lk(e->mu);
    e->setPhaseLocked(exitnode::kPhaseStandby, "starting");
    base::Logf("[EXIT] Restoring exit node %s from saved state", e->st.Use);
  }
  e->save();
  e->startLoop();
  return e;
}

void stopExitEngine(ExitManager& d) {
  std::shared_ptr<exitEngine> e = d.takeExitEngine();
  if (!e) return;
  // Must come before mu is taken: a running pass locks mu, for one in resetTickPanics, and the
  // join would wait for it forever.
  e->stopLoop();
  std::lock_guard lk(e->mu);
  if (e->steps().deactivateLocked) e->steps().deactivateLocked(*e, "daemon stopping");
  if (e->st.NAT) {
    (void)exitnode::DisableNAT(e->host, *e->st.NAT);
    e->st.NAT.reset();
  }
  d.setGuardSharing(false);
  e->saveLocked();
}

}  // namespace rodiravo::device::exit
