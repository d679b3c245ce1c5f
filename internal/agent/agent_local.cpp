// The agent's account-claim loop, its local-access switch and advertiser,
// and the agent behind its local control API.
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/auth/claim.hpp"
#include "internal/auth/identity.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/config/enrolment.hpp"
#include "internal/device/local_access.hpp"

namespace rodiravo::agent {

using namespace std::chrono_literals;

// The copy is made under configMu_, so callers read it without a lock. The mutex is not recursive:
// calling this with configMu_ held would deadlock.
config::Config Agent::ConfigSnapshot() const {
  std::lock_guard l(configMu_);
  return *config_;
}

// Reads the pending keys afresh on each pass, so accounts added since the last one are seen. A
// configuration without a file has no store beside it, and the worker ends at once.
void Agent::runAccountClaims(base::Context ctx) {
  const std::string path = ConfigSnapshot().FilePath();
  if (path.empty()) return;
  accounts::Store store = accounts::Store::Open(path);
  while (!ctx.Err()) {
    auto pending = store.Pending();
    const bool any = pending && !pending->empty();
    if (any) {
      for (const auto& key : *pending) {
        if (ctx.Err()) return;
        checkAccountClaim(ctx, store, key);
      }
    }
    // The next pass after a kick, or after 10 s while accounts wait.
    auto [wctx, cancel] = base::WithCancel(ctx);
    // Declared after the context so that it is destroyed, and therefore joined, first. With
    // nothing pending no timer is started, and the wait lasts until a kick or the end of the
    // agent.
    std::jthread timer;
    if (any) {
      timer = std::jthread([&, c = wctx, cn = cancel] {
        // Cancels the wait only when the full 10 s passed; a sleep cut short means the pass is
        // already over.
        if (!clock_->SleepFor(c, 10s)) cn();
      });
    }
    (void)claimCheckKick().Recv(wctx);
    // Ends the timer's sleep after a kick. Without it, the join at the end of the pass would hold
    // the loop for the rest of the 10 s.
    cancel();
  }
}

// Asks the key's server whether the account was claimed and, if so, stores the finished
// configuration. The running agent does not switch to it.
void Agent::checkAccountClaim(const base::Context& parent, accounts::Store& store, const accounts::PendingKey& key) {
  auto deviceID = auth::HashedDeviceID();
  if (!deviceID) return;
  // Bounds the request to 20 s, so one silent server cannot hold up the other pending keys for
  // long; the end of the parent context cuts it shorter.
  auto [ctx, cancel] = base::WithTimeout(parent, 20s);
  auto claim = auth::FetchClaimConfig(ctx, key.ServerURL, *deviceID, key.PublicKey);
  cancel();
  // A failed request and an unclaimed account are both passed over without a log line, as this
  // runs again every 10 s or so while keys wait.
  if (!claim || !claim->Claimed) return;
  auto cfg = config::LoadFromClaimConfig(key.ServerURL, key.PrivateKey, key.PublicKey, *claim);
  if (!cfg) {
    base::Logf("Accounts: claim of %s found but its config is not ready: %v", key.ID, cfg.error());
    return;
  }
  // The tunnel mode, the interface name and the update choice are taken from the running
  // configuration, replacing whatever the claim brought.
  const config::Config running = ConfigSnapshot();
  cfg->Interface.TUNMode = running.Interface.TUNMode;
  cfg->Interface.TUNName = running.Interface.TUNName;
  cfg->AutoUpdate = running.AutoUpdate;
  if (auto e = store.Complete(key.ID, *cfg)) {
    base::Logf("Accounts: save claimed account %s: %v", key.ID, e);
    return;
  }
  base::Logf("Accounts: account %s claimed; switch to it from the menu or with: rodiravo account use %s", key.ID,
             key.ID);
}

// Applies the choice to the live tunnel first and records it after that. With the tunnel down,
// turning it on only changes the configuration, and a later Connect starts the advertiser.
base::Error Agent::SetLocalAccess(bool on) {
  std::lock_guard c(connectionMu);
  std::optional<base::Context> wctx;
  bool running = false, advertising = false;
  {
    std::shared_lock l(mu_);
    wctx = workerCtx_;
    running = running_flag_;
    advertising = localAccess_.has_value();
  }
  if (on && running && wctx && device_->IsRunning() && !advertising) {
    auto routes = device_->EnableLocalAccess();
    // Returns before the configuration is touched, so a choice that could not be applied is not
    // saved.
    if (!routes) return base::Errorf("enable local access: %w", routes.error());
    startLocalAccessAdvertiser(*wctx, *routes);
    base::Logf("[API] Local access enabled for tenant routes: %v", *routes);
  }
  // Does not ask whether the tunnel is up, since an advertiser goes on through a Disconnect and
  // must be ended all the same.
  if (!on && advertising) {
    stopLocalAccessAdvertiser();
    base::Logf("[API] Local access disabled");
  }
  bool changed = false;
  {
    std::lock_guard l(configMu_);
    if (config_->AllowLocalAccess != on) {
      config_->AllowLocalAccess = on;
      changed = true;
    }
  }
  if (changed) {
    // Taken after the block above has released configMu_, which ConfigSnapshot locks again; the
    // file is then written without holding up readers. A failed save leaves the change in force
    // for this run.
    const config::Config snap = ConfigSnapshot();
    if (auto e = snap.Save()) base::Logf("[API] Warning: local access changed but not saved: %v", e);
  }
  return {};
}

// The run is recorded before its worker starts, so Connect and SetLocalAccess see it at once and
// start no second one. The caller must not hold mu_.
void Agent::startLocalAccessAdvertiser(const base::Context& parent, std::vector<std::string> routes) {
  auto [ctx, cancel] = base::WithCancel(parent);
  auto done = std::make_shared<oneShotSignal>();
  {
    std::unique_lock l(mu_);
    localAccess_ = localAccessRun{cancel, done};
  }
  goWorker([this, ctx = ctx, done, routes = std::move(routes)] {
    runLocalAccessAdvertiser(ctx, routes);
    // Closed after the revocation and the forwarding shutdown, so whoever waits on it knows both
    // have been tried.
    done->Close();
  });
}

// Swapping the run out under mu_ leaves it to one caller; if Stop has already cleared it, there is
// nothing to wait for. The wait itself happens without mu_.
void Agent::stopLocalAccessAdvertiser() {
  std::optional<localAccessRun> run;
  {
    std::unique_lock l(mu_);
    run.swap(localAccess_);
  }
  if (!run) return;
  run->cancel();
  (void)run->done->Wait(base::Background());
}

// Sends at once, then every 60 s, whether or not the last send worked. When the context ends, it
// withdraws the routes before it turns forwarding off.
void Agent::runLocalAccessAdvertiser(base::Context ctx, const std::vector<std::string>& routes) {
  do {
    if (auto e = sendLocalAccessAdvertisement(routes)) {
      base::Logf("Local-access route advertisement failed; will retry: %v", e);
    }
  } while (!clock_->SleepFor(ctx, 60s));
  // An empty route list is the revocation. It needs the device, which is why Stop joins this
  // worker before stopping the tunnel.
  if (auto e = sendLocalAccessAdvertisement({})) base::Logf("Local-access route revocation could not be delivered: %v", e);
  if (auto e = device_->DisableLocalAccess()) base::Logf("Failed to disable local-access forwarding: %v", e);
}

base::Error Agent::sendLocalAccessAdvertisement(const std::vector<std::string>& routes) {
  const std::string hub = ConfigSnapshot().Server.PublicKey;
  if (hub.empty()) return base::Error::New("no tenant server configured");
  auto payload = device::EncodeLocalAccessAdvertisement(routes);
  if (!payload) return payload.error();
  return device_->SendTUNControl(hub, *payload);
}

namespace {

// Holds the Agent by plain pointer and so must not outlive it; New hands it to the API server that
// the Agent owns.
class agentAPIBackend final : public APIBackend {
 public:
  agentAPIBackend(Agent* a, std::shared_ptr<ExitController> exit) : a_(a), exit_(std::move(exit)) {}
  config::Config ConfigSnapshot() override { return a_->ConfigSnapshot(); }
  bool IsRunning() override { return a_->IsRunning(); }
  bool DeviceRunning() override { return a_->Device()->IsRunning(); }
  std::string PublicKey() override { return a_->Device()->GetPublicKey(); }
  base::Result<std::pair<uint64_t, uint64_t>> TransferStats() override { return a_->Device()->GetTransferStats(); }
  std::optional<std::vector<device::PeerInfo>> Peers() override { return a_->Device()->GetDetailedPeers(); }
  std::optional<device::HubLinkStatus> HubLink() override { return a_->Device()->HubLink(); }
  base::Error Connect() override { return a_->Connect(); }
  base::Error Disconnect() override { return a_->Disconnect(); }
  base::Error SetLocalAccess(bool on) override { return a_->SetLocalAccess(on); }
  std::shared_ptr<ExitController> Exit() override { return exit_; }
  std::optional<RequestCounts> NUSPRequests() override {
    // Does not wait for the runtime's build, so a status request during startup gets no counts
    // instead of blocking.
    auto rt = a_->RuntimeIfReady();
    if (!rt) return std::nullopt;
    const auto& s = rt->Stats();
    RequestCounts c;
    // Run and dropped first, so a request counted meanwhile never shows as lost.
    c.run = s.requestsRun.load();
    c.dropped = s.droppedRequests.load();
    c.received = s.requestsReceived.load();
    c.unauthorized = s.unauthorizedRequests.load();
    return c;
  }

