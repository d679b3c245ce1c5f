/*
 * Builds one agent from a configuration, brings up its tunnel and background tasks, and takes them
 * down again. Construction hooks the device's packet callbacks to a shared inbox and builds the
 * runtime on another thread; early packets wait in that inbox until awaitRuntime collects the
 * build. Start brings up the device, optional LAN access, the runtime, the workers and the local
 * API in that order. The workers sleep on a context derived from the caller's, so Stop cancels it,
 * joins them and stops the device after that. Connect and Disconnect switch the device while the
 * workers go on.
 */
#include "internal/agent/agent.hpp"
#include "internal/agent/manager.hpp"

#include <cstdlib>

#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/tasks.hpp"

namespace rodiravo::agent {

using namespace std::chrono_literals;

std::mutex connectionMu;

base::Channel<std::string>& accountSwitchRequests() {
  static base::Channel<std::string> ch(1);
  return ch;
}
base::Channel<int>& processStopRequests() {
  static base::Channel<int> ch(1);
  return ch;
}
base::Channel<char>& claimCheckKick() {
  static base::Channel<char> ch(1);
  return ch;
}
base::Channel<char>& pingSlot() {
  static base::Channel<char> ch(1);
  return ch;
}

// Packets held for the runtime while it is built; more are dropped, as a
// lost datagram would be.
constexpr size_t kHeldNUSPPackets = 64;

// Shared by the device's callbacks and awaitRuntime, so the callbacks need no pointer to the
// Agent. The runtime is held weakly: a callback that outlives it gets null from lock() and drops
// the packet. Once ready is set it stays set, and held is not filled again.
struct Agent::nuspInbox {
  std::mutex mu;
  bool ready = false;
  std::weak_ptr<uspRuntime> rt;
  std::vector<std::pair<wg::device::PeerPtr, std::vector<uint8_t>>> held;
};

namespace {
std::shared_ptr<base::Clock> systemClock() {
  // The deleter does nothing because the clock object belongs to base and must not be deleted from
  // here.
  static std::shared_ptr<base::Clock> c(&base::SystemClock(), [](base::Clock*) {});
  return c;
}
}  // namespace

base::Result<std::unique_ptr<Agent>> Agent::New(config::Config cfg, AgentOptions opts) {
  if (auto e = cfg.Validate()) return base::Unexpected(base::Errorf("invalid config: %w", e));
  cfg.GenerateDeviceID();
  // No stand-ins given: the real host (the tunnel device manager and the host's DNS control).
  if (!opts.NewDevice) {
    opts.NewDevice = NewManagerDevice();
    // Host DNS control is filled in only together with the real device; a caller that gives
    // NewDevice without DNS gets no DNS control.
    if (!opts.DNS) opts.DNS = NewHostDNSControl();
  }
  std::unique_ptr<Agent> a(new Agent());
  a->config_ = std::make_shared<config::Config>(std::move(cfg));
  auto dev = opts.NewDevice(a->config_);
  if (!dev) return base::Unexpected(dev.error());
  a->device_ = *dev;
  if (!opts.Runtime.Clock) opts.Runtime.Clock = opts.Clock;
  // Checked here, before the build goes to its own thread, so that a configuration the runtime
  // refuses fails New itself and not a later awaitRuntime.
  if (auto e = uspRuntime::checkConfig(a->config_.get(), a->device_)) {
    return base::Unexpected(base::Errorf("create usp runtime: %w", e));
  }
  // Packets for the runtime wait in the inbox until it exists.
  a->inbox_ = std::make_shared<nuspInbox>();
  // Before ready, the payload is copied, since the span only views the caller's bytes. After
  // ready, the runtime is called with inbox->mu released, so a slow handler does not block other
  // packets at the lock.
  a->device_->SetNUSPHandler([inbox = a->inbox_](const wg::device::PeerPtr& peer, std::span<const uint8_t> payload) {
    std::shared_ptr<uspRuntime> r;
    {
      std::lock_guard l(inbox->mu);
      if (!inbox->ready) {
        if (inbox->held.size() < kHeldNUSPPackets) inbox->held.emplace_back(peer, std::vector<uint8_t>(payload.begin(), payload.end()));
        return;
      }
      r = inbox->rt.lock();
    }
    if (r) r->HandlePeerPacket(peer, payload);
  });
  // Only the controller's messages are joined, expanded and decoded; the
  // engine refuses everyone else's at the first fragment.
  {
    std::optional<wg::device::NoisePublicKey> controller;
    // Without a usable server key the optional stays empty, and admitted then answers false for
    // every peer.
    if (auto k = a->config_->ServerKeyValue()) controller = wg::device::NoisePublicKey::FromKey(*k);
    // Null until the inbox is ready, so refusals and drops reported before that are not counted.
    auto runtimeOf = [inbox = a->inbox_]() -> std::shared_ptr<uspRuntime> {
      std::lock_guard l(inbox->mu);
      return inbox->ready ? inbox->rt.lock() : nullptr;
    };
    NUSPGate gate;
    gate.admitted = [controller](const wg::device::NoisePublicKey& k) { return controller && k.Equals(*controller); };
    gate.refused = [runtimeOf](const wg::device::PeerPtr& peer, std::span<const uint8_t> head, uint64_t size) {
      if (auto r = runtimeOf()) r->HandleRefusedPacket(peer, head, size);
    };
    gate.dropped = [runtimeOf](const wg::device::PeerPtr&, std::span<const uint8_t> head) {
      if (auto r = runtimeOf()) r->NoteDroppedPacket(head);
    };
    a->device_->SetNUSPGate(std::move(gate));
  }
  // The runtime gets a plain pointer to the configuration, so config_ has to outlive it. The
  // lambda is mutable because the device, version and options are moved out of its captures.
  a->uspBuild_ = std::async(std::launch::async, [cfg = a->config_, dev = a->device_, version = opts.Version,
                                                 ro = opts.Runtime]() mutable {
    return uspRuntime::newUSPRuntime(cfg.get(), std::move(dev), std::move(version), std::move(ro));
  });
  a->dns_ = opts.DNS;
  a->clock_ = opts.Clock ? opts.Clock : systemClock();
  a->autoUpdate_ = a->config_->AutoUpdate;
  a->updater_ = opts.SelfUpdater;
  // The default merely queues the exit code and returns; the result of TrySend is ignored, as one
  // waiting request is enough to end the process.
  a->exit_ = opts.Exit ? opts.Exit : [](int code) { (void)processStopRequests().TrySend(code); };
  if (opts.LocalAPI) {
    APIServerOptions api = opts.API;
    api.Version = opts.Version;
    api.Commit = opts.Commit;
    auto exits = opts.ExitNodes ? opts.ExitNodes : exitControllerOf(a->device_);
    // The backend keeps the plain Agent pointer. It stays valid when the unique_ptr is returned,
    // because the Agent object itself does not move.
    a->apiServer_ = APIServer::NewAPIServer(newAgentAPIBackend(a.get(), std::move(exits)), std::move(api));
  }
  return a;
}

std::shared_ptr<uspRuntime> Agent::RuntimeIfReady() const {
  std::lock_guard l(inbox_->mu);
  return inbox_->ready ? inbox_->rt.lock() : nullptr;
}

// The future is valid until get() is called once, so later calls skip the build and return the
// stored uspErr_. Holding uspMu_ throughout makes concurrent callers wait until the held packets
// are handed over too.
base::Error Agent::awaitRuntime() const {
  std::lock_guard l(uspMu_);
  if (!uspBuild_.valid()) return uspErr_;
  base::Result<std::shared_ptr<uspRuntime>> rt = base::Error::New("usp runtime build failed");
  try {
    // get() rethrows what the build threw; a standard exception becomes an ordinary error here.
    rt = uspBuild_.get();
  } catch (const std::exception& e) {
    rt = base::Error::New(e.what());
  }
  if (rt) {
    usp_ = *rt;
  } else {
    uspErr_ = base::Errorf("create usp runtime: %w", rt.error());
  }
  // In order: what came while the build ran, then what comes while that is handled.
  for (;;) {
    std::vector<std::pair<wg::device::PeerPtr, std::vector<uint8_t>>> held;
    {
      std::lock_guard il(inbox_->mu);
      // Ready is set under the same lock the handler takes, and only with nothing held, so a
      // direct packet cannot overtake a held one. For example, with 3 held, the first pass swaps
      // them out; a fourth arriving during the replay is held, the second pass handles it, and the
      // third finds the list empty and sets ready.
      if (inbox_->held.empty()) {
        inbox_->rt = usp_;
        inbox_->ready = true;
        break;
      }
      held.swap(inbox_->held);
    }
    // After a failed build the held packets are discarded, and the loop still ends with ready set
    // and no runtime behind it.
    if (usp_) {
      for (const auto& [peer, payload] : held) usp_->HandlePeerPacket(peer, payload);
    }
  }
  return uspErr_;
}

// Joins everything that may still use the members. Stop called from a worker leaves that worker's
// thread unjoined; the empty thread id passed here matches no live thread, so it is joined now.
// For the same reason the destructor must not run on a worker, which would join itself.
Agent::~Agent() {
  (void)Stop();
  (void)awaitRuntime();
  if (usp_) usp_->Close();
  waitWorkersExcept(std::thread::id());
}

bool Agent::IsRunning() const {
  std::shared_lock l(mu_);
  return running_flag_;
}

// The count rises before the thread exists, so Workers() is already right when this returns. It
// falls when the function ends, while the thread object stays in tasks_ until it is joined.
void Agent::goWorker(std::function<void()> fn) {
  running_.fetch_add(1);
  std::lock_guard l(tasksMu_);
  tasks_.emplace_back([this, fn = std::move(fn)] {
    (void)base::RunGuarded([&]() -> base::Error {
      fn();
      return {};
    }, "agent worker");
    running_.fetch_sub(1);
  });
}

// Threads are moved out under tasksMu_ and joined after its release, because a worker that is
// itself in Stop needs the same lock. When the update checker stops an agent with six workers,
// five are joined and its own thread stays in the list.
void Agent::waitWorkersExcept(std::thread::id self) {
  std::vector<std::thread> join;
  {
    std::lock_guard l(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->get_id() == self) {
        ++it;  // the caller's own task: joined later, never by itself
      } else {
        join.push_back(std::move(*it));
        it = tasks_.erase(it);
      }
    }
  }
  for (auto& t : join) t.join();
}

