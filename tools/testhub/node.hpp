// One overlay node of the test hub: our engine on a real TUN and the
// standard UDP bind, in the namespace of the calling process. The hub is a
// node with IP forwarding on, so members reach each other through it.
// Engine log lines go to standard output, as the engine writes them.
// Thread-safe; messages that peers
// send arrive on the engine's hook tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "tools/testhub/coordinator.hpp"

namespace rodiravo::tools::testhub {

struct NodeOptions {
  std::string name = "node";       // log prefix
  std::string tunName = "rdv0";
  std::string address;             // overlay address and length, "100.64.0.1/24"
  uint16_t listenPort = 0;         // 0: any free port
  bool forward = false;            // route between peers (the hub)
  int logLevel = 1;                // 1 errors, 2 also verbose lines
  // Hub: also take members over TLS on TCP 8291 with this certificate.
  std::string tlsCert, tlsKey;
  // Member: when UDP to this hub ("addr:port") goes unanswered, reach it
  // over TLS on TCP, trusting caFile and checking hubName.
  std::string fallbackHub, fallbackHubName, fallbackCA;
};

struct PeerConfig {
  wg::device::NoisePublicKey key;
  std::vector<std::string> allowedIPs;  // prefixes
  std::string endpoint;                 // "198.18.0.1:51820", empty = learnt from the peer
  int keepalive = 0;                    // persistent keepalive, seconds
};

// What a peer sent inside the tunnel: kind "tun-control" or "nusp".
struct InboundMessage {
  std::string kind;
  wg::device::NoisePublicKey peer;
  std::vector<uint8_t> payload;
};

class Node {
 public:
  static base::Result<std::unique_ptr<Node>> Start(const NodeOptions& options);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  wg::device::NoisePublicKey PublicKey() const;
  uint16_t ListenPort();

  // Adds the peer, or updates it when its key is known.
  base::Error SetPeer(const PeerConfig& peer);
  // Applies engine configuration text as it stands.
  base::Error Configure(const std::string& text);
  // The engine's configuration and counters as text (private key left out).
  base::Result<std::string> State();

  base::Error SendTUNControl(const wg::device::NoisePublicKey& peer, std::span<const uint8_t> payload);
  base::Error SendNUSP(const wg::device::NoisePublicKey& peer, std::span<const uint8_t> payload);
  // One type-8 datagram as it stands (no fragmenting).
  base::Error SendNUSPDatagram(const wg::device::NoisePublicKey& peer, std::span<const uint8_t> datagram);

  // Receives every in-tunnel control message from now on.
  void OnMessage(std::function<void(const InboundMessage&)> fn);
  // Takes NUSP payloads with their engine peer in place of OnMessage (an
  // agent runtime on this node); null gives them back.
  using NUSPHook = std::function<void(const wg::device::PeerPtr&, std::span<const uint8_t>)>;
  void OnNUSP(NUSPHook fn);
  // The engine's NUSP sender check (an agent runtime on this node); none:
  // every peer's messages are joined and delivered.
  struct NUSPGate {
    std::function<bool(const wg::device::NoisePublicKey&)> admitted;
    std::function<void(const wg::device::PeerPtr&, std::span<const uint8_t>, uint64_t)> refused;
    std::function<void(const wg::device::PeerPtr&, std::span<const uint8_t>)> dropped;
  };
  void OnNUSPGate(std::shared_ptr<const NUSPGate> gate);
  const std::shared_ptr<wg::device::Device>& Engine() const { return dev_; }
  // The hub's coordinator of peer-to-peer paths; null on a member.
  const std::shared_ptr<Coordinator>& P2PCoordinator() const { return coordinator_; }

  void Close();

 private:
  Node() = default;
  wg::device::PeerPtr lookup(const wg::device::NoisePublicKey& key) const;
  void deliver(const char* kind, const wg::device::PeerPtr& peer, std::span<const uint8_t> payload);

  std::shared_ptr<wg::device::Device> dev_;
  std::shared_ptr<Coordinator> coordinator_;
  std::mutex mu_;
  std::function<void(const InboundMessage&)> onMessage_;
  NUSPHook onNUSP_;
  std::shared_ptr<const NUSPGate> gate() const;
  mutable std::mutex gateMu_;
  std::shared_ptr<const NUSPGate> gate_;
};

// Hex text of a key, and back.
base::Result<wg::device::NoisePublicKey> ParseKey(std::string_view hex);

}  // namespace rodiravo::tools::testhub
