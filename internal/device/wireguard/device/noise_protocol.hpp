// The WireGuard handshake (Noise IKpsk2 over Curve25519, ChaCha20-Poly1305
// and BLAKE2s): per-peer state, the two handshake messages and the KDF
// helpers. The operations themselves are methods of Device and Peer.
#pragma once

#include <array>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>

#include "internal/base/clock.hpp"
#include "internal/base/shared_mutex.hpp"
#include "internal/device/wireguard/device/noise_types.hpp"
#include "internal/device/wireguard/tai64n/tai64n.hpp"

namespace rodiravo::wg::device {

// Both strings feed the starting chaining key and hash, so changing one character makes every
// handshake with other implementations fail.
inline constexpr char kNoiseConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kWGIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// Sent as a 32-bit little-endian number, so type 1 appears as the bytes 01 00 00 00.
inline constexpr uint32_t MessageInitiationType = 1;
inline constexpr uint32_t MessageResponseType = 2;
inline constexpr uint32_t MessageCookieReplyType = 3;
inline constexpr uint32_t MessageTransportType = 4;

inline constexpr size_t MessageInitiationSize = 148;
inline constexpr size_t MessageResponseSize = 92;
inline constexpr size_t MessageCookieReplySize = 64;
inline constexpr size_t MessageTransportHeaderSize = 16;
// A header plus a 16-byte tag gives 32 bytes, the size of a transport message with no payload,
// which is why a keepalive has the same size.
inline constexpr size_t MessageTransportSize = MessageTransportHeaderSize + 16;
inline constexpr size_t MessageKeepaliveSize = MessageTransportSize;
inline constexpr size_t MaxMessageSize = 2048 - 32;  // 2016

// An initiator goes from 0 to 1 to 4, a responder from 0 to 2 to 3, and deriving the session keys
// returns both to 0.
enum class handshakeState : int {
  handshakeZeroed = 0,
  handshakeInitiationCreated = 1,
  handshakeInitiationConsumed = 2,
  handshakeResponseCreated = 3,
  handshakeResponseConsumed = 4,
};
std::string HandshakeStateString(handshakeState s);

struct MessageInitiation {
  uint32_t Type = 0;
  uint32_t Sender = 0;
  std::array<uint8_t, 32> Ephemeral{};
  // The encrypted 32-byte public key followed by its 16-byte tag.
  std::array<uint8_t, 32 + 16> Static{};
  std::array<uint8_t, tai64n::kTimestampSize + 16> Timestamp{};
  // Neither MAC is part of the handshake hash, and CreateMessageInitiation leaves both zero.
  std::array<uint8_t, 16> MAC1{};
  std::array<uint8_t, 16> MAC2{};

  void Marshal(std::span<uint8_t, MessageInitiationSize> out) const;
  bool Unmarshal(std::span<const uint8_t> in);  // exactly 148 bytes
};

struct MessageResponse {
  uint32_t Type = 0;
  uint32_t Sender = 0;
  uint32_t Receiver = 0;
  std::array<uint8_t, 32> Ephemeral{};
  std::array<uint8_t, 16> Empty{};
  std::array<uint8_t, 16> MAC1{};
  std::array<uint8_t, 16> MAC2{};

  void Marshal(std::span<uint8_t, MessageResponseSize> out) const;
  bool Unmarshal(std::span<const uint8_t> in);  // exactly 92 bytes
};

// State for one peer, used for either role. A new attempt overwrites the one before it, while the
// long-term keys and the last timestamp carry over.
struct Handshake {
  handshakeState state = handshakeState::handshakeZeroed;
  mutable base::SharedMutex mutex;
  // Running digest of the handshake so far, used as additional data for each encrypted field.
  std::array<uint8_t, 32> hash{};
  std::array<uint8_t, 32> chainKey{};
  NoisePresharedKey presharedKey;
  NoisePrivateKey localEphemeral;
  // Our number for this handshake, reset to 0 once a keypair has taken over the index.
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  NoisePublicKey remoteStatic;
  NoisePublicKey remoteEphemeral;
  // Mixed in by both roles when the timestamp is sealed or opened; a handshake where it is zero is
  // refused.
  std::array<uint8_t, 32> precomputedStaticStatic{};
  // Timestamp of the last accepted initiation; a new one must be later.
  tai64n::Timestamp lastTimestamp;
  base::Clock::WallTime lastInitiationConsumption{};
  base::Clock::WallTime lastSentHandshake{};

  ~Handshake();
  // Zeroes the ephemerals, chaining key and hash; index 0, state zeroed.
  // Caller holds mutex for writing.
  void Clear();
};

// mixHash: dst = BLAKE2s(h || data).
void mixHash(std::array<uint8_t, 32>& dst, const std::array<uint8_t, 32>& h, std::span<const uint8_t> data);
void HMAC1(std::array<uint8_t, 32>& sum, std::span<const uint8_t> key, std::span<const uint8_t> in0);
void HMAC2(std::array<uint8_t, 32>& sum, std::span<const uint8_t> key, std::span<const uint8_t> in0,
           std::span<const uint8_t> in1);
void KDF1(std::array<uint8_t, 32>& t0, std::span<const uint8_t> key, std::span<const uint8_t> input);
// The first output may share its array with key, but the outputs must be distinct from each other.
void KDF2(std::array<uint8_t, 32>& t0, std::array<uint8_t, 32>& t1, std::span<const uint8_t> key,
          std::span<const uint8_t> input);
void KDF3(std::array<uint8_t, 32>& t0, std::array<uint8_t, 32>& t1, std::array<uint8_t, 32>& t2,
          std::span<const uint8_t> key, std::span<const uint8_t> input);

// The initial chaining key and hash, computed once.
const std::array<uint8_t, 32>& InitialChainKey();
const std::array<uint8_t, 32>& InitialHash();

}  // namespace rodiravo::wg::device
