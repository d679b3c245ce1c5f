// Client route planner: the split default routes into the tunnel, host
// routes that keep the hub and peers on the physical gateway, optional
// IPv6 reject routes; the difference between two plans; the OS command of
// one route; and the physical default gateway. Stateless.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/exitnode/host.hpp"
#include "internal/exitnode/state.hpp"

namespace rodiravo::exitnode {

// True when an address lies in a directly connected subnet; may be empty.
using OnLinkTest = std::function<bool(const Addr&)>;

std::vector<Route> PlanClientRoutes(const std::vector<Addr>& endpoints, const OnLinkTest& onLink,
                                    const std::vector<Prefix>& overlay, bool blockIPv6, int max);
bool CanBlockIPv6(const std::vector<Addr>& endpoints, const OnLinkTest& onLink);
bool bypassable(const Addr& a);
bool inAny(const Addr& a, const std::vector<Prefix>& prefixes);

struct RouteDiff {
  std::vector<Route> add;  // planned order
  std::vector<Route> del;  // reverse installed order
};
RouteDiff DiffRoutes(const std::vector<Route>& installed, const std::vector<Route>& planned);

// The command that adds or deletes one route. Linux bypass routes are added
// (not replaced), so a route the host already had fails with "File exists"
// and is never taken over; tunnel routes are replaced.
base::Result<Cmd> routeCmd(const std::string& os, const Prefix& dst, const RouteKind& kind, bool add,
                           const std::string& tun, const Gateway& gw);

base::Result<Gateway> DefaultGateway(const Host& h, const std::string& tun);
base::Result<Gateway> ParseWindowsGateway(std::string_view output, std::string_view tun);
base::Result<Gateway> ParseLinuxProcRoute(std::string_view content, std::string_view tun);
base::Result<Gateway> ParseDarwinRouteGet(std::string_view output);

// The PowerShell pipeline that lists the IPv4 default routes on Windows.
extern const char* const kWindowsGatewayScript;

}  // namespace rodiravo::exitnode
