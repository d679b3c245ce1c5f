// Router port mapper: asks the LAN's gateway (NAT-PMP, then UPnP IGD) to
// forward the engine's UDP listen port and keeps the mapping alive, reporting
// the public address it got. Run is one task; the mapper holds no lock and
// its fields must not change while Run runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::portmap {

// A mapping the gateway granted: external address and port, lease in seconds.
struct Grant {
  base::netip::AddrPort external;
  int64_t lease = 0;
};

// Undoes a mapping; may be empty.
using Release = std::function<void()>;

struct Mapping {
  Grant grant;
  Release release;
};

// A one-shot timer: fired is done once the time has passed; stop ends it
// early (after which fired is done too).
struct Timer {
  base::Context fired;
  base::CancelFunc stop;
};

inline constexpr uint32_t kLease = 7200;
inline constexpr uint16_t kNatPmpPort = 5351;
inline constexpr char kDescription[] = "rodiravo";

struct Mapper {
  // The engine's UDP listen port, also the external port asked for.
  uint16_t internalPort = 0;
  // Gets the mapped public address; an invalid one when no mapping exists.
  std::function<void(const base::netip::AddrPort&)> onChange;
  // The default IPv4 gateway, for NAT-PMP.
  std::function<base::Result<base::netip::Addr>()> gateway;
  std::function<base::Result<Grant>(const base::netip::Addr& gw, uint16_t port, uint32_t lease)> natpmp;
  std::function<base::Result<Mapping>(const base::Context& ctx, uint16_t port, uint32_t lease)> upnp;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<Timer(std::chrono::nanoseconds)> after;
  // Set by an owner that stopped waiting for Run: the gateway's mapping of
  // this port may then belong to a newer mapper, so Run's end leaves it.
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);

  // Maps, renews and backs off until ctx ends; then releases the mapping
  // and reports it gone.
  void Run(const base::Context& ctx);
  // One attempt: NAT-PMP, then UPnP; only a usable public address succeeds.
  base::Result<Mapping> mapOnce(const base::Context& ctx);
};

// The mapper for port with the system's gateway, NAT-PMP, UPnP and clock.
Mapper New(uint16_t port, std::function<void(const base::netip::AddrPort&)> onChange);

// Valid, port not 0, global unicast, not private, not 100.64.0.0/10.
bool usablePublic(const base::netip::AddrPort& ap);

}  // namespace rodiravo::portmap
