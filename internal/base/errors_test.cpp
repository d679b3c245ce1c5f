/*
 * Exercises error wrapping and lookup, Result with its early-return macro, and the byte reader and
 * writer. Sentinels are found by node identity and payloads by type, both through layers of Wrap
 * and Join. The reader cases rest on a sticky failure: after a bad read the later ones yield zero
 * and Err keeps the cause.
 */
#include "internal/base/errors.hpp"

#include <gtest/gtest.h>

#include "internal/base/bytes.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::base {
namespace {

const Error& kSentinel = Error::Sentinel("nusp: path unsupported");

struct Detail {
  std::string path;
};

TEST(Errors, WrapKeepsSentinelAndText) {
  // Each Wrap puts its context in front, so the outermost comes first; the sentinel lies two
  // levels down.
  Error err = Wrap(Wrap(kSentinel, "collect"), "get Device.X.");
  EXPECT_EQ(err.Text(), "get Device.X.: collect: nusp: path unsupported");
  EXPECT_TRUE(Is(err, kSentinel));
  EXPECT_FALSE(Is(Error::New("nusp: path unsupported"), kSentinel)) << "identity, not text";
  EXPECT_FALSE(Wrap(Error{}, "ctx")) << "wrapping nil stays nil";
}

TEST(Errors, PayloadAndJoin) {
  Error v = Error::WithPayload("bad value", Detail{"Device.A"});
  // The nil entry adds neither a cause nor an empty line. The payload is found two levels below j,
  // through the "set" wrapper.
  Error j = Join({Error{}, Wrap(v, "set"), kSentinel});
  ASSERT_NE(As<Detail>(j), nullptr);
  EXPECT_EQ(As<Detail>(j)->path, "Device.A");
  EXPECT_TRUE(Is(j, kSentinel));
  EXPECT_EQ(j.Text(), "set: bad value\nnusp: path unsupported");
  EXPECT_FALSE(Join({Error{}, Error{}}));
}

// Both returns convert to Result: an Error makes a failure, an int a value.
Result<int> half(int v) {
  if (v % 2) return Error::New("odd");
  return v / 2;
}

// Hands on the error of half and drops its value; chain(3) returns "odd", chain(2) reaches the
// last line.
Error chain(int v) {
  RODIRAVO_TRY_VOID(half(v));
  return {};
}

TEST(Result, ValueOrError) {
  auto r = half(4);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2);
  EXPECT_FALSE(r.error());
  auto bad = half(3);
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "odd");
  EXPECT_EQ(bad.value_or(7), 7);
  EXPECT_EQ(chain(3).Text(), "odd");
  EXPECT_FALSE(chain(2));
  Result<std::string> s = Unexpected(Error::New("x"));
  EXPECT_FALSE(s);
}

TEST(Bytes, VarintsMatchGo) {
  // Seven bits per byte, lowest first, the top bit set on all but the last: 300 is 2*128 + 44, so
  // 44 with the top bit is 0xac, then 0x02. UINT64_MAX takes ten bytes, the tenth holding one bit.
  struct Case {
    uint64_t v;
    std::vector<uint8_t> enc;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    ByteWriter w;
    w.Uvarint(c.v);
    EXPECT_EQ(w.Data(), c.enc) << c.v;
    ByteReader r(c.enc);
    EXPECT_EQ(r.Uvarint(), c.v);
    EXPECT_TRUE(r.ok() && r.AtEnd());
  }
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1}, INT64_MIN, INT64_MAX}) {
    ByteWriter w;
    w.Varint(v);
    ByteReader r(w.Data());
    EXPECT_EQ(r.Varint(), v);
  }
  // Signed values are zigzag-coded, 0, -1, 1 becoming 0, 1, 2, so -1 fits in one byte.
  ByteWriter m;
  m.Varint(-1);
  EXPECT_EQ(m.Data(), (Bytes{0x01}));
}

TEST(Bytes, BadInputFailsSticky) {
  // In the first input the tenth byte is 2, which would be bit 64; the second runs on to an
  // eleventh byte.
  const std::vector<std::vector<uint8_t>> overflow = {
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
  };
  for (const auto& in : overflow) {
    ByteReader r(in);
    r.Uvarint();
    EXPECT_TRUE(Is(r.Err(), ErrVarintOverflow));
  }
  const Bytes shortLen = {0x05, 'a', 'b'};
  ByteReader r(shortLen);
  EXPECT_TRUE(r.LengthPrefixed().empty());
  EXPECT_TRUE(Is(r.Err(), ErrShortBuffer));
  EXPECT_EQ(r.U32LE(), 0u) << "sticky after failure";
  // The prefix reads as 4294967295 with no byte behind it.
  const Bytes huge = {0xff, 0xff, 0xff, 0xff, 0x0f};
  ByteReader h(huge);
  EXPECT_TRUE(h.LengthPrefixed().empty());
  EXPECT_FALSE(h.ok());
  const Bytes be = {0x12, 0x34, 0x56, 0x78};
  ByteReader b(be);
  // Each read moves on two bytes: 12 34 is taken high byte first, then 56 78 low byte first.
  EXPECT_EQ(b.U16BE(), 0x1234);
  EXPECT_EQ(b.U16LE(), 0x7856);
}

}  // namespace
}  // namespace rodiravo::base