// The running flag is set before the device starts, so a second Start is refused while the first
// is still at work.
base::Error Agent::Start(const base::Context& ctx) {
  base::Context wctx;
  {
    std::unique_lock l(mu_);
    if (running_flag_) return base::Error::New("agent already running");
    auto [c, cancel] = base::WithCancel(ctx);
    workerCtx_ = c;
    workerCancel_ = cancel;
    stopCh_ = std::make_shared<oneShotSignal>();
    running_flag_ = true;
    wctx = c;
  }
  // Takes mu_ itself, so it must be called without that lock. Cancelling also ends an advertiser
  // already started, and startFailed_ tells a later Stop to close the runtime.
  auto fail = [&](base::Error err) {
    std::unique_lock l(mu_);
    if (workerCancel_) (*workerCancel_)();
    workerCancel_.reset();
    workerCtx_.reset();
    running_flag_ = false;
    startFailed_ = true;
    return err;
  };
  if (auto e = device_->Start()) return fail(base::Errorf("start device: %w", e));
  if (config_->AllowLocalAccess) {
    auto routes = device_->EnableLocalAccess();
    if (!routes) {
      (void)device_->Stop();
      return fail(base::Errorf("enable local access: %w", routes.error()));
    }
    base::Logf("Local access enabled for tenant routes: %v", *routes);
    startLocalAccessAdvertiser(wctx, *routes);
  }
  // The workers below use usp_ without a null check, which holds because a failed build returns
  // here.
  if (auto e = awaitRuntime()) {
    (void)device_->Stop();
    return fail(e);
  }
  goWorker([this, wctx] { runHealthCheck(wctx, nullptr); });
  goWorker([this, wctx] { runDNSCheck(wctx, nullptr); });
  goWorker([this, wctx] { runAccountClaims(wctx); });
  goWorker([this, wctx] { usp_->runInit(wctx); });
  goWorker([this, wctx] { usp_->runNetworkSpeedMonitor(wctx, nullptr); });
  if (autoUpdate_) {
    base::Logf("Auto-update enabled");
    goWorker([this, wctx] { runUpdateChecker(wctx); });
  } else {
    base::Logf("Auto-update disabled");
  }
  // Last; its failures are its own log lines.
  if (apiServer_) (void)apiServer_->Start();
  return {};
}

