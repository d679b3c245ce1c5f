/*
 * Checks the spectral block encoder against hand-worked bytes, a decoder written here, and its
 * refusals. The golden cases fix the exact layout, while the round trip sends random scans through
 * the encoder and decodeSpectralBlock and compares each field. Times and bins travel as wrapping
 * differences from the scan before; RSSI, noise floor and peak index are sent as they are.
 */
#include "internal/nusp/spectral_block.hpp"

#include <gtest/gtest.h>

#include <random>

#include "internal/base/bytes.hpp"

namespace rodiravo::nusp {
namespace {

using B = std::vector<uint8_t>;

SpectralSample sample(uint32_t t, int16_t rssi, int16_t nf, uint16_t maxIndex, B bins) {
  return {t, rssi, nf, maxIndex, std::make_shared<const B>(std::move(bins))};
}

// The controller's reading of a block: running sums modulo 2^32 and 256.
std::vector<SpectralSample> decodeSpectralBlock(const B& block) {
  // A plain byte-at-a-time inverse of the encoder, so an error in faster difference code there
  // cannot cancel itself out here.
  base::ByteReader r(block);
  EXPECT_EQ(r.U8(), 0x53);
  EXPECT_EQ(r.U8(), 0x42);
  EXPECT_EQ(r.U8(), 1);
  EXPECT_EQ(r.U8(), 1);
  size_t bins = r.Uvarint(), n = r.Uvarint();
  std::vector<SpectralSample> out;
  uint32_t t = 0;
  B prev(bins);
  for (size_t i = 0; i < n && r.ok(); ++i) {
    t += uint32_t(r.Uvarint());
    // Values in a braced list are evaluated from left to right, so these reads follow the wire
    // order; ordinary call arguments would not promise that.
    SpectralSample s{t, int16_t(r.Varint()), int16_t(r.Varint()), uint16_t(r.Uvarint()), nullptr};
    auto raw = r.Take(bins);
    B cur(bins);
    // The first scan has no predecessor and carries its raw bins. Later ones add modulo 256: 66
    // after 200 gives 266, stored as 10.
    for (size_t k = 0; k < raw.size(); ++k) cur[k] = uint8_t(raw[k] + (i ? prev[k] : 0));
    prev = cur;
    s.Bins = std::make_shared<const B>(cur);
    out.push_back(s);
  }
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.Remaining(), 0u);
  return out;
}

TEST(SpectralBlock, GoldenBytes) {
  std::vector<SpectralSample> in{sample(1000, -1, -95, 3, {10, 20})};
  auto one = EncodeSpectralSampleBlock(in);
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(*one, (B{0x53, 0x42, 0x01, 0x01, 0x02, 0x01, 0xE8, 0x07, 0x01, 0xBD, 0x01, 0x03, 0x0A, 0x14}));

  // The time step is 250 (FA 01). RSSI -2 and noise floor -96 are zigzag varints of the values
  // themselves, 3 and 191. The bins are 200 - 10 = 190 (BE) and 5 - 20 = -15, which wraps to 241
  // (F1).
  in.push_back(sample(1250, -2, -96, 1, {200, 5}));
  auto two = EncodeSpectralSampleBlock(in);
  ASSERT_TRUE(two) << two.error().Text();
  B want{0x53, 0x42, 0x01, 0x01, 0x02, 0x02, 0xE8, 0x07, 0x01, 0xBD, 0x01, 0x03, 0x0A, 0x14,
         0xFA, 0x01, 0x03, 0xBF, 0x01, 0x01, 0xBE, 0xF1};
  EXPECT_EQ(*two, want);
  EXPECT_EQ(*in[0].Bins, (B{10, 20})) << "the caller's bins stay as they were";
}

TEST(SpectralBlock, StepsWrapAndRoundTrip) {
  // The clock wraps between these scans: 16 - 0xFFFFFFF0 is 32 modulo 2^32. Bin 0 falls from 200
  // to 10, which is 66 modulo 256.
  std::vector<SpectralSample> in{sample(0xFFFFFFF0u, 0, 0, 0, {200, 0}), sample(16, 0, 0, 0, {10, 255})};
  auto b = EncodeSpectralSampleBlock(in);
  ASSERT_TRUE(b) << b.error().Text();
  // Second record: time step 32, RSSI 0, NF 0, max 0, then the bin deltas.
  B tail(b->end() - 6, b->end());
  EXPECT_EQ(tail, (B{32, 0, 0, 0, 66, 255}));

  // Random bins reach every borrow case of the bin differences; 2045 bins
  // leave a tail that is not a whole word.
  std::mt19937 rng(1);
  for (size_t width : {size_t(2048), size_t(2045)}) {
    std::vector<SpectralSample> many;
    for (int i = 0; i < 64; ++i) {
      B bins(width);
      for (auto& v : bins) v = uint8_t(rng());
      many.push_back(sample(uint32_t(i) * 3000000u, int16_t(-i), int16_t(-100 + i), uint16_t(i * 31), bins));
    }
    auto big = EncodeSpectralSampleBlock(many);
    ASSERT_TRUE(big) << big.error().Text();
    // The bound is four leading bytes, three for the two counts, and per scan at most 5 + 3 + 3 +
    // 3 varint bytes before the bins.
    EXPECT_LE(big->size(), size_t(4 + 3 + 64 * (14 + 2048)));
    auto back = decodeSpectralBlock(*big);
    ASSERT_EQ(back.size(), many.size());
    for (size_t i = 0; i < many.size(); ++i) {
      EXPECT_EQ(back[i].TimestampMicros, many[i].TimestampMicros);
      EXPECT_EQ(back[i].RSSI, many[i].RSSI);
      EXPECT_EQ(back[i].NoiseFloor, many[i].NoiseFloor);
      EXPECT_EQ(back[i].MaxIndex, many[i].MaxIndex);
      EXPECT_EQ(*back[i].Bins, *many[i].Bins) << width << " bins, sample " << i;
    }
  }
}

TEST(SpectralBlock, RefusesWholeBlock) {
  auto of = [](size_t n, size_t bins) {
    std::vector<SpectralSample> v;
    for (size_t i = 0; i < n; ++i) v.push_back(sample(uint32_t(i), 0, 0, 0, B(bins, 1)));
    return v;
  };
  EXPECT_TRUE(EncodeSpectralSampleBlock({})->empty());
  EXPECT_TRUE(EncodeSpectralSampleBlock(of(1, 2048)));
  struct Case {
    std::vector<SpectralSample> in;
    std::string want;
  };
  // Sample 0 sets the width of 64 that sample 1 then misses by one bin.
  auto uneven = of(3, 64);
  uneven[1].Bins = std::make_shared<const B>(B(63));
  auto nullBins = of(1, 1);
  nullBins[0].Bins = nullptr;
  std::vector<Case> cases{
      {of(65, 4), "nusp: spectral block holds at most 64 samples, got 65"},
      {of(1, 0), "nusp: spectral bin count 0 out of range"},
      {nullBins, "nusp: spectral bin count 0 out of range"},
      {of(1, 2049), "nusp: spectral bin count 2049 out of range"},
      {uneven, "nusp: spectral sample 1 has 63 bins, want 64"},
  };
  for (const auto& c : cases) {
    auto r = EncodeSpectralSampleBlock(c.in);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // The largest accepted count, paired with the refusal of 65 above.
  EXPECT_TRUE(EncodeSpectralSampleBlock(of(64, 4)));
}

}  // namespace
}  // namespace rodiravo::nusp
