/*
 * Checks the crypto functions in three ways: against published vectors, against each other where
 * two libraries compute the same thing, and against independent implementations. The independent
 * ones are RefBlake2s, written out below, and Python's hashlib and hmac, run as a child process
 * and skipped when python3 is missing. Small helpers convert between hex, bytes and views so that
 * expected values can be written as strings. The thread-local OpenSSL contexts and the random
 * source outlive a single test, so some cases depend on the order of their steps or must restore
 * what they changed.
 */
#include "internal/device/wireguard/crypto/crypto.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace rodiravo::wg::crypto {
namespace {

// Takes two digits at a time and drops an odd one at the end: "abc" gives the single byte 0xab.
std::vector<uint8_t> H(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
// Writes lowercase digits, two per byte, so expected strings have to be lowercase as well.
std::string Hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) { s += d[c >> 4]; s += d[c & 15]; }
  return s;
}
// The text must supply at least N bytes, because copy_n takes N without checking the length;
// further bytes are ignored.
template <size_t N>
std::array<uint8_t, N> A(std::string_view hex) {
  auto v = H(hex);
  std::array<uint8_t, N> a{};
  std::copy_n(v.begin(), N, a.begin());
  return a;
}
// Returns a view without copying, so the characters must outlive it. String literals do.
ByteView S(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(X25519, Rfc7748Vectors) {
  struct Case { const char* scalar; const char* u; const char* out; } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // Section 6.1: both sides of one exchange agree.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 32> out{};
    EXPECT_TRUE(X25519(out, A<32>(c.scalar), A<32>(c.u)));
    EXPECT_EQ(Hex(out), c.out);
  }
  // This scalar is the one in the second case and the expected result is the u of the third, which
  // ties X25519Base to the same key exchange.
  std::array<uint8_t, 32> pub{};
  X25519Base(pub, A<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  EXPECT_EQ(Hex(pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

  // Section 5.2 iteration: k = X25519(k, u), u = old k, starting at 9.
  std::array<uint8_t, 32> k{}, u{};
  k[0] = 9;
  u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    // The product goes into a fresh array because both old values are still needed: u takes the
    // old k before k takes r. Swapping those two lines would feed r in as both scalar and point.
    std::array<uint8_t, 32> r{};
    X25519(r, k, u);
    u = k;
    k = r;
    if (i == 1) {
      EXPECT_EQ(Hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(Hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, LowOrderPointGivesZeroAndFalse) {
  std::array<uint8_t, 32> out{}, zero{};
  auto scalar = A<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // A point of all zeros has low order, so the product is zero for this scalar too. X25519 has to
  // report that and still leave out zeroed.
  EXPECT_FALSE(X25519(out, scalar, zero));
  EXPECT_TRUE(IsZero(out));
}

// The plaintext of both AEAD vector tests, 114 bytes long, so sealed output is 130 bytes.
const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// Calls each library directly, since TransportSeal would send a text this short to libsodium and
// leave OpenSSL untested. The last 32 digits of the expected string are the tag.
TEST(ChaChaPoly, Rfc8439AeadVectorBothLibraries) {
  auto key = A<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = A<12>("070000004041424344454647");
  auto ad = H("50515253c0c1c2c3c4c5c6c7");
  const std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  ByteView plain = S(kSunscreen);
  for (int lib = 0; lib < 2; ++lib) {
    std::vector<uint8_t> out(plain.size() + kTagSize);
    if (lib == 0) {
      ChaChaPolySeal(out.data(), key, nonce, plain, ad);
    } else {
      ASSERT_TRUE(ChaChaPolySealOpenSSL(out.data(), key, nonce, plain, ad));
    }
    EXPECT_EQ(Hex(out), want) << "library " << lib;
    std::vector<uint8_t> back(plain.size());
    bool ok = lib == 0 ? ChaChaPolyOpen(back.data(), key, nonce, out, ad)
                       : ChaChaPolyOpenOpenSSL(back.data(), key, nonce, out, ad);
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string(back.begin(), back.end()), kSunscreen);
    // Flips one ciphertext bit. The tag covers the ciphertext, so both libraries must refuse to
    // open it.
    out[5] ^= 1;
    ok = lib == 0 ? ChaChaPolyOpen(back.data(), key, nonce, out, ad)
                  : ChaChaPolyOpenOpenSSL(back.data(), key, nonce, out, ad);
    EXPECT_FALSE(ok);
  }
}

TEST(ChaChaPoly, InPlaceAndEmpty) {
  std::array<uint8_t, 32> key{};
  auto nonce = CounterNonce(0x0102030405060708ULL);
  EXPECT_EQ(Hex(nonce), "000000000807060504030201");
  // The first 16 bytes are plaintext and the other 16 are room for the tag. Their 0xaa filler must
  // not affect the result, as the view passed to the seal stops at 16.
  std::vector<uint8_t> buf(16 + kTagSize, 0xaa);
  ChaChaPolySeal(buf.data(), key, nonce, ByteView(buf.data(), 16), {});
  std::vector<uint8_t> ref(16 + kTagSize);
  std::vector<uint8_t> plain(16, 0xaa);
  ASSERT_TRUE(ChaChaPolySealOpenSSL(ref.data(), key, nonce, plain, {}));
  EXPECT_EQ(buf, ref);
  // Opens onto its own input. 16 plaintext bytes are written and the tag stays behind them, which
  // is why the comparison covers just the first half.
  ASSERT_TRUE(ChaChaPolyOpen(buf.data(), key, nonce, buf, {}));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 16), plain);
  // A bare tag (keepalive) seals and opens.
  std::array<uint8_t, kTagSize> tag{};
  ChaChaPolySeal(tag.data(), key, nonce, {}, {});
  // No plaintext byte is written for a bare tag; this only gives out a valid address.
  uint8_t dummy = 0;
  EXPECT_TRUE(ChaChaPolyOpen(&dummy, key, nonce, tag, {}));
  EXPECT_TRUE(ChaChaPolyOpenOpenSSL(&dummy, key, nonce, tag, {}));
  // One byte short of a tag, so the length check rejects it before any decryption.
  EXPECT_FALSE(ChaChaPolyOpen(&dummy, key, nonce, ByteView(tag.data(), 15), {}));
}

TEST(ChaChaPoly, TransportChoosesEitherLibrarySameBytes) {
  std::array<uint8_t, 32> key{};
  key.fill(3);
  // 1023 and 1024 lie on either side of kTransportOpenSSLFrom, so both libraries are used for
  // sealing and for opening, and 0 is the bare tag. Every size is compared with libsodium's
  // output.
  for (size_t n : {0u, 1u, 64u, 1023u, 1024u, 1420u, 1984u}) {
    std::vector<uint8_t> plain(n, 0x44), a(n + kTagSize), b(n + kTagSize);
    TransportSeal(a.data(), key, 99, plain);
    ChaChaPolySeal(b.data(), key, CounterNonce(99), plain, {});
    EXPECT_EQ(a, b) << n;
    // The extra byte keeps data() non-null when n is 0.
    std::vector<uint8_t> out(n + 1);
    EXPECT_TRUE(TransportOpen(out.data(), key, 99, a)) << n;
    // Counter 98 gives a different nonce from the 99 used for sealing, so the tag cannot match.
    EXPECT_FALSE(TransportOpen(out.data(), key, 98, a)) << n;
  }
}

// The OpenSSL path keeps a context per thread: packets under changing keys,
// after a failed open and with associated data still seal and open as the
// reference library does.
TEST(ChaChaPoly, OpenSSLContextFollowsEveryKeyChange) {
  std::array<uint8_t, 32> k1{}, k2{}, k3{};
  k1.fill(1);
  k2.fill(2);
  k3 = k1;
  k3[31] = 9;  // differs from k1 in its last byte only
  struct step {
    const std::array<uint8_t, 32>* key;
    uint64_t counter;
    size_t size;
    bool ad;
    bool tamper;  // the open must fail, and the next steps still work
  };
  // Sealing loads a key at steps 1, 3, 4, 5 and 8 and reuses the held one at 2, 6, 7 and 9. Steps
  // 2 and 3 share counter 2 but not the key, as do 4 and 5 with counter 3, so a stale key would
  // show up as wrong bytes. Steps 7 and 9 follow a tampered open under the same key, which checks
  // that a failed tag does not spoil the context.
  const step steps[] = {
      {&k1, 1, 1420, false, false}, {&k1, 2, 1420, false, false}, {&k2, 2, 1420, false, false},
      {&k1, 3, 64, true, false},     {&k3, 3, 1420, false, false}, {&k3, 4, 1420, false, true},
      {&k3, 5, 2000, false, false},  {&k1, 5, 0, false, true},     {&k1, 6, 1100, true, false},
  };
  const std::vector<uint8_t> ad(28, 0x61);
  for (const auto& st : steps) {
    SCOPED_TRACE(st.counter);
    const auto nonce = CounterNonce(st.counter);
    const ByteView a = st.ad ? ByteView(ad) : ByteView();
    std::vector<uint8_t> plain(st.size, static_cast<uint8_t>(st.counter)), got(st.size + kTagSize), want(got.size());
    ASSERT_TRUE(ChaChaPolySealOpenSSL(got.data(), *st.key, nonce, plain, a));
    ChaChaPolySeal(want.data(), *st.key, nonce, plain, a);
    ASSERT_EQ(got, want);
    // With size 0 there is no ciphertext, so this flips a bit of the tag instead; the open has to
    // fail in both cases.
    if (st.tamper) got[0] ^= 1;
    std::vector<uint8_t> back(st.size + 1);
    EXPECT_EQ(ChaChaPolyOpenOpenSSL(back.data(), *st.key, nonce, got, a), !st.tamper);
    if (!st.tamper) {
      EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + st.size), plain);
    }
    // Steps under k1 try k3, the others try k1. For k1 and k3 the keys differ in the last byte
    // alone, so a comparison that stopped early would keep the old key and wrongly open the
    // packet. The attempt also leaves the opening context holding the other key for the next step.
    const auto& other = st.key == &k1 ? k3 : k1;
    if (!st.tamper) {
      EXPECT_FALSE(ChaChaPolyOpenOpenSSL(back.data(), other, nonce, got, a)) << "another key";
    }
  }
}

// Uses the same key, associated data and text as the ChaCha20-Poly1305 vector; the nonce is 24
// bytes instead of 12.
TEST(XChaChaPoly, DraftVector) {
  auto key = A<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = A<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto ad = H("50515253c0c1c2c3c4c5c6c7");
  ByteView plain = S(kSunscreen);
  std::vector<uint8_t> out(plain.size() + kTagSize);
  XChaChaPolySeal(out.data(), key, nonce, plain, ad);
  EXPECT_EQ(Hex(out),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4ed"
            "a7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383"
            "565d3fff921f9664c97637da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  std::vector<uint8_t> back(plain.size());
  EXPECT_TRUE(XChaChaPolyOpen(back.data(), key, nonce, out, ad));
  // This time the damage is in the last byte of the tag, leaving the ciphertext intact.
  out.back() ^= 0x80;
  EXPECT_FALSE(XChaChaPolyOpen(back.data(), key, nonce, out, ad));
}

// A small independent BLAKE2s (RFC 7693 section 3) for the unkeyed digest
// lengths that OpenSSL 3.0's digest interface cannot produce.
struct RefBlake2s {
  static constexpr uint32_t IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                     0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
  static constexpr uint8_t SIGMA[10][16] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
      {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
      {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
      {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
      {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0}};
  uint32_t h[8];
  uint8_t b[64];
  // c counts the bytes waiting in b, from 0 to 64.
  size_t c = 0, outlen;
  // Message bytes handed to compress so far, including the key block but not the zero padding.
  uint64_t t = 0;
  static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
  RefBlake2s(size_t outLen, ByteView key) : outlen(outLen) {
    for (int i = 0; i < 8; ++i) h[i] = IV[i];
    // Mixes digest length, key length and the fixed fanout and depth of 1 into the first word. A
    // 16-byte digest with a 32-byte key gives 0x01012010. Because the length changes the starting
    // state, digests of different lengths are unrelated, not prefixes of each other.
    h[0] ^= 0x01010000 ^ (static_cast<uint32_t>(key.size()) << 8) ^ static_cast<uint32_t>(outLen);
    std::fill(std::begin(b), std::end(b), 0);
    if (!key.empty()) {
      Update(key);
      // The key takes a whole block: b was zeroed above, so the bytes after the key are already
      // padding and c just marks the block full. It stays in the buffer, because with an empty
      // message it is also the last block.
      c = 64;
    }
  }
  // t must already include this block's bytes when this is called. last inverts v[14], which
  // separates the final block from the ones before it.
  void compress(bool last) {
    uint32_t v[16], m[16];
    for (int i = 0; i < 8; ++i) { v[i] = h[i]; v[i + 8] = IV[i]; }
    v[12] ^= static_cast<uint32_t>(t);
    v[13] ^= static_cast<uint32_t>(t >> 32);
    if (last) v[14] = ~v[14];
    // Words are read little-endian. The top byte is widened to uint32_t first, since shifting it
    // by 24 as an int could overflow into the sign bit.
    for (int i = 0; i < 16; ++i)
      m[i] = b[4 * i] | (b[4 * i + 1] << 8) | (b[4 * i + 2] << 16) | (static_cast<uint32_t>(b[4 * i + 3]) << 24);
    auto G = [&](int a, int bb, int cc, int d, uint32_t x, uint32_t y) {
      v[a] = v[a] + v[bb] + x; v[d] = rotr(v[d] ^ v[a], 16);
      v[cc] = v[cc] + v[d]; v[bb] = rotr(v[bb] ^ v[cc], 12);
      v[a] = v[a] + v[bb] + y; v[d] = rotr(v[d] ^ v[a], 8);
      v[cc] = v[cc] + v[d]; v[bb] = rotr(v[bb] ^ v[cc], 7);
    };
    // Each round mixes the four columns of the 4x4 state and then its four diagonals, taking
    // message words in the order SIGMA gives for that round. The diagonal calls depend on the
    // column results, so the two groups cannot trade places.
    for (int r = 0; r < 10; ++r) {
      const uint8_t* s = SIGMA[r];
      G(0, 4, 8, 12, m[s[0]], m[s[1]]); G(1, 5, 9, 13, m[s[2]], m[s[3]]);
      G(2, 6, 10, 14, m[s[4]], m[s[5]]); G(3, 7, 11, 15, m[s[6]], m[s[7]]);
      G(0, 5, 10, 15, m[s[8]], m[s[9]]); G(1, 6, 11, 12, m[s[10]], m[s[11]]);
      G(2, 7, 8, 13, m[s[12]], m[s[13]]); G(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
  }
  void Update(ByteView in) {
    for (uint8_t x : in) {
      // A full block is compressed only when another byte arrives, so that the last one is left
      // for Final. 64 bytes of input stay in b and are compressed once, as the last block; with
      // 65, the first 64 are compressed at t = 64 and Final handles one byte at t = 65.
      if (c == 64) { t += c; compress(false); c = 0; }
      b[c++] = x;
    }
  }
  std::vector<uint8_t> Final() {
    // Counted before the padding loop, which moves c to 64; the other order would count the zeros
    // as message.
    t += c;
    while (c < 64) b[c++] = 0;
    compress(true);
    std::vector<uint8_t> out(outlen);
    // Emits the state words little-endian: byte 5 is h[1] >> 8. Shorter digests just stop earlier.
    for (size_t i = 0; i < outlen; ++i) out[i] = static_cast<uint8_t>(h[i >> 2] >> (8 * (i & 3)));
    return out;
  }
};

// Fills out from a Fibonacci-style generator on wrapping 32-bit sums, keeping the top byte of
// each. With seed 3, a starts at 0x9C07E307 and the first sum is 0x9C07E308, so out[0] is 0x9c.
void selftestSeq(std::vector<uint8_t>& out, size_t len, uint32_t seed) {
  out.resize(len);
  uint32_t a = 0xDEAD4BAD * seed, b = 1;
  for (size_t i = 0; i < len; ++i) {
    uint32_t t = a + b;
    a = b;
    b = t;
    out[i] = static_cast<uint8_t>(t >> 24);
  }
}

TEST(Blake2s, Rfc7693AbcAndAppendixESelfTest) {
  std::array<uint8_t, 32> d{};
  Blake2s256(d, {S("abc")});
  EXPECT_EQ(Hex(d), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Splitting the message must not change the digest, and the empty part in the middle must be
  // skipped.
  Blake2s256(d, {S("a"), S(""), S("bc")});
  EXPECT_EQ(Hex(d), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");

  // Appendix E: unkeyed and keyed digests of lengths 16..32 over several
  // inputs, all hashed together. Keyed digests come from our keyed BLAKE2s
  // (OpenSSL, digest size as a parameter); unkeyed 32-byte ones from our
  // BLAKE2s-256; unkeyed shorter ones from the reference above, which is
  // checked against ours first.
  const size_t mdLen[4] = {16, 20, 28, 32};
  // 64 and 65 sit at the block boundary, where holding back the last block matters; 0 tests a
  // message without bytes.
  const size_t inLen[6] = {0, 3, 64, 65, 255, 1024};
  RefBlake2s grand(32, {});
  std::vector<uint8_t> in, key;
  for (size_t ol : mdLen) {
    for (size_t il : inLen) {
      selftestSeq(in, il, static_cast<uint32_t>(il));
      std::vector<uint8_t> md;
      if (ol == 32) {
        std::array<uint8_t, 32> o{};
        Blake2s256(o, {in});
        md.assign(o.begin(), o.end());
        RefBlake2s r(32, {});
        r.Update(in);
        EXPECT_EQ(r.Final(), md);
      } else {
        RefBlake2s r(ol, {});
        r.Update(in);
        md = r.Final();
      }
      // The order is part of the expected value: for each pair of lengths the unkeyed digest goes
      // in first, then the keyed one, 48 digests and 1152 bytes in total.
      grand.Update(md);
      selftestSeq(key, ol, static_cast<uint32_t>(ol));
      std::vector<uint8_t> kmd(ol);
      Blake2sMac(kmd, key, {in});
      RefBlake2s rk(ol, key);
      rk.Update(in);
      EXPECT_EQ(rk.Final(), kmd) << ol << " " << il;
      grand.Update(kmd);
    }
  }
  EXPECT_EQ(Hex(grand.Final()), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

TEST(Blake2s, Mac128IsAParameterNotACut) {
  std::array<uint8_t, 16> mac{};
  std::array<uint8_t, 32> key{};
  key.fill(7);
  Blake2sMac128(mac, key, {S("message")});
  std::vector<uint8_t> full(32);
  Blake2sMac(full, key, {S("message")});
  // If the short MAC were a cut 32-byte one, these 16 bytes would be equal.
  EXPECT_NE(Hex(mac), Hex(ByteView(full.data(), 16)));
  RefBlake2s r(16, key);
  r.Update(S("message"));
  EXPECT_EQ(Hex(r.Final()), Hex(mac));
}

// Runs python3 with a script; returns its trimmed stdout, or nullopt when
// python3 is not there.
std::optional<std::string> runPython(const std::string& script) {
  // One file per process: test runs of other build trees may run at once.
  std::string path = testing::TempDir() + "/wg_crypto_check_" + std::to_string(::getpid()) + ".py";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return std::nullopt;
  std::fputs(script.c_str(), f);
  std::fclose(f);
  // Standard error is merged into the output, so a Python traceback ends up in the returned text
  // and fails the caller's comparison.
  std::string cmd = "python3 " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the interpreter to exit, so the script is removed after it has been used.
  int rc = pclose(p);
  std::remove(path.c_str());
  // A failing exit counts as a missing interpreter only when the output says "not found". Other
  // failures return their text and show up as a mismatch.
  if (rc != 0 && out.find("not found") != std::string::npos) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Also imports the modules the scripts need, so an installation without them skips the tests.
bool havePython() { return std::system("python3 -c 'import hashlib, hmac' >/dev/null 2>&1") == 0; }

TEST(Blake2s, HmacAndKdfChainMatchPython) {
  if (!havePython()) GTEST_SKIP() << "python3 not installed";
  // KDF chain as the protocol uses it: prk = HMAC(key, input);
  // t0 = HMAC(prk, 1); t1 = HMAC(prk, t0|2); t2 = HMAC(prk, t1|3).
  auto key = H("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::vector<uint8_t> input(100);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7);
  std::array<uint8_t, 32> prk{}, t0{}, t1{}, t2{};
  HmacBlake2s(prk, key, {input});
  const uint8_t one = 1, two = 2, three = 3;
  HmacBlake2s(t0, prk, {ByteView(&one, 1)});
  // The message is the previous output followed by a counter byte, 33 bytes passed as two parts
  // without joining them first.
  HmacBlake2s(t1, prk, {t0, ByteView(&two, 1)});
  HmacBlake2s(t2, prk, {t1, ByteView(&three, 1)});
  // A key longer than the block is hashed first.
  std::vector<uint8_t> longKey(100, 0x42);
  std::array<uint8_t, 32> lk{};
  HmacBlake2s(lk, longKey, {S("x")});
  // Key and input are pasted in as hex so both sides hash the same bytes. The script prints its
  // five digests in the order the final comparison joins them, separated by single spaces.
  std::string script =
      "import hashlib, hmac\n"
      "h=lambda k,m: hmac.new(k,m,hashlib.blake2s).digest()\n"
      "key=bytes.fromhex('" + Hex(key) + "')\n"
      "inp=bytes.fromhex('" + Hex(input) + "')\n"
      "prk=h(key,inp); t0=h(prk,b'\\x01'); t1=h(prk,t0+b'\\x02'); t2=h(prk,t1+b'\\x03')\n"
      "print(prk.hex(), t0.hex(), t1.hex(), t2.hex(), h(b'\\x42'*100, b'x').hex())\n";
  auto out = runPython(script);
  if (!out) GTEST_SKIP() << "python3 not runnable";
  EXPECT_EQ(*out, Hex(prk) + " " + Hex(t0) + " " + Hex(t1) + " " + Hex(t2) + " " + Hex(lk));
}

TEST(Blake2s, KeyedMacMatchesPython) {
  if (!havePython()) GTEST_SKIP() << "python3 not installed";
  // Expected MACs and script lines are added in the same loop, so entry i of one matches entry i
  // of the other. All 18 cases go into one script, which starts Python once.
  std::string expect;
  std::string script = "import hashlib\nres=[]\n";
  for (size_t klen : {1u, 16u, 32u}) {
    for (size_t mlen : {0u, 1u, 64u, 116u, 132u, 300u}) {
      std::vector<uint8_t> key(klen), msg(mlen);
      for (size_t i = 0; i < klen; ++i) key[i] = static_cast<uint8_t>(i * 31 + klen);
      for (size_t i = 0; i < mlen; ++i) msg[i] = static_cast<uint8_t>(i * 13 + mlen);
      std::array<uint8_t, 16> mac{};
      Blake2sMac128(mac, key, {msg});
      expect += Hex(mac) + " ";
      script += "res.append(hashlib.blake2s(bytes.fromhex('" + Hex(msg) +
                "'),digest_size=16,key=bytes.fromhex('" + Hex(key) + "')).hexdigest())\n";
    }
  }
  script += "print(' '.join(res))\n";
  auto out = runPython(script);
  if (!out) GTEST_SKIP() << "python3 not runnable";
  // Drops the space after the last MAC, which Python's join does not produce.
  expect.pop_back();
  EXPECT_EQ(*out, expect);
}

TEST(Random, SourceCanBeReplacedAndRestored) {
  std::array<uint8_t, 8> b{};
  // This source reports an error without touching the buffer, so the test shows that RandomBytes
  // passes the error on instead of falling back to the system source.
  SetRandomSource([](std::span<uint8_t>) { return base::Error::New("entropy gone"); });
  EXPECT_EQ(RandomBytes(b).Text(), "entropy gone");
  // The source is global to the process, so leaving the failing one in place would break later
  // users of RandomBytes.
  SetRandomSource({});
  EXPECT_FALSE(RandomBytes(b));
}

}  // namespace
}  // namespace rodiravo::wg::crypto
