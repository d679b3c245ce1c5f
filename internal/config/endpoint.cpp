/*
 * Turns a host name into one address text, preferring IPv4, and repeats failed attempts after
 * growing pauses. The lookup, the sleep and the whole attempt go through a mutex-guarded set of
 * hooks, which each function copies on entry and replaces with the real call where a member is
 * empty.
 */
#include "internal/config/endpoint.hpp"

#include <mutex>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/base/log.hpp"

namespace rodiravo::config {

namespace {

std::mutex hooksMu;
EndpointHooks hooks;

EndpointHooks currentHooks() {
  std::lock_guard lock(hooksMu);
  return hooks;
}

void realSleep(Duration d) { std::this_thread::sleep_for(d); }

}  // namespace

EndpointHooks SetEndpointHooks(EndpointHooks h) {
  std::lock_guard lock(hooksMu);
  std::swap(hooks, h);
  return h;
}

base::Result<std::string> resolveEndpoint(const std::string& host) {
  // The text is returned as written, so an IPv4-mapped literal is not shortened here, unlike a
  // mapped lookup answer below.
  if (auto literal = base::netip::ParseAddr(host)) return host;
  EndpointHooks h = currentHooks();
  auto addrs = h.lookup ? h.lookup(host, kEndpointLookupTimeout) : LookupHostAddrs(host, kEndpointLookupTimeout);
  if (!addrs) return base::Errorf("resolve hostname %s: %w", host, addrs.error());
  for (const base::netip::Addr& a : *addrs) {
    if (a.Is4() || a.Is4In6()) {
      std::string text = a.Unmap().String();
      base::Logf("Resolved endpoint %s -> %s", host, text);
      return text;
    }
  }
  if (!addrs->empty()) {
    std::string text = addrs->front().String();
    base::Logf("Resolved endpoint %s -> %s", host, text);
    return text;
  }
  return base::Errorf("no IP addresses found for hostname %s", host);
}

base::Result<std::string> resolveEndpointWithRetry(const std::string& host) {
  EndpointHooks h = currentHooks();
  // A resolve hook replaces the entire attempt, so the lookup hook is then not consulted.
  auto attempt = [&]() { return h.resolve ? h.resolve(host) : resolveEndpoint(host); };
  auto sleep = h.sleep ? h.sleep : realSleep;

  auto r = attempt();
  if (r) return r;
  constexpr int kRetries = int(std::size(kEndpointRetryPauses));
  // The first attempt came before the loop, so seven pauses allow eight attempts; the last failure
  // is returned without being logged.
  for (int n = 1; n <= kRetries; ++n) {
    Duration pause = kEndpointRetryPauses[n - 1];
    base::Logf("Endpoint %s not resolvable yet (%v); retrying in %s (attempt %d/%d)", host, r.error(),
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()) + "s", n, kRetries);
    sleep(pause);
    r = attempt();
    if (r) return r;
  }
  return r;
}

}  // namespace rodiravo::config
