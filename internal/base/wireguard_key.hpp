// A WireGuard key (32 bytes: a Curve25519 private or public key) as the
// configuration and the control API carry it, in standard base64. The one
// reader of that text: the decoded bytes are wiped on every path, and the
// key wipes itself when it goes, so a private key leaves no copy behind.
// A plain value; thread-safe as an int is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/bytes.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::base {

// Text that decodes, but not to 32 bytes. The text is the engine's for a
// key of the wrong size, which the callers' messages have always carried.
extern const Error& ErrKeyLength;  // "hex string does not fit the slice"

class WireGuardKey {
 public:
  static constexpr size_t kSize = 32;

  WireGuardKey() = default;
  WireGuardKey(const WireGuardKey&) = default;
  WireGuardKey& operator=(const WireGuardKey&) = default;
  ~WireGuardKey() { Wipe(); }

  // Standard base64, as is (callers trim where their format allows blanks).
  // Errors: the decoder's ("illegal base64 data at input byte N"), or
  // ErrKeyLength; decodedLength, when given, receives the decoded length
  // (0 when the text does not decode) for messages that name it.
  static Result<WireGuardKey> FromBase64(std::string_view text, size_t* decodedLength = nullptr);
  static WireGuardKey FromBytes(std::span<const uint8_t, kSize> bytes);

  std::span<const uint8_t, kSize> Bytes() const { return bytes_; }
  std::string Base64() const;
  std::string Hex() const;  // lower case
  bool IsZero() const;
  // In constant time.
  bool Equals(const WireGuardKey& o) const;
  void Wipe() { WipeBytes(bytes_.data(), bytes_.size()); }

 private:
  std::array<uint8_t, kSize> bytes_{};
};

}  // namespace rodiravo::base
