// The receiver ACL frame of TUN-control action 12: the hub's deny list and
// relay-only list of overlay addresses, cut into chunks of one generation.
// Layout (counts 16-bit little-endian): action 12, version 1, flags (1 first
// chunk, 2 last chunk), generation, deny count N, N entries, then, when at
// least 2 bytes remain, relay-only count M and M entries. An entry is a
// family tag (4 or 6) and 4 or 16 address bytes.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"
#include "internal/device/wireguard/device/inband.hpp"

namespace rodiravo::device {

using AddrKeySet = std::unordered_set<wg::device::addrKey, wg::device::addrKeyHash>;

inline constexpr uint8_t kReceiverACLAction = 12;
inline constexpr uint8_t kReceiverACLVersion = 1;
inline constexpr uint8_t kACLFirstChunk = 1;
inline constexpr uint8_t kACLLastChunk = 2;

// A deny list and a relay-only list of address byte strings (4 or 16 bytes).
struct ReceiverACLSet {
  std::vector<std::vector<uint8_t>> deny;
  std::vector<std::vector<uint8_t>> relay;
};

struct ReceiverACLFrame {
  ReceiverACLSet set;
  uint8_t flags = 0;
  uint8_t generation = 0;
};

// Errors: "frame too short", "wrong action byte %d", "unsupported version
// %d", "truncated entries", "bad family tag %d", "truncated address".
base::Result<ReceiverACLFrame> decodeReceiverACLFrame(std::span<const uint8_t> payload);

// The set key of an address: 4 bytes for IPv4 (also IPv4-mapped), 16 for
// other IPv6, none for anything else.
std::optional<wg::device::addrKey> denyKeyForIP(const base::netip::Addr& a);
std::optional<wg::device::addrKey> denyKeyForIPString(const std::string& a);
AddrKeySet keySet(const std::vector<std::vector<uint8_t>>& list);

// Chunk assembly; lives as long as the manager.
struct receiverACLAssembly {
  std::mutex mu;
  uint8_t pendingGen = 0;
  bool pendingHasGen = false;
  std::vector<std::vector<uint8_t>> pendingDeny;
  std::vector<std::vector<uint8_t>> pendingRelay;
  // The last complete relay-only set, kept for a client that starts after
  // it came (the hub sends it as soon as the engine is up). handoffMu
  // orders the hand-overs so that an older set never replaces a newer one.
  std::mutex handoffMu;
  AddrKeySet lastRelay;
  bool hasRelay = false;
};

}  // namespace rodiravo::device