// Waits for the workers, except the calling thread, before the device goes down.
base::Error Agent::Stop() {
  std::optional<base::CancelFunc> cancel;
  {
    std::unique_lock l(mu_);
    if (!running_flag_) {
      const bool failed = startFailed_;
      l.unlock();
      // A failed start leaves no warm-up or refresher behind.
      (void)awaitRuntime();
      // An agent that was never started keeps its runtime open here; the destructor closes it.
      if (failed && usp_) usp_->Close();
      return {};
    }
    running_flag_ = false;
    cancel = workerCancel_;
    workerCancel_.reset();
    workerCtx_.reset();
    localAccess_.reset();  // the advertiser ends with the worker context
    stopCh_->Close();
  }
  // Called after mu_ is released. It wakes the workers' sleeps; without it the join below would
  // not end.
  if (cancel) (*cancel)();
  if (usp_) usp_->Close();
  // Must come before the device stops: the ending advertiser still sends its route revocation
  // through the device and then turns forwarding off.
  waitWorkersExcept(std::this_thread::get_id());
  if (auto e = device_->Stop()) base::Logf("Error stopping device: %v", e);
  if (apiServer_) (void)apiServer_->Stop();
  return {};
}

// Does nothing when the tunnel is already up. Unlike Start, it treats failed LAN access as a
// warning and keeps the tunnel.
base::Error Agent::Connect() {
  std::lock_guard c(connectionMu);
  if (!IsRunning()) return base::Error::New("agent is not running");
  if (device_->IsRunning()) return {};
  base::Logf("[API] Connect requested via IPC");
  if (auto e = device_->Start()) return e;
  // SetLocalAccess changes this setting under connectionMu as well, so it cannot change during
  // this call.
  if (config_->AllowLocalAccess) {
    std::optional<base::Context> wctx;
    bool advertising = false;
    {
      std::shared_lock l(mu_);
      wctx = workerCtx_;
      advertising = localAccess_.has_value();
    }
    auto routes = device_->EnableLocalAccess();
    if (!routes) {
      base::Logf("[API] Warning: local access not restored: %v", routes.error());
    } else if (!advertising && wctx) {
      startLocalAccessAdvertiser(*wctx, *routes);
    }
  }
  return {};
}

