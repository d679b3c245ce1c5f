// The seam through which the manager drives a run's exit-node engine, and
// the port mapper's. The default ExitEngineFactory (exit_run.hpp) builds the
// real engine behind it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/netip.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/exit_guard.hpp"
#include "internal/exitnode/status.hpp"
#include "internal/device/wireguard/tun/tun.hpp"

namespace rodiravo::device {

class Device;

// A running exit-node engine as the manager drives it.
class ExitEngine {
 public:
  virtual ~ExitEngine() = default;
  // TUN-control actions 10 and 11 between members.
  virtual void handleControl(const wg::device::PeerPtr& peer, uint8_t action, std::span<const uint8_t> payload) = 0;
  // Overlay address of the exit node in use; empty when none.
  virtual std::string currentUseIP() = 0;
  // Overlay IPv4 address of the discovered member with that key; empty when none.
  virtual std::string ipForKey(const wg::device::NoisePublicKey& key) = 0;
  virtual base::Result<std::optional<exitnode::ExitUse>> UseExitNode(const std::string& target,
                                                                     std::chrono::nanoseconds wait) = 0;
  virtual base::Error ClearExitNode() = 0;
  virtual base::Error SetExitOffer(bool on) = 0;
  // The engine's part of the status: offer, use, users and candidates.
  virtual void fillStatus(exitnode::ExitNodeStatus& s) = 0;
  // Ends the loop and restores normal routing (stopExitEngine).
  virtual void Stop() = 0;
};

// Builds this run's exit-node engine (startExitEngine); it may return null
// (no engine this run). Left empty, the manager builds the real one.
using ExitEngineFactory = std::function<std::shared_ptr<ExitEngine>(Device& manager)>;

// The router port mapper as the manager runs it.
class PortMapper {
 public:
  virtual ~PortMapper() = default;
  // Runs until ctx is done.
  virtual void Run(const base::Context& ctx) = 0;
  // Its owner gave up waiting for Run to end: from now on it releases
  // nothing at the gateway, where a newer mapper may hold the port.
  virtual void Abandon() {}
};
// For the engine's listen port; onChange gets the mapped public address
// (invalid when the mapping is gone). Empty: the router port mapper
// (NAT-PMP, then UPnP IGD).
using PortMapperFactory =
    std::function<std::unique_ptr<PortMapper>(uint16_t port, std::function<void(const base::netip::AddrPort&)> onChange)>;

}  // namespace rodiravo::device
