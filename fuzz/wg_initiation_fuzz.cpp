// Handshake initiations from outside: the MAC1 check and the consumer.
// Random input never authenticates, so nothing may be stored: the peer's
// handshake stays exactly as it was. Byte 0 selects a valid MAC1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/wg_fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = wgfuzz::World::Get();
  if (size == 0) return 0;
  const bool validMac = data[0] & 1;
  uint8_t msg[rodiravo::wg::device::MessageInitiationSize] = {};
  std::memcpy(msg, data + 1, std::min(size - 1, sizeof msg));
  if (data[0] & 2) msg[0] = 1, msg[1] = msg[2] = msg[3] = 0;
  if (validMac) w.toDevice.AddMacs(msg);
  const bool macOK = w.dev->cookieChecker.CheckMAC1(msg);
  if (validMac && !macOK) std::abort();

  rodiravo::wg::device::MessageInitiation m;
  if (!m.Unmarshal(std::span<const uint8_t>(msg, size - 1 < sizeof msg ? size - 1 : sizeof msg))) return 0;
  const auto hashBefore = w.peer->handshake.hash;
  const auto stateBefore = w.peer->handshake.state;
  const auto tsBefore = w.peer->handshake.lastTimestamp;
  if (w.dev->ConsumeMessageInitiation(m) != nullptr) std::abort();
  if (w.peer->handshake.hash != hashBefore || w.peer->handshake.state != stateBefore ||
      !(w.peer->handshake.lastTimestamp == tsBefore)) {
    std::abort();
  }
  return 0;
}
