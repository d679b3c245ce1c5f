// The real host behind the agent: the tunnel device manager and the host's
// DNS control behind the agent's interfaces.
#pragma once

#include <functional>
#include <memory>

#include "internal/agent/transport.hpp"
#include "internal/base/result.hpp"
#include "internal/config/config.hpp"
#include "internal/device/device.hpp"

namespace rodiravo::agent {

// Builds a manager `device::Device` for the configuration with the given host options.
std::function<base::Result<std::shared_ptr<TunnelDevice>>(std::shared_ptr<config::Config>)> NewManagerDevice(
    device::Options options = {});

// ApplyTunnel of the host's DNS control.
std::shared_ptr<DNSControl> NewHostDNSControl();

}  // namespace rodiravo::agent
