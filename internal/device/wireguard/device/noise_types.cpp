/*
 * Turns hex text and configuration keys into fixed 32-byte key objects and runs the Curve25519
 * operations on them. Text passes through loadExactHex, which checks the decoded length before it
 * copies, and private keys are then clamped unless they are all zero. All zero stands for "no key
 * set", so clamping has to leave it alone and sharedSecret refuses it. Temporary decoded buffers
 * are wiped once their bytes have been copied or converted.
 */
#include "internal/device/wireguard/device/noise_types.hpp"

#include <cstring>

#include "internal/base/encoding.hpp"
#include "internal/device/wireguard/crypto/crypto.hpp"

namespace rodiravo::wg::device {

const base::Error& ErrInvalidPublicKey = base::Error::Sentinel("invalid public key");

base::Error loadExactHex(std::span<uint8_t> dst, std::string_view text) {
  auto decoded = base::HexDecode(text);
  if (!decoded) return decoded.error();
  if (decoded->size() != dst.size()) {
    // Bytes of the wrong length may still be most of a private key, so they are wiped on this path
    // too.
    crypto::Wipe(decoded->data(), decoded->size());
    return base::Error::New("hex string does not fit the slice");
  }
  std::memcpy(dst.data(), decoded->data(), dst.size());
  crypto::Wipe(decoded->data(), decoded->size());
  return {};
}

NoisePublicKey NoisePublicKey::FromKey(const base::WireGuardKey& k) {
  NoisePublicKey pk;
  std::memcpy(pk.b.data(), k.Bytes().data(), pk.b.size());
  return pk;
}

bool NoisePublicKey::IsZero() const { return crypto::IsZero(b); }
bool NoisePublicKey::Equals(const NoisePublicKey& o) const { return crypto::ConstantTimeEqual(b, o.b); }
std::string NoisePublicKey::Hex() const { return base::HexEncode(b); }
std::string NoisePublicKey::Base64() const { return base::Base64Encode(b); }

NoisePrivateKey::~NoisePrivateKey() { Wipe(); }
void NoisePrivateKey::Wipe() { crypto::Wipe(b.data(), b.size()); }

// Clears the low three bits and the top bit, and sets bit 254, as X25519 scalars require: a last
// byte of 0xFF becomes 0x7F and 0x00 becomes 0x40. A zero key would thus stop being zero, which is
// why the loaders test IsZero first.
void NoisePrivateKey::clamp() {
  b[0] &= 248;
  b[31] = (b[31] & 127) | 64;
}

base::Error NoisePrivateKey::FromMaybeZeroHex(std::string_view text) {
  if (auto err = loadExactHex(b, text)) return err;
  if (!IsZero()) clamp();
  return {};
}

NoisePrivateKey NoisePrivateKey::FromKey(const base::WireGuardKey& k) {
  NoisePrivateKey sk;
  std::memcpy(sk.b.data(), k.Bytes().data(), sk.b.size());
  if (!sk.IsZero()) sk.clamp();
  return sk;
}

bool NoisePrivateKey::IsZero() const { return crypto::IsZero(b); }
bool NoisePrivateKey::Equals(const NoisePrivateKey& o) const { return crypto::ConstantTimeEqual(b, o.b); }

NoisePublicKey NoisePrivateKey::PublicKey() const {
  NoisePublicKey pk;
  crypto::X25519Base(pk.b, b);
  return pk;
}

base::Error NoisePrivateKey::sharedSecret(const NoisePublicKey& pk, std::array<uint8_t, 32>& out) const {
  // No key set: X25519 would clamp the zero scalar into a usable one, yet
  // a device without a key must neither make nor accept handshakes.
  if (IsZero()) {
    // The caller's buffer gets defined bytes even on failure, not whatever it held before.
    out.fill(0);
    return ErrInvalidPublicKey;
  }
  if (!crypto::X25519(out, b, pk.b)) return ErrInvalidPublicKey;
  return {};
}

std::string NoisePrivateKey::Hex() const { return base::HexEncode(b); }

NoisePresharedKey::~NoisePresharedKey() { crypto::Wipe(b.data(), b.size()); }
std::string NoisePresharedKey::Hex() const { return base::HexEncode(b); }

base::Result<NoisePrivateKey> newPrivateKey() {
  NoisePrivateKey k;
  if (auto err = crypto::RandomBytes(k.b)) return err;
  k.clamp();
  return k;
}

base::Result<std::string> base64ToHex(std::string_view text) {
  auto decoded = base::Base64Decode(text);
  if (!decoded) return decoded.error();
  std::string hex = base::HexEncode(*decoded);
  // The text may be a private key, so the binary copy goes now; the returned hex string still
  // holds it.
  crypto::Wipe(decoded->data(), decoded->size());
  return hex;
}

}  // namespace rodiravo::wg::device
