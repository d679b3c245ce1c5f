/*
 * Checks the history block against fixed bytes, by round trips and at its size limit. A decoder
 * written here reads the header, inflates the body when the flag asks for it and rebuilds the
 * samples, so the tests can compare them with the normalised input. Bad input is checked by its
 * exact error text, and the size test also reads the refused length from that text.
 */
#include "internal/nusp/wifi_history.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <limits>
#include <random>

#include "internal/base/bytes.hpp"

namespace rodiravo::nusp {
namespace {

using B = std::vector<uint8_t>;

Instant at(int64_t sec, int64_t ms = 0) { return Instant(std::chrono::seconds(sec) + std::chrono::milliseconds(ms)); }

B inflateRaw(const B& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  // 64 KiB is ample: 30 samples of 16 series at 10 bytes a value are 4800 bytes, plus a few
  // hundred for times, ids and bitmaps.
  B out(1 << 16);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = uInt(in.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  inflateEnd(&zs);
  return B(out.begin(), out.end() - zs.avail_out);
}

// A decoder of the block as the controller reads it, to check round trips.
std::vector<WiFiHistorySample> decode(const B& block) {
  EXPECT_GE(block.size(), 4u);
  EXPECT_EQ(block[0], 0x57);
  EXPECT_EQ(block[1], 0x48);
  EXPECT_EQ(block[2], 1);
  B body(block.begin() + 4, block.end());
  if (block[3] & 1) body = inflateRaw(body);
  base::ByteReader r(body);
  size_t n = r.Uvarint(), s = r.Uvarint();
  B ids;
  for (size_t i = 0; i < s; ++i) ids.push_back(r.U8());
  std::vector<WiFiHistorySample> out(n);
  int64_t t = 0;
  for (size_t k = 0; k < n; ++k) {
    // Starting from 0 lets the absolute first time be added like any difference.
    t += int64_t(r.Uvarint());
    out[k].Time = at(t);
  }
  for (uint8_t id : ids) {
    auto bm = r.Take((n + 7) / 8);
    uint64_t prev = 0;
    for (size_t k = 0; k < n; ++k) {
      // A clear bit means the sample has no value for this series and no bytes were written for
      // it, so nothing may be read here.
      if (!(bm[k / 8] >> (k % 8) & 1)) continue;
      // The unsigned sum wraps just as the encoder's subtraction did, which restores the extremes
      // exactly.
      prev += uint64_t(base::UnZigZag(r.Uvarint()));
      out[k].Values[id] = int64_t(prev);
    }
  }
  EXPECT_TRUE(r.ok());
  // Leftover bytes mean that the two sides disagree on the layout, even if the samples look right.
  EXPECT_EQ(r.Remaining(), 0u);
  return out;
}

TEST(WiFiHistoryBlock, ExampleBytes) {
  auto b = EncodeWiFiHistoryBlock({{at(300), {{1, -50}, {2, 7}}}, {at(360), {{1, -52}}}});
  ASSERT_TRUE(b.has_value());
  // After the header come 2 samples, 2 series and ids 1 and 2. ac 02 is 300 and 3c is 60. Series 1
  // has bitmap 03, then 63 for -50 and 03 for the step of -2; series 2 has bitmap 01 and 0e for 7.
  EXPECT_EQ(*b, (B{0x57, 0x48, 0x01, 0x00, 0x02, 0x02, 0x01, 0x02, 0xac, 0x02, 0x3c, 0x03, 0x63, 0x03, 0x01, 0x0e}));
}

TEST(WiFiHistoryBlock, EdgeCases) {
  auto seq = [](int n, int64_t first) {
    std::vector<WiFiHistorySample> v;
    for (int i = 0; i < n; ++i) v.push_back({at(first + i * 60), {{1, i}}});
    return v;
  };
  std::vector<WiFiHistorySample> reversed = seq(5, 1000);
  std::reverse(reversed.begin(), reversed.end());
  std::vector<WiFiHistorySample> ids16{{at(100), {}}}, ids17{{at(100), {}}};
  for (int i = 1; i <= 16; ++i) ids16[0].Values[uint8_t(i)] = i;
  ids17[0].Values = ids16[0].Values;
  ids17[0].Values[17] = 17;
  struct Case {
    const char* name;
    std::vector<WiFiHistorySample> in;
    std::vector<WiFiHistorySample> want;  // decoded
    std::string err;
  };
  auto s31 = seq(31, 1000);
  std::vector<Case> cases = {
      {"newest 30 of 31", s31, std::vector<WiFiHistorySample>(s31.begin() + 1, s31.end()), ""},
      {"same second: the later wins whole", {{at(500, 200), {{1, 1}, {2, 2}}}, {at(500, 900), {{3, 3}}}},
       {{at(500), {{3, 3}}}}, ""},
      {"newest first given", reversed, seq(5, 1000), ""},
      {"empty values and id 0 count in N", {{at(10), {}}, {at(11), {{0, 5}}}, {at(12), {{4, -1}}}},
       {{at(10), {}}, {at(11), {}}, {at(12), {{4, -1}}}}, ""},
      {"extremes wrap", {{at(1), {{1, std::numeric_limits<int64_t>::max()}}}, {at(2), {{1, std::numeric_limits<int64_t>::min()}}},
                         {at(3), {{1, std::numeric_limits<int64_t>::max()}}}, {at(4), {{1, 0}}}},
       {{at(1), {{1, std::numeric_limits<int64_t>::max()}}}, {at(2), {{1, std::numeric_limits<int64_t>::min()}}},
        {at(3), {{1, std::numeric_limits<int64_t>::max()}}}, {at(4), {{1, 0}}}}, ""},
      {"16 series", ids16, ids16, ""},
      {"17 series", ids17, {}, "nusp: WiFi history holds at most 16 series, got 17"},
      {"before 1970 dropped", {{at(-5), {{1, 1}}}, {at(7), {{1, 2}}}}, {{at(7), {{1, 2}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = EncodeWiFiHistoryBlock(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    // Decoded times are whole seconds, which is why the row given 500.2 and 500.9 expects 500.
    EXPECT_EQ(decode(*b), c.want);
  }
  // An unset time is dropped, and with no sample left there is not even a header, so this result
  // cannot go through decode.
  auto none = EncodeWiFiHistoryBlock({{Instant{}, {{1, 1}}}});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(WiFiHistoryBlock, CompressedWhenShorterAndInflatesBack) {
  std::vector<WiFiHistorySample> in;
  // Values that never change give zero differences after the first, and such runs deflate well.
  for (int i = 0; i < 30; ++i) in.push_back({at(1000 + i * 60), {{16, 123456}, {17, 654321}, {18, 1000}, {19, 2000}}});
  auto b = EncodeWiFiHistoryBlock(in);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)[3], 0x01);
  EXPECT_EQ(decode(*b), in);
}

TEST(WiFiHistoryBlock, SizeLimit) {
  // Random 10-byte deltas in every series make a block well over the limit;
  // zeroing the first k values shrinks it. Near the k where it starts to fit,
  // the length of the very last delta (1 to 10 bytes) steps the size finely.
  std::mt19937_64 rng(7);
  std::vector<WiFiHistorySample> base;
  for (int i = 0; i < 30; ++i) {
    WiFiHistorySample s{at(1000 + i), {}};
    for (int id = 1; id <= 16; ++id) s.Values[uint8_t(id)] = int64_t(rng());
    base.push_back(s);
  }
  auto with = [&](int k, int len) {
    auto in = base;
    // Counts through the values sample by sample: j = 17 is series 2 of the second sample.
    for (int j = 0; j < k; ++j) in[j / 16].Values[uint8_t(j % 16 + 1)] = 0;
    // Gives the smallest power of two whose ZigZag form takes len bytes: for len 2 it is 64, which
    // becomes 128, the first two-byte number.
    int64_t d = len == 1 ? 0 : int64_t(1) << (7 * (len - 1) - 1);
    in[29].Values[16] = int64_t(uint64_t(in[28].Values[16]) + uint64_t(d));
    return EncodeWiFiHistoryBlock(in);
  };
  auto big = with(0, 10);
  ASSERT_FALSE(big.has_value());
  int lo = 0, hi = 28 * 16;  // with(hi) fits
  ASSERT_TRUE(with(hi, 10).has_value());
  // Throughout the search lo is a k that was refused and hi one that fitted, so it ends with the
  // two side by side.
  while (hi - lo > 1) {
    int mid = (lo + hi) / 2;
    (with(mid, 10).has_value() ? hi : lo) = mid;
  }
  size_t largestOK = 0, smallestFail = SIZE_MAX;
  for (int k = std::max(0, hi - 4); k <= hi + 4; ++k) {
    for (int len = 1; len <= 10; ++len) {
      auto b = with(k, len);
      if (b.has_value()) {
        largestOK = std::max(largestOK, b->size());
        continue;
      }
      size_t n = 0;
      ASSERT_EQ(std::sscanf(b.error().Text().c_str(), "nusp: WiFi history block of %zu bytes exceeds 4096", &n), 1)
          << b.error().Text();
      smallestFail = std::min(smallestFail, n);
    }
  }
  EXPECT_LE(largestOK, 4096u);
  EXPECT_GT(smallestFail, 4096u);
  // Without this the test could pass on blocks far below the limit and prove little about 4096.
  EXPECT_GE(largestOK, 4090u);  // the search came near the limit
}

}  // namespace
}  // namespace rodiravo::nusp
