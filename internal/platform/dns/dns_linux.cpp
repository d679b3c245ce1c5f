/*
 * Routes reading and setting DNS servers on Linux to the resolv.conf functions, returning their
 * results unchanged.
 */
#include "internal/platform/dns/dns.hpp"

namespace rodiravo::platform::dns {

ControlState ReadControl(const base::Context& ctx) { return ResolvConfReadControl(ctx); }
base::Error SetServers(const base::Context& ctx, const std::vector<std::string>& servers) {
  return ResolvConfSetServers(ctx, servers);
}

}  // namespace rodiravo::platform::dns
