/*
 * Checks that a key reads back from base64 as the same bytes, that text of a wrong form or length
 * fails with the right error and reported length, and that a wiped or destroyed key leaves zeros
 * in its memory.
 */
#include "internal/base/wireguard_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>

#include "internal/base/encoding.hpp"

namespace rodiravo::base {
namespace {

TEST(WireGuardKey, ReadsBase64OfExactly32Bytes) {
  std::string raw(32, '\0');
  // Gives 1, 8, 15 and so on up to 218 at i = 31: 32 different bytes, so a swapped or lost one
  // would show.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 7 + 1);
  const std::string text = Base64Encode(raw);
  // Starts at a length no case expects, so one that was not written would show.
  size_t length = 99;
  auto k = WireGuardKey::FromBase64(text, &length);
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(k->Base64(), text);
  EXPECT_EQ(k->Hex(), HexEncode(raw));
  EXPECT_FALSE(k->IsZero());
  EXPECT_TRUE(k->Equals(WireGuardKey::FromBytes(k->Bytes())));
  EXPECT_FALSE(k->Equals(WireGuardKey()));

  struct Case {
    std::string text;
    std::string error;
    size_t length;
    bool wrongLength;
  };
  // Nothing is trimmed, so a blank is the decoder's error at its own offset, 0 or 40 here. The
  // empty text does decode, to 0 bytes, so it gives the length error.
  const Case bad[] = {
      {"!!", "illegal base64 data at input byte 0", 0, false},
      {text.substr(0, 40) + " " + text.substr(40), "illegal base64 data at input byte 40", 0, false},
      {" " + text, "illegal base64 data at input byte 0", 0, false},
      {Base64Encode(std::string(31, 'k')), "hex string does not fit the slice", 31, true},
      {Base64Encode(std::string(33, 'k')), "hex string does not fit the slice", 33, true},
      {"", "hex string does not fit the slice", 0, true},
  };
  for (const auto& c : bad) {
    auto r = WireGuardKey::FromBase64(c.text, &length);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
    EXPECT_EQ(Is(r.error(), ErrKeyLength), c.wrongLength) << c.text;
    EXPECT_EQ(length, c.length) << c.text;
  }
}

TEST(WireGuardKey, LeavesNoCopyOfTheKeyBehind) {
  // The key lives in a buffer this test owns, so what its end leaves there
  // can be read afterwards.
  alignas(WireGuardKey) unsigned char store[sizeof(WireGuardKey)];
  auto parsed = WireGuardKey::FromBase64(Base64Encode(std::string(32, '\xa5')));
  ASSERT_TRUE(parsed);
  auto* k = new (store) WireGuardKey(*parsed);
  ASSERT_EQ(sizeof store, 32u);
  // Shows that the key's bytes do stand in the buffer first, so the zeros found later come from
  // the destructor.
  ASSERT_EQ(std::count(std::begin(store), std::end(store), 0xa5), 32);
  k->~WireGuardKey();
  EXPECT_TRUE(std::all_of(std::begin(store), std::end(store), [](unsigned char b) { return b == 0; }));

  k = new (store) WireGuardKey(*parsed);
  k->Wipe();
  EXPECT_TRUE(k->IsZero());
  k->~WireGuardKey();

  // The byte wiper the decoder and the key share.
  unsigned char secret[48];
  std::fill(std::begin(secret), std::end(secret), 0x5a);
  WipeBytes(secret, sizeof secret);
  EXPECT_TRUE(std::all_of(std::begin(secret), std::end(secret), [](unsigned char b) { return b == 0; }));
}

}  // namespace
}  // namespace rodiravo::base
