// Receiver indices this device handed out, each bound to a peer and either
// its handshake in progress or the keypair that handshake produced. The
// lock is a leaf: nothing else is taken while it is held. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "internal/base/result.hpp"
#include "internal/base/shared_mutex.hpp"
#include "internal/device/wireguard/device/keypair.hpp"

namespace rodiravo::wg::device {

class Peer;
struct Handshake;

struct IndexTableEntry {
  std::shared_ptr<Peer> peer;
  Handshake* handshake = nullptr;
  KeypairPtr keypair;
};

class IndexTable {
 public:
  void Init();
  // A fresh random index bound to the handshake.
  base::Result<uint32_t> NewIndexForHandshake(std::shared_ptr<Peer> peer, Handshake* handshake);
  // Rebinds a present index to the keypair; an absent one stays absent.
  void SwapIndexForKeypair(uint32_t index, KeypairPtr keypair);
  // A copy of the entry, or an empty one.
  IndexTableEntry Lookup(uint32_t index) const;
  void Delete(uint32_t index);
  size_t Size() const;

 private:
  mutable base::SharedMutex mu_;
  std::unordered_map<uint32_t, IndexTableEntry> table_;
};

}  // namespace rodiravo::wg::device
