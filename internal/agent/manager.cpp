#include "internal/agent/manager.hpp"

#include <utility>

#include "internal/platform/dns/dns.hpp"

namespace rodiravo::agent {
namespace {

class managerDevice final : public TunnelDevice {
 public:
  managerDevice(std::shared_ptr<config::Config> cfg, device::Options options)
      : dev_(std::make_shared<device::Device>(std::move(cfg), std::move(options))) {}

  bool IsServerConnected() override { return dev_->IsServerConnected(); }
  base::Error SendNUSPToServer(std::span<const uint8_t> payload) override { return dev_->SendNUSPToServer(payload); }
  base::Error Start() override { return dev_->Start(); }
  base::Error Stop() override { return dev_->Stop(); }
  bool IsRunning() override { return dev_->IsRunning(); }
  base::Error HealthCheck() override { return dev_->HealthCheck(); }
  std::string GetPublicKey() override { return dev_->GetPublicKey(); }
  void SetNUSPHandler(NUSPHandler handler) override { dev_->SetNUSPHandler(std::move(handler)); }
  void SetNUSPGate(NUSPGate gate) override {
    dev_->SetNUSPGate({std::move(gate.admitted), std::move(gate.refused), std::move(gate.dropped)});
  }
  base::Result<std::vector<std::string>> EnableLocalAccess() override { return dev_->EnableLocalAccess(); }
  base::Error DisableLocalAccess() override { return dev_->DisableLocalAccess(); }
  exitnode::exitNodeController* ExitNodes() override { return dev_.get(); }
  std::optional<std::vector<device::PeerInfo>> GetDetailedPeers() override {
    if (!dev_->IsRunning()) return std::nullopt;
    return dev_->GetDetailedPeers();
  }
  base::Result<std::pair<uint64_t, uint64_t>> GetTransferStats() override { return dev_->GetTransferStats(); }
  std::optional<device::HubLinkStatus> HubLink() override { return dev_->HubLink(); }
  base::Error SendTUNControl(const std::string& publicKey, std::span<const uint8_t> payload) override {
    return dev_->SendTUNControl(publicKey, payload);
  }

 private:
  std::shared_ptr<device::Device> dev_;
};

class hostDNS final : public DNSControl {
 public:
  base::Error ApplyTunnel(const base::Context& ctx, const std::vector<std::string>& servers) override {
    (void)platform::dns::ApplyTunnel(ctx, servers);
    return {};
  }
};

}  // namespace

std::function<base::Result<std::shared_ptr<TunnelDevice>>(std::shared_ptr<config::Config>)> NewManagerDevice(
    device::Options options) {
  return [options = std::move(options)](
             std::shared_ptr<config::Config> cfg) -> base::Result<std::shared_ptr<TunnelDevice>> {
    return std::make_shared<managerDevice>(std::move(cfg), options);
  };
}

std::shared_ptr<DNSControl> NewHostDNSControl() { return std::make_shared<hostDNS>(); }

}  // namespace rodiravo::agent
