// Hub endpoint resolution: a host name to one IP address text, retried
// while name resolution is not available yet (the network may still be
// coming up). Runs on the calling task; the pauses are plain sleeps.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::config {

using Duration = std::chrono::nanoseconds;

// Pauses between lookups after the first one fails (8 lookups at most).
inline constexpr Duration kEndpointRetryPauses[] = {
    std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),  std::chrono::seconds(8),
    std::chrono::seconds(15), std::chrono::seconds(15), std::chrono::seconds(15)};
inline constexpr Duration kEndpointLookupTimeout = std::chrono::seconds(5);

// The system resolver: every address of both families for `host`, in the
// resolver's order, within `timeout`. Reads the system's resolver settings.
base::Result<std::vector<base::netip::Addr>> LookupHostAddrs(const std::string& host, Duration timeout);

// One resolution: a literal address comes back unchanged; otherwise the
// first IPv4 answer, else the first answer.
base::Result<std::string> resolveEndpoint(const std::string& host);

// resolveEndpoint with the retry schedule; the last lookup's error when all fail.
base::Result<std::string> resolveEndpointWithRetry(const std::string& host);

// What resolveEndpointWithRetry calls; tests replace them so that no real
// lookup or pause happens. Empty members mean the real ones.
struct EndpointHooks {
  std::function<base::Result<std::string>(const std::string& host)> resolve;  // one attempt
  std::function<base::Result<std::vector<base::netip::Addr>>(const std::string& host, Duration timeout)>
      lookup;  // the system resolver inside one attempt
  std::function<void(Duration)> sleep;
};
// Installs `hooks` and returns the previous ones. Not for use while a
// resolution runs on another task.
EndpointHooks SetEndpointHooks(EndpointHooks hooks);

}  // namespace rodiravo::config
