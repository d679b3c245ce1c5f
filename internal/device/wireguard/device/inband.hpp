// This system's own message types on the engine's port and sessions: the
// plain punch datagram (6) and three sealed control channels, TUN control
// (7), NUSP (8) and peer-to-peer control (9). Types 7 to 9 are sealed
// exactly like transport data (type 4); only the type word differs. Types 7
// and 9 carry a control envelope (magic, 16-bit little-endian length,
// payload, then the encryption's zero padding); type 8 carries one NUSP
// control fragment or one whole NUSP datagram. Also here: the receiver deny
// set and the peer-to-peer client as the engine sees it. Format notes:
// doc/wireguard_inband.md.
//
// The Device and Peer methods of this layer are declared in device.hpp and
// defined in inband.cpp (receive side, deny set), inband_send.cpp (senders)
// and inject.cpp (InjectOutbound). Where the data path calls in:
//   per-peer receiver, after the replay check, by type word:
//     7 -> Device::receiveTUNControl(peer, plaintext)
//     8 -> Device::receiveNUSP(peer, plaintext)
//     9 -> Device::receiveP2PControl(peer, plaintext)
//     4 -> after the allowed-IPs source check: receiverACLDrop(peer, src)
//   receive task, 45-byte type-6 datagram whose byte 4 is 6:
//     Device::receivePunch(datagram, endpoint)
// Each receive* call logs and drops malformed input itself, copies what it
// keeps, and hands hook calls to the device's hook pool; it never blocks
// the caller.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"
#include "internal/device/wireguard/device/discovered_peer.hpp"
#include "internal/device/wireguard/device/noise_types.hpp"
#include "internal/device/wireguard/device/p2p_message.hpp"
#include "internal/nusp/control_fragment.hpp"

namespace rodiravo::wg::device {

class Peer;
using PeerPtr = std::shared_ptr<Peer>;

// Type words of this system (first byte of the little-endian type word).
inline constexpr uint32_t MessagePunchType = 6;
inline constexpr uint32_t MessageTUNControlType = 7;
inline constexpr uint32_t MessageNUSPType = 8;
inline constexpr uint32_t MessageP2PControlType = 9;

// The punch datagram: type word, then a 41-byte body whose first byte is 6.
inline constexpr size_t PunchPacketSize = 45;
inline constexpr size_t PunchBodySize = 41;

// Control envelope and NUSP sizes.
inline constexpr size_t ControlEnvelopeHeaderSize = 6;
inline constexpr size_t MaxControlPayloadSize = 1200;
inline constexpr size_t MaxNUSPDatagramSize = 1200;

// NUSP reassembly: each announced slot costs 48 bytes up front, each stored
// fragment its data length; one peer's assemblies may hold at most 32 MiB;
// an assembly idle for more than 30 s is dropped at the next arrival.
inline constexpr uint64_t nuspFragmentSlotCharge = 48;
inline constexpr uint64_t nuspPeerFragmentBudget = 33554432;
inline constexpr auto nuspFragmentIdleTimeout = std::chrono::seconds(30);
// Whole payloads of one peer held at once, from their expansion (checked
// against the size they announce, before anything is expanded) until their
// hook call ends: four running and a queued one of 16 MiB.
inline constexpr uint64_t nuspPeerPayloadBudget = 80ull << 20;

// Injected packets: fixed IP headers at least, 2016-byte buffer less
// 16 header and 16 tag bytes at most.
inline constexpr size_t MaxInjectedPacketSize = 1984;

// ---- Control envelopes -----------------------------------------------------

// "NRV"+0x01, the length, the payload; "TUN control payload too large: %d"
// above 1200 bytes.
base::Result<std::vector<uint8_t>> frameTUNControlPayload(std::span<const uint8_t> payload);
// The payload (a view into plaintext) or the envelope's error.
base::Result<std::span<const uint8_t>> consumeTUNControlPayload(std::span<const uint8_t> plaintext);
// The same with "NPC"+0x01 and the P2P texts.
base::Result<std::vector<uint8_t>> frameP2PControlPayload(std::span<const uint8_t> payload);
base::Result<std::span<const uint8_t>> consumeP2PControlPayload(std::span<const uint8_t> plaintext);

// ---- Receiver deny set -----------------------------------------------------

// An overlay address as its raw bytes: 4 for IPv4, 16 for IPv6. An IPv4
// address and its IPv4-mapped form are different keys.
struct addrKey {
  uint8_t len = 0;
  std::array<uint8_t, 16> b{};

