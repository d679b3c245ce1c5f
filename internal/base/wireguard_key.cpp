/*
 * Turns base64 text or raw bytes into a fixed-size key and back, and compares keys through
 * libsodium, whose checks take a time that does not depend on the contents.
 */
#include "internal/base/wireguard_key.hpp"

#include <cstring>

#include <sodium.h>

#include "internal/base/encoding.hpp"

namespace rodiravo::base {

const Error& ErrKeyLength = Error::Sentinel("hex string does not fit the slice");

Result<WireGuardKey> WireGuardKey::FromBase64(std::string_view text, size_t* decodedLength) {
  if (decodedLength) *decodedLength = 0;
  auto decoded = Base64Decode(text);
  if (!decoded) return decoded.error();
  const size_t n = decoded->size();
  if (decodedLength) *decodedLength = n;
  WireGuardKey k;
  // The copy is made only for 32 bytes, and the wipe comes before either return: a 31-byte text
  // leaves k zero, has its buffer cleared and then gives ErrKeyLength.
  if (n == kSize) std::memcpy(k.bytes_.data(), decoded->data(), kSize);
  WipeBytes(decoded->data(), n);
  if (n != kSize) return ErrKeyLength;
  return k;
}

WireGuardKey WireGuardKey::FromBytes(std::span<const uint8_t, kSize> bytes) {
  WireGuardKey k;
  std::memcpy(k.bytes_.data(), bytes.data(), kSize);
  return k;
}

std::string WireGuardKey::Base64() const { return Base64Encode(bytes_); }
std::string WireGuardKey::Hex() const { return HexEncode(bytes_); }

bool WireGuardKey::IsZero() const { return sodium_is_zero(bytes_.data(), bytes_.size()) == 1; }

bool WireGuardKey::Equals(const WireGuardKey& o) const {
  return sodium_memcmp(bytes_.data(), o.bytes_.data(), kSize) == 0;
}

}  // namespace rodiravo::base
