/*
 * Tests the block coder from three sides: exact bytes for small inputs, round trips over generated
 * data, and hand-built or cut blocks that must fail with a given error. The generators are
 * deterministic, so a failure repeats on the next run. shapeOf reads a finished block on its own,
 * which lets the tests check match lengths without relying on the decoder. Blocks from liblz4
 * check that the decoder also reads another encoder's output, and the last test covers reuse of
 * pooled states.
 */
#include "internal/nusp/lz4.hpp"

#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>

#include <random>
#include <string>

#include "internal/nusp/record.hpp"

namespace rodiravo::nusp {
namespace {

using B = std::vector<uint8_t>;

B bytesOf(std::string_view s) { return B(s.begin(), s.end()); }

// Inputs that look like what the system compresses, plus the hard cases.
B tr181Text(size_t n) {
  // The three counters cycle after 37, 11 and 50 lines, so a whole line comes back only after
  // 20350 lines, while parts of it repeat much sooner.
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    s += "Device.WiFi.AccessPoint." + std::to_string(i % 37 + 1) + ".AssociatedDevice." +
         std::to_string(i % 11 + 1) + ".SignalStrength=-" + std::to_string(40 + i * 7 % 50) + "\n";
  }
  // Cuts the last line wherever n falls, so the length is exact and the text may end in the middle
  // of a name.
  s.resize(n);
  return bytesOf(s);
}

B jsonText(size_t n) {
  std::string s = "[";
  for (int i = 0; s.size() < n; ++i) {
    // The product is unsigned and wraps, which scatters the values: i = 0 gives 0 and i = 1 gives
    // 35761. The cut below can leave invalid JSON, but here only the bytes matter.
    s += R"({"path":"Device.IP.Interface.)" + std::to_string(i) +
         R"(.Stats.BytesSent","value":)" + std::to_string(i * 2654435761u % 100000) + R"(,"ok":true},)";
  }
  s.resize(n);
  return bytesOf(s);
}

