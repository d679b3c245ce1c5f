// The coordinator's message inside engine message type 9: an 84-byte header
// (big-endian fields) and a payload. The engine only decodes it to hand it
// to the peer-to-peer client; the client owns its meaning.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace rodiravo::wg::device {

inline constexpr size_t P2PMessageHeaderSize = 84;

struct P2PMessage {
  uint8_t Subtype = 0;
  std::array<uint8_t, 32> PublicKey{};
  std::array<uint8_t, 16> LocalIP{};
  uint16_t LocalPort = 0;
  std::array<uint8_t, 16> ObservedIP{};
  uint16_t ObservedPort = 0;
  uint32_t TargetID = 0;
  std::array<uint8_t, 8> Nonce{};
  std::vector<uint8_t> Payload;
};

// A new message with a copy of bytes 84.. as its payload; none when data is
// shorter than the header.
std::unique_ptr<P2PMessage> DecodeP2PMessage(std::span<const uint8_t> data);

}  // namespace rodiravo::wg::device
