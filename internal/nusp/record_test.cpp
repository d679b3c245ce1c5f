/*
 * Checks the record encoder and decoder against byte strings written out by hand, then against
 * each other on larger messages. A fixture installs a small process registry before each test,
 * because ids and paths in the records are resolved through that shared state, and puts an empty
 * one back afterwards. Most tests build a message or a raw body, join it to a fixed 8-byte header,
 * and compare exact bytes, decoded fields or error texts. The rest cover list depth, unknown ids,
 * truncation at each length, and the size bound for compressed bodies.
 */
#include "internal/nusp/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "internal/nusp/registry.hpp"

namespace rodiravo::nusp {
namespace {

using B = std::vector<uint8_t>;

// Registry of three paths: ids A=1, Device.DeviceInfo.HostName=2,
// Device.Time.Enable=3, fingerprint 0xF8CF.
class RecordTest : public ::testing::Test {
 protected:
  // The paths are passed out of order on purpose: ids come from the sorted list, so "A" gets 1
  // although it is second here.
  void SetUp() override {
    SetProcessRegistry(BuildRegistry({"Device.Time.Enable", "A", "Device.DeviceInfo.HostName"}));
  }
  // The registry is process-wide, so without this the ids would still resolve in whichever test
  // runs next.
  void TearDown() override { SetProcessRegistry(BuildRegistry({})); }

