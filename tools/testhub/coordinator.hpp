// The coordinator of peer-to-peer paths, run on the hub's engine in place
// of a peer-to-peer client: it answers registrations (id and the address it
// sees the member at), peer-list requests (at most 14 entries per message,
// then the names) and punch requests (one relay to each member with one
// nonce). Restart forgets every member and numbers the next ones anew, as a
// restarted coordinator would. Thread-safe; it handles each message on the
// engine's receive task that delivered it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/p2p_message.hpp"

namespace rodiravo::tools::testhub {

class Coordinator : public wg::device::P2PClient {
 public:
  explicit Coordinator(wg::device::Device& dev) : dev_(dev) {}

  void Start() override {}
  void Close() override {}
  // Every member may talk to the coordinator; the sender is noted so that a
  // message naming another member's key is ignored.
  bool isCoordinatorPeer(const wg::device::PeerPtr& peer) const override;
  bool EnqueueMessage(std::unique_ptr<wg::device::P2PMessage> msg) override;
  bool EnqueuePunch(std::span<const uint8_t>, const base::netip::AddrPort&) override { return false; }
  void ObserveDestination(std::span<const uint8_t>) override {}

  void SetName(const wg::device::NoisePublicKey& key, const std::string& name);
  void Restart();
  // "id key-hex overlay observed candidates" per registered member, the
  // candidates of its last registration joined by commas.
  std::vector<std::string> Members();

 private:
  struct member {
    uint32_t id = 0;
    wg::device::NoisePublicKey key;
    base::netip::AddrPort local;
    std::vector<base::netip::AddrPort> candidates;
  };
  void handle(const wg::device::PeerPtr& from, const wg::device::P2PMessage& m);
  base::netip::AddrPort observed(const wg::device::PeerPtr& peer) const;
  std::array<uint8_t, 4> overlayOf(const wg::device::NoisePublicKey& key);
  void send(const wg::device::PeerPtr& to, const wg::device::P2PMessage& m);
  wg::device::P2PMessage relayAbout(const member& m, const std::array<uint8_t, 8>& nonce);

  wg::device::Device& dev_;
  std::mutex mu_;
  uint32_t nextID_ = 1;
  std::map<wg::device::NoisePublicKey, member, bool (*)(const wg::device::NoisePublicKey&,
                                                        const wg::device::NoisePublicKey&)>
      members_{[](const wg::device::NoisePublicKey& a, const wg::device::NoisePublicKey& b) { return a.b < b.b; }};
  std::map<std::string, std::string> names_;  // key hex -> name
};

}  // namespace rodiravo::tools::testhub
