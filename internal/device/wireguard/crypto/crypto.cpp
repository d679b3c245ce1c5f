/*
 * Wraps OpenSSL's BLAKE2s and ChaCha20-Poly1305 and libsodium's X25519, AEADs, random bytes and
 * wiping behind span-based functions. Fetched OpenSSL algorithms sit in function-local statics
 * shared by the process, while contexts are thread-local and outlive a call, so each use has to
 * begin with an init that resets them. Functions that call libsodium go through EnsureInit first.
 * TransportSeal and TransportOpen turn a packet counter into a nonce and pick a library by length.
 * The replaceable random source is shared between threads under randomMu.
 */
#include "internal/device/wireguard/crypto/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "internal/base/shared_mutex.hpp"

namespace rodiravo::wg::crypto {

namespace {

const EVP_MD* blake2sMD() {
  // Runs once even when threads race here. The fetched object is kept for the life of the process,
  // so callers must not free it.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (!m) std::abort();  // OpenSSL 3 always carries it; without it nothing works
    return m;
  }();
  return md;
}

EVP_MAC* blake2sMac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!m) std::abort();
    return m;
  }();
  return mac;
}

// One context per thread, reset on every use: the handshake path hashes a
// lot and context allocation would dominate.
struct DigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
};
struct MacCtx {
  // The context is tied to the algorithm here; key and digest size arrive with each EVP_MAC_init.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blake2sMac());
  ~MacCtx() { EVP_MAC_CTX_free(ctx); }
};
// Fetched once: naming the cipher on every init makes OpenSSL look it up
// again (locks, string compares, reference counts) for each packet.
const EVP_CIPHER* chachaPoly() {
  static const EVP_CIPHER* c = [] {
    EVP_CIPHER* f = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return f ? static_cast<const EVP_CIPHER*>(f) : EVP_chacha20_poly1305();
  }();
  return c;
}

