// Session keypairs of a peer: the transport keys of one finished handshake,
// and the current / previous / next rotation between them. A Keypair is
// shared (in-flight packets keep theirs alive); its keys are wiped when the
// last holder drops it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "internal/base/shared_mutex.hpp"
#include "internal/device/wireguard/replay/replay.hpp"

namespace rodiravo::wg::device {

using WallTime = std::chrono::system_clock::time_point;

inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1

struct Keypair {
  std::atomic<uint64_t> sendNonce{0};
  // ChaCha20-Poly1305 keys of the two directions.
  std::array<uint8_t, 32> send{};
  std::array<uint8_t, 32> receive{};
  replay::Filter replayFilter;
  bool isInitiator = false;
  WallTime created{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;

  Keypair() = default;
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;
  ~Keypair();
};

using KeypairPtr = std::shared_ptr<Keypair>;

struct Keypairs {
  mutable base::SharedMutex mu;
  KeypairPtr current;
  KeypairPtr previous;
  KeypairPtr next;                        // written under mu
  std::atomic<Keypair*> nextRaw{nullptr};  // same pointer, for the lock-free test

  KeypairPtr Current() const {
    std::shared_lock l(mu);
    return current;
  }
  // Callers hold mu for writing.
  void storeNext(KeypairPtr k) {
    nextRaw.store(k.get(), std::memory_order_release);
    next = std::move(k);
  }
};

}  // namespace rodiravo::wg::device
