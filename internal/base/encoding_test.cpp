/*
 * Pins the hex and base64 codecs to exact outputs and exact error texts, then checks the random
 * and constant-time helpers. Good inputs go through encode and decode against literals; bad ones
 * come from tables that pair an input with the full text of its error. No state is shared between
 * the tests.
 */
#include "internal/base/encoding.hpp"

#include <gtest/gtest.h>

#include "internal/base/random.hpp"

namespace rodiravo::base {
namespace {

// An owning copy, so the text outlives the temporary that a decode returned.
std::string str(const Bytes& b) { return std::string(AsString(b)); }

TEST(Hex, EncodeDecodeAndGoErrors) {
  EXPECT_EQ(HexEncode(std::string_view("\x01\xab\xff", 3)), "01abff");
  EXPECT_EQ(str(*HexDecode("01ABff")), std::string("\x01\xab\xff", 3));
  EXPECT_EQ(str(*HexDecode("")), "");
  // A byte above 0x7F is named as the code point of the same number and quoted in UTF-8: 0xE9
  // gives U+00E9 and the bytes C3 A9. The control byte 0x01 gets no quoted form.
  struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},  // a bad byte is named before the length
      {"zbc", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0\x01", "encoding/hex: invalid byte: U+0001"},
      {"\xe9" "0", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
  };
  for (const auto& c : bad) {
    auto r = HexDecode(c.in);
    // Leaves the test when a bad input decodes, since the next line needs an error to read.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(Base64, Rfc4648Vectors) {
  // One left-over byte encodes to two characters and two pads, two bytes to three and one; raw is
  // std without the pads.
  struct {
    const char *in, *std, *raw;
  } vec[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& v : vec) {
    EXPECT_EQ(Base64Encode(std::string_view(v.in)), v.std);
    EXPECT_EQ(Base64Encode(std::string_view(v.in), Base64Kind::RawStd), v.raw);
    EXPECT_EQ(str(*Base64Decode(v.std)), v.in);
    // The raw column also decodes as URL-safe because none of its strings holds '+' or '/'.
    EXPECT_EQ(str(*Base64Decode(v.raw, Base64Kind::RawURL)), v.in);
  }
  // The bytes split into the six-bit values 62, 63, 63, 62, the two on which the alphabets differ.
  std::string_view odd("\xfb\xff\xfe", 3);
  EXPECT_EQ(Base64Encode(odd), "+//+");
  EXPECT_EQ(Base64Encode(odd, Base64Kind::URL), "-__-");
  EXPECT_EQ(str(*Base64Decode("-__-", Base64Kind::URL)), odd);
  EXPECT_EQ(str(*Base64Decode("Zm9v\r\nYmFy\n")), "foobar") << "CR and LF are skipped as Go does";
}

TEST(Base64, GoErrorOffsets) {
  // Offsets count from 0. "Zg=" lacks one pad and fails at its end, 3; "Zg" has none and fails at
  // the start of its group, 0; "Zg==Zg==" fails at 4, the first byte after the padding.
  struct {
    const char* in;
    Base64Kind kind;
    const char* err;
  } bad[] = {
      {"Zg=", Base64Kind::Std, "illegal base64 data at input byte 3"},
      {"Zg", Base64Kind::Std, "illegal base64 data at input byte 0"},
      {"Z===", Base64Kind::Std, "illegal base64 data at input byte 1"},
      {"Zm9v!", Base64Kind::Std, "illegal base64 data at input byte 4"},
      {"Zg==Zg==", Base64Kind::Std, "illegal base64 data at input byte 4"},
      {"Zm9=v", Base64Kind::Std, "illegal base64 data at input byte 4"},
      {"Zg==", Base64Kind::RawStd, "illegal base64 data at input byte 2"},
      {"Z", Base64Kind::RawStd, "illegal base64 data at input byte 0"},
      {"-_", Base64Kind::Std, "illegal base64 data at input byte 0"},
      {"+/", Base64Kind::RawURL, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : bad) {
    auto r = Base64Decode(c.in, c.kind);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.err) << c.in;
  }
}

TEST(Random, BytesDifferAndCompareIsExact) {
  Bytes a = RandomBytes(32), b = RandomBytes(32);
  EXPECT_NE(a, b);
  EXPECT_TRUE(ConstantTimeEqual(a, a));
  EXPECT_FALSE(ConstantTimeEqual(a, b));
  // Equal bytes but a shorter length: 31 against 32 is unequal.
  EXPECT_FALSE(ConstantTimeEqual(a, ByteView(a).first(31)));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  // The bound itself is excluded, and a bound of 0 gives 0.
  EXPECT_LT(RandomUniform(7), 7u);
  EXPECT_EQ(RandomUniform(0), 0u);
}

}  // namespace
}  // namespace rodiravo::base
