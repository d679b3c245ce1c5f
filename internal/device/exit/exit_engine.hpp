// The exit engine of one tunnel run: the exit-node state file, the clean-up
// of what an earlier run left on the host, and the loop that runs a pass
// every 2 s or at once when kicked (NAT check at most every 30 s,
// direct-peer offer query at most every 60 s). The tunnel device manager
// reaches it through ExitManager; the offer and use operations plug in as
// ExitSteps. Thread-safe: every operation takes the engine mutex.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "internal/base/clock.hpp"
#include "internal/base/netip.hpp"
#include "internal/exitnode/classes.hpp"
#include "internal/exitnode/host.hpp"
#include "internal/exitnode/state.hpp"

namespace rodiravo::device::exit {

class exitEngine;

// What the engine uses of the tunnel device manager. publishExitEngine and
// takeExitEngine work under the manager's exit mutex, which guards only its
// engine reference and is never held across engine calls.
class ExitManager {
 public:
  virtual ~ExitManager() = default;
  // The file the configuration was loaded from ("" when none).
  virtual std::string configFilePath() = 0;
  // exit_node.enabled of the configuration.
  virtual bool exitNodeEnabled() = 0;
  // The exit guard's new-user callback and sharing flag.
  virtual void setGuardNewUser(std::function<void(const base::netip::Addr&)> fn) = 0;
  virtual void setGuardSharing(bool on) = 0;
  virtual void publishExitEngine(std::shared_ptr<exitEngine> e) = 0;
  // The running engine, and the manager's reference cleared.
  virtual std::shared_ptr<exitEngine> takeExitEngine() = 0;

  // For the offer and use steps: the TUN's OS name; a packet handed to the
  // tunnel engine as if read from the TUN (under the manager's read lock);
  // a TUN-control payload to the peer with that base64 key; whether local
  // access is shared (read lock).
  virtual std::string tunName() = 0;
  virtual bool injectOutbound(std::span<const uint8_t> pkt) = 0;
  virtual base::Error sendTUNControl(const std::string& publicKey, std::span<const uint8_t> payload) = 0;
  virtual bool localAccessShared() = 0;
};

// The offer, use and status operations the frame calls. Each may be left
// empty (nothing happens). The *Locked ones run with the engine mutex held.
struct ExitSteps {
  std::function<base::Error(exitEngine&)> enableOffer;
  std::function<void(exitEngine&)> ensureNAT;
  // Every tick: the exit guard's view of this host's networks follows them.
  std::function<void(exitEngine&)> refreshOwn;
  std::function<void(exitEngine&)> reconcileClient;
  std::function<void(exitEngine&)> queryDirectPeers;
  std::function<void(exitEngine&, const std::string& reason)> deactivateLocked;
  std::function<void(exitEngine&, const base::netip::Addr&)> onNewUser;
};

struct ExitEngineOptions {
  base::Clock* clock = nullptr;                 // the system clock when null
  std::optional<exitnode::Host> host;           // SystemHost() when unset
  std::string statePath;                        // exitStatePath(...) when empty
  ExitSteps steps;
  // Tests only: the offer's NAT backend instead of DetectBackend (on Linux
  // "userspace" selects the in-process forwarder over kernel NAT).
  std::optional<exitnode::NATBackend> backendOverride;
};

// exitnode.json beside the configuration file; without one, the state
// directory's rodiravo-exitnode.json (a shared temporary folder would let
// another local user plant or read the file).
std::string exitStatePath(const std::string& configPath);

// Builds the engine, cleans up, publishes it, restores offer and use, saves
// and starts the loop. Called once by the manager's start.
std::shared_ptr<exitEngine> startExitEngine(ExitManager& d, ExitEngineOptions opts = {});
// Ends the loop, restores normal routing, removes the offer NAT, turns the
// guard's sharing off and saves. Nothing when no engine runs.
void stopExitEngine(ExitManager& d);

class exitEngine : public std::enable_shared_from_this<exitEngine> {
 public:
  exitEngine(ExitManager& d, exitnode::Host host, std::string statePath, base::Clock& clock, ExitSteps steps);
  ~exitEngine();
  exitEngine(const exitEngine&) = delete;
  exitEngine& operator=(const exitEngine&) = delete;

  ExitManager& d;
  const exitnode::Host host;
  const std::string statePath;
  base::Clock& clock;

  // Guards every field below.
  std::mutex mu;
  exitnode::State st;
  std::string offerErr;
  std::array<uint8_t, 32> useKey{};
  exitnode::ClientPhase phase = exitnode::kPhaseOff;
  std::string reason;
  base::Clock::WallTime since{};
  bool granted = false;
  base::Clock::WallTime lastRequest{}, lastTry{}, retryAt{};
  int64_t tickPanics = 0;
  std::string disabledReason;
  bool allowedSet = false;
  std::map<std::array<uint8_t, 32>, bool> offered;
  uint64_t probeGen = 0;
  std::string probeErr;
  // The offer's check that forwarded traffic leaves by its uplink: running,
  // and its failure (the offer counts as on only once it passed).
  uint64_t forwardGen = 0;
  bool forwardPending = false;
  std::string forwardErr;

  void save();
  void saveLocked();
  // Wakes the loop for a pass; a kick already waiting absorbs this one.
  void poke();
  // One pass; the two times belong to the loop and are updated in place.
  void runTick(base::Clock::WallTime now, base::Clock::WallTime& lastNAT, base::Clock::WallTime& lastQuery);
  void resetTickPanics();
  struct panicRecord {
    int64_t count = 0;
    std::string use;
    bool cleared = false;
  };
  panicRecord recordTickPanic();
  void onTickPanic(const std::string& what, const std::string& trace);
  void setPhaseLocked(const exitnode::ClientPhase& p, const std::string& why);
  void cleanupStale();
  const ExitSteps& steps() const { return steps_; }
  // The NAT backend the offer installs: the test override, else DetectBackend.
  base::Result<exitnode::NATBackend> natBackend() const;

 private:
  friend std::shared_ptr<exitEngine> startExitEngine(ExitManager&, ExitEngineOptions);
  friend void stopExitEngine(ExitManager&);
  void startLoop();
  void stopLoop();
  void loop(std::stop_token stop);
  void ticker(std::stop_token stop);

  ExitSteps steps_;
  std::optional<exitnode::NATBackend> backendOverride_;
  std::mutex qmu_;  // the kick, tick and stop signals
  std::condition_variable_any qcv_;
  bool kick_ = false;
  bool tick_ = false;
  base::Context tickCtx_;
  base::CancelFunc tickCancel_;
  std::jthread ticker_;
  std::jthread loop_;
};

}  // namespace rodiravo::device::exit
