// Round-trip latency to many IPv4 hosts at once with ICMP echo: one socket
// (raw, else the unprivileged datagram kind) and one receiver per call.
#pragma once

#include <chrono>
#include <map>
#include <span>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::wifiprobe {

extern const base::Error& ErrNoICMPSocket;  // "wifiprobe: no ICMP socket available"

struct Options {
  int Count = 4;
  std::chrono::nanoseconds Interval = std::chrono::milliseconds(250);
  std::chrono::nanoseconds Timeout = std::chrono::seconds(1);
};

struct Result {
  int Sent = 0;
  int Received = 0;
  std::chrono::nanoseconds Min{0}, Max{0}, Avg{0}, Jitter{0};
  int Lost() const { return Received >= Sent ? 0 : Sent - Received; }
};

// Results keyed by the IPv4 form of each probed target. The context stops
// further rounds and shortens the wait; it is never an error.
base::Result<std::map<base::netip::Addr, Result>> Probe(const base::Context& ctx,
                                                        std::span<const base::netip::Addr> targets, Options opts = {});

Result summarise(int sent, const std::vector<std::chrono::nanoseconds>& rtts);

}  // namespace rodiravo::wifiprobe
