// Key types of the engine: 32-byte Curve25519 keys and the preshared key,
// read from hex, printed as lowercase hex or standard base64. Private and
// preshared keys are wiped when they go away.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/base/wireguard_key.hpp"

namespace rodiravo::wg::device {

inline constexpr size_t kNoisePublicKeySize = 32;
inline constexpr size_t kNoisePrivateKeySize = 32;
inline constexpr size_t kNoisePresharedKeySize = 32;

// Hex-decodes text (either case) into dst when it has exactly dst's
// length; dst is untouched on any error.
base::Error loadExactHex(std::span<uint8_t> dst, std::string_view text);

struct NoisePublicKey {
  std::array<uint8_t, kNoisePublicKeySize> b{};

  base::Error FromHex(std::string_view text) { return loadExactHex(b, text); }
  static NoisePublicKey FromKey(const base::WireGuardKey& k);
  bool IsZero() const;
  bool Equals(const NoisePublicKey& o) const;
  std::string Hex() const;
  std::string Base64() const;
  bool operator==(const NoisePublicKey& o) const { return b == o.b; }
};

struct NoisePublicKeyHash {
  size_t operator()(const NoisePublicKey& k) const noexcept {
    size_t h;
    static_assert(sizeof h <= kNoisePublicKeySize);
    __builtin_memcpy(&h, k.b.data(), sizeof h);  // keys are uniformly random
    return h;
  }
};

struct NoisePrivateKey {
  std::array<uint8_t, kNoisePrivateKeySize> b{};

  NoisePrivateKey() = default;
  NoisePrivateKey(const NoisePrivateKey&) = default;
  NoisePrivateKey& operator=(const NoisePrivateKey&) = default;
  ~NoisePrivateKey();

  void clamp();
  // loadExactHex, then clamp unless all zero.
  base::Error FromMaybeZeroHex(std::string_view text);
  // The configuration's key, clamped unless all zero (as FromMaybeZeroHex).
  static NoisePrivateKey FromKey(const base::WireGuardKey& k);
  bool IsZero() const;
  bool Equals(const NoisePrivateKey& o) const;
  NoisePublicKey PublicKey() const;
  // X25519 with the peer's key; "invalid public key" (and zero bytes)
  // when the product is all zero.
  base::Error sharedSecret(const NoisePublicKey& pk, std::array<uint8_t, 32>& out) const;
  std::string Hex() const;
  void Wipe();
};

struct NoisePresharedKey {
  std::array<uint8_t, kNoisePresharedKeySize> b{};

  NoisePresharedKey() = default;
  NoisePresharedKey(const NoisePresharedKey&) = default;
  NoisePresharedKey& operator=(const NoisePresharedKey&) = default;
  ~NoisePresharedKey();

  base::Error FromHex(std::string_view text) { return loadExactHex(b, text); }
  std::string Hex() const;
};

// 32 random bytes, clamped; the random source's error is passed on.
base::Result<NoisePrivateKey> newPrivateKey();

// Standard base64 text (any decoded length) to lowercase hex; a key of the
// wrong length is refused later, where the hex text is applied.
base::Result<std::string> base64ToHex(std::string_view text);

extern const base::Error& ErrInvalidPublicKey;  // "invalid public key"

}  // namespace rodiravo::wg::device
