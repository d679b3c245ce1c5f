/*
 * Checks the message and table codec against bytes written out by hand. Expected frames and
 * damaged input are hex text that fromHex turns into bytes, which are then compared with the
 * encoders' output or fed to the decoders. One test pins exact bytes, one sends a JSON object
 * through EncodeTable and back through DecodeTable, and one requires an error for malformed input.
 * The tests share no state and can run in any order.
 */
#include "internal/nusp/platforms/ubus/wire.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace rodiravo::nusp::platforms::ubus {
namespace {

// Spaces are skipped, so they can group fields freely. hi holds the first digit of a pair, with -1
// for none pending: "0a" stores 0, then pushes 0 << 4 | 10 = 10. Letters must be lowercase and
// digits must come in pairs.
std::vector<uint8_t> fromHex(std::string_view h) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : h) {
    if (c == ' ') continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// The golden frames of doc/ubus_native_frames.md.
TEST(UbusWire, GoldenFrames) {
  EXPECT_EQ(EncodeMessage({0, kMsgHello, 0, 0x100, {}}), fromHex("00 00 0000 00000100 00000004"));
  EXPECT_EQ(EncodeMessage({0, kMsgLookup, 1, 0, {StringAttr(kAttrObjPath, "network")}}),
            fromHex("00 04 0001 00000000 00000010 0200000c 6e6574776f726b00"));
  WireMessage inv{0, kMsgInvoke, 2, 0x1000, {U32Attr(kAttrObjID, 0x1000), StringAttr(kAttrMethod, "reload")}};
  inv.attrs.push_back({kAttrData, *EncodeTable(nlohmann::json{{"name", "system"}})});
  // The container length 0x30 is 4 + 8 + 12 + 24 = 48. The method attribute says 0x0b, its header
  // plus "reload" and a NUL; the pad byte after it counts only towards the container.
  const auto invBytes = fromHex(
      "00 05 0002 00001000 00000030 03000008 00001000 0400000b 72656c6f616400 00"
      " 07000018 83000013 0004 6e616d65 0000 73797374656d00 00");
  EXPECT_EQ(EncodeMessage(inv), invBytes);
  auto back = DecodeMessage(invBytes);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->type, kMsgInvoke);
  EXPECT_EQ(back->seq, 2);
  EXPECT_EQ(back->peer, 0x1000u);
  EXPECT_EQ(*AttrU32(*back->Find(kAttrObjID)), 0x1000u);
  EXPECT_EQ(*AttrString(*back->Find(kAttrMethod)), "reload");
  EXPECT_EQ(*DecodeTable(back->Find(kAttrData)->payload), (nlohmann::json{{"name", "system"}}));
  // A status message: status 4 (not found).
  EXPECT_EQ(EncodeMessage({0, kMsgStatus, 1, 0x100, {U32Attr(kAttrStatus, kStatusNotFound)}}),
            fromHex("00 01 0001 00000100 0000000c 01000008 00000004"));
}

TEST(UbusWire, TableRoundTripsEveryType) {
  // 1LL << 40 does not fit 32 bits, so it takes the int64 path, while -7 takes int32.
  const nlohmann::json v = {
      {"s", "text"},       {"empty", ""},        {"t", true},           {"f", false},
      {"i32", -7},         {"i64", 1LL << 40},   {"d", 2.5},            {"null", nullptr},
      {"list", {1, "a", {{"x", 1}}}},            {"nested", {{"deep", {{"k", "v"}}}}},
      {"", "blank key"},   {"utf8", "Grüße"},
  };
  auto enc = EncodeTable(v);
  ASSERT_TRUE(enc) << enc.error().Text();
  auto dec = DecodeTable(*enc);
  ASSERT_TRUE(dec) << dec.error().Text();
  EXPECT_EQ(*dec, v);
  // int16, not written by us, is read as a number.
  auto i16 = DecodeTable(fromHex("8600000a 0001 6100 fffe 0000"));
  ASSERT_TRUE(i16) << i16.error().Text();
  // The length 0x0a covers 4 header bytes, 4 for the padded name and 2 for the value; fffe is -2
  // in big-endian two's complement.
  EXPECT_EQ(*i16, (nlohmann::json{{"a", -2}}));
}

TEST(UbusWire, MalformedInputIsAnError) {
  const std::vector<std::pair<const char*, std::string>> frames = {
      {"short header", "00 00 0000 00000100 0000"},
      {"container below its header", "00 00 0000 00000100 00000003"},
      {"container id bits", "00 00 0000 00000100 01000004"},
      {"longer than given", "00 00 0000 00000100 00000010 02000008"},
      {"trailing bytes", "00 00 0000 00000100 00000004 00"},
      {"over the message cap", "00 00 0000 00000100 00f00000"},
      {"attribute overruns", "00 00 0000 00000100 00000008 02000010"},
      {"attribute below header", "00 00 0000 00000100 00000008 02000002"},
      {"named attribute at top", "00 00 0000 00000100 00000008 82000004"},
  };
  // In the overrun case the container's 8 bytes leave 4 for attributes, yet the attribute claims
  // 0x10.
  for (const auto& [name, hex] : frames) EXPECT_FALSE(DecodeMessage(fromHex(hex))) << name;

  const std::vector<std::pair<const char*, std::string>> tables = {
      {"entry without name header", "03000008 00000000"},
      {"name overruns", "83000008 0009 6100"},
      {"name not ended", "83000008 0001 6161"},
      {"string not ended", "8300000a 0001 6100 6162 0000"},
      {"int32 short", "8500000a 0001 6100 0001 0000"},
      {"int64 short", "8400000c 0001 6100 00000001"},
      {"unknown type", "8900000c 0001 6100 00000001"},
      {"cut header", "8300"},
  };
  for (const auto& [name, hex] : tables) EXPECT_FALSE(DecodeTable(fromHex(hex))) << name;

  // Nesting past the cap: each level is one table entry with an empty name.
  std::vector<uint8_t> deep;
  // Builds from the inside out, 66 levels against a cap of 64. Each pass adds 8 bytes, so the
  // outermost length is 528, stored big-endian as 00 02 10.
  for (size_t i = 0; i <= kMaxTableDepth + 1; ++i) {
    std::vector<uint8_t> e = {0x82, 0, 0, 0, 0, 0, 0, 0};
    e.insert(e.end(), deep.begin(), deep.end());
    const uint32_t len = static_cast<uint32_t>(e.size());
    e[1] = static_cast<uint8_t>(len >> 16);
    e[2] = static_cast<uint8_t>(len >> 8);
    e[3] = static_cast<uint8_t>(len);
    deep = std::move(e);
  }
  EXPECT_FALSE(DecodeTable(deep));
  EXPECT_FALSE(AttrString(WireAttr{kAttrMethod, {'a'}}));
  EXPECT_FALSE(AttrU32(WireAttr{kAttrObjID, {0, 1}}));
  EXPECT_FALSE(EncodeTable(nlohmann::json::array({1})));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms::ubus
