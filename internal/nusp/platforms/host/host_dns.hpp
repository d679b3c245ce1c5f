// Device.NUSP_DNS.: the servers the device itself uses. Hosts read and set
// them through the DNS control (one state cached 60 s under a package lock,
// re-applied once per process); routers through dnsmasq's UCI section
// (openwrt/openwrt_dns.hpp).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/platform/dns/dns.hpp"
#include "internal/nusp/platforms/common/dns_fields.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"

namespace rodiravo::nusp::platforms {

// The DNS control's reader and setter; tests replace them.
extern std::function<platform::dns::ControlState(const base::Context&)> dnsReadControl;
extern std::function<base::Error(const base::Context&, const std::vector<std::string>&)> dnsSetServers;
// Times the cache; tests replace it.
extern base::Clock* dnsControlClock;

platform::dns::ControlState cachedDNSControl(const base::Context& ctx);
void invalidateDNSControl();

base::Error setHostDNSServers(hostBackend& b, const base::Context& ctx, const Value& value);
// At most once per process; later calls return at once.
void reapplyPersistedDNS(hostBackend& b, const base::Context& ctx);
// Arms the once-only guard again (tests only).
void resetDNSReapplyGuard();

}  // namespace rodiravo::nusp::platforms
