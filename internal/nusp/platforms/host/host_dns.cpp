/*
 * Puts a cached read, a set and a one-time re-apply of stored servers on top of the host's DNS
 * control. A successful set and an attempted re-apply both drop the cached state, so the next
 * cached read asks the control again. Cache and guard belong to the process, not to a backend.
 */
#include "internal/nusp/platforms/host/host_dns.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/server_lists.hpp"

namespace rodiravo::nusp::platforms {

namespace dns = platform::dns;

std::function<dns::ControlState(const base::Context&)> dnsReadControl = dns::ReadControl;
std::function<base::Error(const base::Context&, const std::vector<std::string>&)> dnsSetServers = dns::SetServers;
base::Clock* dnsControlClock = &base::SystemClock();

namespace {

constexpr auto kDNSCacheLifetime = std::chrono::seconds(60);

std::mutex dnsCacheMu;
bool dnsCached = false;
base::Clock::SteadyTime dnsCachedAt;
dns::ControlState dnsCache;
std::atomic<bool> dnsReapplied{false};

}  // namespace

// The lock is held across the read, so threads arriving together share one result.
dns::ControlState cachedDNSControl(const base::Context& ctx) {
  std::lock_guard lock(dnsCacheMu);
  const auto now = dnsControlClock->SteadyNow();
  if (dnsCached && now - dnsCachedAt < kDNSCacheLifetime) return dnsCache;
  dnsCache = dnsReadControl(ctx);
  dnsCachedAt = now;
  dnsCached = true;
  return dnsCache;
}

void invalidateDNSControl() {
  std::lock_guard lock(dnsCacheMu);
  dnsCached = false;
}

// The control comes first: a list it refuses is not stored, and so not re-applied later.
base::Error setHostDNSServers(hostBackend& b, const base::Context& ctx, const Value& value) {
  auto servers = dns::NormalizeServers(valueStringList(value));
  if (!servers) return servers.error();
  if (auto err = dnsSetServers(ctx, *servers)) return err;
  invalidateDNSControl();
  return b.state().updateState([&](hostState& s) { s.DNSServers = *servers; });
}

void reapplyPersistedDNS(hostBackend& b, const base::Context& ctx) {
  // The guard is taken before the state is read, so an empty state or a failed set also uses up
  // the one try.
  if (dnsReapplied.exchange(true)) return;
  auto [st, err] = b.state().readState();
  (void)err;
  if (st.DNSServers.empty()) return;
  const dns::ControlState live = dnsReadControl(ctx);
  if (live.Method != "resolvconf" && live.Method != "resolv.conf") return;
  // Equal servers count as applied only when they were set manually.
  if (live.Manual && live.Servers == st.DNSServers) return;
  if (auto e = dnsSetServers(ctx, st.DNSServers)) {
    std::fputs(base::Sprintf("[USP] DNS re-apply failed: %v\n", e).c_str(), stderr);
  }
  invalidateDNSControl();
}

void resetDNSReapplyGuard() { dnsReapplied = false; }

}  // namespace rodiravo::nusp::platforms
