// The exit engine of a tunnel run behind the manager's ExitEngine seam.
// exitRun is the engine's ExitManager (the manager's configuration, exit
// guard, tunnel engine and sending; the engine kept under the manager's
// exit mutex) and carries the offer, the exit-control messages, the use of
// another member as exit node with its routes and probe, and the status.
// Every operation on the engine state takes the engine mutex; the manager's
// exit mutex is held only while the engine reference is read.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/tasks.hpp"
#include "internal/device/device.hpp"
#include "internal/device/exit/exit_engine.hpp"

namespace rodiravo::device {

// Builds the real exit engine for each run (its state file beside the
// configuration file, the clean-up of a previous run at start) and stops
// it at Stop. opts.clock empty: the manager's clock.
ExitEngineFactory NewExitEngineFactory(exit::ExitEngineOptions opts = {});

// One peer as read back from the engine's configuration text.
struct ipcPeer {
  std::string endpoint;
  int64_t lastHandshake = 0;
  std::vector<std::string> allowedIPs;
};
// Keyed by the peer's key in lowercase hex; keys before the first public_key line are the device's own.
std::map<std::string, ipcPeer> parseIPCPeers(std::string_view text);
// The first target that accepts a TCP connection over IPv4 within 4 s; else the last error.
base::Error probeInternet(const std::vector<std::string>& targets);
// "%d tunnel, %d bypass, %d ipv6-block".
std::string routeSummary(const std::vector<exitnode::Route>& routes);
bool routeExists(const base::Error& e);

class exitRun final : public ExitEngine, public exit::ExitManager, public std::enable_shared_from_this<exitRun> {
 public:
  explicit exitRun(Device& manager) : m_(manager) {}
  friend ExitEngineFactory NewExitEngineFactory(exit::ExitEngineOptions opts);
  ~exitRun() override;
  exitRun(const exitRun&) = delete;
  exitRun& operator=(const exitRun&) = delete;

  // The offer, use and status steps the engine's loop calls.
  static exit::ExitSteps steps(const std::weak_ptr<exitRun>& self);

  // ExitEngine.
  void handleControl(const wg::device::PeerPtr& peer, uint8_t action, std::span<const uint8_t> payload) override;
  std::string currentUseIP() override;
  std::string ipForKey(const wg::device::NoisePublicKey& key) override;
  base::Result<std::optional<exitnode::ExitUse>> UseExitNode(const std::string& target,
                                                             std::chrono::nanoseconds wait) override;
  base::Error ClearExitNode() override;
  base::Error SetExitOffer(bool on) override;
  void fillStatus(exitnode::ExitNodeStatus& s) override;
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

  // Offer (enableOffer takes the engine mutex itself).
  base::Error enableOffer(exit::exitEngine& e);
  base::Error disableOffer(exit::exitEngine& e);
  void ensureNAT(exit::exitEngine& e);
  void refreshOwnNetworks();
  std::vector<base::netip::Prefix> overlaySources();
  void announceOffer(bool on);
  void queryDirectPeers();
  void onNewUser(const base::netip::Addr& a);
  // Use.
  void reconcileClient(exit::exitEngine& e);
  void deactivateLocked(exit::exitEngine& e, const std::string& why);

 private:
  struct cfgView {
    std::string hubKey;  // standard base64, trimmed
    std::vector<std::string> hubAllowed;
    std::vector<base::netip::Prefix> addresses;
    int mtu = 0;
  };
  cfgView cfg() const;
  std::string hubHex() const;
  std::shared_ptr<wg::device::Device> wg() const;
  std::vector<wg::device::DiscoveredPeer> listed() const;
  std::optional<wg::device::DiscoveredPeer> discoveredByIP(const base::netip::Addr& a) const;
  base::Result<wg::device::DiscoveredPeer> resolveTarget(const std::string& target) const;
  bool direct(const wg::device::DiscoveredPeer& p) const;
  // Sends to every peer on a direct path, holding the engine meanwhile.
  void sendToDirectPeers(std::span<const uint8_t> msg) const;
  std::string nameOf(const wg::device::NoisePublicKey& k) const;
  std::optional<std::map<std::string, ipcPeer>> ipcPeers() const;

  base::Error disableNATLocked(exit::exitEngine& e);
  base::Error startUserspaceExitLocked();
  void stopUserspaceExit();
  void releaseLocked(exit::exitEngine& e);
  void setPhaseLocked(exit::exitEngine& e, const exitnode::ClientPhase& p, const std::string& why);
  base::Error activateLocked(exit::exitEngine& e, const wg::device::DiscoveredPeer& m,
                             const std::map<std::string, ipcPeer>& peers);
  void deleteRoutesLocked(exit::exitEngine& e, const std::function<bool(const exitnode::Route&)>& sel);
  void enableClientNATLocked(exit::exitEngine& e, const std::string& tun);
  void startProbeLocked(exit::exitEngine& e);
  // The offer's forward check, on a task of its own; its result goes to the status.
  void startForwardCheckLocked(exit::exitEngine& e);
  base::Error checkForward(const exitnode::NATPlan& plan);
  void finishProbeLocked(exit::exitEngine& e, uint64_t gen, const std::string& use, const base::Error& err);
  std::optional<exitnode::ExitUse> useStatusLocked(exit::exitEngine& e);
  std::optional<exitnode::ExitUse> useStatus(exit::exitEngine& e);
  void go(std::function<void()> fn);

  Device& m_;
  bool checkForward_ = false;  // only against the real host
  std::shared_ptr<exit::exitEngine> engine_;  // under the manager's exitMu_
  base::TaskGroup tasks_{"exit"};
};

}  // namespace rodiravo::device
