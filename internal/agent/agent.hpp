// The Agent runs one account of the daemon: it owns the configuration, the
// tunnel device manager, the NUSP runtime and the worker tasks, brings the
// tunnel up, and takes everything down again in a fixed order. The launcher
// builds a fresh Agent for every start attempt and never restarts one.
//
// Thread-safe. One read-write lock guards the running state and is never
// held while the manager or the runtime is called; Connect and Disconnect
// also take the process-wide connectionMu.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/api_server.hpp"
#include "internal/agent/runtime.hpp"
#include "internal/agent/transport.hpp"
#include "internal/base/channel.hpp"
#include "internal/base/clock.hpp"
#include "internal/accounts/accounts.hpp"
#include "internal/base/shared_mutex.hpp"
#include "internal/config/config.hpp"

namespace rodiravo::agent {

// Held for the whole of Connect, Disconnect and the local-access change.
extern std::mutex connectionMu;
// Package-level queues shared by the local control API and the workers.
base::Channel<std::string>& accountSwitchRequests();
base::Channel<char>& claimCheckKick();
base::Channel<char>& pingSlot();
// Requests to end the process (its exit status) after a reboot, a factory
// reset or an installed update: the launcher stops the agent in its usual
// order and returns; nothing ends the process from a worker.
base::Channel<int>& processStopRequests();

// The self-updater as the update checker uses it.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual base::Result<std::string> FetchLatestVersion(const base::Context& ctx) = 0;
  // True when a newer release was installed.
  virtual base::Result<bool> CheckAndUpdate(const base::Context& ctx, const std::string& version) = 0;
};

struct AgentOptions {
  // Builds the tunnel device manager for the configuration; empty: the real
  // manager, with the host's DNS control unless DNS is given.
  std::function<base::Result<std::shared_ptr<TunnelDevice>>(std::shared_ptr<config::Config>)> NewDevice;
  std::shared_ptr<DNSControl> DNS;  // none (with NewDevice given): the DNS check does nothing
  RuntimeOptions Runtime;
  std::shared_ptr<base::Clock> Clock;  // the worker cadences
  std::string Version = "dev";
  // The self-updater; none: the update checker runs but never checks.
  std::shared_ptr<agent::Updater> SelfUpdater;
  // Ends the process after an installed update (default: a request on
  // processStopRequests, which the launcher serves).
  std::function<void(int)> Exit;
  // The local control API: the build's commit id, the exit-node controller
  // (none: the status of a device without exit nodes) and the server's own
  // options (Version and Commit are filled from here).
  std::string Commit;
  std::shared_ptr<ExitController> ExitNodes;
  APIServerOptions API;
  // False: the agent serves no local control API (tests of other parts).
  bool LocalAPI = true;
};

class Agent;
// The agent's operations as its local control API sees them.
std::shared_ptr<APIBackend> newAgentAPIBackend(Agent* agent, std::shared_ptr<ExitController> exitNodes);
// The exit-node side of the device for the local API; null when it has none.
std::shared_ptr<ExitController> exitControllerOf(const std::shared_ptr<TunnelDevice>& dev);

class Agent {
 public:
  static base::Result<std::unique_ptr<Agent>> New(config::Config cfg, AgentOptions opts);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  base::Error Start(const base::Context& ctx);
  base::Error Stop();
  bool IsRunning() const;
  base::Error Connect();
  base::Error Disconnect();
  // Turns LAN sharing on or off and saves the choice in the configuration.
  base::Error SetLocalAccess(bool on);
  // A copy of the configuration (the local API reads it while it changes).
  config::Config ConfigSnapshot() const;

  // Worker tasks running now.
  size_t Workers() const { return running_.load(); }
  // Waits for the runtime's build (see New).
  const std::shared_ptr<uspRuntime>& Runtime() const {
    (void)awaitRuntime();
    return usp_;
  }
  const std::shared_ptr<TunnelDevice>& Device() const { return device_; }
  // The runtime once it serves requests, without waiting for its build.
  std::shared_ptr<uspRuntime> RuntimeIfReady() const;

 private:
  Agent() = default;
  // The NUSP runtime is built beside the tunnel's start, which does not need
  // it. The first call waits for the build, hands the runtime the packets
  // that came meanwhile, and answers the build's error ever after.
  base::Error awaitRuntime() const;
  void goWorker(std::function<void()> fn);
  void waitWorkersExcept(std::thread::id self);
  void runHealthCheck(base::Context ctx, std::shared_ptr<oneShotSignal> stop);
  void runDNSCheck(base::Context ctx, std::shared_ptr<oneShotSignal> stop);
  // Stand-ins until their features land: they wait for the end.
  void runInert(base::Context ctx);
  void runUpdateChecker(base::Context ctx);
  void performSelfUpdate(const base::Context& ctx);
  // Account claims and the local-access advertiser.
  void runAccountClaims(base::Context ctx);
  void checkAccountClaim(const base::Context& ctx, accounts::Store& store, const accounts::PendingKey& key);
  void startLocalAccessAdvertiser(const base::Context& parent, std::vector<std::string> routes);
  void stopLocalAccessAdvertiser();
  void runLocalAccessAdvertiser(base::Context ctx, const std::vector<std::string>& routes);
  base::Error sendLocalAccessAdvertisement(const std::vector<std::string>& routes);

  std::shared_ptr<config::Config> config_;
  std::shared_ptr<TunnelDevice> device_;
  struct nuspInbox;
  mutable std::mutex uspMu_;
  mutable std::future<base::Result<std::shared_ptr<uspRuntime>>> uspBuild_;
  mutable base::Error uspErr_;
  mutable std::shared_ptr<uspRuntime> usp_;
  std::shared_ptr<nuspInbox> inbox_;
  std::shared_ptr<DNSControl> dns_;
  std::shared_ptr<base::Clock> clock_;
  bool autoUpdate_ = false;
  std::shared_ptr<Updater> updater_;
  std::function<void(int)> exit_;

  mutable base::SharedMutex mu_;
  bool running_flag_ = false;
  bool startFailed_ = false;
  std::shared_ptr<oneShotSignal> stopCh_ = std::make_shared<oneShotSignal>();
  std::optional<base::CancelFunc> workerCancel_;
  std::optional<base::Context> workerCtx_;

  struct localAccessRun {
    base::CancelFunc cancel;
    std::shared_ptr<oneShotSignal> done;
  };
  std::optional<localAccessRun> localAccess_;  // under mu_
  mutable std::mutex configMu_;                 // allow_local_access changes against snapshots
  std::unique_ptr<APIServer> apiServer_;

  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
  std::atomic<size_t> running_{0};
};

}  // namespace rodiravo::agent
