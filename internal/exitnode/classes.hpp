// The one definition of internet traffic, packet address extraction, and
// the rule that turns what is known of a chosen exit peer into a client
// phase. Pure functions, thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "internal/base/netip.hpp"

namespace rodiravo::exitnode {

using base::netip::Addr;

// "off", "standby", "pending", "active".
using ClientPhase = std::string;
inline constexpr const char* kPhaseOff = "off";
inline constexpr const char* kPhaseStandby = "standby";
inline constexpr const char* kPhasePending = "pending";
inline constexpr const char* kPhaseActive = "active";

// An address on the internet: IPv4 outside the ranges that are not reachable
// there (private, shared 100.64.0.0/10, loopback, link-local, "this network",
// protocol assignments, benchmarking, the TEST-NETs, multicast, reserved);
// IPv6 in 2000::/3 outside its protocol-assignment and documentation ranges.
// IPv4-mapped, IPv4-compatible, NAT64, 6to4 and Teredo addresses are judged
// by the IPv4 they carry.
bool IsInternet(const Addr& a);

struct PacketAddresses {
  Addr src, dst;
  bool ok = false;
};
// Source and destination of an IPv4 (20 bytes or more) or IPv6 (40 or more) packet.
PacketAddresses PacketAddrs(std::span<const uint8_t> pkt);

struct PhaseResult {
  ClientPhase phase;
  std::string reason;
};
// A zero last handshake counts as none. offer: nullopt when unknown.
PhaseResult NextPhase(bool listed, bool direct, std::chrono::system_clock::time_point lastHandshake,
                      std::optional<bool> offer, bool granted, std::chrono::system_clock::time_point now);

}  // namespace rodiravo::exitnode