  // Multi-byte header fields are little-endian, so fingerprint 0xF8CF appears as CF F8. The flags
  // sit at offset 5, followed by two reserved bytes.
  static B header(uint8_t flags) { return {'N', 'U', 0x01, 0xCF, 0xF8, flags, 0x00, 0x00}; }
  static B cat(B a, const B& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // Appends to the field list directly instead of using a setter, so the field carries no id. That
  // is why "A" is expected inline as 00 01 'A' although the registry knows it.
  static Message oneField(Value v, std::string path = "A") {
    Message m;
    m.MutableFields().emplace_back(std::move(path), std::move(v));
    return m;
  }
  // Success maps to "ok", so a table entry that unexpectedly decodes fails the text comparison
  // instead of reading an error that isn't there.
  static std::string errText(const base::Result<Message>& r) {
    return r ? std::string("ok") : r.error().Text();
  }

  const Encoder plain_{EncodeOptions{}};
  const Encoder packed_{EncodeOptions{.Compress = true}};
  const Decoder keep_{DecodeOptions{}};
};

void expectSameMessage(const Message& a, const Message& b) {
  EXPECT_EQ(a.DeviceID, b.DeviceID);
  EXPECT_EQ(a.Timestamp, b.Timestamp);
  // The size check has to come before the loop, which indexes both lists by the same i. A fatal
  // failure here returns only from this helper; the calling test carries on.
  ASSERT_EQ(a.Fields().size(), b.Fields().size());
  for (size_t i = 0; i < a.Fields().size(); ++i) {
    EXPECT_EQ(a.Fields()[i].ID(), b.Fields()[i].ID()) << i;
    EXPECT_EQ(a.Fields()[i].Path, b.Fields()[i].Path) << i;
    EXPECT_EQ(a.Fields()[i].Val, b.Fields()[i].Val) << i;
  }
}

TEST_F(RecordTest, ValuePayloadsGolden) {
  struct Case {
    Value v;
    B payload;  // tag byte and payload
  } cases[] = {
      {Value{}, {0x00}},
      {Bool(false), {0x01}},
      {Bool(true), {0x02}},
      {Uint(5), {0x03, 0x05}},
      {Uint(300), {0x03, 0xAC, 0x02}},
      {Uint(UINT64_MAX), {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {Int(-1), {0x04, 0x01}},
      {Int(1), {0x04, 0x02}},
      {Int(-64), {0x04, 0x7F}},
      {Int(64), {0x04, 0x80, 0x01}},
      {Int(INT64_MIN), {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {Float(1.0), {0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
      {Float(-2.5), {0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC0}},
      {String("hi"), {0x06, 0x02, 'h', 'i'}},
      {String(""), {0x06, 0x00}},
      {Bytes(B{0xDE, 0xAD}), {0x07, 0x02, 0xDE, 0xAD}},
      {Time(Instant(std::chrono::nanoseconds(-1))), {0x08, 0x01}},
      {Time(Instant(std::chrono::nanoseconds(1700000000000000000LL))),
       {0x08, 0x80, 0x80, 0xD0, 0xE2, 0xC6, 0xBF, 0xCE, 0x97, 0x2F}},
      {IP4(B{1, 2, 3, 4}), {0x09, 1, 2, 3, 4}},
      {IP6(B{1, 2, 3, 4}), {0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4}},
      {IP4Prefix(B{10, 0, 0, 0}, B{255, 0, 0, 0}), {0x0B, 10, 0, 0, 0, 8}},
      {IP6Prefix(B(16, 0), B(8, 0xFF)), cat({0x0C}, cat(B(16, 0), {64}))},
      {MAC(B{1, 2, 3, 4, 5, 6}), {0x0D, 1, 2, 3, 4, 5, 6}},
      {List({Uint(1), List({}), String("a")}), {0x0E, 0x03, 0x03, 0x01, 0x0E, 0x00, 0x06, 0x01, 'a'}},
  };
  for (const auto& c : cases) {
    // The four bytes before the payload are the field count 1, id 0 meaning an inline path
    // follows, path length 1 and 'A'.
    B want = cat(header(0), cat({0x01, 0x00, 0x01, 'A'}, c.payload));
    B got = plain_.Encode(oneField(c.v));
    EXPECT_EQ(got, want) << ValueToString(c.v);
    // Decodes the handwritten bytes rather than the encoder's output, so a mistake shared by both
    // directions can't cancel itself out.
    auto back = keep_.Decode(want);
    ASSERT_TRUE(back) << back.error().Text();
    ASSERT_EQ(back->Fields().size(), 1u);
    EXPECT_EQ(back->Fields()[0].Val, c.v) << ValueToString(c.v);
  }
}

TEST_F(RecordTest, ShortFixedWidthValuesArePadded) {
  // FromParts can make an address shorter than its type. The payload has no length byte, so the
  // encoder must fill it to full width with zeros at the end: 07 08 becomes 7.8.0.0.
  B got = plain_.Encode(oneField(Value::FromParts(TypeTag::kIP4, 0, 0, "\x07\x08")));
  EXPECT_EQ(got, cat(header(0), {0x01, 0x00, 0x01, 'A', 0x09, 7, 8, 0, 0}));
  got = plain_.Encode(oneField(Value::FromParts(TypeTag::kMAC, 0, 0, "")));
  EXPECT_EQ(got, cat(header(0), {0x01, 0x00, 0x01, 'A', 0x0D, 0, 0, 0, 0, 0, 0}));
}

TEST_F(RecordTest, HeaderAndBodyGolden) {
  Message empty;
  B nine = cat(header(0), {0x00});
  EXPECT_EQ(plain_.Encode(empty), nine);
  EXPECT_EQ(SharedCompressingEncoder().Encode(empty), nine);  // under 10 bytes: never compressed

  Message m;
  m.DeviceID = "dev";
  m.Timestamp = Instant(std::chrono::nanoseconds(1));
  m.SetUint("A", 5);         // registered: written by id
  m.SetBool("B.C", true);    // inline path
  EXPECT_EQ(m.Fields()[0].ID(), 1);
  // Device id "dev" with its length, timestamp 1 as zigzag 02, then field count 2. The first field
  // is id 1 with no path, tag 03 and value 5; the second is id 0, path length 3, "B.C" and the tag
  // for true.
  B body = {0x03, 'd', 'e', 'v', 0x02, 0x02, 0x01, 0x03, 0x05, 0x00, 0x03, 'B', '.', 'C', 0x02};
  EXPECT_EQ(SharedPlainEncoder().Encode(m), cat(header(0x06), body));
  // Skips the four device id bytes and the one timestamp byte. With both options off the body
  // starts at the field count, and the flags must be clear to match.
  EXPECT_EQ(plain_.Encode(m), cat(header(0x00), B(body.begin() + 5, body.end())));

  // Device id option on but no device id: flag clear, no bytes.
  Message noID;
  noID.Timestamp = Instant(std::chrono::nanoseconds(-2));
  // The body is zigzag(-2) = 3 followed by a field count of 0.
  EXPECT_EQ(SharedPlainEncoder().Encode(noID), cat(header(0x04), {0x03, 0x00}));

  // Ids cleared: every path inline.
  m.ResetAllFieldIDs();
  // Only the first field changes: id 1 becomes 00 01 'A', one byte turning into three.
  EXPECT_EQ(plain_.Encode(m), cat(header(0), {0x02, 0x00, 0x01, 'A', 0x03, 0x05, 0x00, 0x03, 'B', '.', 'C', 0x02}));

  auto back = SharedDecoder().Decode(cat(header(0x06), body));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DeviceID, "dev");
  EXPECT_EQ(back->Timestamp, Instant(std::chrono::nanoseconds(1)));
  ASSERT_EQ(back->Fields().size(), 2u);
  EXPECT_EQ(back->Fields()[0].ID(), 1);
  EXPECT_EQ(back->Fields()[0].Path, "A");
  EXPECT_EQ(back->Fields()[1].Path, "B.C");
}

TEST_F(RecordTest, CompressedGolden) {
  Message m = oneField(String(std::string(20, 'a')));
  B body = cat({0x01, 0x00, 0x01, 'A', 0x06, 0x14}, B(20, 'a'));
  // After the header comes the raw size, 0x1A = 26, in four little-endian bytes. Token 7F means 7
  // literals, which run up to the first 'a', and a match length that continues in another byte.
  // Offset 1 repeats that 'a' for 15 + 4 + 0 = 19 bytes, and 7 + 19 = 26. The last 00 is a closing
  // token with no literals.
  B rec = cat(header(0x01), {0x1A, 0x00, 0x00, 0x00, 0x7F, 0x01, 0x00, 0x01, 'A', 0x06, 0x14, 'a', 0x01, 0x00,
                             0x00, 0x00});
  EXPECT_EQ(packed_.Encode(m), rec);
  EXPECT_EQ(plain_.Encode(m), cat(header(0), body));
  for (B in : {rec, B(rec.begin(), rec.end() - 1)}) {  // the empty final token may be cut
    auto back = keep_.Decode(in);
    ASSERT_TRUE(back) << back.error().Text();
    expectSameMessage(*back, m);
  }
  // Cut anywhere else, or declared too long: refused.
  for (size_t cut = 0; cut + 1 < rec.size(); ++cut) {
    // The loop stops before the cut that drops just the closing token, since that one is accepted
    // above.
    EXPECT_FALSE(keep_.Decode(B(rec.begin(), rec.begin() + static_cast<long>(cut)))) << cut;
  }
  B longer = rec;
  // Byte 8 is the low byte of the raw size, so this declares 27 bytes while the block still yields
  // 26.
  longer[8] = 0x1B;
  EXPECT_EQ(errText(keep_.Decode(longer)), "nusp/lz4: decompressed size mismatch");
}

TEST_F(RecordTest, DecodeErrors) {
  auto rec = [&](B body) { return cat(header(0), body); };
  // Eight lists holding one item each, around an empty ninth: one level more than kMaxListDepth.
  B nested9 = {0x01, 0x00, 0x01, 'A'};
  for (int i = 0; i < 8; ++i) nested9.insert(nested9.end(), {0x0E, 0x01});
  nested9.insert(nested9.end(), {0x0E, 0x00});
  struct Case {
    B in;
    std::string want;
  } cases[] = {
      {{'N', 'U', 0x01, 0, 0, 0, 0}, "nusp: truncated frame"},
      {{'X', 'X', 0x02, 0, 0, 0, 0}, "nusp: truncated frame"},  // length is checked first
      {{'N', 'X', 0x02, 0, 0, 0, 0, 0, 0}, "nusp: bad frame magic"},
      {{'N', 'U', 0x02, 0, 0, 0, 0, 0, 0}, "nusp: unsupported frame version"},
      {{'N', 'U', 0x01, 0, 0, 0, 0, 0}, "unexpected EOF"},  // no field count
      {cat({'N', 'U', 0x01, 0, 0, 0x01, 0, 0}, {0x09, 0, 0}), "nusp: truncated frame"},
      {rec(cat({0xE8, 0x07}, B(10, 0))), "nusp: truncated frame"},  // 1000 fields, 10 bytes
      {rec({0x01, 0x00, 0x05, 'A'}), "unexpected EOF"},
      {rec({0x01, 0x00, 0x01, 'A', 0x0F}), "nusp: unknown type tag"},
      {rec({0x01, 0x00, 0x01, 'A', 0xFF}), "nusp: unknown type tag"},
      {rec({0x01, 0x00, 0x01, 'A', 0x03, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}),
       "nusp: uvarint overflow"},
      {rec({0x01, 0x00, 0x01, 'A', 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       "nusp: uvarint overflow"},
      {rec({0x01, 0x00, 0x01, 'A', 0x03, 0x80}), "unexpected EOF"},
      {rec({0x01, 0x00, 0x01, 'A', 0x05, 1, 2, 3, 4, 5, 6, 7}), "unexpected EOF"},
      {rec({0x01, 0x00, 0x01, 'A', 0x0A, 1, 2, 3}), "unexpected EOF"},
      {rec({0x01, 0x00, 0x01, 'A', 0x06, 0x09, 'x'}), "unexpected EOF"},
      {rec({0x01, 0x00, 0x01, 'A', 0x0E, 0x05, 0x00}), "nusp: truncated frame"},  // items past the end
      {rec({0x01, 0x09, 0x0F}), "nusp: unknown type tag"},  // unknown id: value still read
      {rec(nested9), "nusp: list nesting too deep"},
      {cat({'N', 'U', 0x01, 0, 0, 0x01, 0, 0}, {0x00, 0x00, 0x00, 0x01, 0x00}),
       "nusp/lz4: declared raw size out of range"},
  };
  // Checks run in the order length, magic, version, as the mixed-fault cases show. Counts are
  // compared with the bytes left, so a huge count fails before its items are read. A tenth varint
  // byte of 02 would set bit 64 and overflows. The last case declares 16 MiB over a one-byte block
  // and is refused by the size range, although a real block of that raw size is accepted further
  // down.
  for (const auto& c : cases) {
    EXPECT_EQ(errText(keep_.Decode(c.in)), c.want) << testing::PrintToString(c.in);
    // Skipping unknown ids must not soften any of these errors, so both decoders have to agree.
    EXPECT_EQ(errText(SharedDecoder().Decode(c.in)), c.want);
  }
  // The table compares texts only. These lines check that the result also matches the exported
  // error objects, which is what callers test with base::Is.
  EXPECT_TRUE(base::Is(keep_.Decode(rec({0x01, 0x00, 0x01, 'A', 0x0F})).error(), ErrUnknownTypeTag));
  EXPECT_TRUE(base::Is(keep_.Decode(B{'N', 'X', 1, 0, 0, 0, 0, 0}).error(), ErrBadFrameMagic));
  EXPECT_TRUE(base::Is(keep_.Decode(B{'N', 'U', 2, 0, 0, 0, 0, 0}).error(), ErrUnsupportedFrameVersion));
  EXPECT_TRUE(base::Is(keep_.Decode(B{'N', 'U', 1}).error(), ErrTruncatedFrame));
  EXPECT_TRUE(base::Is(keep_.Decode(rec({0x01, 0x00})).error(), ErrUnexpectedEOF));

  // Eight levels decode, and the encoder writes nine.
  B nested8 = {0x01, 0x00, 0x01, 'A'};
  // Seven wrappers plus the empty list inside make eight levels, exactly the limit.
  for (int i = 0; i < 7; ++i) nested8.insert(nested8.end(), {0x0E, 0x01});
  nested8.insert(nested8.end(), {0x0E, 0x00});
  EXPECT_EQ(errText(keep_.Decode(rec(nested8))), "ok");
  Value deep = List({});
  // Starts from one empty list, so eight more wrappers give nine levels. The bytes are the same
  // nested9 that the decoder refuses.
  for (int i = 0; i < 8; ++i) deep = List({deep});
  EXPECT_EQ(plain_.Encode(oneField(deep)), rec(nested9));
}

TEST_F(RecordTest, ToleratedAndUnknownIDs) {
  // Other fingerprint, unknown flag bits, reserved bytes, trailing bytes.
  B odd = {'N', 'U', 0x01, 0x12, 0x34, 0xF0, 0xAB, 0xCD, 0x01, 0x00, 0x01, 'A', 0x03, 0x05, 0xEE, 0xFF};
  // The count says one field, which ends at 05; EE FF is left over and ignored.
  auto m = keep_.Decode(odd);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->Fields().size(), 1u);
  EXPECT_EQ(m->Fields()[0].Val, Uint(5));

  // ids: 2 known, 9 unknown, 65,537 reads as 1.
  B ids = cat(header(0), {0x03, 0x02, 0x03, 0x07, 0x09, 0x06, 0x01, 'x', 0x81, 0x80, 0x04, 0x01});
  // The third id is the varint 81 80 04 = 1 + (4 << 14) = 65537, and its low 16 bits are 1.
  // Skipping id 9 still requires parsing its string, or the next field's start would be unknown.
  auto skipped = SharedDecoder().Decode(ids);
  ASSERT_TRUE(skipped);
  ASSERT_EQ(skipped->Fields().size(), 2u);
  EXPECT_EQ(skipped->Fields()[0].Path, "Device.DeviceInfo.HostName");
  EXPECT_EQ(skipped->Fields()[1].ID(), 1);
  EXPECT_EQ(skipped->Fields()[1].Path, "A");
  auto kept = keep_.Decode(ids);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->Fields().size(), 3u);
  EXPECT_EQ(kept->Fields()[1].ID(), 9);
  // A kept unknown field has its id and value but an empty path, because the registry has no text
  // for 9.
  EXPECT_EQ(kept->Fields()[1].Path, "");
  EXPECT_EQ(kept->Fields()[1].Val, String("x"));
}

// Makes a repeatable message of n + 1 fields. The seed is fixed and values come from rng() with
// plain arithmetic, not library distributions, whose results may differ between standard
// libraries. Each path contains i and so is unique, while the long common prefixes give the
// compressor something to work on.
Message bigMessage(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Message m;
  m.DeviceID = "nrv-0123456789abcdef";
  m.Timestamp = Instant(std::chrono::nanoseconds(1700000000123456789LL));
  for (size_t i = 0; i < n; ++i) {
    std::string p = "Device.WiFi.AccessPoint." + std::to_string(i % 50 + 1) + ".AssociatedDevice." +
                    std::to_string(i) + ".";
    switch (i % 8) {
      case 0: m.SetString(p + "MACAddress", "aa:bb:cc:" + std::to_string(rng() % 100)); break;
      case 1: m.SetInt(p + "SignalStrength", -static_cast<int64_t>(rng() % 90)); break;
      case 2: m.SetUint(p + "BytesSent", rng()); break;
      case 3: m.Set(p + "Rate", Float(static_cast<double>(rng() % 1000) / 7.0)); break;
      case 4: m.Set(p + "IPv6", IP6(B{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i)})); break;
      case 5: m.Set(p + "Seen", Time(Instant(std::chrono::seconds(1700000000 + static_cast<int64_t>(i))))); break;
      case 6: m.Set(p + "Tags", List({String("a"), Uint(i), List({Bool(i % 2 == 0)})})); break;
      default: m.Set(p + "Blob", Bytes(B(rng() % 40, static_cast<uint8_t>(i)))); break;
    }
  }
  m.SetString("Device.DeviceInfo.HostName", "router");  // registered: id form
  return m;
}

TEST_F(RecordTest, RoundTrips) {
  Message m = bigMessage(3000, 1);
  for (const Encoder* enc : {&plain_, &packed_, &SharedPlainEncoder(), &SharedCompressingEncoder()}) {
    B rec = enc->Encode(m);
    // The message is large and repetitive enough to compress, so the flag must follow the option
    // exactly.
    EXPECT_EQ((rec[5] & kFlagCompressed) != 0, enc->Options().Compress);
    auto back = keep_.Decode(rec);
    ASSERT_TRUE(back) << back.error().Text();
    // Options that are off lose data by design, so the expected message drops the same parts
    // before the comparison.
    Message want = m;
    if (!enc->Options().IncludeDeviceID) want.DeviceID.clear();
    if (!enc->Options().IncludeTimestamp) want.Timestamp.reset();
    expectSameMessage(*back, want);
  }
  // The decoded message owns its bytes: the record can go away.
  B rec = SharedCompressingEncoder().Encode(m);
  auto back = SharedDecoder().Decode(rec);
  // Overwriting before freeing means a view left pointing into the record would most likely show
  // up as a mismatch.
  std::fill(rec.begin(), rec.end(), 0);
  rec.clear();
  rec.shrink_to_fit();
  ASSERT_TRUE(back);
  expectSameMessage(*back, m);
}

// Uses a plain record because a compressed one may lose its closing token and still decode.
TEST_F(RecordTest, EveryTruncationOfAPlainRecordFails) {
  Message m = bigMessage(40, 2);
  B rec = SharedPlainEncoder().Encode(m);
  ASSERT_TRUE(SharedDecoder().Decode(rec));
  for (size_t cut = 0; cut < rec.size(); ++cut) {
    auto got = SharedDecoder().Decode(std::span<const uint8_t>(rec.data(), cut));
    ASSERT_FALSE(got) << "cut at " << cut;
    const std::string& t = got.error().Text();
    // Both errors are legitimate: a cut can leave a count larger than the remaining bytes, or end
    // inside a value.
    EXPECT_TRUE(t == "nusp: truncated frame" || t == "unexpected EOF") << cut << ": " << t;
  }
}

TEST_F(RecordTest, BodyAboveTheDecompressBoundIsWrittenPlain) {
  // 16 MiB + 1 of body: compressible, but a compressed copy could not be read.
  const size_t want = static_cast<size_t>(kLz4MaxRawSize) + 1;
  const size_t blobLen = want - 9;  // count, id, path len, 'A', tag, 4-byte length
  Message m = oneField(Bytes(B(blobLen, 'z')));
  B rec = packed_.Encode(m);
  ASSERT_EQ(rec.size(), 8 + want);
  EXPECT_EQ(rec[5] & kFlagCompressed, 0);
  auto back = keep_.Decode(rec);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Fields()[0].Val.AsString().size(), blobLen);

  // The same body compressed by hand is refused by the bound.
  B body(rec.begin() + 8, rec.end());
  // Calls the compressor directly, since the encoder would write this body plain.
  lz4State st;
  auto blk = st.compress(body);
  ASSERT_TRUE(blk);
  // The size bytes 01 00 00 01 read as 0x01000001, which is 16 MiB + 1.
  B packedRec = cat(header(0x01), {0x01, 0x00, 0x00, 0x01});
  packedRec.insert(packedRec.end(), blk->begin(), blk->end());
  EXPECT_EQ(errText(keep_.Decode(packedRec)), "nusp/lz4: declared raw size out of range");

  // Exactly 16 MiB still compresses and reads back.
  Message at = oneField(Bytes(B(blobLen - 1, 'z')));
  // One blob byte fewer brings the body to exactly the bound, which is inclusive for both writing
  // and reading.
  B rec2 = packed_.Encode(at);
  EXPECT_EQ(rec2[5] & kFlagCompressed, kFlagCompressed);
  auto back2 = keep_.Decode(rec2);
  ASSERT_TRUE(back2) << back2.error().Text();
  EXPECT_EQ(back2->Fields()[0].Val.AsString().size(), blobLen - 1);
}

}  // namespace
}  // namespace rodiravo::nusp
