// LAN sharing through this host's sockets: the local-access forwarder that
// runs a user-space exit forwarder (the tunnel's MTU, the manager's outbound
// injection) behind the exit guard, which hands it the packets from the
// overlay sources to the shared LAN subnets.
#pragma once

#include <memory>
#include <mutex>

#include "internal/device/exit_guard.hpp"
#include "internal/device/local_access_forwarder.hpp"

namespace rodiravo::device {

class guardLANForwarder final : public LocalAccessForwarder {
 public:
  explicit guardLANForwarder(Device& manager) : m_(manager) {}
  ~guardLANForwarder() override;
  // Builds a new forwarder and hands it to the guard's setLAN; the one it
  // replaces is closed. Errors: "userspace exit: %w".
  base::Error Enable(const std::string& tunName, const std::vector<base::netip::Prefix>& lan,
                     const std::vector<base::netip::Prefix>& sources) override;
  // No forwarder and empty lists to setLAN; the previous one is closed.
  base::Error Disable(const std::string& tunName, const std::vector<base::netip::Prefix>& lan,
                      const std::vector<base::netip::Prefix>& sources) override;

 private:
  Device& m_;
};

// The manager's LAN forwarder on this host.
LocalAccessForwarderFactory NewGuardLANForwarderFactory();

}  // namespace rodiravo::device
