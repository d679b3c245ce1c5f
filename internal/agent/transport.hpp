// What the agent uses of the tunnel device manager, named as the manager
// names it, so the real manager plugs in through a trivial adapter and the
// tests through a fake. Implementations are called from many tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/device/peer_info.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/exitnode/status.hpp"

namespace rodiravo::agent {

// Receives every reassembled NUSP payload with the engine peer it came from.
using NUSPHandler = std::function<void(const wg::device::PeerPtr&, std::span<const uint8_t>)>;

// The engine's sender check for NUSP messages, and where it reports the
// messages it refused (their first bytes and announced size) and the
// admitted ones it had to drop (their first bytes).
struct NUSPGate {
  std::function<bool(const wg::device::NoisePublicKey&)> admitted;
  std::function<void(const wg::device::PeerPtr&, std::span<const uint8_t>, uint64_t)> refused;
  std::function<void(const wg::device::PeerPtr&, std::span<const uint8_t>)> dropped;
};

// The NUSP runtime's way out to the hub.
class uspTransport {
 public:
  virtual ~uspTransport() = default;
  // A handshake younger than 480 s with any peer.
  virtual bool IsServerConnected() = 0;
  // Message-type-8 datagrams to the hub's key, cut at 1200 bytes.
  virtual base::Error SendNUSPToServer(std::span<const uint8_t> payload) = 0;
};

// The tunnel device manager as the agent drives it.
class TunnelDevice : public uspTransport {
 public:
  virtual base::Error Start() = 0;
  // Never fails; failures inside are logged by the manager.
  virtual base::Error Stop() = 0;
  virtual bool IsRunning() = 0;
  // "off" while the manager has no engine.
  virtual base::Error HealthCheck() = 0;
  virtual std::string GetPublicKey() = 0;
  virtual void SetNUSPHandler(NUSPHandler handler) = 0;
  virtual void SetNUSPGate(NUSPGate gate) { (void)gate; }
  // The shared LAN routes.
  virtual base::Result<std::vector<std::string>> EnableLocalAccess() = 0;
  virtual base::Error DisableLocalAccess() = 0;
  // The exit-node side of the device for the local API and the data-model
  // backend; null when the device has none.
  virtual exitnode::exitNodeController* ExitNodes() { return nullptr; }
  // For the local control API and the local-access advertiser; a device
  // without them has no peers, no counters and cannot send.
  // The peer rows; none while no engine runs.
  virtual std::optional<std::vector<device::PeerInfo>> GetDetailedPeers() { return std::nullopt; }
  // The hub link's transport and whether the hub answers; none while no engine runs.
  virtual std::optional<device::HubLinkStatus> HubLink() { return std::nullopt; }
  // (received, sent) summed over the peers.
  virtual base::Result<std::pair<uint64_t, uint64_t>> GetTransferStats() {
    return base::Unexpected(base::Error::New("off"));
  }
  // A TUN-control payload to the peer with that key (standard base64).
  virtual base::Error SendTUNControl(const std::string& publicKey, std::span<const uint8_t> payload) {
    (void)publicKey;
    (void)payload;
    return base::Error::New("off");
  }
};

// The host's DNS control: applies the tunnel's DNS servers.
class DNSControl {
 public:
  virtual ~DNSControl() = default;
  virtual base::Error ApplyTunnel(const base::Context& ctx, const std::vector<std::string>& servers) = 0;
};

}  // namespace rodiravo::agent