// One sealing and one opening context per thread, bound to the cipher once.
// A packet under the key the context already holds sets only its nonce:
// setting the key again costs 6 % of sealing a full packet, 16 % of a
// small one.
struct CipherCtx {
  explicit CipherCtx(int enc) {
    // The member initialisers below have already run, so ctx is set or null here. A failed bind
    // also ends as a null ctx, which callers check before start.
    if (ctx && EVP_CipherInit_ex(ctx, chachaPoly(), nullptr, nullptr, nullptr, enc) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~CipherCtx() {
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
  }
  // Readies the context for one message under k and nonce.
  bool start(std::span<const uint8_t, kKeySize> k, std::span<const uint8_t, kNonceSize> nonce) {
    // Compares key bytes, not addresses, so a new key placed in the same buffer is noticed.
    const bool same = keyed && CRYPTO_memcmp(key, k.data(), kKeySize) == 0;
    // A null key keeps the one already loaded, and -1 keeps the direction chosen at construction.
    // With key A held, another packet under A passes null and a nonce, while one under B passes B.
    // After a failure keyed is false, so the next call loads its key in full.
    keyed = EVP_CipherInit_ex(ctx, nullptr, nullptr, same ? nullptr : k.data(), nonce.data(), -1) == 1;
    if (keyed && !same) std::memcpy(key, k.data(), kKeySize);
    return keyed;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t key[kKeySize] = {};
  bool keyed = false;  // ctx holds key
};

// RandomBytes takes this shared, SetRandomSource exclusively. An empty randomSource selects
// libsodium's generator.
base::SharedMutex randomMu;
std::function<base::Error(std::span<uint8_t>)> randomSource;

}  // namespace

void EnsureInit() {
  static const bool ok = [] {
    // sodium_init returns 1 when the library was already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ok;
}

void Blake2s256(std::span<uint8_t, kBlake2sSize> out, std::initializer_list<ByteView> parts) {
  thread_local DigestCtx d;
  EVP_DigestInit_ex2(d.ctx, blake2sMD(), nullptr);
  for (ByteView p : parts) {
    // An empty view may carry a null pointer, so it is skipped; it would add nothing to the hash.
    if (!p.empty()) EVP_DigestUpdate(d.ctx, p.data(), p.size());
  }
  unsigned int n = 0;
  EVP_DigestFinal_ex(d.ctx, out.data(), &n);
}

void Blake2sMac128(std::span<uint8_t, kBlake2sMacSize> out, ByteView key,
                   std::initializer_list<ByteView> parts) {
  Blake2sMac(std::span<uint8_t>(out.data(), out.size()), key, parts);
}

void Blake2sMac(std::span<uint8_t> out, ByteView key, std::initializer_list<ByteView> parts) {
  thread_local MacCtx m;
  size_t size = out.size();
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_end(),
  };
  // The digest length goes into BLAKE2s's starting state, so it has to be set before any data is
  // hashed. params points at size, which must stay alive for this call.
  EVP_MAC_init(m.ctx, key.data(), key.size(), params);
  for (ByteView p : parts) {
    if (!p.empty()) EVP_MAC_update(m.ctx, p.data(), p.size());
  }
  size_t n = 0;
  EVP_MAC_final(m.ctx, out.data(), &n, out.size());
}

void HmacBlake2s(std::span<uint8_t, kBlake2sSize> out, ByteView key,
                 std::initializer_list<ByteView> parts) {
  constexpr size_t kBlock = 64;
  uint8_t k[kBlock] = {};
  // Shapes the key to one 64-byte block: a 100-byte key becomes 32 digest bytes and 32 zeros, a
  // 32-byte key is zero-padded, and a 64-byte key is used unchanged.
  if (key.size() > kBlock) {
    Blake2s256(std::span<uint8_t, kBlake2sSize>(k, kBlake2sSize), {key});
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  thread_local DigestCtx d;
  EVP_DigestInit_ex2(d.ctx, blake2sMD(), nullptr);
  EVP_DigestUpdate(d.ctx, pad, kBlock);
  for (ByteView p : parts) {
    if (!p.empty()) EVP_DigestUpdate(d.ctx, p.data(), p.size());
  }
  uint8_t inner[kBlake2sSize];
  unsigned int n = 0;
  EVP_DigestFinal_ex(d.ctx, inner, &n);
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  // The context can be reused for the outer hash because the inner digest is already saved. out is
  // written last, so it may share memory with key or a part.
  EVP_DigestInit_ex2(d.ctx, blake2sMD(), nullptr);
  EVP_DigestUpdate(d.ctx, pad, kBlock);
  EVP_DigestUpdate(d.ctx, inner, sizeof inner);
  EVP_DigestFinal_ex(d.ctx, out.data(), &n);
  // All three buffers hold the key or values derived from it, which would otherwise stay on the
  // stack.
  Wipe(k, sizeof k);
  Wipe(pad, sizeof pad);
  Wipe(inner, sizeof inner);
}

bool X25519(std::span<uint8_t, 32> out, std::span<const uint8_t, 32> scalar,
            std::span<const uint8_t, 32> point) {
  EnsureInit();
  // libsodium refuses (and zeroes) an all-zero product; the caller decides.
  if (crypto_scalarmult(out.data(), scalar.data(), point.data()) != 0) {
    std::memset(out.data(), 0, out.size());
    return false;
  }
  return !IsZero(out);
}

void X25519Base(std::span<uint8_t, 32> out, std::span<const uint8_t, 32> scalar) {
  EnsureInit();
  crypto_scalarmult_base(out.data(), scalar.data());
}

void ChaChaPolySeal(uint8_t* out, std::span<const uint8_t, kKeySize> key,
                    std::span<const uint8_t, kNonceSize> nonce, ByteView plain, ByteView ad) {
  EnsureInit();
  // The output length is fixed at plain.size() + 16, so clen goes unused. The nullptr below is the
  // secret-nonce argument, which this construction does not have.
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &clen, plain.data(), plain.size(), ad.data(),
                                            ad.size(), nullptr, nonce.data(), key.data());
}

bool ChaChaPolyOpen(uint8_t* out, std::span<const uint8_t, kKeySize> key,
                    std::span<const uint8_t, kNonceSize> nonce, ByteView cipher, ByteView ad) {
  EnsureInit();
  if (cipher.size() < kTagSize) return false;
  unsigned long long mlen = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &mlen, nullptr, cipher.data(), cipher.size(),
                                                   ad.data(), ad.size(), nonce.data(),
                                                   key.data()) == 0;
}

bool ChaChaPolySealOpenSSL(uint8_t* out, std::span<const uint8_t, kKeySize> key,
                           std::span<const uint8_t, kNonceSize> nonce, ByteView plain, ByteView ad) {
  thread_local CipherCtx c(1);
  int n = 0;
  if (!c.ctx || !c.start(key, nonce)) return false;
  // A null output marks the bytes as associated data, which has to go in before the plaintext.
  if (!ad.empty() && EVP_EncryptUpdate(c.ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  if (!plain.empty() &&
      EVP_EncryptUpdate(c.ctx, out, &n, plain.data(), static_cast<int>(plain.size())) != 1)
    return false;
  // For this stream cipher the final call writes no bytes; it completes the tag, which can be read
  // only afterwards.
  if (EVP_EncryptFinal_ex(c.ctx, out + plain.size(), &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plain.size()) == 1;
}

bool ChaChaPolyOpenOpenSSL(uint8_t* out, std::span<const uint8_t, kKeySize> key,
                           std::span<const uint8_t, kNonceSize> nonce, ByteView cipher, ByteView ad) {
  // Must come before plen is computed: 15 - 16 would wrap to a huge size_t.
  if (cipher.size() < kTagSize) return false;
  thread_local CipherCtx c(0);
  const size_t plen = cipher.size() - kTagSize;
  uint8_t tag[kTagSize];
  // EVP_CIPHER_CTX_ctrl takes a non-const pointer, so the tag is passed from a local copy.
  std::memcpy(tag, cipher.data() + plen, kTagSize);
  int n = 0;
  if (!c.ctx) return ChaChaPolyOpen(out, key, nonce, cipher, ad);
  if (!c.start(key, nonce)) return false;
  if (!ad.empty() && EVP_DecryptUpdate(c.ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  if (plen && EVP_DecryptUpdate(c.ctx, out, &n, cipher.data(), static_cast<int>(plen)) != 1)
    return false;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  // The plaintext is already in out; the tag is compared in this call, so its result decides
  // whether those bytes may be used.
  return EVP_DecryptFinal_ex(c.ctx, out + plen, &n) == 1;
}

// The nonce comes from counter alone, so a counter value must not be used twice with one key.
void TransportSeal(uint8_t* out, std::span<const uint8_t, kKeySize> key, uint64_t counter, ByteView plain) {
  const auto nonce = CounterNonce(counter);
  if (plain.size() >= kTransportOpenSSLFrom && ChaChaPolySealOpenSSL(out, key, nonce, plain, {})) return;
  ChaChaPolySeal(out, key, nonce, plain, {});
}

bool TransportOpen(uint8_t* out, std::span<const uint8_t, kKeySize> key, uint64_t counter, ByteView cipher) {
  const auto nonce = CounterNonce(counter);
  // Mirrors the sealing threshold with the tag added: 1024 bytes of plaintext arrive as 1040 and
  // go to OpenSSL, 1023 arrive as 1039 and go to libsodium.
  if (cipher.size() >= kTransportOpenSSLFrom + kTagSize) return ChaChaPolyOpenOpenSSL(out, key, nonce, cipher, {});
  return ChaChaPolyOpen(out, key, nonce, cipher, {});
}

void XChaChaPolySeal(uint8_t* out, std::span<const uint8_t, kKeySize> key,
                     std::span<const uint8_t, kXNonceSize> nonce, ByteView plain, ByteView ad) {
  EnsureInit();
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &clen, plain.data(), plain.size(), ad.data(),
                                             ad.size(), nullptr, nonce.data(), key.data());
}

bool XChaChaPolyOpen(uint8_t* out, std::span<const uint8_t, kKeySize> key,
                     std::span<const uint8_t, kXNonceSize> nonce, ByteView cipher, ByteView ad) {
  EnsureInit();
  if (cipher.size() < kTagSize) return false;
  unsigned long long mlen = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &mlen, nullptr, cipher.data(), cipher.size(),
                                                    ad.data(), ad.size(), nonce.data(),
                                                    key.data()) == 0;
}

base::Error RandomBytes(std::span<uint8_t> out) {
  {
    std::shared_lock lock(randomMu);
    // The source runs while the shared lock is held, so it cannot be swapped mid-call. It must not
    // call SetRandomSource itself, which would wait for this same lock.
    if (randomSource) return randomSource(out);
  }
  EnsureInit();
  randombytes_buf(out.data(), out.size());
  return {};
}

void SetRandomSource(std::function<base::Error(std::span<uint8_t>)> source) {
  std::unique_lock lock(randomMu);
  randomSource = std::move(source);
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  EnsureInit();
  // Two empty views are equal; returning here keeps possibly null pointers out of sodium_memcmp.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsZero(ByteView a) {
  EnsureInit();
  return sodium_is_zero(a.data(), a.size()) == 1;
}

void Wipe(void* p, size_t n) {
  EnsureInit();
  sodium_memzero(p, n);
}

}  // namespace rodiravo::wg::crypto