// The agent still counts as running afterwards, which is what lets Connect bring the tunnel back.
base::Error Agent::Disconnect() {
  std::lock_guard c(connectionMu);
  if (!device_->IsRunning()) return {};
  base::Logf("[API] Disconnect requested via IPC");
  return device_->Stop();
}

// SleepFor gives a true value once the context has ended, which ends the loop; the first check
// comes after 30 s.
void Agent::runHealthCheck(base::Context ctx, std::shared_ptr<oneShotSignal>) {
  while (!clock_->SleepFor(ctx, 30s)) {
    if (auto e = device_->HealthCheck()) base::Logf("Device health check failed: %v", e);
  }
}

void Agent::runDNSCheck(base::Context ctx, std::shared_ptr<oneShotSignal>) {
  if (dns_) {
    (void)dns_->ApplyTunnel(ctx, config_->Interface.DNS);
  }
  while (!clock_->SleepFor(ctx, 120s)) {
    // Skipped while the tunnel is down, so a disconnected device does not get its DNS settings
    // applied again.
    if (dns_ && device_->IsRunning()) {
      (void)dns_->ApplyTunnel(ctx, config_->Interface.DNS);
    }
  }
}

void Agent::runInert(base::Context ctx) { ctx.Done().Wait(); }

void Agent::runUpdateChecker(base::Context ctx) {
  // The first check 60 s after the start, then on the hour after it.
  if (clock_->SleepFor(ctx, 60s)) return;
  performSelfUpdate(ctx);
  // The first sleep here is 3540 s, which with the 60 s above puts the second check 3600 s after
  // the start and the third at 7200 s.
  for (int hours = 1; !clock_->SleepFor(ctx, hours == 1 ? 1h - 60s : 1h); ++hours) performSelfUpdate(ctx);
}

// Failures are logged and left to the next scheduled check. After an installed update this worker
// stops the agent itself, then asks for the exit; back in runUpdateChecker the cancelled context
// ends the loop.
void Agent::performSelfUpdate(const base::Context& ctx) {
  if (!updater_) return;
  auto version = updater_->FetchLatestVersion(ctx);
  if (!version) {
    base::Logf("Update check failed; will retry in an hour: %v", version.error());
    return;
  }
  if (version->empty()) return;
  auto installed = updater_->CheckAndUpdate(ctx, *version);
  if (!installed) {
    base::Logf("Self-update failed; agent remains active and will retry on the next scheduled check: %v",
               installed.error());
    return;
  }
  if (!*installed) return;
  base::Logf("Self-update to %s completed successfully. Exiting to allow restart.", *version);
  (void)Stop();
  exit_(0);
}

}  // namespace rodiravo::agent
