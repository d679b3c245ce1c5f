// The real exit engine of a tunnel run behind the manager's ExitEngine seam.
// exitRun is the engine's ExitManager: it reaches the manager's
// configuration, exit guard, tunnel engine and sending, and keeps the
// engine under the manager's exit mutex. The offer, use and control
// operations the engine does not have yet stand in here.
#pragma once

#include <memory>

#include "internal/device/device.hpp"
#include "internal/device/exit/exit_engine.hpp"

namespace rodiravo::device {

// Builds the real exit engine for each run (its state file beside the
// configuration file, the clean-up of a previous run at start) and stops
// it at Stop. opts.clock empty: the manager's clock.
ExitEngineFactory NewExitEngineFactory(exit::ExitEngineOptions opts = {});

class exitRun final : public ExitEngine, public exit::ExitManager, public std::enable_shared_from_this<exitRun> {
 public:
  explicit exitRun(Device& manager) : m_(manager) {}
  ~exitRun() override;
  exitRun(const exitRun&) = delete;
  exitRun& operator=(const exitRun&) = delete;

  // ExitEngine.
  void handleControl(const wg::device::PeerPtr& peer, uint8_t action, std::span<const uint8_t> payload) override;
  std::string currentUseIP() override;
  std::string ipForKey(const wg::device::NoisePublicKey& key) override;
  base::Error UseExitNode(const std::string& target, std::chrono::nanoseconds wait) override;
  base::Error ClearExitNode() override;
  void Stop() override;

  // ExitManager.
  std::string configFilePath() override;
  bool exitNodeEnabled() override;
  void setGuardNewUser(std::function<void(const base::netip::Addr&)> fn) override;
  void setGuardSharing(bool on) override;
  void publishExitEngine(std::shared_ptr<exit::exitEngine> e) override;
  std::shared_ptr<exit::exitEngine> takeExitEngine() override;
  std::string tunName() override;
  bool injectOutbound(std::span<const uint8_t> pkt) override;
  base::Error sendTUNControl(const std::string& publicKey, std::span<const uint8_t> payload) override;
  bool localAccessShared() override;

  // The running engine; null once stopped.
  std::shared_ptr<exit::exitEngine> engine() const;

 private:
  Device& m_;
  std::shared_ptr<exit::exitEngine> engine_;  // under the manager's exitMu_
};

}  // namespace rodiravo::device
