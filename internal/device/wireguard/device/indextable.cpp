/*
 * Maps random 32-bit indices to a peer and its handshake or keypair. An entry starts with the
 * handshake, is switched to the keypair, and stays until deleted or the table is reset. Readers
 * share the lock; changes take it exclusively.
 */
#include "internal/device/wireguard/device/indextable.hpp"

#include <mutex>

#include "internal/device/wireguard/crypto/crypto.hpp"

namespace rodiravo::wg::device {

void IndexTable::Init() {
  std::unique_lock l(mu_);
  table_.clear();
}

base::Result<uint32_t> IndexTable::NewIndexForHandshake(std::shared_ptr<Peer> peer, Handshake* handshake) {
  for (;;) {
    uint8_t b[4];
    if (auto err = crypto::RandomBytes(b)) return err;
    // Little-endian: bytes 1, 2, 3, 4 give 0x04030201. The cast keeps the top byte from being
    // shifted into an int's sign bit.
    const uint32_t index = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    {
      std::shared_lock l(mu_);
      if (table_.contains(index)) continue;
    }
    std::unique_lock l(mu_);
    // Checked again because another thread may have taken the index between the two locks.
    if (table_.contains(index)) continue;
    table_[index] = IndexTableEntry{std::move(peer), handshake, nullptr};
    return index;
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, KeypairPtr keypair) {
  std::unique_lock l(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return;
  it->second.keypair = std::move(keypair);
  // Cleared so that an entry never offers both.
  it->second.handshake = nullptr;
}

IndexTableEntry IndexTable::Lookup(uint32_t index) const {
  std::shared_lock l(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return {};
  return it->second;
}

void IndexTable::Delete(uint32_t index) {
  // The entry's references are dropped outside the lock: the last one may
  // free a keypair or a peer.
  IndexTableEntry gone;
  {
    std::unique_lock l(mu_);
    auto it = table_.find(index);
    if (it == table_.end()) return;
    gone = std::move(it->second);
    table_.erase(it);
  }
}

size_t IndexTable::Size() const {
  std::shared_lock l(mu_);
  return table_.size();
}

}  // namespace rodiravo::wg::device
