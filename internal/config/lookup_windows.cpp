// Name lookups through the tree's resolver (c-ares with the system's
// settings): it ends with its context, so a lookup never outlives its
// time-out.
#include "internal/base/context.hpp"
#include "internal/base/resolver.hpp"
#include "internal/config/endpoint.hpp"

namespace rodiravo::config {

base::Result<std::vector<base::netip::Addr>> LookupHostAddrs(const std::string& host, Duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  auto r = base::LookupHost(ctx, host);
  cancel();
  if (!r && base::Is(r.error(), base::ErrDeadlineExceeded)) {
    return base::Error::New("lookup " + host + ": i/o timeout");
  }
  return r;
}

}  // namespace rodiravo::config