B randomBytes(size_t n, uint32_t seed) {
  // A fixed seed gives the same bytes on each run; the low 8 bits of each draw are kept.
  std::mt19937 rng(seed);
  B b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

B periodic(size_t n, size_t period) {
  B b(n);
  // Period 3 gives abcabc. Longer periods wrap past 255 in the cast (index 159 gives 0), yet the
  // sequence still repeats at the full period.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>('a' + i % period);
  return b;
}

// Mostly text with random holes: many short matches and literal runs.
B mixed(size_t n, uint32_t seed) {
  B b = tr181Text(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; i += 1 + rng() % 64) b[i] = static_cast<uint8_t>(rng());
  return b;
}

std::vector<std::pair<std::string, B>> corpus() {
  std::vector<std::pair<std::string, B>> c;
  // The sizes sit on the edges of the format: 9 and 10 around the smallest compressible input, 15
  // and 16 around the token's literal nibble, and 270 = 15 + 255, where an extension needs a
  // second byte.
  for (size_t n : {0, 1, 9, 10, 11, 12, 15, 16, 19, 20, 31, 64, 255, 256, 270, 1000}) {
    c.emplace_back("text" + std::to_string(n), tr181Text(n));
    c.emplace_back("zeros" + std::to_string(n), B(n, 0));
    c.emplace_back("random" + std::to_string(n), randomBytes(n, static_cast<uint32_t>(n)));
  }
  c.emplace_back("text64k", tr181Text(65536));
  c.emplace_back("text1M", tr181Text(1 << 20));
  c.emplace_back("json300k", jsonText(300000));
  c.emplace_back("mixed200k", mixed(200000, 7));
  c.emplace_back("period3", periodic(100000, 3));
  c.emplace_back("period7", periodic(70001, 7));
  // A distance of 300 needs both offset bytes, 0x2C then 0x01; the shorter periods leave the high
  // one at zero.
  c.emplace_back("period300", periodic(150000, 300));
  c.emplace_back("random1M", randomBytes(1 << 20, 1));
  c.emplace_back("zeros3M", B(3 << 20, 0));
  c.emplace_back("text4M", tr181Text(4 << 20));
  return c;
}

// Walks a block and reports its longest match and sequence count.
struct BlockShape {
  size_t sequences = 0;
  size_t longestMatch = 0;
  bool endsWithEmptyToken = false;
};
// Reads without bounds checks, so it takes only complete, well-formed blocks such as compress
// returns; a cut block would be read past its end.
BlockShape shapeOf(const B& blk) {
  BlockShape s;
  size_t i = 0;
  while (i < blk.size()) {
    uint8_t t = blk[i++];
    size_t lit = t >> 4;
    if (lit == 15) {
      uint8_t b;
      do { b = blk[i++]; lit += b; } while (b == 255);
    }
    i += lit;
    // The closing token counts too, so one match followed by an empty token gives 2 sequences.
    ++s.sequences;
    if (i == blk.size()) {
      s.endsWithEmptyToken = (t == 0);
      break;
    }
    i += 2;
    size_t ml = (t & 15u) + 4;
    if ((t & 15u) == 15) {
      uint8_t b;
      do { b = blk[i++]; ml += b; } while (b == 255);
    }
    s.longestMatch = std::max(s.longestMatch, ml);
  }
  return s;
}

TEST(Lz4, GoldenBlocks) {
  lz4State st;
  for (size_t n = 0; n < 10; ++n) EXPECT_FALSE(st.compress(B(n, 'a'))) << n;
  B ten;
  for (uint8_t i = 0; i < 10; ++i) ten.push_back(i);
  EXPECT_FALSE(st.compress(ten));  // its 11-byte block is not shorter

  // Twenty 0x61 bytes become one literal and a match of 19 at distance 1. The stored length 19 - 4
  // = 15 fills the nibble, giving token 0x1F and an extension byte of 0, and the final 0x00 is the
  // empty token.
  struct Case {
    B in;
    B block;
  } cases[] = {
      {B(20, 0x61), {0x1F, 0x61, 0x01, 0x00, 0x00, 0x00}},
      {bytesOf("abcdefghijabcdefghijabcdefghij"),
       {0xAF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0x0A, 0x00, 0x01, 0x00}},
      // the last match may start 9 bytes before the end: 10 literals, match of 9
      {bytesOf("0123456789012345678"),
       {0xA5, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0x0A, 0x00, 0x00}},
  };
  // Each pair is checked in both directions, so an encoder and decoder that shared the same
  // mistake would still fail here.
  for (const auto& c : cases) {
    auto blk = st.compress(c.in);
    ASSERT_TRUE(blk);
    EXPECT_EQ(*blk, c.block);
    auto back = st.decompress(c.block, static_cast<int64_t>(c.in.size()));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Lz4, LongLiteralAndMatchExtensions) {
  lz4State st;
  // 15 + 255 + 3 literals, then a 4-byte match of the first bytes and more.
  for (size_t lit : {14, 15, 16, 269, 270, 271, 524, 525, 1000}) {
    // The repeated head gives a match at distance lit, which leaves roughly lit literals before
    // it. 269 literals extend with 254 alone, 270 with 255, 0 and 271 with 255, 1.
    B in = randomBytes(lit, static_cast<uint32_t>(lit) + 99);
    B tail(in.begin(), in.begin() + std::min<size_t>(lit, 300));
    in.insert(in.end(), tail.begin(), tail.end());
    in.insert(in.end(), 20, 'z');
    auto blk = st.compress(in);
    ASSERT_TRUE(blk) << lit;
    auto back = st.decompress(*blk, static_cast<int64_t>(in.size()));
    ASSERT_TRUE(back) << lit;
    EXPECT_EQ(*back, in) << lit;
  }
  // Match lengths around the extension steps (k - 4 = 15, 270, ...).
  for (size_t run : {18, 19, 20, 273, 274, 275, 65538, 65539, 65540, 65541}) {
    // The q and the first r stay literals, so the match covers run - 1 bytes. Run 20 gives 19, the
    // first length with an extension byte; run 65540 gives exactly 65539; run 65541 leaves one
    // byte for the closing literals.
    B in(1, 'q');
    in.insert(in.end(), run, 'r');
    auto blk = st.compress(in);
    ASSERT_TRUE(blk) << run;
    EXPECT_LE(shapeOf(*blk).longestMatch, 65539u);
    auto back = st.decompress(*blk, static_cast<int64_t>(in.size()));
    ASSERT_TRUE(back) << run;
    EXPECT_EQ(*back, in) << run;
  }
}

TEST(Lz4, LongRunSplitsIntoBoundedMatches) {
  lz4State st;
  B in(200000, 0x5A);
  auto blk = st.compress(in);
  ASSERT_TRUE(blk);
  BlockShape s = shapeOf(*blk);
  // Each match is preceded by one literal: three matches of 65539 and one of 3379 with their 4
  // literals make 200000, and the closing token is the fifth sequence.
  EXPECT_GT(s.sequences, 3u);
  EXPECT_EQ(s.longestMatch, 65539u);
  auto back = st.decompress(*blk, 200000);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, in);
}

TEST(Lz4, DecompressErrors) {
  lz4State st;
  auto text = [](const base::Result<B>& r) { return r ? std::string("ok") : r.error().Text(); };
  // The 70000-byte block passes the ratio bound, 255 x 70000 + 64 = 17850064, so the 16 MiB cap is
  // what refuses it. The other blocks have at most 6 bytes, too few for the decoder's fixed-size
  // path, and so go through its step-by-step checks.
  struct Case {
    B block;
    int64_t size;
    std::string want;
  } cases[] = {
      {{}, 0, "ok"},
      {{}, 1, "nusp/lz4: decompressed size mismatch"},
      {{0x1F, 0x61, 0x01, 0x00, 0x00}, 20, "ok"},  // ends right after a match
      {{0x1F, 0x61, 0x01, 0x00, 0x00, 0x00}, 21, "nusp/lz4: decompressed size mismatch"},
      {{0x1F, 0x61, 0x01, 0x00, 0x00, 0x00}, 19, "nusp: truncated frame"},
      {{0x10}, 320, "nusp/lz4: declared raw size out of range"},
      {{0x10}, 319, "nusp: truncated frame"},
      {B(70000, 0), 16777217, "nusp/lz4: declared raw size out of range"},
      {{0x00}, -1, "nusp/lz4: declared raw size out of range"},
      {{0x10, 'a', 0x00, 0x00}, 5, "nusp/lz4: zero match offset"},
      {{0x10, 'a', 0x02, 0x00}, 5, "nusp: truncated frame"},  // reaches before the output
      {{0x10, 'a', 0x01}, 5, "nusp: truncated frame"},        // half an offset
      {{0xF0}, 15, "nusp: truncated frame"},                  // literal extension missing
      {{0xF0, 0xFF}, 300, "nusp: truncated frame"},
      {{0x20, 'a'}, 2, "nusp: truncated frame"},  // literals past the block
      {{0x20, 'a', 'b'}, 1, "nusp: truncated frame"},  // literals past the output
      {{0x1F, 'a', 0x01, 0x00}, 40, "nusp: truncated frame"},  // match extension missing
      {{0x1F, 'a', 0x01, 0x00, 0x10}, 20, "nusp: truncated frame"},  // match past the output
      {{0x10, 'a', 0x01, 0x00, 0x00}, 5, "ok"},
      {{0x10, 'a', 0x01, 0x00, 0x00}, 6, "nusp/lz4: decompressed size mismatch"},
  };
  for (const auto& c : cases) {
    auto got = st.decompress(c.block, c.size);
    EXPECT_EQ(text(got), c.want) << "block of " << c.block.size() << " into " << c.size;
    // Callers can test for this error by identity, so matching text alone is not enough.
    if (!got && c.want == "nusp: truncated frame") {
      EXPECT_TRUE(base::Is(got.error(), ErrTruncatedFrame));
    }
  }
  auto ok = st.decompress(B{0x1F, 0x61, 0x01, 0x00, 0x00}, 20);
  EXPECT_EQ(*ok, B(20, 0x61));
}

TEST(Lz4, OverlappingMatchCopies) {
  lz4State st;
  // A literal run of `period` bytes repeated by one long overlapping match.
  for (size_t period = 1; period <= 20; ++period) {
    for (size_t len : {4, 5, 17, 18, 19, 40, 300}) {
      B want = periodic(period + len, period);
      B blk;
      size_t ml = len - 4;
      // Period 3 with length 18 gives token 0x3E: 3 literals and a stored length of 14. Length 19
      // stores 15 and adds an extension byte of 0.
      blk.push_back(static_cast<uint8_t>(period << 4 | std::min<size_t>(ml, 15)));
      blk.insert(blk.end(), want.begin(), want.begin() + static_cast<long>(period));
      blk.push_back(static_cast<uint8_t>(period));
      blk.push_back(0);
      if (ml >= 15) {
        size_t rest = ml - 15;
        while (rest >= 255) { blk.push_back(255); rest -= 255; }
        blk.push_back(static_cast<uint8_t>(rest));
      }
      if (period >= 15) continue;  // literal count needs an extension; covered elsewhere
      // The match ends exactly at the output's end, which leaves no room for chunked copies, so
      // copyShortDistance does the work for each distance.
      auto got = st.decompress(blk, static_cast<int64_t>(want.size()));
      ASSERT_TRUE(got) << period << "/" << len;
      ASSERT_EQ(*got, want) << period << "/" << len;
    }
  }
}

TEST(Lz4, RoundTripsAndLiblz4Blocks) {
  lz4State st;
  for (const auto& [name, in] : corpus()) {
    auto blk = st.compress(in);
    if (in.size() < 10) {
      EXPECT_FALSE(blk) << name;
    }
    // Having no block is a valid result for data that does not shrink, such as the random inputs;
    // zeros of 10 bytes or more must give one.
    if (blk) {
      EXPECT_LT(blk->size(), in.size()) << name;
      EXPECT_LE(blk->size(), lz4State::compressBound(in.size())) << name;
      EXPECT_LE(shapeOf(*blk).longestMatch, 65539u) << name;
      auto back = st.decompress(*blk, static_cast<int64_t>(in.size()));
      ASSERT_TRUE(back) << name << ": " << back.error().Text();
      EXPECT_EQ(*back, in) << name;
    } else {
      EXPECT_FALSE(name.starts_with("zeros") && in.size() >= 10) << name << " should compress";
    }

    // Blocks made by liblz4, fast and high-compression, decode with ours.
    if (in.empty()) continue;
    B ref(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
    for (int mode = 0; mode < 2; ++mode) {
      const char* src = reinterpret_cast<const char*>(in.data());
      char* dst = reinterpret_cast<char*>(ref.data());
      int n = mode == 0 ? LZ4_compress_default(src, dst, static_cast<int>(in.size()), static_cast<int>(ref.size()))
                        : LZ4_compress_HC(src, dst, static_cast<int>(in.size()), static_cast<int>(ref.size()), 9);
      ASSERT_GT(n, 0) << name;
      auto got = st.decompress({ref.data(), static_cast<size_t>(n)}, static_cast<int64_t>(in.size()));
      ASSERT_TRUE(got) << name << " mode " << mode << ": " << got.error().Text();
      EXPECT_EQ(*got, in) << name << " mode " << mode;
    }
  }
}

TEST(Lz4, TruncatedBlocksFail) {
  lz4State st;
  B in = mixed(3000, 3);
  auto blk = st.compress(in);
  ASSERT_TRUE(blk);
  // Cuts 0 to 11 are refused by the declared size alone, since 255 x 11 + 64 = 2869 is below 3000.
  // From 12 on the decoder itself has to notice the missing data.
  for (size_t cut = 0; cut < blk->size(); ++cut) {
    auto got = st.decompress({blk->data(), cut}, static_cast<int64_t>(in.size()));
    // Dropping only an empty final token leaves a block that ends after a
    // match; that is still the whole data.
    if (cut == blk->size() - 1 && blk->back() == 0x00) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, in);
    } else {
      EXPECT_FALSE(got) << "cut at " << cut;
    }
  }
}

TEST(Lz4, PoolReusesStates) {
  lz4StatePool pool;
  lz4State *first, *second;
  {
    auto a = pool.Take();
    auto b = pool.Take();
    first = a.get();
    second = b.get();
    EXPECT_NE(first, second);
  }
  auto c = pool.Take();
  // Both leases have ended, so the pool must hand back one of the two states; which one is left
  // open.
  EXPECT_TRUE(c.get() == first || c.get() == second);
  // A state carries nothing from one call to the next.
  auto x = c->compress(tr181Text(5000));
  // Fills the table with positions of unrelated data; if any survived into the next call, the
  // block could differ from x.
  c->compress(randomBytes(5000, 5));
  EXPECT_EQ(c->compress(tr181Text(5000)), x);
}

}  // namespace
}  // namespace rodiravo::nusp