  static std::optional<addrKey> From(std::span<const uint8_t> raw);
  bool operator==(const addrKey&) const = default;
};
struct addrKeyHash {
  size_t operator()(const addrKey& k) const noexcept;
};

// Published whole and never changed afterwards.
struct receiverDenySet {
  std::unordered_set<addrKey, addrKeyHash> m;
  NoisePublicKey serverKey;  // the hub's packets pass; all zero = no exemption
};

// The device's current deny set. Store publishes a new set whole; Load is
// one atomic load per call once the calling task has seen the current set
// (each task keeps its own reference to the last set it saw, refreshed
// under a lock only after a Store).
class receiverDenyHolder {
 public:
  receiverDenyHolder();
  void Store(std::shared_ptr<const receiverDenySet> set);
  // Valid until this task's next Load.
  const receiverDenySet* Load() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const receiverDenySet> set_;
  std::atomic<uint64_t> gen_;
};

// ---- NUSP reassembly state -------------------------------------------------

struct nuspFragmentKey {
  PeerPtr peer;  // held so a removed peer's address is never taken by a new one
  uint64_t messageID = 0;
  bool operator==(const nuspFragmentKey&) const = default;
};
struct nuspFragmentKeyHash {
  size_t operator()(const nuspFragmentKey& k) const noexcept;
};

// A decoded fragment only views its packet's buffer, so a slot keeps its own
// copy of the data, and the header fields that may differ between fragments
// of one message (the join refuses a mix). 32 bytes, within its charge.
struct nuspFragmentSlot {
  base::Bytes data;  // empty = not arrived
  uint32_t rawSize = 0;
  bool compressed = false;
};

struct nuspFragmentAssembly {
  std::chrono::steady_clock::time_point updated;
  std::vector<nuspFragmentSlot> slots;  // one per index
  uint32_t received = 0;
  uint64_t bytes = 0;  // what this assembly charges to its peer
};

struct nuspFragmentState {
  std::mutex mu;
  std::atomic<uint64_t> nextID{0};
  std::unordered_map<nuspFragmentKey, nuspFragmentAssembly, nuspFragmentKeyHash> pending;
  std::unordered_map<PeerPtr, int64_t> bytesByPeer;
};

// ---- Peer-to-peer client, as the engine sees it ----------------------------

// What the engine calls on the device's peer-to-peer client. None of these
// may block: they run on the engine's receive and TUN tasks.
class P2PClient {
 public:
  virtual ~P2PClient() = default;
  virtual void Start() = 0;
  virtual void Close() = 0;
  // Whether peer is the coordinator (the hub peer); false for no peer.
  virtual bool isCoordinatorPeer(const PeerPtr& peer) const = 0;
  // Queues one coordinator message; false when dropped.
  virtual bool EnqueueMessage(std::unique_ptr<P2PMessage> msg) = 0;
  // Queues one 41-byte punch body heard from a UDP address.
  virtual bool EnqueuePunch(std::span<const uint8_t> body, const base::netip::AddrPort& from) = 0;
  // Destination (4 or 16 bytes) of an outbound TUN packet, before routing.
  virtual void ObserveDestination(std::span<const uint8_t> dst) = 0;
  // peer's data and then a handshake went unanswered (timer task).
  virtual void NoteUnansweredPath(const Peer& peer) { (void)peer; }
  // A data packet from peer carried a source address that another peer
  // holds (receive task).
  virtual void NoteRelayedSource(const Peer& peer, std::span<const uint8_t> src) {
    (void)peer;
    (void)src;
  }

  // What the tunnel device manager and the exit-node code call; these may
  // take the client's own lock.
  // A copy of the member table.
  virtual std::vector<DiscoveredPeer> GetDiscoveredPeers() const { return {}; }
  // The display name the coordinator sent for key, empty when none.
  virtual std::string PeerName(const NoisePublicKey& key) const {
    (void)key;
    return {};
  }
  // Extra candidates announced after the local ones (the mapped port).
  virtual void SetExtraCandidates(std::vector<base::netip::AddrPort> candidates) { (void)candidates; }
  // Tear down direct paths to members in the set; the overlay addresses torn down.
  virtual std::vector<base::netip::Addr> TearDownDeniedDirectPeers(
      const std::unordered_set<addrKey, addrKeyHash>& denied) {
    (void)denied;
    return {};
  }
  // Replaces the relay-pinned set; the overlay addresses whose direct path went.
  virtual std::vector<base::netip::Addr> ApplyRelayOnly(const std::unordered_set<addrKey, addrKeyHash>& pinned) {
    (void)pinned;
    return {};
  }
  // Starts a direct-path attempt to the member with that id; false when refused.
  virtual bool tryP2PByID(uint32_t id) {
    (void)id;
    return false;
  }
  // Whether the member with this key has an established direct path.
  virtual bool HasDirectPath(const NoisePublicKey& key) const {
    (void)key;
    return false;
  }
  // Called on one of the client's tasks, without its lock, each time a
  // direct path has been promoted or handed back to the relay; must not block.
  virtual void SetDirectPathHandler(std::function<void()> onChange) { (void)onChange; }
};

// ---- Hook work -------------------------------------------------------------

// Received TUN-control and NUSP messages reach their hooks on the device's
// small hook pool, never on the receiving task: one peer's TUN-control
// messages one after another in arrival order (chunked sets assemble in
// order), its NUSP messages a few at once. A peer whose lane is full gets
// its own messages dropped and counted, with a limited line.
inline constexpr size_t kHookWorkers = 8;
inline constexpr size_t kHookQueuedTUNControl = 256;
inline constexpr size_t kHookQueuedNUSP = 256;
inline constexpr uint64_t kHookQueuedNUSPBytes = 64ull << 20;  // a NUSP message reaches 16 MiB
inline constexpr size_t kHookRunningNUSP = 4;
inline constexpr uint32_t kHookLaneTUNControl = 1;
inline constexpr uint32_t kHookLaneNUSP = 2;

// The first bytes of a refused NUSP message that its owner is given: the
// agent frame's fixed header (version, kind, method, flags, id).
inline constexpr size_t nuspRefusedHeadSize = 12;
// Refused message ids a peer's receiver remembers, so a message is reported
// once however many of its fragments come.
inline constexpr size_t nuspRefusedRemembered = 64;

}  // namespace rodiravo::wg::device