 private:
  Agent* a_;
  std::shared_ptr<ExitController> exit_;
};

// The device's exit-node side as the local API reads it.
class deviceExitController final : public ExitController {
 public:
  deviceExitController(std::shared_ptr<TunnelDevice> dev, exitnode::exitNodeController* exits)
      : dev_(std::move(dev)), exits_(exits) {}
  controlapi::ExitNodeStatus ExitStatus() override { return exits_->ExitStatus(); }
  base::Error SetExitOffer(bool on) override { return exits_->SetExitOffer(on); }
  // Keeps three outcomes apart: an error, an empty optional when the controller gives no result,
  // and a state with its reason.
  base::Result<std::optional<ExitUseResult>> UseExitNode(const std::string& target,
                                                         std::chrono::nanoseconds wait) override {
    auto use = exits_->UseExitNode(target, wait);
    if (!use) return base::Unexpected(use.error());
    if (!*use) return std::optional<ExitUseResult>{};
    return std::optional<ExitUseResult>(ExitUseResult{(*use)->state, (*use)->reason});
  }
  base::Error ClearExitNode() override { return exits_->ClearExitNode(); }

 private:
  std::shared_ptr<TunnelDevice> dev_;  // owns exits_
  exitnode::exitNodeController* exits_;
};

}  // namespace

// Gives null for a missing device or one without exit nodes. The adapter shares ownership of the
// device, which keeps the plain exits pointer valid.
std::shared_ptr<ExitController> exitControllerOf(const std::shared_ptr<TunnelDevice>& dev) {
  if (!dev) return nullptr;
  auto* exits = dev->ExitNodes();
  if (!exits) return nullptr;
  return std::make_shared<deviceExitController>(dev, exits);
}

std::shared_ptr<APIBackend> newAgentAPIBackend(Agent* agent, std::shared_ptr<ExitController> exitNodes) {
  return std::make_shared<agentAPIBackend>(agent, std::move(exitNodes));
}

}  // namespace rodiravo::agent
