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
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/runtime.hpp"
#include "internal/agent/transport.hpp"
#include "internal/base/channel.hpp"
#include "internal/base/clock.hpp"
#include "internal/config/config.hpp"

namespace rodiravo::agent {

// Held for the whole of Connect, Disconnect and the local-access change.
extern std::mutex connectionMu;
// Package-level queues shared by the local control API and the workers.
base::Channel<std::string>& accountSwitchRequests();
base::Channel<char>& claimCheckKick();
base::Channel<char>& pingSlot();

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
  // Ends the process after an installed update (std::exit by default).
  std::function<void(int)> Exit;
};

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

  // Worker tasks running now.
  size_t Workers() const { return running_.load(); }
  const std::shared_ptr<uspRuntime>& Runtime() const { return usp_; }
  const std::shared_ptr<TunnelDevice>& Device() const { return device_; }

 private:
  Agent() = default;
  void goWorker(std::function<void()> fn);
  void waitWorkersExcept(std::thread::id self);
  void runHealthCheck(base::Context ctx, std::shared_ptr<oneShotSignal> stop);
  void runDNSCheck(base::Context ctx, std::shared_ptr<oneShotSignal> stop);
  // Stand-ins until their features land: they wait for the end.
  void runInert(base::Context ctx);
  void runUpdateChecker(base::Context ctx);
  void performSelfUpdate(const base::Context& ctx);

  std::shared_ptr<config::Config> config_;
  std::shared_ptr<TunnelDevice> device_;
  std::shared_ptr<uspRuntime> usp_;
  std::shared_ptr<DNSControl> dns_;
  std::shared_ptr<base::Clock> clock_;
  bool autoUpdate_ = false;
  std::shared_ptr<Updater> updater_;
  std::function<void(int)> exit_;

  mutable std::shared_mutex mu_;
  bool running_flag_ = false;
  bool startFailed_ = false;
  std::shared_ptr<oneShotSignal> stopCh_ = std::make_shared<oneShotSignal>();
  std::optional<base::CancelFunc> workerCancel_;
  std::optional<base::Context> workerCtx_;

  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
  std::atomic<size_t> running_{0};
};

}  // namespace rodiravo::agent
