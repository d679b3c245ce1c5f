// Handshake responses from outside: the MAC1 check and the consumer, with
// the receiver index pointed at a live handshake when byte 0 asks for it,
// so the forged message reaches the key agreement. Nothing may be stored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/wg_fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = wgfuzz::World::Get();
  if (size == 0) return 0;
  uint8_t msg[rodiravo::wg::device::MessageResponseSize] = {};
  const size_t n = std::min(size - 1, sizeof msg);
  std::memcpy(msg, data + 1, n);
  if (data[0] & 2) {
    msg[0] = 2, msg[1] = msg[2] = msg[3] = 0;
    std::memcpy(msg + 8, &w.liveIndex, 4);
  }
  if (data[0] & 1) {
    w.toDevice.AddMacs(msg);
    if (!w.dev->cookieChecker.CheckMAC1(msg)) std::abort();
  } else {
    (void)w.dev->cookieChecker.CheckMAC1(std::span<const uint8_t>(msg, n));
  }
  rodiravo::wg::device::MessageResponse m;
  if (!m.Unmarshal(std::span<const uint8_t>(msg, (data[0] & 1) ? sizeof msg : n))) return 0;
  const auto hashBefore = w.peer->handshake.hash;
  const auto ckBefore = w.peer->handshake.chainKey;
  if (w.dev->ConsumeMessageResponse(m) != nullptr) std::abort();
  if (w.peer->handshake.hash != hashBefore || w.peer->handshake.chainKey != ckBefore ||
      w.peer->handshake.state != rodiravo::wg::device::handshakeState::handshakeInitiationCreated) {
    std::abort();
  }
  return 0;
}
