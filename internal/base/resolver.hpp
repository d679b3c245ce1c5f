// Name resolution that ends with its context: c-ares driven on the calling
// thread (no helper thread, nothing left running after the call), with the
// system's resolver settings (resolv.conf, the hosts file) read at each call.
// Safe to call from any number of threads at once.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::base {

// Every address of host, in the resolver's order; an address literal comes
// back as it is, without a query. Errors read "lookup <host>: no such host",
// "lookup <host>: i/o timeout" (the resolver gave up) or "lookup <host>:
// <cause>"; the end of ctx gives "lookup <host>: " and its error, which
// base::Is finds.
Result<std::vector<netip::Addr>> LookupHost(const Context& ctx, std::string_view host);

}  // namespace rodiravo::base
