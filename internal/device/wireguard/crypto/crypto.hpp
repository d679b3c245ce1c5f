// The engine's primitives: BLAKE2s (plain, keyed 128-bit, HMAC), X25519,
// ChaCha20-Poly1305 and XChaCha20-Poly1305, random bytes and wiping.
// BLAKE2s comes from OpenSSL (libsodium has none); the rest from libsodium,
// with an OpenSSL ChaCha20-Poly1305 kept for comparison. All functions are
// thread-safe; contexts are per call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>

#include "internal/base/errors.hpp"

namespace rodiravo::wg::crypto {

using ByteView = std::span<const uint8_t>;

inline constexpr size_t kBlake2sSize = 32;
inline constexpr size_t kBlake2sMacSize = 16;
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kXNonceSize = 24;

// Makes sure libsodium is initialised; every entry point calls it.
void EnsureInit();

// BLAKE2s-256 of the concatenation of parts.
void Blake2s256(std::span<uint8_t, kBlake2sSize> out, std::initializer_list<ByteView> parts);
// Keyed BLAKE2s with a 16-byte digest (digest length as a BLAKE2s
// parameter, so not a cut 32-byte digest). Key 1 to 32 bytes.
void Blake2sMac128(std::span<uint8_t, kBlake2sMacSize> out, ByteView key,
                   std::initializer_list<ByteView> parts);
// Keyed BLAKE2s with any digest length 1 to 32 (out.size()).
void Blake2sMac(std::span<uint8_t> out, ByteView key, std::initializer_list<ByteView> parts);
// HMAC (RFC 2104, block 64) over BLAKE2s-256 of the concatenation of parts.
void HmacBlake2s(std::span<uint8_t, kBlake2sSize> out, ByteView key,
                 std::initializer_list<ByteView> parts);

// X25519 scalar multiplication. Returns false when the result is all zero
// (a low-order point); out is written either way.
bool X25519(std::span<uint8_t, 32> out, std::span<const uint8_t, 32> scalar,
            std::span<const uint8_t, 32> point);
void X25519Base(std::span<uint8_t, 32> out, std::span<const uint8_t, 32> scalar);

// ChaCha20-Poly1305 (RFC 8439). Seal writes plain.size()+16 bytes to out;
// out may equal plain (in place). Open writes cipher.size()-16 bytes and
// returns false on a bad tag (out then holds nothing usable).
void ChaChaPolySeal(uint8_t* out, std::span<const uint8_t, kKeySize> key,
                    std::span<const uint8_t, kNonceSize> nonce, ByteView plain, ByteView ad);
bool ChaChaPolyOpen(uint8_t* out, std::span<const uint8_t, kKeySize> key,
                    std::span<const uint8_t, kNonceSize> nonce, ByteView cipher, ByteView ad);
// The same through OpenSSL's EVP interface.
bool ChaChaPolySealOpenSSL(uint8_t* out, std::span<const uint8_t, kKeySize> key,
                           std::span<const uint8_t, kNonceSize> nonce, ByteView plain, ByteView ad);
bool ChaChaPolyOpenOpenSSL(uint8_t* out, std::span<const uint8_t, kKeySize> key,
                           std::span<const uint8_t, kNonceSize> nonce, ByteView cipher, ByteView ad);

// The data path's AEAD. bench_wg measured (ratio aead_*_sodium_vs_openssl):
// libsodium about 2x faster than OpenSSL at 64 and 512 bytes, OpenSSL
// 15-20% faster at 1420 (its vector code pays off on long inputs). So
// payloads from kTransportOpenSSLFrom bytes on go to OpenSSL, shorter ones
// to libsodium; both produce the same bytes.
inline constexpr size_t kTransportOpenSSLFrom = 1024;
void TransportSeal(uint8_t* out, std::span<const uint8_t, kKeySize> key, uint64_t counter, ByteView plain);
bool TransportOpen(uint8_t* out, std::span<const uint8_t, kKeySize> key, uint64_t counter, ByteView cipher);

// The transport nonce: 4 zero bytes, then the counter little-endian.
inline std::array<uint8_t, kNonceSize> CounterNonce(uint64_t counter) {
  std::array<uint8_t, kNonceSize> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

// XChaCha20-Poly1305 (IETF draft, libsodium's construction).
void XChaChaPolySeal(uint8_t* out, std::span<const uint8_t, kKeySize> key,
                     std::span<const uint8_t, kXNonceSize> nonce, ByteView plain, ByteView ad);
bool XChaChaPolyOpen(uint8_t* out, std::span<const uint8_t, kKeySize> key,
                     std::span<const uint8_t, kXNonceSize> nonce, ByteView cipher, ByteView ad);

// Cryptographic random bytes. Tests may replace the source to see its
// failures travel; SetRandomSource({}) restores the system source.
base::Error RandomBytes(std::span<uint8_t> out);
void SetRandomSource(std::function<base::Error(std::span<uint8_t>)> source);

// Constant-time equality of equal-length buffers (false when lengths differ).
bool ConstantTimeEqual(ByteView a, ByteView b);
bool IsZero(ByteView a);
// Wipes memory so the compiler cannot drop the store.
void Wipe(void* p, size_t n);

}  // namespace rodiravo::wg::crypto
