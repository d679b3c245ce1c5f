// Stand-ins for the exit-node code not built yet: the exit guard with its
// TUN wrapper (everything passes), and the seam through which the manager
// drives a run's exit-node engine. The default ExitEngineFactory
// (exit_run.hpp) builds the real engine behind it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/netip.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/tun/tun.hpp"

namespace rodiravo::device {

class Device;

// The exit guard: lives as long as the manager. Holds the tenant prefixes,
// the sharing flag and the new-user callback the exit engine sets.
class exitGuard {
 public:
  // Interface prefixes masked, plus allowed-IP texts that parse with a length above 0, masked.
  void setTenant(const std::vector<base::netip::Prefix>& addresses, const std::vector<std::string>& allowedIPs);
  std::vector<base::netip::Prefix> tenant() const;
  void setSharing(bool on) { sharing_.store(on); }
  bool sharing() const { return sharing_.load(); }
  void setNewUser(std::function<void(const base::netip::Addr&)> fn) {
    std::lock_guard l(mu_);
    newUser_ = std::move(fn);
  }
  std::function<void(const base::netip::Addr&)> newUser() const {
    std::lock_guard l(mu_);
    return newUser_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::netip::Prefix> tenant_;
  std::atomic<bool> sharing_{false};
  std::function<void(const base::netip::Addr&)> newUser_;
};

// The TUN the engine is given: every call passes straight to the host TUN.
class exitGuardTUN : public wg::tun::Device {
 public:
  exitGuardTUN(std::shared_ptr<wg::tun::Device> native, std::shared_ptr<exitGuard> guard)
      : native_(std::move(native)), guard_(std::move(guard)) {}
  int BatchSize() override { return native_->BatchSize(); }
  base::Error Close() override { return native_->Close(); }
  base::Channel<int>& Events() override { return native_->Events(); }
  base::Result<int> MTU() override { return native_->MTU(); }
  base::Result<std::string> Name() override { return native_->Name(); }
  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override {
    return native_->Read(bufs, sizes, offset);
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, int offset) override {
    return native_->Write(bufs, offset);
  }

 private:
  std::shared_ptr<wg::tun::Device> native_;
  std::shared_ptr<exitGuard> guard_;
};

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
  virtual base::Error UseExitNode(const std::string& target, std::chrono::nanoseconds wait) = 0;
  virtual base::Error ClearExitNode() = 0;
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
};
// For the engine's listen port; onChange gets the mapped public address
// (invalid when the mapping is gone). Empty: no port mapper.
using PortMapperFactory =
    std::function<std::unique_ptr<PortMapper>(uint16_t port, std::function<void(const base::netip::AddrPort&)> onChange)>;

}  // namespace rodiravo::device
